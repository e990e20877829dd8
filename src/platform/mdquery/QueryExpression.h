#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/mdquery/MetadataItem.h"
#include "platform/mdquery/TextPattern.h"

namespace tavi {

// A parsed query: comparisons of attributes with values joined by &&, || and !. Immutable once
// built, so one expression may be evaluated on several threads. A chain of && (or of ||) is one
// node with every operand, so its length never deepens the tree; the parser caps the nesting.
class QueryExpression {
  public:
    QueryExpression(const QueryExpression&) = delete;
    QueryExpression& operator=(const QueryExpression&) = delete;

    enum class Operator { Equal, NotEqual, Less, Greater, LessEqual, GreaterEqual };

    // A value of the query text: a string pattern or a number (dates are seconds since 1970).
    struct Operand {
        std::optional<TextPattern> text;
        // A string's characters without escapes and wildcards interpreted.
        std::string literal;
        double number = 0;
    };

    // "*" as the attribute stands for every text attribute.
    static constexpr char kAnyTextAttribute[] = "*";

    static std::unique_ptr<QueryExpression> comparison(std::string attribute, Operator op,
                                                       Operand value);
    static std::unique_ptr<QueryExpression> inRange(std::string attribute, Operand low,
                                                    Operand high);
    static std::unique_ptr<QueryExpression> conjunction(std::unique_ptr<QueryExpression> left,
                                                        std::unique_ptr<QueryExpression> right);
    static std::unique_ptr<QueryExpression> disjunction(std::unique_ptr<QueryExpression> left,
                                                        std::unique_ptr<QueryExpression> right);
    static std::unique_ptr<QueryExpression> negation(std::unique_ptr<QueryExpression> operand);

    // A comparison with an absent attribute is false (so its negation is true).
    bool matches(const MetadataItem& item) const;

  private:
    enum class Kind { Compare, InRange, And, Or, Not };

    explicit QueryExpression(Kind kind) : kind_(kind) {}
    static std::unique_ptr<QueryExpression> join(Kind kind, std::unique_ptr<QueryExpression> left,
                                                 std::unique_ptr<QueryExpression> right);
    bool compareAttribute(const MetadataItem& item, const std::string& attribute) const;
    bool compareText(const std::string& attribute, const std::string& value) const;
    bool compareNumber(double value) const;

    Kind kind_;
    std::vector<std::unique_ptr<QueryExpression>> operands_;
    std::string attribute_;
    Operator op_ = Operator::Equal;
    Operand value_;
    Operand high_;
};

}  // namespace tavi
