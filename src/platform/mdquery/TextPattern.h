#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/mdquery/PieceSearcher.h"
#include "platform/mdquery/TextFolding.h"

namespace tavi {

// The string side of a query comparison: literal pieces separated by "*" wildcards, with the
// c (case-insensitive), d (diacritic-insensitive) and w (word-based) modifiers. Matching and
// searching take time linear in the text and the pattern.
class TextPattern {
  public:
    struct Options {
        bool caseInsensitive = false;
        bool diacriticInsensitive = false;
        // The pattern may begin at any word of the text and ends where it likes, so "holi"w
        // finds "Summer Holidays" and "myHoliday".
        bool wordBased = false;
    };

    // `pieces` are the literal runs between wildcards (UTF-8); n pieces stand for n-1 wildcards.
    TextPattern(const std::vector<std::string>& pieces, Options options);

    // The whole text matches (subject to word-based matching).
    bool matches(std::string_view text) const;
    // The pattern occurs somewhere in the text, as for text content.
    bool occursIn(std::string_view text) const;
    // The text's order against the pattern's literal text (wildcards ignored), folded as the
    // modifiers say: negative when the text sorts first.
    int compare(std::string_view text) const;

    const Options& options() const { return options_; }
    bool hasWildcards() const { return pieces_.size() > 1; }

  private:
    bool matchesAt(const std::u32string& text, size_t start, bool anchoredEnd) const;
    bool occursInFolded(const FoldedText& folded) const;
    // Where the first piece first occurs at a word start of the text (at the first word start
    // when the piece is empty); npos when nowhere.
    size_t firstAtWordStart(const FoldedText& folded) const;
    FoldOptions foldOptions() const;

    std::vector<PieceSearcher> pieces_;
    Options options_;
};

}  // namespace tavi
