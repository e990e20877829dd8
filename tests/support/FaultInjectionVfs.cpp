/*
 * Wraps SQLite's "unix" VFS so that chosen disk-changing calls on one database's files can be made
 * to fail. Each file opened through the shim gets a FaultInjectionFile header, followed in the
 * same allocation by the unix file it forwards to. Writes, truncations and syncs first ask the
 * owning FaultInjectionVfs, through countCall, whether to fail; every other file call goes
 * straight to the unix file's methods. VFS-level calls reach the plain VFS through pAppData. The
 * watched name, the counter and the chosen fault are shared by every connection under lock_, and
 * arm(), watch() and stop() reset them.
 */
#include "support/FaultInjectionVfs.h"

#include <stdexcept>
#include <string_view>

namespace tavi {

// An open file of the shim: the plain VFS's file follows it in the same allocation, which
// SQLite sizes from szOsFile.
struct FaultInjectionFile {
    // Must stay the first member: SQLite hands back a pointer to it, and of() casts that pointer
    // to the whole struct.
    sqlite3_file base;
    FaultInjectionVfs* owner;
    // SQLite keeps a file's name unchanged until the file is closed; none for temporary files.
    const char* name;

    static FaultInjectionFile* of(sqlite3_file* file) {
        return reinterpret_cast<FaultInjectionFile*>(file);
    }
    // One header past the start is where the extra szOsFile bytes begin, which is where open()
    // placed the unix file.
    static sqlite3_file* real(sqlite3_file* file) {
        return reinterpret_cast<sqlite3_file*>(of(file) + 1);
    }
    // Nonzero means the wrapped call returns that code without reaching the unix file, so a
    // failing write or truncation changes nothing on disk.
    static int fault(sqlite3_file* file, int ioErrorCode) {
        return of(file)->owner->countCall(of(file)->name, ioErrorCode);
    }

    // The three calls that change the disk.
    static int write(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset) {
        // Example: after arm("cache.db", 2, Fault::IoError, Persistence::Once), the second counted
        // call fails; if it is a write, it returns SQLITE_IOERR_WRITE.
        if (const int rc = fault(file, SQLITE_IOERR_WRITE)) return rc;
        return real(file)->pMethods->xWrite(real(file), data, amount, offset);
    }
    static int truncate(sqlite3_file* file, sqlite3_int64 size) {
        if (const int rc = fault(file, SQLITE_IOERR_TRUNCATE)) return rc;
        return real(file)->pMethods->xTruncate(real(file), size);
    }
    // No test cuts the power, so a sync that passes need not wait for the disk.
    static int sync(sqlite3_file* file, int) { return fault(file, SQLITE_IOERR_FSYNC); }

    // The rest is passed on.
    static int close(sqlite3_file* file) { return real(file)->pMethods->xClose(real(file)); }
    static int read(sqlite3_file* file, void* data, int amount, sqlite3_int64 offset) {
        return real(file)->pMethods->xRead(real(file), data, amount, offset);
    }
    static int fileSize(sqlite3_file* file, sqlite3_int64* size) {
        return real(file)->pMethods->xFileSize(real(file), size);
    }
    static int lock(sqlite3_file* file, int level) {
        return real(file)->pMethods->xLock(real(file), level);
    }
    static int unlock(sqlite3_file* file, int level) {
        return real(file)->pMethods->xUnlock(real(file), level);
    }
    static int checkReservedLock(sqlite3_file* file, int* reserved) {
        return real(file)->pMethods->xCheckReservedLock(real(file), reserved);
    }
    static int fileControl(sqlite3_file* file, int op, void* argument) {
        return real(file)->pMethods->xFileControl(real(file), op, argument);
    }
    static int sectorSize(sqlite3_file* file) {
        return real(file)->pMethods->xSectorSize(real(file));
    }
    static int deviceCharacteristics(sqlite3_file* file) {
        return real(file)->pMethods->xDeviceCharacteristics(real(file));
    }
    static int shmMap(sqlite3_file* file, int region, int size, int extend, void volatile** map) {
        return real(file)->pMethods->xShmMap(real(file), region, size, extend, map);
    }
    static int shmLock(sqlite3_file* file, int offset, int count, int flags) {
        return real(file)->pMethods->xShmLock(real(file), offset, count, flags);
    }
    static void shmBarrier(sqlite3_file* file) { real(file)->pMethods->xShmBarrier(real(file)); }
    static int shmUnmap(sqlite3_file* file, int deleteFlag) {
        return real(file)->pMethods->xShmUnmap(real(file), deleteFlag);
    }
    static int fetch(sqlite3_file* file, sqlite3_int64 offset, int amount, void** page) {
        return real(file)->pMethods->xFetch(real(file), offset, amount, page);
    }
    static int unfetch(sqlite3_file* file, sqlite3_int64 offset, void* page) {
        return real(file)->pMethods->xUnfetch(real(file), offset, page);
    }

    // Version 3 tells SQLite that the shared-memory members and xFetch/xUnfetch are present; the
    // entries follow sqlite3_io_methods' field order.
    static constexpr sqlite3_io_methods kMethods = {
        3,
        close,
        read,
        write,
        truncate,
        sync,
        fileSize,
        lock,
        unlock,
        checkReservedLock,
        fileControl,
        sectorSize,
        deviceCharacteristics,
        shmMap,
        shmLock,
        shmBarrier,
        shmUnmap,
        fetch,
        unfetch,
    };
};

// The function-local static runs the constructor, and with it the registration, only on first use;
// later calls return the same object.
FaultInjectionVfs& FaultInjectionVfs::install() {
    // SQLite keeps the registered object for the life of the process.
    static FaultInjectionVfs* const shim = new FaultInjectionVfs();
    return *shim;
}

FaultInjectionVfs::FaultInjectionVfs() : plain_(sqlite3_vfs_find(kPlainVfs)) {
    if (!plain_) throw std::runtime_error("SQLite has no unix VFS");
    // Version 2 covers the fields up to xCurrentTimeInt64; the version-3 system-call hooks stay
    // null.
    vfs_.iVersion = 2;
    // SQLite allocates this many bytes per open file: the shim's header plus whatever the unix VFS
    // needs for its own file.
    vfs_.szOsFile = static_cast<int>(sizeof(FaultInjectionFile)) + plain_->szOsFile;
    vfs_.mxPathname = plain_->mxPathname;
    vfs_.zName = kName;
    // Lets the static callbacks, which receive only the sqlite3_vfs pointer, find this object
    // again through of().
    vfs_.pAppData = this;
    vfs_.xOpen = open;
    // The plain VFS's own functions read their VFS object, so each is called with it.
    vfs_.xDelete = [](sqlite3_vfs* v, const char* name, int) {
        return plain(v)->xDelete(plain(v), name, 0);
    };
    vfs_.xAccess = [](sqlite3_vfs* v, const char* name, int flags, int* result) {
        return plain(v)->xAccess(plain(v), name, flags, result);
    };
    vfs_.xFullPathname = [](sqlite3_vfs* v, const char* name, int size, char* out) {
        return plain(v)->xFullPathname(plain(v), name, size, out);
    };
    vfs_.xDlOpen = [](sqlite3_vfs* v, const char* name) {
        return plain(v)->xDlOpen(plain(v), name);
    };
    vfs_.xDlError = [](sqlite3_vfs* v, int size, char* message) {
        plain(v)->xDlError(plain(v), size, message);
    };
    vfs_.xDlSym = [](sqlite3_vfs* v, void* handle, const char* symbol) {
        return plain(v)->xDlSym(plain(v), handle, symbol);
    };
    vfs_.xDlClose = [](sqlite3_vfs* v, void* handle) { plain(v)->xDlClose(plain(v), handle); };
    vfs_.xRandomness = [](sqlite3_vfs* v, int size, char* out) {
        return plain(v)->xRandomness(plain(v), size, out);
    };
    vfs_.xSleep = [](sqlite3_vfs* v, int microseconds) {
        return plain(v)->xSleep(plain(v), microseconds);
    };
    vfs_.xCurrentTime = [](sqlite3_vfs* v, double* now) {
        return plain(v)->xCurrentTime(plain(v), now);
    };
    vfs_.xGetLastError = [](sqlite3_vfs* v, int size, char* message) {
        return plain(v)->xGetLastError(plain(v), size, message);
    };
    vfs_.xCurrentTimeInt64 = [](sqlite3_vfs* v, sqlite3_int64* now) {
        return plain(v)->xCurrentTimeInt64(plain(v), now);
    };
    // The second argument, 1, makes the shim the default VFS, so connections that name no VFS use
    // it.
    if (sqlite3_vfs_register(&vfs_, 1) != SQLITE_OK) {
        throw std::runtime_error("cannot register the fault-injection VFS");
    }
}

FaultInjectionVfs& FaultInjectionVfs::of(sqlite3_vfs* vfs) {
    return *static_cast<FaultInjectionVfs*>(vfs->pAppData);
}

sqlite3_vfs* FaultInjectionVfs::plain(sqlite3_vfs* vfs) {
    return of(vfs).plain_;
}

int FaultInjectionVfs::open(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags,
                            int* outFlags) {
    FaultInjectionFile* shim = FaultInjectionFile::of(file);
    // The header is filled before the plain open, so later calls can find the owner and the name
    // even if that open fails partway.
    shim->owner = &of(vfs);
    shim->name = name;
    sqlite3_file* real = FaultInjectionFile::real(file);
    const int rc = plain(vfs)->xOpen(plain(vfs), name, real, flags, outFlags);
    // SQLite closes a file after a failed open only when it has methods.
    file->pMethods = real->pMethods ? &FaultInjectionFile::kMethods : nullptr;
    return rc;
}

void FaultInjectionVfs::watch(const std::string& databaseName) {
    // Index 0 sets failAt_ to 0, so countCall counts calls but fails none; the fault and
    // persistence chosen here have no effect.
    arm(databaseName, 0, Fault::IoError, Persistence::Once);
}

void FaultInjectionVfs::arm(const std::string& databaseName, int index, Fault fault,
                            Persistence persistence) {
    MutexLock guard(lock_);
    watched_ = databaseName;
    // Resetting the count and fired_ makes `index` count from this call, not from an earlier
    // watch.
    calls_ = 0;
    failAt_ = index;
    fault_ = fault;
    persistence_ = persistence;
    fired_ = false;
}

void FaultInjectionVfs::stop() {
    MutexLock guard(lock_);
    // An empty name makes watches() false, so countCall returns before counting; calls_ and fired_
    // keep their values.
    watched_.clear();
    failAt_ = 0;
}

int FaultInjectionVfs::calls() const {
    MutexLock guard(lock_);
    return calls_;
}

bool FaultInjectionVfs::fired() const {
    MutexLock guard(lock_);
    return fired_;
}

// Compares only the last path component. Example: "/t/var/lib/tavi/cache.db-wal" becomes
// "cache.db-wal", then "-wal", so it is watched; "cache.db-shm" and "cache.dbx" are not. Null
// names, as temporary files have, never match.
bool FaultInjectionVfs::watches(const char* fileName) const {
    if (watched_.empty() || !fileName) return false;
    std::string_view name(fileName);
    if (const size_t slash = name.rfind('/'); slash != std::string_view::npos) {
        name.remove_prefix(slash + 1);
    }
    if (!name.starts_with(watched_)) return false;
    name.remove_prefix(watched_.size());
    return name.empty() || name == "-journal" || name == "-wal";
}

int FaultInjectionVfs::countCall(const char* fileName, int ioErrorCode) {
    MutexLock guard(lock_);
    if (!watches(fileName)) return SQLITE_OK;
    ++calls_;
    // Example with failAt_ 3: Once fails only the third counted call; Sticky fails the third and
    // every later one; failAt_ 0 fails none.
    const bool fails = failAt_ > 0 && (calls_ == failAt_ ||
                                       (persistence_ == Persistence::Sticky && calls_ > failAt_));
    if (!fails) return SQLITE_OK;
    fired_ = true;
    // DiskFull replaces the code for the call's kind with SQLITE_FULL for writes, truncations and
    // syncs alike.
    return fault_ == Fault::DiskFull ? SQLITE_FULL : ioErrorCode;
}

}  // namespace tavi
