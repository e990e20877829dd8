#include "platform/mdquery/TextPattern.h"

#include "platform/mdquery/SearchStop.h"

namespace tavi {

namespace {

// Texts at least this long are kept folded for the next search of the same text.
constexpr size_t kRememberedTextSize = 64 * 1024;

// The last large text folded on this thread: the query host tries every query on the same text
// in turn, and decoding and folding it costs far more than comparing it with the last one. One
// text a thread: the host has one thread.
struct FoldedMemo {
    std::string source;
    FoldOptions options;
    FoldedText folded;
};
thread_local FoldedMemo memo;

const FoldedText& foldedForSearch(std::string_view text, FoldOptions options) {
    if (memo.source.size() == text.size() &&
        memo.options.caseInsensitive == options.caseInsensitive &&
        memo.options.diacriticInsensitive == options.diacriticInsensitive && memo.source == text) {
        return memo.folded;
    }
    memo.folded = foldText(decodeUtf8(text), options);
    memo.options = options;
    // A fold given up half way is no fold of the text.
    memo.source = SearchStop::requested() ? std::string() : std::string(text);
    return memo.folded;
}

}  // namespace

TextPattern::TextPattern(const std::vector<std::string>& pieces, Options options)
    : options_(options) {
    for (const auto& piece : pieces) {
        pieces_.emplace_back(foldText(decodeUtf8(piece), foldOptions()).chars);
    }
    if (pieces_.empty()) pieces_.emplace_back(std::u32string());
}

FoldOptions TextPattern::foldOptions() const {
    return {options_.caseInsensitive, options_.diacriticInsensitive};
}

// Only "*" exists as a wildcard, so the leftmost match of each middle piece is always good
// enough: the first piece is anchored at `start`, the last (unless free) at the end. Each piece
// is searched from where the one before ended, so the whole costs one pass over the text.
bool TextPattern::matchesAt(const std::u32string& text, size_t start, bool anchoredEnd) const {
    const std::u32string& first = pieces_.front().piece();
    if (text.compare(start, first.size(), first) != 0) return false;
    if (pieces_.size() == 1) return !anchoredEnd || start + first.size() == text.size();
    size_t position = start + first.size();
    for (size_t i = 1; i + 1 < pieces_.size(); ++i) {
        const size_t found = pieces_[i].find(text, position);
        if (found == PieceSearcher::npos) return false;
        position = found + pieces_[i].piece().size();
    }
    const std::u32string& last = pieces_.back().piece();
    if (!anchoredEnd) return pieces_.back().find(text, position) != PieceSearcher::npos;
    return text.size() >= position + last.size() &&
           text.compare(text.size() - last.size(), last.size(), last) == 0;
}

// A later start can only leave less room for the pieces after the first, so the first eligible
// start decides.
size_t TextPattern::firstAtWordStart(const FoldedText& folded) const {
    return pieces_.front().find(folded.chars, 0, [&](size_t at) {
        return at < folded.wordStarts.size() && folded.wordStarts[at];
    });
}

bool TextPattern::matches(std::string_view text) const {
    const FoldedText folded = foldText(decodeUtf8(text), foldOptions());
    if (!options_.wordBased) return matchesAt(folded.chars, 0, true);
    const size_t start = firstAtWordStart(folded);
    if (start != PieceSearcher::npos) return matchesAt(folded.chars, start, false);
    return folded.chars.empty() && matchesAt(folded.chars, 0, true);
}

bool TextPattern::occursIn(std::string_view text) const {
    if (text.size() >= kRememberedTextSize) {
        return occursInFolded(foldedForSearch(text, foldOptions()));
    }
    return occursInFolded(foldText(decodeUtf8(text), foldOptions()));
}

bool TextPattern::occursInFolded(const FoldedText& folded) const {
    if (pieces_.front().piece().empty()) return matchesAt(folded.chars, 0, false);
    const size_t start =
        options_.wordBased ? firstAtWordStart(folded) : pieces_.front().find(folded.chars, 0);
    return start != PieceSearcher::npos && matchesAt(folded.chars, start, false);
}

int TextPattern::compare(std::string_view text) const {
    std::u32string literal;
    for (const auto& piece : pieces_) literal += piece.piece();
    return foldText(decodeUtf8(text), foldOptions()).chars.compare(literal);
}

}  // namespace tavi
