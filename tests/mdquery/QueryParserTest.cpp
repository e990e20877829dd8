/*
 * Checks QueryParser against a table of query texts, each marked as one that should parse or fail.
 * A non-null parse result counts as parsed, and the error text must be empty exactly when parsing
 * succeeds.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/mdquery/QueryParser.h"

namespace tavi {
namespace {

// Pairs a query text with whether the parser is expected to accept it.
struct ParseCase {
    const char* text;
    bool parses;
};

TEST(QueryParserTest, TextsParseOrFail) {
    // The failing texts include bare words, unbalanced parentheses, unknown string suffixes,
    // malformed $time forms and oversized numeric offsets; "$time.this_year(-999999)" is expected
    // to parse while larger offsets fail.
    const ParseCase cases[] = {
        {R"(kMDItemFSName == "*.jpg"c && kMDItemFSSize > 100000)", true},
        {R"(kMDItemFSName = "a")", true},
        {R"((a == 1) || !(b != 2))", true},
        {R"(!!(a < 1) && b > 2 || c <= 3 && d >= 4)", true},
        {R"(InRange(kMDItemFSSize, 1, 2))", true},
        {R"(InRange(kMDItemFSName, "a", "b"c))", true},
        {R"(kMDItemFSContentChangeDate > $time.now(-3600))", true},
        {R"(kMDItemFSContentChangeDate > $time.today(-7) && d < $time.this_year(+1))", true},
        {R"(d >= $time.iso(2024-01-02) && d < $time.iso("2024-01-02T03:04:05+02:00"))", true},
        {R"(* == "x"wcd)", true},
        {R"(a == "quote \" and backslash \\ and star \*")", true},
        {R"(a <= -1.5e3)", true},
        {"  a==1  ", true},
        {"holiday", false},
        {"summer holiday", false},
        {"", false},
        {"   ", false},
        {"a ==", false},
        {R"(a == "unterminated)", false},
        {R"(a == "ends in backslash\)", false},
        {R"(a == "x"q)", false},
        {"(a == 1", false},
        {"a == 1)", false},
        {"a === 1", false},
        {"a == 1 &&", false},
        {"a == holiday", false},
        {"a == 12abc", false},
        {"a == $time.never", false},
        {"a == $date.today", false},
        {"a == $time.iso(2024-13-01)", false},
        {"a == $time.iso(2024-1-01)", false},
        {"a == $time.this_year(-999999)", true},
        {"a == $time.this_year(+8888888888881)", false},
        {"a == $time.this_week(1e300)", false},
        {"a == $time.today(-2147483649)", false},
        {"InRange(a, 1)", false},
        {"== 1", false},
    };
    for (const auto& c : cases) {
        std::string error;
        // Each text gets a new parser, so no state carries from one case to the next.
        const bool parsed = QueryParser(c.text, 0).parse(&error) != nullptr;
        EXPECT_EQ(parsed, c.parses) << c.text << " " << error;
        // A success must leave the error empty, and a failure must fill it.
        EXPECT_EQ(error.empty(), c.parses) << c.text;
    }
}

}  // namespace
}  // namespace tavi
