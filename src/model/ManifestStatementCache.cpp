#include "model/ManifestStatementCache.h"

#include <vector>

#include "runtime/ThreadRecord.h"

namespace tavi {

namespace {

// Caches that hold statements of each living thread. One exit hook per
// thread serves all of them, so a long-lived thread that opens manifest after
// manifest does not pile up hooks.
struct ThreadUsers {
    std::mutex mutex;
    std::map<uint64_t, std::vector<std::weak_ptr<void>>> caches;
};

ThreadUsers& threadUsers() {
    static ThreadUsers* users = new ThreadUsers;  // outlives every thread's exit
    return *users;
}

}  // namespace

ManifestStatementCache::ManifestStatementCache(SQLiteDatabase& db)
    : db_(db), state_(std::make_shared<State>()) {}

ManifestStatementCache::~ManifestStatementCache() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->connections.clear();
}

void ManifestStatementCache::forgetWhenThreadEnds(ThreadRecord& thread) {
    const uint64_t serial = thread.serial();
    ThreadUsers& users = threadUsers();
    std::lock_guard<std::mutex> lock(users.mutex);
    auto [entry, first] = users.caches.try_emplace(serial);
    std::erase_if(entry->second, [](const std::weak_ptr<void>& cache) { return cache.expired(); });
    entry->second.push_back(state_);
    if (!first) {
        return;
    }
    // Added after the hook that closes the thread's connection, so it runs
    // first: the statements are finalised while the connection is open.
    thread.addExitHook([serial] {
        std::vector<std::weak_ptr<void>> caches;
        {
            ThreadUsers& users = threadUsers();
            std::lock_guard<std::mutex> lock(users.mutex);
            caches = std::move(users.caches[serial]);
            users.caches.erase(serial);
        }
        for (const std::weak_ptr<void>& weak : caches) {
            if (auto state = std::static_pointer_cast<State>(weak.lock())) {
                std::lock_guard<std::mutex> lock(state->mutex);
                state->connections.erase(serial);
            }
        }
    });
}

SQLiteStatement& ManifestStatementCache::statement(const std::string& sql) {
    sqlite3* handle = db_.db();
    std::shared_ptr<ThreadRecord> thread = ThreadRecord::current();
    std::lock_guard<std::mutex> lock(state_->mutex);
    auto [entry, added] = state_->connections.try_emplace(thread->serial());
    Connection& connection = entry->second;
    if (added) {
        forgetWhenThreadEnds(*thread);
    }
    if (connection.handle != handle) {
        // The thread's connection was replaced: its statements went with it.
        connection.statements.clear();
        connection.handle = handle;
    }
    auto found = connection.statements.find(sql);
    if (found == connection.statements.end()) {
        auto statement = std::make_unique<SQLiteStatement>(db_.prepareStatement(sql));
        found = connection.statements.emplace(sql, std::move(statement)).first;
    }
    return *found->second;
}

}  // namespace tavi
