#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "platform/mdquery/PieceSearcher.h"
#include "platform/mdquery/SearchStop.h"
#include "platform/mdquery/TextPattern.h"

namespace tavi {
namespace {

// The pattern as it was searched before: std::u32string::find, which compares the piece at
// every position of the text. The linear search must answer as it does, case for case.
class QuadraticPattern {
  public:
    QuadraticPattern(const std::vector<std::string>& pieces, TextPattern::Options options)
        : options_(options) {
        for (const auto& piece : pieces) pieces_.push_back(fold(piece).chars);
        if (pieces_.empty()) pieces_.emplace_back();
    }

    bool matches(std::string_view text) const {
        const FoldedText folded = fold(text);
        if (!options_.wordBased) return matchesAt(folded.chars, 0, true);
        for (size_t i = 0; i < folded.chars.size(); ++i) {
            if (folded.wordStarts[i] && matchesAt(folded.chars, i, false)) return true;
        }
        return folded.chars.empty() && matchesAt(folded.chars, 0, true);
    }

    bool occursIn(std::string_view text) const {
        const FoldedText folded = fold(text);
        const std::u32string& first = pieces_.front();
        if (first.empty()) return matchesAt(folded.chars, 0, false);
        for (size_t at = folded.chars.find(first); at != std::u32string::npos;
             at = folded.chars.find(first, at + 1)) {
            if (!options_.wordBased || folded.wordStarts[at]) {
                return matchesAt(folded.chars, at, false);
            }
        }
        return false;
    }

  private:
    FoldedText fold(std::string_view text) const {
        return foldText(decodeUtf8(text),
                        {options_.caseInsensitive, options_.diacriticInsensitive});
    }

    bool matchesAt(const std::u32string& text, size_t start, bool anchoredEnd) const {
        const std::u32string& first = pieces_.front();
        if (text.compare(start, first.size(), first) != 0) return false;
        if (pieces_.size() == 1) return !anchoredEnd || start + first.size() == text.size();
        size_t position = start + first.size();
        for (size_t i = 1; i + 1 < pieces_.size(); ++i) {
            const size_t found = text.find(pieces_[i], position);
            if (found == std::u32string::npos) return false;
            position = found + pieces_[i].size();
        }
        const std::u32string& last = pieces_.back();
        if (!anchoredEnd) return text.find(last, position) != std::u32string::npos;
        return text.size() >= position + last.size() &&
               text.compare(text.size() - last.size(), last.size(), last) == 0;
    }

    std::vector<std::u32string> pieces_;
    TextPattern::Options options_;
};

// Characters that make near matches common: two letters in both cases, "á" precomposed, a
// separator that is no word character, and a space.
const std::vector<std::string> kPieceUnits = {"a", "A", "b", "B", "\xc3\xa1"};
const std::vector<std::string> kTextUnits = {"a", "A", "b", "B", "\xc3\xa1", "\xc3\x81", "-", " "};

struct Case {
    std::vector<std::string> pieces;
    std::string text;
};

// What a kind of case is built to reach, under the options it is built for: the old search
// must answer so, or the case does not test what it says.
struct Intent {
    TextPattern::Options options;
    bool matches;
    bool occursIn;
};

struct Kind {
    const char* name;
    // None for random cases, which may answer anything.
    std::optional<Intent> intent;
    Case (*make)(std::mt19937& random);
};

size_t below(std::mt19937& random, size_t bound) {
    return std::uniform_int_distribution<size_t>(0, bound - 1)(random);
}

std::string randomText(std::mt19937& random, const std::vector<std::string>& units,
                       size_t maxUnits) {
    std::string text;
    for (size_t n = below(random, maxUnits + 1); n > 0; --n)
        text += units[below(random, units.size())];
    return text;
}

std::vector<std::string> randomPieces(std::mt19937& random) {
    std::vector<std::string> pieces;
    for (size_t n = 1 + below(random, 3); n > 0; --n) {
        pieces.push_back(randomText(random, kPieceUnits, 5));
        if (pieces.back().empty()) pieces.back() = "a";
    }
    return pieces;
}

// The pieces joined by random text, as "*" lets them be: the whole matches exactly.
std::string instanceOf(const std::vector<std::string>& pieces, std::mt19937& random) {
    std::string text;
    for (size_t i = 0; i < pieces.size(); ++i) {
        if (i > 0) text += randomText(random, kTextUnits, 3);
        text += pieces[i];
    }
    return text;
}

std::string repeated(const std::string& unit, size_t times) {
    std::string text;
    for (size_t i = 0; i < times; ++i) text += unit;
    return text;
}

std::string flipCase(const std::string& text) {
    std::string flipped;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\xc3' && i + 1 < text.size()) {  // á and Á differ by 0x20 in their last byte
            flipped += c;
            flipped += static_cast<char>(text[++i] ^ 0x20);
        } else {
            flipped +=
                std::isalpha(static_cast<unsigned char>(c)) ? static_cast<char>(c ^ 0x20) : c;
        }
    }
    return flipped;
}

// Each "a" becomes "á", precomposed or as "a" and a combining acute, or stays.
std::string accented(const std::string& text, std::mt19937& random) {
    std::string out;
    for (char c : text) {
        const size_t choice = below(random, 3);
        out += c != 'a' || choice == 0 ? std::string(1, c) : choice == 1 ? "\xc3\xa1" : "a\xcc\x81";
    }
    return out;
}

constexpr TextPattern::Options kPlain{};
constexpr TextPattern::Options kCase{true, false, false};
constexpr TextPattern::Options kDiacritics{false, true, false};
constexpr TextPattern::Options kWords{false, false, true};

const std::vector<Kind> kKinds = {
    {"whole text", Intent{kPlain, true, true},
     [](std::mt19937& r) {
         const auto pieces = randomPieces(r);
         return Case{pieces, instanceOf(pieces, r)};
     }},
    {"at the start", Intent{kPlain, false, true},
     [](std::mt19937& r) {
         const auto pieces = randomPieces(r);
         return Case{pieces, instanceOf(pieces, r) + "-" + randomText(r, kTextUnits, 8) + "-"};
     }},
    {"at the end", Intent{kPlain, false, true},
     [](std::mt19937& r) {
         const auto pieces = randomPieces(r);
         return Case{pieces, "-" + randomText(r, kTextUnits, 8) + instanceOf(pieces, r)};
     }},
    // "aaab" over "aaaa...": every position is a near match that fails at its last character.
    {"overlapping near matches", Intent{kPlain, false, false},
     [](std::mt19937& r) {
         const std::string x = below(r, 2) ? "a" : "A", y = below(r, 2) ? "b" : "B";
         const size_t length = 2 + below(r, 8);
         return Case{{repeated(x, length - 1) + y}, repeated(x, length + below(r, 40))};
     }},
    {"after overlapping near matches, at the very end", Intent{kPlain, false, true},
     [](std::mt19937& r) {
         const size_t length = 2 + below(r, 8);
         return Case{{repeated("a", length - 1) + "b"}, repeated("a", length + below(r, 40)) + "b"};
     }},
    // "ababb" over "ababab...": near matches overlap by the piece's period.
    {"periodic near matches", Intent{kPlain, false, false},
     [](std::mt19937& r) {
         const size_t periods = 1 + below(r, 4);
         return Case{{repeated("ab", periods) + "b"}, repeated("ab", periods + 1 + below(r, 20))};
     }},
    {"case folded", Intent{kCase, false, true},
     [](std::mt19937& r) {
         const auto pieces = randomPieces(r);
         return Case{pieces, "-" + flipCase(instanceOf(pieces, r)) + "-"};
     }},
    {"diacritics folded", Intent{kDiacritics, false, true},
     [](std::mt19937& r) {
         const auto pieces = randomPieces(r);
         return Case{pieces, "-" + accented(instanceOf(pieces, r), r) + "-"};
     }},
    // "AaAa" in "BAaAaAa": the first occurrence is inside a word, the one overlapping it
    // begins a word (a capital after a small letter).
    {"word start on an overlapping occurrence", Intent{kWords, true, true},
     [](std::mt19937& r) {
         const size_t periods = 1 + below(r, 4);
         return Case{{repeated("Aa", periods)}, "B" + repeated("Aa", periods + 1)};
     }},
    // A small-letter piece after a capital never begins a word.
    {"only inside words", Intent{kWords, false, false},
     [](std::mt19937& r) {
         std::string piece = "a" + randomText(r, {"a", "b"}, 4);
         return Case{{piece}, "B" + piece + "B" + piece};
     }},
    // A leading wildcard: matching starts at the first word, content search at the start.
    {"wildcard before the first word", Intent{kWords, false, true},
     [](std::mt19937&) {
         return Case{{"", "-"}, "-a"};
     }},
    {"random", std::nullopt,
     [](std::mt19937& r) {
         auto pieces = randomPieces(r);
         if (below(r, 4) == 0) pieces.insert(pieces.begin(), "");
         if (below(r, 4) == 0) pieces.emplace_back();
         return Case{pieces, randomText(r, kTextUnits, 30)};
     }},
};

std::string describe(const Case& c, TextPattern::Options options) {
    std::string pieces;
    for (const auto& piece : c.pieces) pieces += "[" + piece + "]";
    return "pieces " + pieces + " text [" + c.text +
           "] c=" + std::to_string(options.caseInsensitive) +
           " d=" + std::to_string(options.diacriticInsensitive) +
           " w=" + std::to_string(options.wordBased);
}

// Every kind of case, under every combination of the modifiers, answers as the old search did;
// and each kind reaches the answer it is built for (the random kind excepted).
TEST(TextPatternTest, AnswersAsTheQuadraticSearchDid) {
    std::mt19937 random(42);
    for (const Kind& kind : kKinds) {
        SCOPED_TRACE(kind.name);
        for (int round = 0; round < 300; ++round) {
            const Case c = kind.make(random);
            if (const std::optional<Intent>& intent = kind.intent) {
                const QuadraticPattern old(c.pieces, intent->options);
                ASSERT_EQ(old.matches(c.text), intent->matches) << describe(c, intent->options);
                ASSERT_EQ(old.occursIn(c.text), intent->occursIn) << describe(c, intent->options);
            }
            for (int bits = 0; bits < 8; ++bits) {
                const TextPattern::Options options{(bits & 1) != 0, (bits & 2) != 0,
                                                   (bits & 4) != 0};
                const QuadraticPattern old(c.pieces, options);
                const TextPattern pattern(c.pieces, options);
                ASSERT_EQ(pattern.matches(c.text), old.matches(c.text)) << describe(c, options);
                ASSERT_EQ(pattern.occursIn(c.text), old.occursIn(c.text)) << describe(c, options);
            }
        }
    }
}

// The searcher alone against std::u32string::find, from every start, over near matches.
TEST(PieceSearcherTest, FindsWhatFindFinds) {
    const std::vector<std::pair<std::u32string, std::u32string>> cases = {
        {U"aab", U"aaaaab"}, {U"abab", U"abababab"}, {U"abaabab", U"abaabaabababaabab"},
        {U"b", U"aaaa"},     {U"", U"abc"},          {U"abc", U""},
        {U"aa", U"aaa"},     {U"abc", U"abc"},       {U"aaaa", U"aaa"},
    };
    for (const auto& [piece, text] : cases) {
        const PieceSearcher searcher(piece);
        for (size_t from = 0; from <= text.size() + 1; ++from) {
            EXPECT_EQ(searcher.find(text, from), text.find(piece, from))
                << "piece " << piece.size() << " from " << from;
        }
    }
}

// Every occurrence is offered, overlapping ones included, in order; the one taken is answered.
TEST(PieceSearcherTest, OffersEveryOccurrenceInOrder) {
    const PieceSearcher searcher(U"aba");
    std::vector<size_t> offered;
    EXPECT_EQ(searcher.find(U"ababababa", 0,
                            [&](size_t at) {
                                offered.push_back(at);
                                return false;
                            }),
              PieceSearcher::npos);
    EXPECT_EQ(offered, (std::vector<size_t>{0, 2, 4, 6}));
    EXPECT_EQ(searcher.find(U"ababababa", 1, [](size_t at) { return at >= 3; }), 4u);
}

}  // namespace
}  // namespace tavi

namespace tavi {
namespace {

// A stop asked for on the searching thread ends a search of a large text between pieces: the
// needle at the end is never reached.
TEST(SearchStopTest, AStopEndsTheSearchOfALargeText) {
    const std::string text = std::string(4 * SearchStop::kCheckInterval, 'x') + "needle";
    const TextPattern pattern({"needle"}, {.caseInsensitive = true});
    EXPECT_TRUE(pattern.occursIn(text));
    int asked = 0;
    {
        const SearchStop stop([&] { return ++asked > 0; });
        EXPECT_FALSE(pattern.occursIn(text));
    }
    EXPECT_EQ(asked, 1);
    EXPECT_TRUE(pattern.occursIn(text));
}

}  // namespace
}  // namespace tavi

namespace tavi {
namespace {

// A large text is folded once for the searches of it that follow, and the fold kept is never
// taken for that of another text of the same size, of other options, or of a fold given up.
TEST(SearchStopTest, AFoldKeptForTheNextSearchIsThatOfTheSameTextOnly) {
    const std::string filler(4 * SearchStop::kCheckInterval, 'x');
    const std::string with = filler + "Needle", without = filler + "Thread";
    const TextPattern caseless({"needle"}, {.caseInsensitive = true});
    const TextPattern exact({"needle"}, {});
    {
        const SearchStop stop([] { return true; });
        EXPECT_FALSE(caseless.occursIn(with));
    }
    EXPECT_TRUE(caseless.occursIn(with));
    EXPECT_FALSE(caseless.occursIn(without));
    EXPECT_TRUE(caseless.occursIn(with));
    EXPECT_FALSE(exact.occursIn(with));
    EXPECT_TRUE(caseless.occursIn(with));
}

}  // namespace
}  // namespace tavi
