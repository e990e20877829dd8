/*
 * Turns query text into a QueryExpression tree by recursive descent, where "||" binds looser than
 * "&&", which binds looser than "!", parentheses, comparisons and InRange(...). Every syntax error
 * is thrown as a ParseError from fail() with the current offset, and parse() alone catches it,
 * answering null and the message. Values are quoted strings with '*' wildcards and c/d/w
 * modifiers, numbers read with from_chars, or $time values. The $time values are computed from the
 * `now` given at construction in local calendar time, except ISO dates, which are UTC unless they
 * carry a zone.
 */
#include "platform/mdquery/QueryParser.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <ctime>

namespace tavi {

namespace {

bool isNameStart(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

bool isNameCharacter(char c) {
    return isNameStart(c) || (c >= '0' && c <= '9');
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// Local midnight of the day holding `now`, moved by whole days, months and years.
double localMidnight(double now, int days, int months, int years) {
    // mktime normalises fields out of range, so a negative or zero day rolls back into earlier
    // months: on the 3rd, days = -3 sets tm_mday to 0, the last day of the month before. tm_isdst
    // = -1 lets mktime choose daylight saving for the resulting day.
    const auto seconds = static_cast<time_t>(std::floor(now));
    tm local{};
    localtime_r(&seconds, &local);
    local.tm_hour = 0;
    local.tm_min = 0;
    local.tm_sec = 0;
    local.tm_mday += days;
    local.tm_mon += months;
    local.tm_year += years;
    local.tm_isdst = -1;
    return static_cast<double>(mktime(&local));
}

int weekdayFromMonday(double now) {
    const auto seconds = static_cast<time_t>(std::floor(now));
    tm local{};
    localtime_r(&seconds, &local);
    // tm_wday counts from Sunday as 0; adding 6 modulo 7 makes Monday 0 and Sunday 6, e.g. Sunday
    // gives (0 + 6) % 7 = 6.
    return (local.tm_wday + 6) % 7;
}

int dayOfMonth(double now) {
    const auto seconds = static_cast<time_t>(std::floor(now));
    tm local{};
    localtime_r(&seconds, &local);
    return local.tm_mday;
}

int dayOfYear(double now) {
    const auto seconds = static_cast<time_t>(std::floor(now));
    tm local{};
    localtime_r(&seconds, &local);
    // tm_yday is 0 on January 1st, so subtracting it lands on that day.
    return local.tm_yday;
}

}  // namespace

// Every $time value in one parse is measured from this single `now`, so they agree with one
// another.
QueryParser::QueryParser(std::string_view text, double now) : text_(text), now_(now) {}

double QueryParser::currentTime() {
    using namespace std::chrono;
    // Seconds since the epoch, fraction kept.
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

std::unique_ptr<QueryExpression> QueryParser::parse(std::string* error) {
    try {
        // Reset so that the same parser can parse again from the start.
        position_ = 0;
        nesting_ = 0;
        if (atEnd()) fail("empty query");
        auto expression = parseDisjunction();
        // A complete expression followed by more text, such as a stray ")", is refused rather than
        // ignored.
        if (!atEnd()) fail("unexpected text");
        return expression;
    } catch (const ParseError& parseError) {
        if (error) *error = parseError.message;
        return nullptr;
    }
}

void QueryParser::fail(const std::string& what) const {
    throw ParseError{what + " at offset " + std::to_string(position_)};
}

void QueryParser::enterNesting() {
    // nesting_ counts the "!" and "(" still open on the current path and is decremented on leaving
    // each, so it bounds the recursion depth, not their total.
    if (++nesting_ > kMaxNesting) {
        fail("\"!\" and \"(\" nested more than " + std::to_string(kMaxNesting) + " deep");
    }
}

void QueryParser::skipSpace() {
    while (position_ < text_.size() && (text_[position_] == ' ' || text_[position_] == '\t' ||
                                        text_[position_] == '\n' || text_[position_] == '\r')) {
        ++position_;
    }
}

bool QueryParser::atEnd() {
    skipSpace();
    return position_ >= text_.size();
}

bool QueryParser::accept(std::string_view token) {
    skipSpace();
    // substr clamps at the end of the text, so a token running past the end simply does not match.
    if (text_.substr(position_, token.size()) != token) return false;
    position_ += token.size();
    return true;
}

void QueryParser::expect(std::string_view token) {
    if (!accept(token)) fail("expected \"" + std::string(token) + "\"");
}

std::unique_ptr<QueryExpression> QueryParser::parseDisjunction() {
    auto left = parseConjunction();
    while (accept("||")) left = QueryExpression::disjunction(std::move(left), parseConjunction());
    return left;
}

std::unique_ptr<QueryExpression> QueryParser::parseConjunction() {
    auto left = parseFactor();
    while (accept("&&")) left = QueryExpression::conjunction(std::move(left), parseFactor());
    return left;
}

std::unique_ptr<QueryExpression> QueryParser::parseFactor() {
    skipSpace();
    // A factor starting with "!=" is not taken as a negation followed by "="; it goes on to
    // parseComparison, which reports a missing attribute.
    if (text_.substr(position_, 2) != "!=" && accept("!")) {
        enterNesting();
        auto operand = parseFactor();
        --nesting_;
        return QueryExpression::negation(std::move(operand));
    }
    if (accept("(")) {
        enterNesting();
        auto inner = parseDisjunction();
        expect(")");
        --nesting_;
        return inner;
    }
    skipSpace();
    const size_t start = position_;
    // "InRange" without a following "(" is rewound and read as an ordinary attribute name, so
    // "InRangeX == 1" and "InRange == 1" still parse as comparisons.
    if (accept("InRange")) {
        if (accept("(")) return parseInRange();
        position_ = start;
    }
    return parseComparison();
}

std::unique_ptr<QueryExpression> QueryParser::parseInRange() {
    std::string attribute = parseAttribute();
    expect(",");
    QueryExpression::Operand low = parseValue();
    expect(",");
    QueryExpression::Operand high = parseValue();
    expect(")");
    return QueryExpression::inRange(std::move(attribute), std::move(low), std::move(high));
}

std::unique_ptr<QueryExpression> QueryParser::parseComparison() {
    std::string attribute = parseAttribute();
    const QueryExpression::Operator op = parseOperator();
    return QueryExpression::comparison(std::move(attribute), op, parseValue());
}

std::string QueryParser::parseAttribute() {
    if (accept("*")) return QueryExpression::kAnyTextAttribute;
    return parseName();
}

std::string QueryParser::parseName() {
    skipSpace();
    if (position_ >= text_.size() || !isNameStart(text_[position_])) fail("expected an attribute");
    const size_t start = position_;
    while (position_ < text_.size() && isNameCharacter(text_[position_])) ++position_;
    return std::string(text_.substr(start, position_ - start));
}

QueryExpression::Operator QueryParser::parseOperator() {
    using Op = QueryExpression::Operator;
    // Two-character operators are tried first so that "<=" is not read as "<" followed by a stray
    // "=". A single "=" also means Equal.
    if (accept("==")) return Op::Equal;
    if (accept("!=")) return Op::NotEqual;
    if (accept("<=")) return Op::LessEqual;
    if (accept(">=")) return Op::GreaterEqual;
    if (accept("=")) return Op::Equal;
    if (accept("<")) return Op::Less;
    if (accept(">")) return Op::Greater;
    // fail() always throws, so no value is returned past this point.
    fail("expected a comparison operator");
}

QueryExpression::Operand QueryParser::parseValue() {
    skipSpace();
    if (position_ >= text_.size()) fail("expected a value");
    const char c = text_[position_];
    if (c == '"') return parseString();
    if (c == '$') return parseTime();
    // A leading '-', '+' or '.' also starts a number; parseSignedNumber deals with the '+', which
    // from_chars does not accept.
    if (isDigit(c) || c == '-' || c == '+' || c == '.') return parseNumber();
    fail("expected a value");
}

QueryExpression::Operand QueryParser::parseString() {
    ++position_;  // the opening quote
    // Each unescaped '*' starts a new piece, so "a*b" gives pieces "a" and "b", while literal
    // keeps "a*b". An escaped "\*" is checked after the '*' test, so it lands inside a piece as a
    // plain character.
    std::vector<std::string> pieces(1);
    std::string literal;
    for (;;) {
        if (position_ >= text_.size()) fail("unterminated string");
        char c = text_[position_++];
        if (c == '"') break;
        if (c == '*') {
            pieces.emplace_back();
            literal += c;
            continue;
        }
        if (c == '\\') {
            if (position_ >= text_.size()) fail("unterminated string");
            c = text_[position_++];
        }
        pieces.back() += c;
        literal += c;
    }
    TextPattern::Options options;
    // Modifiers must follow the closing quote directly, as in "abc"cd; any other letter, digit or
    // underscore there fails.
    while (position_ < text_.size() && isNameCharacter(text_[position_])) {
        switch (text_[position_]) {
            case 'c':
                options.caseInsensitive = true;
                break;
            case 'd':
                options.diacriticInsensitive = true;
                break;
            case 'w':
                options.wordBased = true;
                break;
            default:
                fail("unknown string modifier");
        }
        ++position_;
    }
    QueryExpression::Operand operand;
    operand.text.emplace(pieces, options);
    operand.literal = std::move(literal);
    return operand;
}

double QueryParser::parseSignedNumber() {
    skipSpace();
    size_t start = position_;
    // from_chars refuses a leading '+', so it is skipped here, and an error offset then points
    // just past it.
    if (position_ < text_.size() && text_[position_] == '+') start = ++position_;
    const char* first = text_.data() + position_;
    double value = 0;
    const auto [stop, error] = std::from_chars(first, text_.data() + text_.size(), value);
    // Text that is not a number gives invalid_argument; a value beyond double range such as 1e999
    // gives result_out_of_range, and both fail.
    if (error != std::errc() || stop == first) {
        position_ = start;
        fail("expected a number");
    }
    position_ += static_cast<size_t>(stop - first);
    // A name character straight after the digits is refused, e.g. "12abc", or "0x10", where
    // from_chars stops after the "0".
    if (position_ < text_.size() && isNameCharacter(text_[position_])) fail("malformed number");
    return value;
}

QueryExpression::Operand QueryParser::parseNumber() {
    QueryExpression::Operand operand;
    operand.number = parseSignedNumber();
    return operand;
}

// An optional "(n)" after a $time name; 0 without one.
double QueryParser::timeOffset() {
    // The "(" must follow the unit directly, without spaces.
    if (position_ >= text_.size() || text_[position_] != '(') return 0;
    ++position_;
    const double offset = parseSignedNumber();
    expect(")");
    return offset;
}

// The "(n)" of a calendar unit: whole days, weeks, months or years. Far beyond any date a
// query means, an offset is refused rather than let overflow the calendar arithmetic.
int QueryParser::calendarOffset() {
    // The negated test also refuses NaN, which from_chars can read, because any comparison with it
    // is false. The cast truncates, so 1.5 becomes 1.
    constexpr double kLimit = 1000000;
    const double offset = timeOffset();
    if (!(std::fabs(offset) <= kLimit)) fail("time offset out of range");
    return static_cast<int>(offset);
}

QueryExpression::Operand QueryParser::parseTime() {
    ++position_;  // "$"
    const std::string name = parseName();
    if (name != "time" || !accept(".")) fail("unknown $ value");
    const std::string unit = parseName();
    QueryExpression::Operand operand;
    if (unit == "now") {
        // The offset is in seconds and may be fractional: $time.now(-3600) is one hour before now.
        operand.number = now_ + timeOffset();
    } else if (unit == "today") {
        operand.number = localMidnight(now_, calendarOffset(), 0, 0);
    } else if (unit == "yesterday") {
        // yesterday takes no offset; a "(n)" after it is left over and refused by parse() as
        // unexpected text.
        operand.number = localMidnight(now_, -1, 0, 0);
    } else if (unit == "this_week") {
        const int weeks = calendarOffset();
        // Back to Monday, then whole weeks: on a Wednesday with weeks = -1, days = -7 - 2 = -9.
        operand.number = localMidnight(now_, 7 * weeks - weekdayFromMonday(now_), 0, 0);
    } else if (unit == "this_month") {
        // 1 - day reaches the 1st: on the 15th it is -14 days, applied together with the month
        // offset in one mktime call.
        operand.number =
            localMidnight(now_, 1 - dayOfMonth(now_), calendarOffset(), 0);
    } else if (unit == "this_year") {
        // Back to January 1st first, so a leap day cannot shift the month.
        operand.number = localMidnight(now_, -dayOfYear(now_), 0, calendarOffset());
    } else if (unit == "iso") {
        operand.number = parseIsoDate();
    } else {
        fail("unknown $time value");
    }
    return operand;
}

// $time.iso(YYYY-MM-DD[THH:MM[:SS]][Z|±HH:MM]), optionally quoted; without a zone it is UTC.
double QueryParser::parseIsoDate() {
    expect("(");
    // The date may be quoted or bare; when quoted, the closing quote is required after the zone.
    const bool quoted = accept("\"");
    auto digits = [this](size_t count) {
        int value = 0;
        for (size_t i = 0; i < count; ++i) {
            if (position_ >= text_.size() || !isDigit(text_[position_])) fail("malformed date");
            value = value * 10 + (text_[position_++] - '0');
        }
        return value;
    };
    auto literal = [this](char c) {
        if (position_ >= text_.size() || text_[position_] != c) fail("malformed date");
        ++position_;
    };
    skipSpace();
    tm utc{};
    // tm counts years from 1900 and months from 0.
    utc.tm_year = digits(4) - 1900;
    literal('-');
    utc.tm_mon = digits(2) - 1;
    literal('-');
    utc.tm_mday = digits(2);
    if (position_ < text_.size() && (text_[position_] == 'T' || text_[position_] == ' ')) {
        ++position_;
        utc.tm_hour = digits(2);
        literal(':');
        utc.tm_min = digits(2);
        if (position_ < text_.size() && text_[position_] == ':') {
            ++position_;
            utc.tm_sec = digits(2);
        }
    }
    // Only these field ranges are checked; tm_sec may be 60 to admit a leap second.
    if (utc.tm_mon > 11 || utc.tm_mday < 1 || utc.tm_mday > 31 || utc.tm_hour > 23 ||
        utc.tm_min > 59 || utc.tm_sec > 60) {
        fail("malformed date");
    }
    int zoneSeconds = 0;
    if (position_ < text_.size() && text_[position_] == 'Z') {
        ++position_;
    } else if (position_ < text_.size() && (text_[position_] == '+' || text_[position_] == '-')) {
        const int sign = text_[position_++] == '-' ? -1 : 1;
        const int hours = digits(2);
        literal(':');
        // The sign covers hours and minutes alike: "+02:00" gives 7200, and subtracting it turns
        // 12:00 at that zone into 10:00 UTC.
        zoneSeconds = sign * (hours * 3600 + digits(2) * 60);
    }
    if (quoted) expect("\"");
    expect(")");
    // timegm reads the fields as UTC, unlike mktime above, so the result does not depend on the
    // local zone.
    return static_cast<double>(timegm(&utc) - zoneSeconds);
}

}  // namespace tavi
