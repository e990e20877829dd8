#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/Value.h"

namespace tavi {

struct Notification {
    std::string name;
    const void* object = nullptr;
    Dict userInfo;
};

// Process-wide publish/subscribe. A post runs every matching observer
// synchronously on the posting thread, in the order the observers were added.
// Observers may add or remove observers (themselves included) while a post
// runs; one removed during a post is not called after its removal, one added
// during a post is first called by the next post.
class NotificationCenter {
  public:
    using Observer = std::function<void(const Notification&)>;

    static NotificationCenter& defaultCenter();

    // name "" matches any name, object nullptr any object. Returns the token
    // that removes the observer.
    uint64_t addObserver(const std::string& name, const void* object, Observer fn);
    // An unknown or already removed token is ignored.
    void removeObserver(uint64_t token);

    void post(const Notification& n);
    void post(const std::string& name, const void* object = nullptr, Dict userInfo = {});

  private:
    struct Entry;

    std::mutex mutex_;
    uint64_t nextToken_ = 1;
    std::vector<std::shared_ptr<Entry>> entries_;
};

}  // namespace tavi
