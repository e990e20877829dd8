#pragma once

#include <memory>
#include <string>

namespace tavi {

class SQLiteManifest;
class ScanCache;

// The scan caches and manifests this process has open, by path. Opening one checks its
// integrity, which reads the whole file, and every backup run makes a configuration of its
// own: while anything in the process keeps a file open (the service holds both from its start
// to its stop), a further open shares that one instead of checking the file again. A file is
// opened and checked afresh when nothing in the process holds it any more, or when its path
// names another file than the one open (deleted or replaced meanwhile). Damage done to a file
// while it stays open is not looked for again; SQLite raises what it meets.
//
// Threads: any thread. The table has its own mutex, held while a file opens, so two threads
// never open and check one file at once; the objects handed out keep a connection per thread.
class OpenDatabases {
  public:
    template <typename Database>
    struct Opened {
        std::shared_ptr<Database> database;  // nullptr when it could not be opened (logged)
        bool openedNow = false;              // this call opened and checked it
        // Something in this process still holds another file opened at the path: the one it
        // opened was removed or replaced meanwhile.
        bool replaced = false;
    };

    static Opened<ScanCache> scanCache(const std::string& path);
    static Opened<SQLiteManifest> manifest(const std::string& path);
};

}  // namespace tavi
