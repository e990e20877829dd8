#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <locale>
#include <map>
#include <random>

#include "foundation/QVRLog.h"
#include "foundation/StringAdditions.h"
#include "support/HostileNames.h"

namespace tavi {
namespace {

TEST(StringAdditionsTest, HumanSizesInBinaryUnits) {
    const std::pair<uint64_t, const char*> cases[] = {
        {0, "0 B"},
        {1023, "1023 B"},
        {1024, "1.0 KB"},
        {1048575, "1024.0 KB"},
        {1048576, "1.0 MB"},
        {1073741823, "1024.0 MB"},
        {1073741824, "1.0 GB"},
        {5497558138880, "5120.0 GB"},
    };
    for (const auto& [bytes, text] : cases) EXPECT_EQ(stringForHumanSizeWithBytes(bytes), text);
}

TEST(StringAdditionsTest, RatesInDecimalUnitsWithLimitsFallingLow) {
    const std::pair<double, const char*> cases[] = {
        {0, "0.0 B/s"},      {1000, "1000.0 B/s"}, {1500, "1.5 KB/s"},   {1e6, "1000.0 KB/s"},
        {2.5e6, "2.5 MB/s"}, {1e9, "1000.0 MB/s"}, {3.25e9, "3.2 GB/s"},
    };
    for (const auto& [rate, text] : cases) EXPECT_EQ(stringForBytesPerSecondRate(rate), text);
    // A long figure is not cut short.
    EXPECT_EQ(stringForBytesPerSecondRate(1e300).size(), 292 + std::string(".0 GB/s").size());
}

TEST(StringAdditionsTest, TimeIntervalsAsHoursMinutesSeconds) {
    const std::pair<double, const char*> cases[] = {
        {3600, "1:00:00"},     {3661, "1:01:01"},       {60, "0:01:00"},
        {59, "0:00:59"},       {59.9, "0:00:59"},       {-5, "0:00:00"},
        {360000, "100:00:00"}, {1e12, "1193046:28:15"},  // capped at 2^32 - 1 seconds
    };
    for (const auto& [seconds, text] : cases) EXPECT_EQ(stringForTimeInterval(seconds), text);
}

TEST(StringAdditionsTest, VerboseIntervalsShowAtMostTwoUnits) {
    const std::pair<double, const char*> cases[] = {
        {0, "0 seconds"},     {-3, "0 seconds"},          {1, "1 second"},
        {60, "60 seconds"},   {61, "1 minute, 1 second"}, {120, "2 minutes"},
        {3600, "60 minutes"}, {3661, "1 hour, 1 minute"}, {7205, "2 hours"},
        {86400, "24 hours"},  {90061, "1 day, 1 hour"},   {180000, "2 days, 2 hours"},
    };
    for (const auto& [seconds, text] : cases) {
        EXPECT_EQ(stringForVerboseTimeInterval(seconds), text) << seconds;
    }
}

TEST(StringAdditionsTest, CommasGroupThousands) {
    std::string digitsOnly;
    for (char c : stringForLongLongWithCommas(-1234567)) {
        if (isdigit(static_cast<unsigned char>(c)) || c == '-') digitsOnly += c;
    }
    EXPECT_EQ(digitsOnly, "-1234567");
    bool userLocaleGroups = false;
    try {
        userLocaleGroups = !std::use_facet<std::numpunct<char>>(std::locale("")).grouping().empty();
    } catch (const std::runtime_error&) {
    }
    if (!userLocaleGroups) {
        EXPECT_EQ(stringForLongLongWithCommas(1234567), "1,234,567");
        EXPECT_EQ(stringForLongLongWithCommas(999), "999");
        EXPECT_EQ(stringForLongLongWithCommas(std::numeric_limits<int64_t>::min()),
                  "-9,223,372,036,854,775,808");
    }
}

TEST(StringAdditionsTest, NumberParsingIsCStyleWithBasePrefixes) {
    struct Case {
        const char* text;
        uint64_t ull;
        int64_t ll;
        uint32_t ul;
        int32_t l;
    };
    const uint64_t u64max = std::numeric_limits<uint64_t>::max();
    const int64_t i64max = std::numeric_limits<int64_t>::max(),
                  i64min = std::numeric_limits<int64_t>::min();
    const int32_t i32max = std::numeric_limits<int32_t>::max(),
                  i32min = std::numeric_limits<int32_t>::min();
    const Case cases[] = {
        {"010", 8, 8, 8, 8},
        {"0x10", 16, 16, 16, 16},
        {"0X1f", 31, 31, 31, 31},
        {"12abc", 12, 12, 12, 12},
        {"09", 0, 0, 0, 0},
        {"0x", 0, 0, 0, 0},
        {"0xg", 0, 0, 0, 0},
        {"", 0, 0, 0, 0},
        {"abc", 0, 0, 0, 0},
        {" \t\n+7 8", 7, 7, 7, 7},
        {"-42", u64max - 41, -42, 4294967254u, -42},
        {"-1", u64max, -1, 4294967295u, -1},
        // Where a 32-bit long differs from a 64-bit one: saturation, not truncation.
        {"4294967295", 4294967295u, 4294967295, 4294967295u, i32max},
        {"4294967296", 4294967296u, 4294967296, 4294967295u, i32max},
        {"-4294967295", u64max - 4294967294u, -4294967295, 1, i32min},
        {"-4294967296", u64max - 4294967295u, -4294967296, 4294967295u, i32min},
        {"2147483648", 2147483648u, 2147483648, 2147483648u, i32max},
        {"-2147483648", u64max - 2147483647u, -2147483648LL, 2147483648u, i32min},
        {"18446744073709551615", u64max, i64max, 4294967295u, i32max},
        {"18446744073709551616", u64max, i64max, 4294967295u, i32max},
        {"-9223372036854775808", 9223372036854775808u, i64min, 4294967295u, i32min},
        {"-9223372036854775809", 9223372036854775807u, i64min, 4294967295u, i32min},
        {"0xffffffffffffffffff", u64max, i64max, 4294967295u, i32max},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(unsignedLongLongValue(c.text), c.ull) << c.text;
        EXPECT_EQ(longLongValue(c.text), c.ll) << c.text;
        EXPECT_EQ(unsignedLongValue(c.text), c.ul) << c.text;
        EXPECT_EQ(longValue(c.text), c.l) << c.text;
    }
}

TEST(StringAdditionsTest, FixedBaseReadingsTakeNoPrefix) {
    EXPECT_EQ(longLongValue("010", 10), 10);
    EXPECT_EQ(longLongValue("0x10", 10), 0);
    EXPECT_EQ(longLongValue("-99999999999999999999", 10), std::numeric_limits<int64_t>::min());
    EXPECT_EQ(unsignedLongValue("755", 8), 0755u);
    EXPECT_EQ(unsignedLongValue("0755", 8), 0755u);
    EXPECT_EQ(unsignedLongValue("78", 8), 7u);
    EXPECT_EQ(unsignedLongValue("-1", 8), 4294967295u);
    EXPECT_EQ(unsignedLongValue("77777777777", 8), 4294967295u);
}

TEST(StringAdditionsTest, HexDecodingInEitherCase) {
    const std::pair<const char*, Bytes> cases[] = {
        {"0aff", {0x0a, 0xff}},         {"0AFF", {0x0a, 0xff}}, {"abc", {0xab}}, {"", {}},
        {"7f00Cd", {0x7f, 0x00, 0xcd}},
    };
    for (const auto& [text, bytes] : cases) EXPECT_EQ(dataFromHexString(text), bytes) << text;
}

TEST(StringAdditionsTest, PathComponents) {
    struct Case {
        const char* path;
        int depth;
        std::optional<std::string> first;
        std::optional<std::string> rest;
    };
    const Case cases[] = {
        {"/a/b", 2, "/", "a/b"}, {"a/b/c", 2, "a", "b/c"},  {"a", 0, "a", ""},
        {"/", 0, "/", ""},       {"//a//b", 2, "/", "a/b"}, {"", -1, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(pathDepth(c.path), c.depth) << c.path;
        EXPECT_EQ(firstPathComponent(c.path), c.first) << c.path;
        EXPECT_EQ(stringByDeletingFirstPathComponent(c.path), c.rest) << c.path;
    }
}

TEST(StringAdditionsTest, URLEscapingLeavesOnlyUnreservedCharacters) {
    const std::pair<const char*, const char*> cases[] = {
        {"a/b&c?d\\e%f g", "a%2Fb%26c%3Fd%5Ce%25f%20g"},
        {"AZaz09-._~", "AZaz09-._~"},
        {"+=#:@", "%2B%3D%23%3A%40"},
        {"caf\xc3\xa9", "caf%C3%A9"},
    };
    for (const auto& [text, escaped] : cases) EXPECT_EQ(URLEscapedString(text), escaped);
}

TEST(StringAdditionsTest, SmallTextHelpers) {
    EXPECT_EQ(stringByEscapingQuotes(R"(name == "a"b")"), R"(name == \"a\"b\")");
    EXPECT_EQ(shaHashUTF8("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(stringWithSubstitute("a:b/c", "-", ":/"), "a-b-c");
    EXPECT_EQ(stringWithSubstitute("caf\xc3\xa9", "e", "\xc3\xa9"), "cafe");
    EXPECT_EQ(stringWithSubstitute("\xc3\xa8\xc3\xa9", "_", "\xc3\xa9"), "\xc3\xa8_");
}

TEST(StringAdditionsTest, UTF8Validation) {
    const std::pair<std::string, bool> cases[] = {
        {"h\xc3\xa9llo", true},
        {"\xf0\x9f\x98\x80", true},
        {"", true},
        {std::string("a\0b", 3), true},
        {"\xc0\xaf", false},
        {"\xed\xa0\x80", false},
        {"\xf4\x90\x80\x80", false},
        {"\xe2\x82", false},
        {"\x80", false},
        {"\xe0\x80\xaf", false},
        {"\xff", false},
    };
    for (const auto& [text, valid] : cases) {
        EXPECT_EQ(stringWithUTF8Data(Bytes(text.begin(), text.end())).has_value(), valid);
    }
}

TEST(StringAdditionsTest, FilenameNewlineEscapingRoundTrips) {
    EXPECT_EQ(std::string(QVR_ESCAPED_NEWLINE_C), "\xE2\x86\xB5\xE2\x8F\x8E\xE2\x90\x8D");
    const std::string seq(QVREscapedNewline);
    const std::pair<std::string, std::string> cases[] = {
        {"a\nb", "a" + seq + "b"},
        {"\n\n", seq + seq},
        {"plain", "plain"},
    };
    for (const auto& [name, escaped] : cases) {
        EXPECT_EQ(qvrEscapeFilename(name), escaped);
        EXPECT_EQ(qvrUnescapeFilename(escaped), name);
    }
}

// Names that are UTF-8 keep their form of old on the wire; any other name travels as UTF-8
// text that no local path can be, and every name comes back with exactly its bytes.
TEST(StringAdditionsTest, FileNamesTravelAsUTF8AndComeBackByteForByte) {
    const std::string newline(QVREscapedNewline);
    struct Case {
        const char* what;
        std::string name;
        std::string wire;
    };
    const Case cases[] = {
        {"plain", "/home/ann/a.txt", "/home/ann/a.txt"},
        {"valid multi-byte", "/d/\xC3\xA9\xF0\x9F\x98\x80", "/d/\xC3\xA9\xF0\x9F\x98\x80"},
        {"valid, with a percent sign", "/d/%FF.txt", "/d/%FF.txt"},
        {"valid, with a line feed", "/d/a\nb", "/d/a" + newline + "b"},
        {"valid, with the line-feed escape", "/d/a" + newline + "b", "///d/a" + newline + "b"},
        {"valid, with both", "/d/a\n" + newline, "///d/a%0A" + newline},
        {"valid, with a percent sign and the escape", "/%" + newline, "///%25" + newline},
        {"valid, starting as the encoded form does", "//%FF", "////%25FF"},
        {"0xff 0xfe", "/d/\xFF\xFE.txt", "///d/%FF%FE.txt"},
        {"lone continuation byte", "/d/\x80", "///d/%80"},
        {"overlong slash", "/d/\xC0\xAF", "///d/%C0%AF"},
        {"surrogate", "/d/\xED\xA0\x80", "///d/%ED%A0%80"},
        {"Latin-1 e acute", "/d/caf\xE9", "///d/caf%E9"},
        {"not UTF-8, with UTF-8 kept", "/\xC3\xA9/\xFF", "///\xC3\xA9/%FF"},
        {"not UTF-8, with a percent sign", "/d/%FF\xFF", "///d/%25FF%FF"},
        {"not UTF-8, with a line feed", "/d/\xFF\n", "///d/%FF%0A"},
        {"not UTF-8, with the line-feed escape", "/\xFF" + newline, "///%FF" + newline},
        {"not UTF-8, not absolute", "\xFF", "//%FF"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string wire = qvrEscapeFilename(c.name);
        EXPECT_EQ(wire, c.wire);
        EXPECT_TRUE(isValidUTF8(wire));
        EXPECT_EQ(wire.find('\n'), std::string::npos);
        EXPECT_EQ(qvrUnescapeFilename(wire), c.name);
    }
}

// What the server may hold: names sent as raw bytes by earlier versions keep their bytes, and
// text that is shaped like the encoded form but is not what encoding makes stays as it is.
TEST(StringAdditionsTest, ServerNamesThatAreNotEncodedKeepTheirBytes) {
    const std::string newline(QVREscapedNewline);
    struct Case {
        const char* what;
        std::string wire;
        std::string name;
    };
    const Case cases[] = {
        {"raw 0xff", "/d/\xFF\xFE.txt", "/d/\xFF\xFE.txt"},
        {"raw, with the line-feed escape", "/d/\xFF" + newline, "/d/\xFF\n"},
        {"decodes to UTF-8", "//%41", "//%41"},
        {"another spelling of encoded bytes", "//%41%FF", "//%41%FF"},
        {"a percent sign left as it is", "//%%FF", "//%%FF"},
        {"the form of old of a name with the escape", "/d/a" + newline + "b", "/d/a\nb"},
        {"lower-case digits", "//%ff", "//%ff"},
        {"a lone percent sign", "//%FF%", "//%FF%"},
        {"one digit", "//%F", "//%F"},
        {"not a digit", "//%FG", "//%FG"},
        {"one slash", "/%FF", "/%FF"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(qvrUnescapeFilename(c.wire), c.name);
    }
    EXPECT_EQ(qvrEscapeFilenameKeepingBytes("/d/\xFF\n"), "/d/\xFF" + newline);
}

// The server form is one-to-one: two names never share one, and every name comes back from its
// own. Names are drawn from pieces where the forms meet: line feeds, the line-feed escape and
// its characters alone, "%" with and without hex digits, "//", bytes that are not UTF-8.
TEST(StringAdditionsTest, EveryNameHasItsOwnServerFormAndComesBackFromIt) {
    const std::string newline(QVREscapedNewline);
    const std::string pieces[] = {"\n",   newline, "\xE2\x86\xB5", "\xE2\x8F\x8E", "\xE2\x90\x8D",
                                  "%",    "%FF",   "%0A",          "%25",          "//",
                                  "/",    "a",     "\xFF",         "\xC3\xA9",     "\xE2",
                                  "\x80", "\xC3"};
    std::mt19937 random(20261215);
    std::uniform_int_distribution<size_t> count(0, 7);
    std::uniform_int_distribution<size_t> piece(0, std::size(pieces) - 1);
    std::map<std::string, std::string> nameOfForm;
    for (int i = 0; i < 50000; ++i) {
        std::string name;
        for (size_t n = count(random); n > 0; --n) name += pieces[piece(random)];
        const std::string form = qvrEscapeFilename(name);
        SCOPED_TRACE(testing::PrintToString(name));
        EXPECT_EQ(qvrUnescapeFilename(form), name);
        EXPECT_TRUE(isValidUTF8(form));
        EXPECT_EQ(form.find('\n'), std::string::npos);
        const auto [known, added] = nameOfForm.emplace(form, name);
        EXPECT_TRUE(added || known->second == name) << "shared with " << known->second;
        // Names of old keep their form of old: UTF-8 without the escape, as no path starts "//".
        const bool ofOld =
            isValidUTF8(name) && name.find(newline) == std::string::npos && !name.starts_with("//");
        if (ofOld) {
            EXPECT_EQ(form, qvrEscapeFilenameKeepingBytes(name));
        }
    }
}

// What the log's net makes of text: each control character (C0, DEL, C1), line or paragraph
// separator, bidirectional control and byte outside a UTF-8 character as an escape, all else
// as it is.
TEST(StringAdditionsTest, ControlCharactersAndStrayBytesAreShownAsEscapes) {
    const std::pair<std::string, std::string> cases[] = {
        {"a\nb", "a\\nb"},
        {"a\rb\tc", "a\\rb\\tc"},
        {"\x1b]0;t\x07", "\\x1B]0;t\\x07"},
        {std::string("\0\x1f", 2), "\\x00\\x1F"},
        {" ~\x7f", " ~\\x7F"},
        {"\xc2\x80\xc2\x9f", "\\xC2\\x80\\xC2\\x9F"},  // C1 from end to end
        {"\xc2\xa1\xc3\xa9\xf0\x9f\x98\x80", "\xc2\xa1\xc3\xa9\xf0\x9f\x98\x80"},  // not controls
        {"\xff\xc2", "\\xFF\\xC2"},                                                // not UTF-8
        {"a\\x41\\n", "a\\x41\\n"},  // a backslash stays
        {"report\u2028forged\u2029", "report\\u2028forged\\u2029"},
        {"invoice\u202Egpj.sh", "invoice\\u202Egpj.sh"},
        {"\u061C\u200E\u200F\u202A\u202D\u2066\u2069",
         "\\u061C\\u200E\\u200F\\u202A\\u202D\\u2066\\u2069"},
    };
    for (const auto& [text, shown] : cases) {
        EXPECT_EQ(stringByEscapingControlCharacters(text), shown) << testing::PrintToString(text);
    }
}

// Each character that draws nothing or passes for a space, at both ends of its range: escaped
// by the net and in a shown name as "\u" and four hex digits ("\U" and eight past U+FFFF), and
// percent-encoded in the log form; its neighbours, which draw, pass as they are.
TEST(StringAdditionsTest, CharactersThatDrawNothingAreEscapedInBothForms) {
    const std::pair<std::string, std::string> hidden[] = {
        {"\u00A0", "\\u00A0"},         {"\u00AD", "\\u00AD"},         {"\u034F", "\\u034F"},
        {"\u0600", "\\u0600"},         {"\u061C", "\\u061C"},         {"\u115F", "\\u115F"},
        {"\u1160", "\\u1160"},         {"\u1680", "\\u1680"},         {"\u17B4", "\\u17B4"},
        {"\u180E", "\\u180E"},         {"\u2000", "\\u2000"},         {"\u200A", "\\u200A"},
        {"\u200B", "\\u200B"},         {"\u200D", "\\u200D"},         {"\u202F", "\\u202F"},
        {"\u205F", "\\u205F"},         {"\u2060", "\\u2060"},         {"\u2065", "\\u2065"},
        {"\u206F", "\\u206F"},         {"\u3000", "\\u3000"},         {"\u3164", "\\u3164"},
        {"\uFE00", "\\uFE00"},         {"\uFE0F", "\\uFE0F"},         {"\uFEFF", "\\uFEFF"},
        {"\uFFA0", "\\uFFA0"},         {"\uFFF0", "\\uFFF0"},         {"\uFFFB", "\\uFFFB"},
        {"\U000110BD", "\\U000110BD"}, {"\U0001BCA0", "\\U0001BCA0"}, {"\U0001D173", "\\U0001D173"},
        {"\U0001D17A", "\\U0001D17A"}, {"\U000E0000", "\\U000E0000"}, {"\U000E0001", "\\U000E0001"},
        {"\U000E0041", "\\U000E0041"}, {"\U000E007F", "\\U000E007F"}, {"\U000E0100", "\\U000E0100"},
        {"\U000E01EF", "\\U000E01EF"}, {"\U000E0FFF", "\\U000E0FFF"},
    };
    for (const auto& [character, escape] : hidden) {
        SCOPED_TRACE(escape);
        EXPECT_EQ(stringByEscapingControlCharacters("a" + character + "b"), "a" + escape + "b");
        EXPECT_EQ(stringForShowingName("a" + character + "b"), "a" + escape + "b");
        std::string percent;
        for (const char byte : character) {
            static const char digits[] = "0123456789ABCDEF";
            const auto value = static_cast<unsigned char>(byte);
            percent += {'%', digits[value >> 4], digits[value & 0xF]};
        }
        EXPECT_EQ(qvrEscapeFilenameForLog("/d/a" + character), "///d/a" + percent);
    }
    const std::string neighbours[] = {
        "\u00A1", "\u00AC", "\u00AE", "\u061B", "\u115E",     "\u1161",     "\u1681",
        "\u2027", "\u2030", "\u205E", "\u2070", "\u3001",     "\u3163",     "\u3165",
        "\uFE10", "\uFEFE", "\uFFFC", "\U0001D172", "\U0001D17B", "\U000E1000", "\U0001F600"};
    for (const std::string& character : neighbours) {
        SCOPED_TRACE(testing::PrintToString(character));
        EXPECT_EQ(stringByEscapingControlCharacters(character), character);
        EXPECT_EQ(stringForShowingName(character), character);
        EXPECT_EQ(qvrEscapeFilenameForLog("/d/" + character), "/d/" + character);
    }
}

// A blank that ends a name vanishes at a line's end: a shown name writes it "\x20" and the log
// form percent-encodes it; a blank inside a name, and the net's text, keep it.
TEST(StringAdditionsTest, ABlankAtTheEndOfANameIsShownVisibly) {
    struct Case {
        std::string name;
        std::string shown;
        std::string logged;
    };
    const Case cases[] = {
        {"a ", "a\\x20", "///d/a%20"},
        {"a  ", "a \\x20", "///d/a %20"},
        {" ", "\\x20", "///d/%20"},
        {" a b", " a b", "/d/ a b"},
        {"a\u00A0 ", "a\\u00A0\\x20", "///d/a%C2%A0%20"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.name));
        EXPECT_EQ(stringForShowingName(c.name), c.shown);
        EXPECT_EQ(stringForShowingLastPathComponent("/d/" + c.name + "/"), c.shown);
        EXPECT_EQ(qvrEscapeFilenameForLog("/d/" + c.name), c.logged);
    }
    EXPECT_EQ(stringByEscapingControlCharacters("line "), "line ");
}

// A decomposed accent is an ordinary name: the composed and the decomposed form of one text are
// each shown and logged as they are, and render alike.
TEST(StringAdditionsTest, ComposedAndDecomposedNamesAreShownAsTheyRender) {
    for (const std::string name : {"caf\u00E9.txt", "cafe\u0301.txt", "\uAC00", "\u1100\u1161"}) {
        SCOPED_TRACE(testing::PrintToString(name));
        EXPECT_EQ(stringForShowingName(name), name);
        EXPECT_EQ(qvrEscapeFilenameForLog("/d/" + name), "/d/" + name);
    }
}

// A name as a terminal or a window shows it: escaped as the net does, and a backslash doubled,
// so that text of a name never reads as an escape.
TEST(StringAdditionsTest, AShownNameDoublesItsBackslashes) {
    const std::pair<std::string, std::string> cases[] = {
        {"a\nb", "a\\nb"},
        {"a\\nb", "a\\\\nb"},
        {"esc\x1b\\x1B", "esc\\x1B\\\\x1B"},
        {"\\u202E\u202E", "\\\\u202E\\u202E"},
        {"\xff\\", "\\xFF\\\\"},
    };
    for (const auto& [name, shown] : cases) {
        EXPECT_EQ(stringForShowingName(name), shown) << testing::PrintToString(name);
    }
}

TEST(StringAdditionsTest, TheLastPathComponentIsShownEscaped) {
    const std::pair<std::string, std::string> cases[] = {
        {"/home/ann/a\nb.txt", "a\\nb.txt"},
        {"/home/ann/\x1b[2J/", "\\x1B[2J"},
        {"name", "name"},
        {"/", "/"},
        {"//", "/"},
        {"", ""},
    };
    for (const auto& [path, shown] : cases) {
        EXPECT_EQ(stringForShowingLastPathComponent(path), shown) << testing::PrintToString(path);
    }
}

// A name's log form: its server form, unless it holds a control character; then the encoded
// form with the control characters' bytes percent-encoded too.
TEST(StringAdditionsTest, TheLogFormEncodesNamesWithControlCharacters) {
    const std::string newline(QVREscapedNewline);
    const std::pair<std::string, std::string> cases[] = {
        {"/d/a.txt", "/d/a.txt"},
        {"/d/caf\xc3\xa9", "/d/caf\xc3\xa9"},
        {"/d/caf\xc3\xa9\xc2\xa0", "///d/caf\xc3\xa9%C2%A0"},
        {"/d/a\u200B%", "///d/a%E2%80%8B%25"},
        {"/d/100%", "/d/100%"},
        {"/d/\xff", "///d/%FF"},
        {"/d/a" + newline, "///d/a" + newline},
        {"/d/a\nb", "///d/a%0Ab"},
        {"/d/\x1b]0;t\x07", "///d/%1B]0;t%07"},
        {"/d/\xc2\x9bK", "///d/%C2%9BK"},
        {"/d/\x7f%", "///d/%7F%25"},
        {"/d/\t\xff", "///d/%09%FF"},
        {"/d/a\u2028b\u2029", "///d/a%E2%80%A8b%E2%80%A9"},
        {"/d/invoice\u202Egpj.sh", "///d/invoice%E2%80%AEgpj.sh"},
        {"/d/\u061C%", "///d/%D8%9C%25"},
    };
    for (const auto& [name, form] : cases) {
        EXPECT_EQ(qvrEscapeFilenameForLog(name), form) << testing::PrintToString(name);
    }
}

// The bytes of a log form, read as a person would: a form that starts with "//" is the name's
// bytes with "%" and two hex digits for each escaped byte; any other is the name itself.
std::string bytesOfLogForm(const std::string& form) {
    if (!form.starts_with("//")) return form;
    std::string bytes;
    for (size_t i = 2; i < form.size(); ++i) {
        if (form[i] != '%') {
            bytes += form[i];
            continue;
        }
        const std::string digits = form.substr(i + 1, 2);
        EXPECT_EQ(digits.find_first_not_of("0123456789ABCDEF"), std::string::npos) << form;
        bytes += static_cast<char>(std::stoi(digits, nullptr, 16));
        i += 2;
    }
    return bytes;
}

// The UTF-8 bytes of a code point.
std::string utf8Of(char32_t point) {
    auto byte = [](char32_t bits) { return static_cast<char>(bits); };
    if (point < 0x80) return {byte(point)};
    if (point < 0x800) return {byte(0xC0 | point >> 6), byte(0x80 | (point & 0x3F))};
    if (point < 0x10000) {
        return {byte(0xE0 | point >> 12), byte(0x80 | (point >> 6 & 0x3F)),
                byte(0x80 | (point & 0x3F))};
    }
    return {byte(0xF0 | point >> 18), byte(0x80 | (point >> 12 & 0x3F)),
            byte(0x80 | (point >> 6 & 0x3F)), byte(0x80 | (point & 0x3F))};
}

// The bytes of a shown name, read as a person would: "\\" a backslash, "\n", "\r", "\t", "\x"
// and two hex digits a byte, "\u" and four or "\U" and eight hex digits a character; every other
// character itself.
std::string bytesOfShownName(const std::string& shown) {
    std::string bytes;
    for (size_t i = 0; i < shown.size(); ++i) {
        if (shown[i] != '\\') {
            bytes += shown[i];
            continue;
        }
        const char kind = i + 1 < shown.size() ? shown[++i] : '\0';
        const std::map<char, char> single{{'\\', '\\'}, {'n', '\n'}, {'r', '\r'}, {'t', '\t'}};
        const std::map<char, size_t> digits{{'x', 2}, {'u', 4}, {'U', 8}};
        if (single.contains(kind)) {
            bytes += single.at(kind);
        } else if (digits.contains(kind)) {
            const size_t count = digits.at(kind);
            const auto value = std::stoul(shown.substr(i + 1, count), nullptr, 16);
            bytes += kind == 'x' ? std::string(1, static_cast<char>(value)) : utf8Of(value);
            i += count;
        } else {
            ADD_FAILURE() << "a backslash that escapes nothing in " << shown;
        }
    }
    return bytes;
}

// Both forms a name is shown in keep a line whole and obey-free: UTF-8 text without a control
// character, line or paragraph separator, bidirectional control or line feed; each gives the
// bytes back, so no two names look alike, and the log form is the server form of a name
// without such characters.
void expectShownSafely(const std::string& name) {
    SCOPED_TRACE(testing::PrintToString(name));
    const std::string form = qvrEscapeFilenameForLog(name);
    EXPECT_EQ(bytesOfLogForm(form), name);
    const std::string shown = stringForShowingName(name);
    EXPECT_EQ(bytesOfShownName(shown), name) << testing::PrintToString(shown);
    for (const std::string& text : {form, shown}) {
        EXPECT_TRUE(isValidUTF8(text)) << testing::PrintToString(text);
        EXPECT_EQ(firstControlCharacter(text), std::string::npos) << testing::PrintToString(text);
        EXPECT_EQ(text.find('\n'), std::string::npos) << testing::PrintToString(text);
    }
    // The log form is the server form wherever the net escapes nothing and no blank ends it.
    const bool holdsControl =
        stringByEscapingControlCharacters(name) != name || name.ends_with(' ');
    if (!holdsControl) {
        EXPECT_EQ(form, qvrEscapeFilename(name));
    }
}

TEST(StringAdditionsTest, EveryByteAndPairOfBytesIsShownSafelyAndLoggedReversibly) {
    for (int first = 0; first < 256; ++first) {
        expectShownSafely("/" + std::string(1, static_cast<char>(first)));
        for (int second = 0; second < 256; ++second) {
            expectShownSafely(
                std::string{'/', static_cast<char>(first), static_cast<char>(second)});
        }
    }
}

// Longer names mixing the kinds of character the forms treat apart. Each kind gets names of its
// own that hold it at least once, so every kind is met in company whatever the seed.
TEST(StringAdditionsTest, NamesOfEveryKindOfCharacterAreShownSafelyAndLoggedReversibly) {
    std::mt19937 random(20261216);
    auto any = [&](int low, int high) {
        return std::uniform_int_distribution<int>(low, high)(random);
    };
    using Piece = std::function<std::string()>;
    const std::vector<std::pair<const char*, Piece>> kinds{
        {"C0", [&] { return std::string(1, static_cast<char>(any(0, 0x1F))); }},
        {"line feed", [] { return std::string("\n"); }},
        {"DEL", [] { return std::string("\x7f"); }},
        {"C1",
         [&] {
             return std::string{'\xC2', static_cast<char>(any(0x80, 0x9F))};
         }},
        {"stray byte", [&] { return std::string(1, static_cast<char>(any(0x80, 0xFF))); }},
        {"percent", [] { return std::string("%"); }},
        {"backslash escape look-alike",
         [&] {
             const char* looks[] = {"\\", "\\n", "\\x1B", "\\xFF", "\\u2028", "\\U000E0041", "\\x20"};
             return std::string(looks[any(0, 6)]);
         }},
        {"line separator or bidirectional control",
         [&] {
             const char* characters[] = {"\u2028", "\u2029", "\u202E", "\u2066", "\u200F",
                                         "\u061C"};
             return std::string(characters[any(0, 5)]);
         }},
        {"character that draws nothing",
         [&] { return hiddenCharacters()[any(0, hiddenCharacters().size() - 1)]; }},
        {"hex escape look-alike", [] { return std::string("%1B"); }},
        {"slashes", [] { return std::string("//"); }},
        {"line-feed escape", [] { return std::string(QVREscapedNewline); }},
        {"printable ASCII", [&] { return std::string(1, static_cast<char>(any(0x20, 0x7E))); }},
        {"other UTF-8",
         [&] {
             const char* characters[] = {"\xc2\xa0", "\xc3\xa9", "\xe2\x80\xa8",
                                         "\xf0\x9f\x98\x80"};
             return std::string(characters[any(0, 3)]);
         }},
    };
    for (const auto& [kind, piece] : kinds) {
        SCOPED_TRACE(kind);
        for (int i = 0; i < 2000; ++i) {
            std::vector<std::string> pieces{piece()};
            for (int n = any(0, 6); n > 0; --n)
                pieces.push_back(kinds[any(0, kinds.size() - 1)].second());
            std::shuffle(pieces.begin(), pieces.end(), random);
            std::string name;
            for (const std::string& p : pieces) name += p;
            expectShownSafely(name);
        }
    }
}

// No two names of the table look alike in the log or where a name is shown.
TEST(StringAdditionsTest, DifferentNamesOfTheHostileTableShowDifferently) {
    expectEachNameShownApart("log form",
                             [](const std::string& name) { return QVRLogName("/d/" + name); });
    expectEachNameShownApart("shown name", stringForShowingName);
    expectEachNameShownApart("shown last component", [](const std::string& name) {
        return stringForShowingLastPathComponent("/d/" + name);
    });
}

}  // namespace
}  // namespace tavi
