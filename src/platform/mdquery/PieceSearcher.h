#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "platform/mdquery/SearchStop.h"

namespace tavi {

// Finds one literal piece of a text pattern in folded text in time linear in the text and the
// piece (Knuth-Morris-Pratt): a pattern and a file's content are both chosen by whoever writes
// them, and a plain find costs their product. A stateful scan, so that going on past an
// occurrence that the caller turns down (not at a word start) costs no rescan either: glibc's
// memmem is linear per call but would start afresh at each occurrence, and it compares bytes,
// not the 32-bit code points that folded text holds.
class PieceSearcher {
  public:
    static constexpr size_t npos = std::u32string::npos;

    explicit PieceSearcher(std::u32string piece);

    const std::u32string& piece() const { return piece_; }
    // The first occurrence that starts at or after `from`; npos when there is none.
    size_t find(const std::u32string& text, size_t from) const;
    // The first occurrence at or after `from` that `accept` takes, the others being offered to
    // it in order; npos when it takes none. An empty piece occurs at every position.
    template <typename Accept>
    size_t find(const std::u32string& text, size_t from, Accept accept) const;

  private:
    std::u32string piece_;
    // For each length k of a matched prefix, the length of its longest proper border.
    std::vector<size_t> borders_;
};

template <typename Accept>
size_t PieceSearcher::find(const std::u32string& text, size_t from, Accept accept) const {
    const size_t length = piece_.size();
    if (length == 0) {
        for (size_t at = from; at <= text.size(); ++at) {
            if (accept(at)) return at;
        }
        return npos;
    }
    size_t matched = 0;
    for (size_t i = from; i < text.size(); ++i) {
        if (SearchStop::dueAt(i) && SearchStop::requested()) return npos;
        while (matched > 0 && text[i] != piece_[matched]) matched = borders_[matched];
        if (text[i] == piece_[matched]) ++matched;
        if (matched == length) {
            const size_t at = i + 1 - length;
            if (accept(at)) return at;
            matched = borders_[matched];
        }
    }
    return npos;
}

}  // namespace tavi
