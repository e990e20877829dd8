#include "model/ChurnFile.h"

#include <sys/stat.h>

#include <cerrno>
#include <typeinfo>

#include "foundation/PathParent.h"

namespace tavi {

bool ChurnFile::isParentNode(const ChurnOperation&) const {
    return false;
}

bool ChurnFile::isSameNode(const ChurnOperation& other) const {
    return typeid(other) == typeid(ChurnFile) && other.base() == base();
}

void ChurnFile::addExclusion(const ChurnOperation&) {}

void ChurnFile::cancel() {
    setType(kTypeCancelled);
}

void ChurnFile::removeExclusions() {}

void ChurnFile::reset() {}

void ChurnFile::resetBase(const ChurnOperation&) {}

int ChurnFile::process(int) {
    if (type() != kTypeAdd) {
        removePath(base());
        return kStepDone;
    }
    // A file that cannot be examined is not recorded: a made-up size would be catalogued as
    // a live file. Unless it is gone, it is among the unreadable paths.
    struct stat info;
    if (PathParent(base()).lstat(info) != 0) {
        lookFailed(base(), errno);
    } else {
        addPath(base(), static_cast<int64_t>(info.st_size));
    }
    return kStepDone;
}

}  // namespace tavi
