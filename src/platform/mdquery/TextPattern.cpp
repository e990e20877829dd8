#include "platform/mdquery/TextPattern.h"

namespace tavi {

TextPattern::TextPattern(const std::vector<std::string>& pieces, Options options)
    : options_(options) {
    for (const auto& piece : pieces) {
        pieces_.push_back(foldText(decodeUtf8(piece), foldOptions()).chars);
    }
    if (pieces_.empty()) pieces_.emplace_back();
}

FoldOptions TextPattern::foldOptions() const {
    return {options_.caseInsensitive, options_.diacriticInsensitive};
}

// Only "*" exists as a wildcard, so the leftmost match of each middle piece is always good
// enough: the first piece is anchored at `start`, the last (unless free) at the end.
bool TextPattern::matchesAt(const std::u32string& text, size_t start, bool anchoredEnd) const {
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

bool TextPattern::matches(std::string_view text) const {
    const FoldedText folded = foldText(decodeUtf8(text), foldOptions());
    if (!options_.wordBased) return matchesAt(folded.chars, 0, true);
    for (size_t i = 0; i < folded.chars.size(); ++i) {
        if (folded.wordStarts[i] && matchesAt(folded.chars, i, false)) return true;
    }
    return folded.chars.empty() && matchesAt(folded.chars, 0, true);
}

// A later occurrence of the first piece can only leave less room for the others, so the first
// eligible occurrence decides.
bool TextPattern::occursIn(std::string_view text) const {
    const FoldedText folded = foldText(decodeUtf8(text), foldOptions());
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

int TextPattern::compare(std::string_view text) const {
    std::u32string literal;
    for (const auto& piece : pieces_) literal += piece;
    return foldText(decodeUtf8(text), foldOptions()).chars.compare(literal);
}

}  // namespace tavi
