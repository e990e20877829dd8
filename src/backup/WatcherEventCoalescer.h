#pragma once

#include <string>
#include <unordered_set>

#include "backup/WatcherEvent.h"

namespace tavi {

// Keeps a busy writer from costing a queued event per write: a change of a path is left out
// while an earlier change of the same path waits in the watcher's queue, since the updater
// takes that one only after the later write and so marks the row after both.
//
// Changes of different paths commute, so only a deletion or a rename (of any path) or lost
// events end what earlier changes stand for: the change of a file deleted and made again
// after them must still come after the deletion. The set holds at most one entry per queued
// event. Not thread safe: the watcher's queue lock guards it.
class WatcherEventCoalescer {
  public:
    // Whether `event` must be queued; false for a change that an earlier one stands for.
    bool admit(const WatcherEvent& event);
    // What was queued has been taken: nothing waiting stands for a later change.
    void forgetQueued();

  private:
    // Paths with a change waiting, a folder's with a trailing "/".
    std::unordered_set<std::string> waiting_;
};

}  // namespace tavi
