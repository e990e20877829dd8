/*
 * Keeps observers as shared entries, each filtered by name and object and identified by a token.
 * post() copies the matching entries under the lock and calls them after releasing it. The shared
 * pointers keep an entry alive for that call even if it is removed in the meantime.
 */
#include "runtime/NotificationCenter.h"

#include <algorithm>
#include <atomic>

namespace tavi {

struct NotificationCenter::Entry {
    uint64_t token;
    std::string name;
    const void* object;
    Observer fn;
    std::atomic<bool> removed{false};

    bool matches(const Notification& n) const {
        // An empty name matches every name and a null object matches every sender; both tests must
        // pass.
        return (name.empty() || name == n.name) && (!object || object == n.object);
    }
};

// Never destroyed: other threads may still post while the process exits.
NotificationCenter& NotificationCenter::defaultCenter() {
    static NotificationCenter* center = new NotificationCenter;
    return *center;
}

uint64_t NotificationCenter::addObserver(const std::string& name, const void* object, Observer fn) {
    std::lock_guard lock(mutex_);
    auto entry = std::make_shared<Entry>();
    entry->token = nextToken_++;
    entry->name = name;
    entry->object = object;
    entry->fn = std::move(fn);
    entries_.push_back(entry);
    return entry->token;
}

void NotificationCenter::removeObserver(uint64_t token) {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(entries_.begin(), entries_.end(),
                           [token](const auto& e) { return e->token == token; });
    // An unknown or already removed token does nothing.
    if (it == entries_.end()) return;
    (*it)->removed = true;
    entries_.erase(it);
}

void NotificationCenter::post(const Notification& n) {
    // Observers run outside the lock so they can post, add and remove.
    std::vector<std::shared_ptr<Entry>> matching;
    {
        std::lock_guard lock(mutex_);
        for (const auto& e : entries_) {
            if (e->matches(n)) matching.push_back(e);
        }
    }
    for (const auto& e : matching) {
        if (!e->removed) e->fn(n);
    }
}

void NotificationCenter::post(const std::string& name, const void* object, Dict userInfo) {
    post(Notification{name, object, std::move(userInfo)});
}

}  // namespace tavi
