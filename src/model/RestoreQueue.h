#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/RestoreQueueDatabase.h"
#include "model/RestoreFile.h"

namespace tavi {

// The restore queue of the user running Tavi Restore: the files of their last restore that have
// not arrived yet, and the folder the restore writes into (its root). Where a resumed restore
// writes must come from that user alone, so the queue lives in restore-queue.db in a folder of
// the user's own ($XDG_STATE_HOME/tavi, by default ~/.local/state/tavi), never in the shared
// manifest.db that every member of group tavi may write.
//
// Opening checks the folder and the file on their descriptors before SQLite opens them by path:
// the folder is reached from "/" following only links of root's or the user's, every folder on
// the way is root's or the user's and not writable by group or others (unless sticky, as /tmp),
// the folder itself is the user's (PrivateFolder) and the file a regular file of the user's,
// not a link, neither writable by group or others. Nobody else can then change what the path
// leads to. What the queue gives back is checked
// again: a row whose texts hold a NUL byte, or whose destination is not strictly below its root
// through single file names, is logged and left out.
//
// Each thread uses its own connection; queries raise SQLiteException.
class RestoreQueue {
  public:
    struct Saved {
        std::string root;
        RestoreRequest files;
    };

    // $XDG_STATE_HOME/tavi, or ~/.local/state/tavi; nothing without an absolute folder to start
    // from.
    static std::optional<std::string> defaultFolder();
    // The queue in defaultFolder(); nullptr (logged, and why in `problem` when given) when
    // there is none or it is refused.
    static std::unique_ptr<RestoreQueue> openForCurrentUser(std::string* problem = nullptr);
    // The queue in `folder`, which is made (0700) when missing; nullptr, with the reason logged
    // and put in `problem` when given, when the folder or the file could be changed by someone
    // else or cannot be opened.
    static std::unique_ptr<RestoreQueue> open(const std::string& folder,
                                              std::string* problem = nullptr);
    ~RestoreQueue();

    // Replaces the queue with these files under root, in one transaction.
    void save(const std::vector<RestoreFile>& files, const std::string& root);
    // The queue; with rows under several roots, those of the first saved root.
    Saved saved();
    void complete(const RestoreFile& file);
    void clear();

  private:
    explicit RestoreQueue(std::unique_ptr<RestoreQueueDatabase> db);

    std::unique_ptr<RestoreQueueDatabase> db_;
};

}  // namespace tavi
