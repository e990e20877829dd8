#include "model/ChurnSet.h"

#include <typeinfo>

#include "foundation/ResourceFork.h"
#include "model/BackupSet.h"
#include "model/FilesystemBackupSet.h"
#include "model/PathNode.h"
#include "model/SpotlightBackupSet.h"
#include "runtime/RunLoop.h"

namespace tavi {

namespace {

std::string baseOf(const BackupSet& set) {
    return set.firstScope().value_or("/");
}

}  // namespace

ChurnSet::ChurnSet(unsigned type, std::shared_ptr<BackupSet> set)
    : ChurnOperation(baseOf(*set), type), set_(std::move(set)) {
    setSource(2);
}

bool ChurnSet::addToStats() const {
    return set_->isActive();
}

bool ChurnSet::isParentNode(const ChurnOperation&) const {
    return false;
}

bool ChurnSet::isSameNode(const ChurnOperation& other) const {
    return typeid(other) == typeid(ChurnSet) && static_cast<const ChurnSet&>(other).set_ == set_;
}

void ChurnSet::addExclusion(const ChurnOperation&) {}

void ChurnSet::cancel() {
    setType(kTypeCancelled);
    // A query still gathering would otherwise keep the operation waiting.
    if (auto* querySet = dynamic_cast<SpotlightBackupSet*>(set_.get())) querySet->stopQuery();
    if (!set_->churning()) reset();
}

void ChurnSet::removeExclusions() {}

void ChurnSet::reset() {
    if (!set_->churning()) replayPosition_ = 0;
}

void ChurnSet::resetBase(const ChurnOperation&) {}

int ChurnSet::process(int numOps) {
    auto* querySet = dynamic_cast<SpotlightBackupSet*>(set_.get());
    if (querySet && !queryStarted_ && set_->churning()) {
        queryStarted_ = true;
        // Its results arrive on this thread's run loop while the step waits.
        querySet->startQuery();
        return kStepWaiting;
    }
    if (set_->isGathering()) {
        // The query delivers its results through this thread's run loop. The step ends with
        // the first delivery: serving out the whole slice would cost every set of a scan the
        // slice, whatever its search takes.
        RunLoop::current().runOnce(
            RunLoop::Clock::now() + std::chrono::duration_cast<RunLoop::Clock::duration>(
                                        std::chrono::duration<double>(kGatheringSliceSeconds)));
        return kStepWaiting;
    }
    if (!set_->churning()) return replayFoundList(numOps);
    if (dynamic_cast<const FilesystemBackupSet*>(set_.get())) return walkFirstScope(numOps);
    return kStepDone;
}

int ChurnSet::replayFoundList(int numOps) {
    int handled = 0;
    while (const std::optional<SetFoundFile> file = set_->foundFileAt(replayPosition_)) {
        ++replayPosition_;
        if (type() == kTypeAdd) {
            addPath(file->path(), file->size());
        } else {
            removePath(file->path());
        }
        if (++handled > numOps) return kStepMoreWork;
    }
    replayPosition_ = 0;
    return kStepDone;
}

int ChurnSet::walkFirstScope(int numOps) {
    // A folder set without folders holds nothing; its stand-in base "/" is not to be walked.
    // The walk starts at the base, the first scope; listing the scopes again would walk that
    // scope twice and count each of its files twice.
    const int result = set_->firstScope() ? ChurnOperation::process(numOps) : kStepDone;
    // What the step found reaches the set together with the count and size, so that a
    // snapshot taken meanwhile agrees with itself.
    set_->appendFound(std::move(foundInStep_), count(), size());
    foundInStep_.clear();
    if (result == kStepDone) set_->setChurning(false);
    return result;
}

bool ChurnSet::addPath(const std::string& path, int64_t size) {
    if (!ChurnOperation::addPath(path, size)) return false;
    if (!set_->churning()) return true;
    foundInStep_.emplace_back(path, size, base());
    if (!scanCacheMode() && readsResourceForks()) {
        const int64_t forkSize = PathNode::resourceForkSizeAtPath(path);
        if (forkSize >= 0)
            foundInStep_.emplace_back(path + kResourceForkPathSuffix, forkSize, base());
    }
    return true;
}

}  // namespace tavi
