/*
 * Builds and evaluates the query tree. The factories make comparison, range, negation and logical
 * nodes, with join flattening a left-leaning chain of && or || into one node. matches()
 * short-circuits through logical nodes; at a leaf it fetches the item's attribute value, or tries
 * each text attribute for "*", and sends numbers to compareNumber and texts to compareText, which
 * tests them against the operand's pattern.
 */
#include "platform/mdquery/QueryExpression.h"

#include <algorithm>
#include <charconv>

namespace tavi {

namespace {

// Applies an operator to numbers, and to the sign of a text comparison against 0.
template <typename T>
bool ordered(QueryExpression::Operator op, T left, T right) {
    using Op = QueryExpression::Operator;
    switch (op) {
        case Op::Equal:
            return left == right;
        case Op::NotEqual:
            return left != right;
        case Op::Less:
            return left < right;
        case Op::Greater:
            return left > right;
        case Op::LessEqual:
            return left <= right;
        case Op::GreaterEqual:
            return left >= right;
    }
    // Reached only by a value outside the six operators.
    return false;
}

// A string compared with a numeric attribute is read as a number, without the locale.
std::optional<double> numberOfOperand(const QueryExpression::Operand& operand) {
    // A numeric operand is used as given.
    if (!operand.text) return operand.number;
    const std::string& literal = operand.literal;
    double value = 0;
    const char* end = literal.data() + literal.size();
    // The whole literal must parse: "12.5" gives 12.5, while "12kb", " 12", "+5" and an empty
    // literal give nothing.
    const auto [stop, error] = std::from_chars(literal.data(), end, value);
    if (error != std::errc() || stop != end || literal.empty()) return std::nullopt;
    return value;
}

}  // namespace

std::unique_ptr<QueryExpression> QueryExpression::comparison(std::string attribute, Operator op,
                                                             Operand value) {
    std::unique_ptr<QueryExpression> node(new QueryExpression(Kind::Compare));
    node->attribute_ = std::move(attribute);
    node->op_ = op;
    node->value_ = std::move(value);
    return node;
}

std::unique_ptr<QueryExpression> QueryExpression::inRange(std::string attribute, Operand low,
                                                          Operand high) {
    std::unique_ptr<QueryExpression> node(new QueryExpression(Kind::InRange));
    node->attribute_ = std::move(attribute);
    node->value_ = std::move(low);
    node->high_ = std::move(high);
    return node;
}

// `left` grows when it is already a node of `kind`: a && b && c is one node of three.
std::unique_ptr<QueryExpression> QueryExpression::join(Kind kind,
                                                       std::unique_ptr<QueryExpression> left,
                                                       std::unique_ptr<QueryExpression> right) {
    // Example: (a || b) && c wraps the Or node in a new And, keeping the grouping; a right operand
    // is never flattened.
    if (left->kind_ != kind) {
        std::unique_ptr<QueryExpression> node(new QueryExpression(kind));
        node->operands_.push_back(std::move(left));
        left = std::move(node);
    }
    left->operands_.push_back(std::move(right));
    return left;
}

std::unique_ptr<QueryExpression> QueryExpression::conjunction(
    std::unique_ptr<QueryExpression> left, std::unique_ptr<QueryExpression> right) {
    return join(Kind::And, std::move(left), std::move(right));
}

std::unique_ptr<QueryExpression> QueryExpression::disjunction(
    std::unique_ptr<QueryExpression> left, std::unique_ptr<QueryExpression> right) {
    return join(Kind::Or, std::move(left), std::move(right));
}

std::unique_ptr<QueryExpression> QueryExpression::negation(
    std::unique_ptr<QueryExpression> operand) {
    std::unique_ptr<QueryExpression> node(new QueryExpression(Kind::Not));
    node->operands_.push_back(std::move(operand));
    return node;
}

bool QueryExpression::matches(const MetadataItem& item) const {
    switch (kind_) {
        // all_of and any_of stop at the first operand that decides.
        case Kind::And:
            return std::all_of(operands_.begin(), operands_.end(),
                               [&](const auto& operand) { return operand->matches(item); });
        case Kind::Or:
            return std::any_of(operands_.begin(), operands_.end(),
                               [&](const auto& operand) { return operand->matches(item); });
        case Kind::Not:
            return !operands_[0]->matches(item);
        case Kind::Compare:
        case Kind::InRange:
            break;
    }
    // With "*", the item matches when any text attribute satisfies the comparison.
    if (attribute_ != kAnyTextAttribute) return compareAttribute(item, attribute_);
    const auto& names = MetadataItem::textAttributes();
    return std::any_of(names.begin(), names.end(),
                       [&](const std::string& name) { return compareAttribute(item, name); });
}

bool QueryExpression::compareAttribute(const MetadataItem& item,
                                       const std::string& attribute) const {
    const AttributeValue value = item.valueForAttribute(attribute);
    switch (value.type) {
        case AttributeValue::Type::Absent:
            // Absent values fail every operator, != included.
            return false;
        case AttributeValue::Type::Number:
            // A text operand is parsed as a number there.
            return compareNumber(value.number);
        case AttributeValue::Type::Text:
            break;
    }
    // A text attribute never matches a numeric operand, nor a range whose upper bound is numeric.
    if (!value_.text || (kind_ == Kind::InRange && !high_.text)) return false;
    // != means that no value equals: texts "a" and "b" with != "a" do not match, since "a" equals.
    if (kind_ == Kind::Compare && op_ == Operator::NotEqual) {
        return std::none_of(value.texts.begin(), value.texts.end(),
                            [&](const std::string& text) { return compareText(attribute, text); });
    }
    // For the other operators, any one of several values suffices.
    return std::any_of(value.texts.begin(), value.texts.end(),
                       [&](const std::string& text) { return compareText(attribute, text); });
}

// For != this answers whether the text equals the value; the caller negates over all texts.
bool QueryExpression::compareText(const std::string& attribute, const std::string& value) const {
    if (kind_ == Kind::InRange) {
        // Both bounds must admit the text, by the sign of TextPattern's compare.
        return value_.text->compare(value) >= 0 && high_.text->compare(value) <= 0;
    }
    if (op_ == Operator::Equal || op_ == Operator::NotEqual) {
        // Text content is searched: the value occurs in it somewhere.
        if (attribute == MetadataItem::kTextContentAttribute) return value_.text->occursIn(value);
        // Other attributes must match whole, unlike text content.
        return value_.text->matches(value);
    }
    // Example: Less asks whether compare(value) is below 0.
    return ordered(op_, value_.text->compare(value), 0);
}

bool QueryExpression::compareNumber(double value) const {
    // value_ is the operand, or a range's low bound.
    const auto low = numberOfOperand(value_);
    if (!low) return false;
    if (kind_ == Kind::InRange) {
        const auto high = numberOfOperand(high_);
        // Inclusive: a range of 1 to 3 takes 1, 2.5 and 3; an unreadable high bound fails.
        return high && *low <= value && value <= *high;
    }
    // The item's value is on the left: Less means the value is below the operand.
    return ordered(op_, value, *low);
}

}  // namespace tavi
