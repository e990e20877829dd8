#include "model/ChurnFile.h"

#include <sys/stat.h>

#include <typeinfo>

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
    // a live file.
    struct stat info;
    if (lstat(base().c_str(), &info) == 0) addPath(base(), static_cast<int64_t>(info.st_size));
    return kStepDone;
}

}  // namespace tavi
