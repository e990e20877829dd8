/*
 * Converts between UTF-8 and UTF-32 and folds UTF-32 text for comparison, covering ASCII, Latin-1,
 * Latin Extended-A, basic Greek and Cyrillic; other code points pass through unchanged. decodeUtf8
 * and foldText each ask SearchStop once every kCheckInterval steps and return a partial result
 * when told to stop. foldText decides word starts from the unfolded characters, so case folding
 * cannot erase a lower-to-upper boundary.
 */
#include "platform/mdquery/TextFolding.h"

#include "platform/mdquery/SearchStop.h"

namespace tavi {

namespace {

// Base letters of U+0100..U+017F; '.' keeps the letter as it is.
constexpr char kLatinExtendedABase[] =
    "AaAaAaCcCcCcCcDdDdEeEeEeEeEeGgGgGgGgHhHhIiIiIiIiIi..JjKk.LlLlLlLlLlNnNnNn...OoOoOo..RrRrRr"
    "SsSsSsSsTtTtTtUuUuUuUuUuUuWwYyYZzZzZzs";

// Base letters of U+00C0..U+00FF.
constexpr char kLatin1Base[] = "AAAAAA.CEEEEIIII.NOOOOO.OUUUUY..aaaaaa.ceeeeiiii.nooooo.ouuuuy.y";

// True only where foldCase changes the character, so only within the ranges foldCase covers.
bool isUpper(char32_t c) {
    return foldCase(c) != c;
}

bool isLower(char32_t c) {
    if (c >= U'a' && c <= U'z') return true;
    if (c >= 0xDF && c <= 0xFF) return c != 0xF7;
    if (c >= 0x100 && c <= 0x17F) return foldCase(c) == c;
    return (c >= 0x3B1 && c <= 0x3C9) || (c >= 0x430 && c <= 0x45F);
}

bool isWordCharacter(char32_t c) {
    if (c < 0x80) {
        return (c >= U'0' && c <= U'9') || (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z');
    }
    if (c < 0xC0) return false;  // Latin-1 punctuation and symbols
    if (c == 0xD7 || c == 0xF7) return false;
    if (c >= 0x2000 && c <= 0x2BFF) return false;  // punctuation, arrows, symbols
    if (c >= 0x3000 && c <= 0x303F) return false;  // CJK punctuation
    return c != 0xFFFD;
}

// Writes one to four bytes by range: U+00E9 gives 0xC0|3 = 0xC3, then 0x80|0x29 = 0xA9.
void appendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

}  // namespace

std::u32string decodeUtf8(std::string_view text) {
    std::u32string out;
    out.reserve(text.size());
    size_t i = 0;
    for (size_t step = 0; i < text.size(); ++step) {
        if (SearchStop::dueAt(step) && SearchStop::requested()) break;
        const auto lead = static_cast<unsigned char>(text[i]);
        // The length is read from the lead byte's high bits: 110xxxxx gives 2, 1110xxxx gives 3,
        // 11110xxx gives 4; continuation bytes and 0xF8 and above give 0, which is invalid.
        int length = lead < 0x80         ? 1
                     : (lead >> 5) == 6  ? 2
                     : (lead >> 4) == 14 ? 3
                     : (lead >> 3) == 30 ? 4
                                         : 0;
        char32_t c = length == 1   ? lead
                     : length == 2 ? lead & 0x1F
                     : length == 3 ? lead & 0x0F
                                   : lead & 0x07;
        // A sequence cut short by the end of the text is invalid.
        bool valid = length > 0 && i + length <= text.size();
        for (int k = 1; valid && k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            valid = (next & 0xC0) == 0x80;
            c = (c << 6) | (next & 0x3F);
        }
        static constexpr char32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
        // This rejects overlong forms (C0 80 decodes to 0, below 0x80), values past U+10FFFF and
        // surrogates.
        valid = valid && c >= kSmallest[length] && c <= 0x10FFFF && !(c >= 0xD800 && c <= 0xDFFF);
        if (valid) {
            out += c;
            i += length;
        } else {
            out += U'\uFFFD';
            // Only one byte is skipped, so the bytes after it are decoded afresh: E2 41 yields
            // U+FFFD and then 'A'.
            ++i;
        }
    }
    return out;
}

std::string encodeUtf8(std::u32string_view text) {
    std::string out;
    // The reserve is a lower bound, since characters of U+0080 and above need several bytes.
    out.reserve(text.size());
    for (char32_t c : text) appendUtf8(out, c);
    return out;
}

char32_t foldCase(char32_t c) {
    if (c >= U'A' && c <= U'Z') return c + 32;
    if (c < 0xC0) return c;
    // Latin-1 capitals map 32 up, except 0xD7.
    if (c <= 0xDE) return c == 0xD7 ? c : c + 32;
    if (c >= 0x100 && c <= 0x17F) {
        if (c == 0x130) return U'i';
        if (c == 0x178) return 0xFF;
        // In Latin Extended-A the capital of a pair is usually even (0x100 gives 0x101); in these
        // two ranges it is odd (0x139 gives 0x13A). The lower half of a pair fails the test and
        // stays as it is.
        const bool oddUpper = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
        // These code points have no partner and stay as they are.
        const bool hasPair = c != 0x138 && c != 0x149 && c != 0x17F && c != 0x131;
        if (hasPair && (c % 2 == 1) == oddUpper) return c + 1;
        return c;
    }
    if (c >= 0x391 && c <= 0x3A9 && c != 0x3A2) return c + 32;  // Greek
    if (c >= 0x410 && c <= 0x42F) return c + 32;                // Cyrillic
    // Adds 80 to move 0x400..0x40F to 0x450..0x45F.
    if (c >= 0x400 && c <= 0x40F) return c + 80;
    return c;
}

char32_t stripDiacritic(char32_t c) {
    if (c >= 0xC0 && c <= 0xFF && kLatin1Base[c - 0xC0] != '.') {
        return static_cast<char32_t>(kLatin1Base[c - 0xC0]);
    }
    if (c >= 0x100 && c <= 0x17F && kLatinExtendedABase[c - 0x100] != '.') {
        return static_cast<char32_t>(kLatinExtendedABase[c - 0x100]);
    }
    return c;
}

bool isCombiningMark(char32_t c) {
    return c >= 0x300 && c <= 0x36F;
}

FoldedText foldText(std::u32string_view text, FoldOptions options) {
    FoldedText folded;
    folded.chars.reserve(text.size());
    folded.wordStarts.reserve(text.size());
    // previous is the last character kept, unfolded; a skipped combining mark leaves it as the
    // letter before.
    char32_t previous = 0;
    bool havePrevious = false;
    for (size_t step = 0; step < text.size(); ++step) {
        if (SearchStop::dueAt(step) && SearchStop::requested()) break;
        char32_t c = text[step];
        if (options.diacriticInsensitive && isCombiningMark(c)) continue;
        // In "myHoliday", 'H' follows the lower-case 'y', so a word starts there as well as at
        // 'm'.
        const bool wordStart = isWordCharacter(c) && (!havePrevious || !isWordCharacter(previous) ||
                                                      (isLower(previous) && isUpper(c)));
        previous = c;
        havePrevious = true;
        if (options.diacriticInsensitive) c = stripDiacritic(c);
        if (options.caseInsensitive) c = foldCase(c);
        // chars and wordStarts always grow together, so they share one length.
        folded.chars += c;
        folded.wordStarts.push_back(wordStart);
    }
    return folded;
}

}  // namespace tavi
