/*
 * Builds the scan's border table and offers a find that takes the first occurrence.
 */
#include "platform/mdquery/PieceSearcher.h"

namespace tavi {

PieceSearcher::PieceSearcher(std::u32string piece)
    : piece_(std::move(piece)), borders_(piece_.size() + 1, 0) {
    size_t border = 0;
    for (size_t k = 1; k < piece_.size(); ++k) {
        while (border > 0 && piece_[k] != piece_[border]) border = borders_[border];
        if (piece_[k] == piece_[border]) ++border;
        // Example: "abab" gives borders 0, 0, 0, 1, 2 for prefixes of length 0 to 4.
        borders_[k + 1] = border;
    }
}

size_t PieceSearcher::find(const std::u32string& text, size_t from) const {
    return find(text, from, [](size_t) { return true; });
}

}  // namespace tavi
