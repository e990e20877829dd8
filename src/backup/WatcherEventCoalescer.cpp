#include "backup/WatcherEventCoalescer.h"

namespace tavi {

bool WatcherEventCoalescer::admit(const WatcherEvent& event) {
    switch (event.type) {
        case kFileSystemEventDeleted:
        case kFileSystemEventRenamed:
        case kFileSystemEventsDropped:
            forgetQueued();
            return true;
        default:
            if (!event.src) return true;
            return waiting_.insert(event.is_dir ? *event.src + "/" : *event.src).second;
    }
}

// Called at every take of the updater: an empty set costs nothing, and a set that was large gives
// its buckets back (clearing them would cost their number at each take).
void WatcherEventCoalescer::forgetQueued() {
    if (!waiting_.empty()) std::unordered_set<std::string>().swap(waiting_);
}

}  // namespace tavi
