#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tavi {

// Case and diacritic folding for query comparisons, independent of the locale. Folding maps one
// code point to one, except that combining marks vanish when diacritics are folded.

struct FoldOptions {
    bool caseInsensitive = false;
    bool diacriticInsensitive = false;
};

// Invalid UTF-8 bytes become U+FFFD, so any file name can be compared.
std::u32string decodeUtf8(std::string_view text);
std::string encodeUtf8(std::u32string_view text);

char32_t foldCase(char32_t c);
// The base letter of a precomposed Latin letter; anything else unchanged.
char32_t stripDiacritic(char32_t c);
bool isCombiningMark(char32_t c);

struct FoldedText {
    std::u32string chars;
    // Whether a word begins at each position: at the start, after a character that is not a
    // letter or digit, or where a lower-case letter is followed by an upper-case one.
    std::vector<bool> wordStarts;
};

FoldedText foldText(std::u32string_view text, FoldOptions options);

}  // namespace tavi
