/*
 * Checks that parsed query expressions give the expected verdicts over in-memory metadata items,
 * and that deep nesting is refused while very long chains still parse and evaluate. The fixture
 * pins the time zone and builds a fixed map of items whose dates are offsets back from the instant
 * kNow. Each case parses its query with QueryParser against that same kNow and calls matches on
 * one named item, so relative dates in queries and item dates share one clock. The second test
 * runs both parsing and evaluation inside onSmallStack.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <functional>
#include <map>
#include <string>

#include "platform/mdquery/MetadataItem.h"
#include "platform/mdquery/QueryParser.h"
#include "support/SmallStack.h"

namespace tavi {
namespace {

// Wednesday 2024-05-15 12:00:00 UTC.
constexpr double kNow = 1715774400;
// Item ages are multiples of this. For example, the note is 10 * kDay old, so it falls before
// $time.today(-7), while the photo, at 2 * kDay, falls after it.
constexpr double kDay = 86400;

class QueryEvaluationTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Pins the process time zone to UTC (overwriting any TZ) before any query is parsed, so
        // local-time conversions give the same day, week and month boundaries on every machine
        // that runs the test.
        setenv("TZ", "UTC", 1);
        tzset();
    }

    // Both dates are set to kNow - age, and the owner is always 501. A loader is set only when
    // text is given, so text-free items keep an empty loader. For example, the photo's age of 2 *
    // kDay gives 1715601600, exactly 12:00:00 on 2024-05-13. That is why the case with >= that
    // instant matches and the case with > one second later does not.
    static MetadataItem item(const std::string& path, FileKind kind, int64_t size, double age,
                             const char* text = nullptr) {
        FileFacts facts;
        facts.path = path;
        facts.kind = kind;
        facts.size = size;
        facts.contentChangeDate = kNow - age;
        facts.lastUsedDate = kNow - age;
        facts.ownerUserID = 501;
        MetadataItem::TextLoader loader;
        // The lambda keeps its own std::string copy of the text, so the loader does not rely on
        // the char pointer outliving this call. It returns the same content whatever facts it is
        // given.
        if (text) loader = [content = std::string(text)](const FileFacts&) { return content; };
        return MetadataItem(facts, loader);
    }

    // Looked up with at(), so a case naming an item not listed here throws instead of matching
    // silently. The star item's literal asterisk backs the escaped-wildcard cases.
    const std::map<std::string, MetadataItem> items_ = {
        {"photo",
         item("/home/ann/Pictures/Holiday Photo.JPG", FileKind::Regular, 250000, 2 * kDay)},
        {"note", item("/home/ann/Documents/notes.txt", FileKind::Regular, 120, 10 * kDay,
                      "Trip to Zürich next week")},
        {"folder", item("/home/ann/Documents", FileKind::Directory, 4096, kDay)},
        {"hidden", item("/home/ann/.cache.db", FileKind::Regular, 5, kDay)},
        {"star", item("/tmp/a*b", FileKind::Regular, 1, kDay)},
        {"report", item("/tmp/AnnualReport.pdf", FileKind::Regular, 9, kDay)},
        {"archive", item("/tmp/backup.zip", FileKind::Regular, 9, kDay)},
        // Decomposed "ü" (u and a combining diaeresis), and a name that is not UTF-8.
        {"decomposed", item("/tmp/Zu\xcc\x88rich.txt", FileKind::Regular, 1, kDay)},
        {"invalid", item("/tmp/bad\xff.JPG", FileKind::Regular, 1, kDay)},
    };
};

// One row of the table: the query text, a key into items_, and the verdict expected for that item.
struct EvaluationCase {
    const char* query;
    const char* itemName;
    bool matches;
};

TEST_F(QueryEvaluationTest, ExpressionsOverFileFacts) {
    const EvaluationCase cases[] = {
        // Names, wildcards and modifiers.
        {R"(kMDItemFSName == "*.jpg"c)", "photo", true},
        {R"(kMDItemFSName == "*.jpg"c)", "note", false},
        {R"(kMDItemFSName == "*.jpg")", "photo", false},
        {R"(kMDItemFSName == "holiday*")", "photo", false},
        {R"(kMDItemFSName == "holiday*"c)", "photo", true},
        {R"(kMDItemFSName == "H*P*.JPG")", "photo", true},
        {R"(kMDItemFSName == "H*P*.JPG*x")", "photo", false},
        {R"(kMDItemFSName != "*.txt")", "photo", true},
        {R"(kMDItemFSName != "*.txt")", "note", false},
        {R"(kMDItemDisplayName == "photo"wc)", "photo", true},
        {R"(kMDItemDisplayName == "oto"wc)", "photo", false},
        {R"(kMDItemFSName == "report"wc)", "report", true},
        {R"(kMDItemFSName == "a\*b")", "star", true},
        {R"(kMDItemFSName == "a\*b")", "report", false},
        {R"(kMDItemPath == "/home/ann/Documents/*")", "note", true},
        {R"(kMDItemPath == "/home/ann/Documents/*")", "folder", false},
        {R"(* == "holiday"wcd)", "photo", true},
        {R"(* == "holiday"wcd)", "note", false},
        {R"(* == "document"wc)", "photo", false},
        {R"(kMDItemFSName == "zurich*"cd)", "decomposed", true},
        {R"(kMDItemFSName == "zurich*"c)", "decomposed", false},
        {R"(kMDItemFSName == "*.jpg"c)", "invalid", true},
        {R"(kMDItemFSName == "bad?.jpg"c)", "invalid", false},
        {R"(InRange(kMDItemFSName, "a"c, "m"c))", "report", true},
        {R"(InRange(kMDItemFSName, "b"c, "m"c))", "report", false},
        {R"(kMDItemFSName < "b")", "report", true},
        // Sizes.
        {"kMDItemFSSize > 100000", "photo", true},
        {"kMDItemFSSize > 100000", "note", false},
        {"kMDItemFSSize >= 120 && kMDItemFSSize <= 120", "note", true},
        {"InRange(kMDItemFSSize, 100, 200)", "note", true},
        {"InRange(kMDItemFSSize, 100, 200)", "photo", false},
        {R"(kMDItemFSSize == "120")", "note", true},
        {"kMDItemFSSize > 0", "folder", false},
        // Dates.
        {"kMDItemFSContentChangeDate > $time.today(-7)", "photo", true},
        {"kMDItemFSContentChangeDate > $time.today(-7)", "note", false},
        {"kMDItemFSContentChangeDate >= $time.iso(2024-05-13T12:00:00Z)", "photo", true},
        {"kMDItemFSContentChangeDate > $time.iso(2024-05-13T12:00:01Z)", "photo", false},
        {"kMDItemFSContentChangeDate >= $time.this_week", "photo", true},
        {"kMDItemFSContentChangeDate >= $time.this_week", "note", false},
        {"kMDItemFSContentChangeDate >= $time.this_month", "note", true},
        {"kMDItemLastUsedDate > $time.now(-86401)", "hidden", true},
        {"kMDItemLastUsedDate > $time.yesterday", "photo", false},
        {"kMDItemFSCreationDate > 0", "photo", false},
        // Types and kinds.
        {R"(kMDItemContentTypeTree == "public.image")", "photo", true},
        {R"(kMDItemContentTypeTree == "public.image")", "note", false},
        {R"(kMDItemContentTypeTree = "public.content")", "note", true},
        {R"(kMDItemContentTypeTree = "public.content")", "folder", false},
        {R"(kMDItemContentTypeTree = "public.content")", "archive", false},
        {R"(kMDItemContentTypeTree = "public.data")", "archive", true},
        {R"(kMDItemContentTypeTree = "public.data")", "hidden", true},
        {R"(kMDItemContentType == "public.folder")", "folder", true},
        {R"(kMDItemKind == "JPEG image")", "photo", true},
        // Text content.
        {R"(kMDItemTextContent == "zurich"cd)", "note", true},
        {R"(kMDItemTextContent == "zurich"c)", "note", false},
        {R"(kMDItemTextContent == "Zürich")", "note", true},
        {R"(kMDItemTextContent == "next*week")", "note", true},
        {R"(kMDItemTextContent == "ext"w)", "note", false},
        {R"(kMDItemTextContent == "holiday"c)", "photo", false},
        // Other attributes, absent attributes and logic.
        {"kMDItemFSInvisible == 1", "hidden", true},
        {"kMDItemFSInvisible == 1", "note", false},
        {"kMDItemFSOwnerUserID == 501", "note", true},
        {R"(kMDItemNoSuchThing == "x" || kMDItemFSName == "notes.txt")", "note", true},
        {R"(kMDItemNoSuchThing != "x")", "note", false},
        {R"(!(kMDItemNoSuchThing == "x"))", "note", true},
        {R"(!(kMDItemFSName == "*.txt") && kMDItemFSSize > 0)", "photo", true},
        {R"(kMDItemFSName == "*.txt" || kMDItemFSSize > 1 && kMDItemFSSize < 2)", "note", true},
    };
    for (const auto& c : cases) {
        std::string error;
        // Each case parses afresh. A parse failure stops the whole test, printing the query and
        // the parser's error.
        const auto expression = QueryParser(c.query, kNow).parse(&error);
        ASSERT_TRUE(expression) << c.query << ": " << error;
        EXPECT_EQ(expression->matches(items_.at(c.itemName)), c.matches)
            << c.query << " on " << c.itemName;
    }
}

// Concatenates part `times` times; zero gives an empty string. Used to build inputs tens of
// thousands of tokens long.
std::string repeated(const std::string& part, size_t times) {
    std::string text;
    for (size_t i = 0; i < times; ++i) text += part;
    return text;
}

// A query set is outside input to the root service: nesting beyond the cap is a parse error
// (not a stack overflow), and chains of any length are built, evaluated and destroyed, all on a
// small stack.
TEST_F(QueryEvaluationTest, DeepNestingIsRefusedAndLongChainsWork) {
    const std::string big = "kMDItemFSSize > 100000";
    const std::string small = "kMDItemFSSize < 100000";
    // The refusal check below looks for the literal text "nested more than 100 deep", so that
    // message and kMaxNesting have to move together.
    const size_t cap = QueryParser::kMaxNesting;
    struct Case {
        const char* name;
        std::string query;
        bool parses;
        bool matchesPhoto;
    };
    // In the "beyond the cap" case, cap / 2 pairs of "!(" plus one more "!" give one level past
    // the cap; with a cap of 100 that is 50 pairs, or 100 levels, plus 1. The "at the cap" cases
    // must still parse. Each chain is 99,999 joins plus a final term, giving 100,000 terms. The
    // photo's size of 250000 makes big true and small false. So the last case's 50,000 "small &&
    // big" groups and its trailing small are all false.
    const Case cases[] = {
        {"50,000 !", repeated("!", 50000) + big, false, false},
        {"30,000 parentheses", repeated("(", 30000) + big + repeated(")", 30000), false, false},
        {"! and ( beyond the cap", repeated("!(", cap / 2) + "!" + big + repeated(")", cap / 2),
         false, false},
        {"! at the cap", repeated("!", cap) + big, true, true},
        {"( at the cap", repeated("(", cap) + big + repeated(")", cap), true, true},
        {"100,000-term && chain", repeated(big + " && ", 99999) + big, true, true},
        {"&& chain, last term false", repeated(big + " && ", 99999) + small, true, false},
        {"100,000-term || chain", repeated(small + " || ", 99999) + big, true, true},
        {"|| chain of && chains", repeated(small + " && " + big + " || ", 50000) + small, true,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // An ASSERT that fails inside this lambda returns only from the lambda, so the loop goes
        // on to the next case.
        onSmallStack([&] {
            std::string error;
            auto expression = QueryParser(c.query, kNow).parse(&error);
            ASSERT_EQ(expression != nullptr, c.parses) << error;
            // A refused query yields a null expression, so evaluation is skipped; only the error
            // text is checked.
            if (!c.parses) {
                EXPECT_NE(error.find("nested more than 100 deep"), std::string::npos) << error;
                return;
            }
            EXPECT_EQ(expression->matches(items_.at("photo")), c.matchesPhoto);
        });
    }
}

}  // namespace
}  // namespace tavi
