#pragma once

#include <cstddef>
#include <functional>

namespace tavi {

// Lets the query host stop a text search in the middle of a large text: the loops that decode,
// fold and search a text ask requested() every kCheckInterval characters and give up when it
// says so. The answer of a search given up is meaningless, and the host throws it away.
class SearchStop {
  public:
    static constexpr size_t kCheckInterval = 64 * 1024;

    // Asked on this thread while the object lives.
    explicit SearchStop(std::function<bool()> requested);
    ~SearchStop();
    SearchStop(const SearchStop&) = delete;
    SearchStop& operator=(const SearchStop&) = delete;

    // False on a thread without one.
    static bool requested();
    // Whether a loop at `step` asks now.
    static bool dueAt(size_t step) { return step % kCheckInterval == kCheckInterval - 1; }

  private:
    const std::function<bool()> requested_;
    const SearchStop* const previous_;
};

}  // namespace tavi
