#pragma once

#include <sqlite3.h>

#include <string>

#include "foundation/Mutex.h"
#include "foundation/ThreadSafety.h"

namespace tavi {

// A test-only SQLite VFS over the plain one ("unix") that counts the calls that change a
// database's files on disk (writes, syncs, truncations) and makes a chosen one of them fail as a
// failing disk (an I/O error) or a full one (SQLITE_FULL) would. Only the files of one database
// are counted: the file whose name is the watched name, and its "-journal" and "-wal" files.
//
// install() registers it once, as the process's default VFS, so every connection opened from
// then on (the product's included) goes through it; connections opened before keep the plain
// VFS. While nothing is watched it passes every call on, syncs excepted (below).
//
// A failing call does nothing on disk. No test cuts the power, so a sync that passes returns at
// once, on every file, instead of waiting for the disk. Threads: any thread; the counter and the
// fault are shared by all connections under one mutex.
class FaultInjectionVfs {
  public:
    enum class Fault {
        IoError,   // SQLITE_IOERR_WRITE, _FSYNC or _TRUNCATE by the kind of call
        DiskFull,  // SQLITE_FULL
    };
    enum class Persistence {
        Once,    // only the chosen call fails: a transient error
        Sticky,  // the chosen call and every later one fail: a disk that stays full or broken
    };

    static constexpr char kName[] = "tavi-faults";
    static constexpr char kPlainVfs[] = "unix";

    // The one shim of the process, registered as the default VFS on first use.
    static FaultInjectionVfs& install();

    // From now on counts the calls on `databaseName`'s files (a file name such as "cache.db"),
    // failing none.
    void watch(const std::string& databaseName) EXCLUDES(lock_);
    // Counts afresh like watch(), and makes the `index`-th counted call (1-based) fail.
    void arm(const std::string& databaseName, int index, Fault fault, Persistence persistence)
        EXCLUDES(lock_);
    // Stops counting and failing; the counts stay readable.
    void stop() EXCLUDES(lock_);
    // Calls counted since watch() or arm().
    int calls() const EXCLUDES(lock_);
    // A call was made to fail since arm().
    bool fired() const EXCLUDES(lock_);

  private:
    friend struct FaultInjectionFile;

    FaultInjectionVfs();

    // SQLITE_OK, or the code the counted call of kind `ioErrorCode` must fail with.
    int countCall(const char* fileName, int ioErrorCode) EXCLUDES(lock_);
    bool watches(const char* fileName) const REQUIRES(lock_);

    static int open(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags,
                    int* outFlags);
    static FaultInjectionVfs& of(sqlite3_vfs* vfs);
    static sqlite3_vfs* plain(sqlite3_vfs* vfs);

    // Fixed after construction; SQLite reads them from any thread.
    ANY_THREAD sqlite3_vfs* plain_ = nullptr;
    ANY_THREAD sqlite3_vfs vfs_{};

    mutable Mutex lock_;
    std::string watched_ GUARDED_BY(lock_);
    int calls_ GUARDED_BY(lock_) = 0;
    int failAt_ GUARDED_BY(lock_) = 0;  // 0: no fault
    Fault fault_ GUARDED_BY(lock_) = Fault::IoError;
    Persistence persistence_ GUARDED_BY(lock_) = Persistence::Once;
    bool fired_ GUARDED_BY(lock_) = false;
};

}  // namespace tavi
