/*
 * Counts, for each of the two churn sources, how many holds it has on a recorded path.
 */
#include "model/ChurnFoundFile.h"

#include <limits>

namespace tavi {

uint16_t* ChurnFoundFile::counterFor(int source) {
    if (source != 1 && source != 2) return nullptr;
    // Source 1 uses slot 0 and source 2 uses slot 1.
    return &sourceCounts_[source - 1];
}

bool ChurnFoundFile::belongsToSource(int source) const {
    if (source != 1 && source != 2) return false;
    return sourceCounts_[source - 1] != 0;
}

bool ChurnFoundFile::belongsToAnySource() const {
    return sourceCounts_[0] != 0 || sourceCounts_[1] != 0;
}

bool ChurnFoundFile::addToSource(int source) {
    uint16_t* counter = counterFor(source);
    if (!counter || *counter == std::numeric_limits<uint16_t>::max()) return false;
    // Compares the value from before the increment, so only the step from 0 to 1 answers true.
    return (*counter)++ == 0;
}

bool ChurnFoundFile::removeFromSource(int source) {
    uint16_t* counter = counterFor(source);
    if (!counter || *counter == 0) return false;
    // True only for the step from 1 to 0.
    return --(*counter) == 0;
}

}  // namespace tavi
