/*
 * Keeps one process-wide table from path to a weak reference and the file's identity. shareOrOpen,
 * run under the table's mutex, hands back the live object when the path still names the same file.
 * Otherwise it opens a fresh one and records it.
 */
#include "model/OpenDatabases.h"

#include <map>

#include "foundation/FileIdentity.h"
#include "foundation/Mutex.h"
#include "model/SQLiteManifest.h"
#include "model/ScanCache.h"

namespace tavi {

namespace {

struct Entry {
    std::weak_ptr<void> database;
    FileIdentity file;
};

struct Table {
    Mutex mutex;
    std::map<std::string, Entry> entries GUARDED_BY(mutex);
};

Table& table() {
    static Table instance;
    return instance;
}

template <typename Database, typename Open>
OpenDatabases::Opened<Database> shareOrOpen(const std::string& path, Open open) {
    Table& shared = table();
    MutexLock guard(shared.mutex);
    // Entries nothing holds any more are dropped on every call, so the table does not keep paths
    // that are no longer open.
    std::erase_if(shared.entries, [](const auto& item) { return item.second.database.expired(); });
    const FileIdentity file = FileIdentity::of(path);
    bool replaced = false;
    if (auto found = shared.entries.find(path); found != shared.entries.end()) {
        auto held = found->second.database.lock();
        if (held && file.exists() && found->second.file == file) {
            return {std::static_pointer_cast<Database>(std::move(held)), false, false};
        }
        // Set only when an object for the old file is still alive; an expired entry is simply
        // reopened.
        replaced = held != nullptr;
    }
    std::shared_ptr<Database> opened = open(path);
    if (!opened) {
        // A failed open leaves no entry for the path.
        shared.entries.erase(path);
        return {};
    }
    // Taken after the open, which may have recreated the file.
    shared.entries[path] = Entry{opened, FileIdentity::of(path)};
    return {std::move(opened), true, replaced};
}

}  // namespace

OpenDatabases::Opened<ScanCache> OpenDatabases::scanCache(const std::string& path) {
    return shareOrOpen<ScanCache>(path, &ScanCache::openAtPath);
}

OpenDatabases::Opened<SQLiteManifest> OpenDatabases::manifest(const std::string& path) {
    return shareOrOpen<SQLiteManifest>(path, &SQLiteManifest::open);
}

}  // namespace tavi
