#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/mdquery/QueryExpression.h"

namespace tavi {

// Reads the query language:
//   expression  := term ("||" term)*          term := factor ("&&" factor)*
//   factor      := "!" factor | "(" expression ")" | comparison | InRange
//   comparison  := attribute op value         op := "==" "=" "!=" "<" ">" "<=" ">="
//   InRange     := "InRange(" attribute "," value "," value ")"
//   attribute   := name | "*"
//   value       := "string" [c|d|w]* | number | $time.now[(±seconds)] | $time.today[(±days)]
//                  | $time.yesterday | $time.this_week[(±weeks)] | $time.this_month[(±months)]
//                  | $time.this_year[(±years)] | $time.iso(2024-05-01T12:00:00Z)
// Strings take backslash escapes ("\"", "\\", "\*" for a literal star); an unescaped "*" is a
// wildcard. Days, weeks (from Monday), months and years begin at local midnight. At most
// kMaxNesting "!" and "(" may enclose one another: the parser and the evaluation recurse once a
// level, and a query set is outside input to the service that runs it.
class QueryParser {
  public:
    static constexpr size_t kMaxNesting = 100;

    // `now` (seconds since 1970) anchors the $time values.
    QueryParser(std::string_view text, double now);

    // Nothing, with `error` set, when the text does not parse.
    std::unique_ptr<QueryExpression> parse(std::string* error);

    static double currentTime();

  private:
    struct ParseError {
        std::string message;
    };

    std::unique_ptr<QueryExpression> parseDisjunction();
    std::unique_ptr<QueryExpression> parseConjunction();
    std::unique_ptr<QueryExpression> parseFactor();
    std::unique_ptr<QueryExpression> parseInRange();
    std::unique_ptr<QueryExpression> parseComparison();
    std::string parseAttribute();
    QueryExpression::Operator parseOperator();
    QueryExpression::Operand parseValue();
    QueryExpression::Operand parseString();
    QueryExpression::Operand parseNumber();
    QueryExpression::Operand parseTime();
    double parseIsoDate();
    double timeOffset();
    int calendarOffset();
    double parseSignedNumber();
    std::string parseName();

    void enterNesting();
    void skipSpace();
    bool atEnd();
    bool accept(std::string_view token);
    void expect(std::string_view token);
    [[noreturn]] void fail(const std::string& what) const;

    std::string_view text_;
    size_t position_ = 0;
    size_t nesting_ = 0;
    double now_;
};

}  // namespace tavi
