/*
 * Tallies paths that could not be read, keeping only the first path and its errno along with a
 * running count. Tallies from separate walks merge, and the result becomes one message.
 */
#include "model/UnreadablePaths.h"

#include <cerrno>
#include <cstring>

#include "foundation/StringAdditions.h"

namespace tavi {

bool UnreadablePaths::meansGone(int error) {
    return error == ENOENT || error == ENOTDIR;
}

void UnreadablePaths::add(const std::string& path, int error) {
    // Post-increment means only the first call, which sees 0, records the path.
    if (count_++ > 0) return;
    firstPath_ = path;
    firstError_ = error;
}

void UnreadablePaths::add(const UnreadablePaths& other) {
    if (other.empty()) return;
    // An existing first path wins; the other tally's first path is taken only when this one is
    // empty.
    if (empty()) {
        firstPath_ = other.firstPath_;
        firstError_ = other.firstError_;
    }
    count_ += other.count_;
}

std::string UnreadablePaths::message() const {
    std::string text =
        "Could not read " + stringForShowingName(firstPath_) + ": " + strerror(firstError_);
    if (count_ > 1) {
        // For example, count 3 gives " (and 2 other paths)", and count 2 gives "path".
        text += " (and " + std::to_string(count_ - 1) + " other " +
                (count_ == 2 ? "path" : "paths") + ")";
    }
    return text;
}

}  // namespace tavi
