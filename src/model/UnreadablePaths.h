#pragma once

#include <cstdint>
#include <string>

namespace tavi {

// Paths a walk or a look could not read, for the run's result: the first one with its reason,
// and how many there were. Nothing is taken as gone on their account: their rows stay as they
// are, and the next run looks again.
class UnreadablePaths {
  public:
    // A path is gone only on these; any other failure to read it says nothing of it.
    static bool meansGone(int error);

    void add(const std::string& path, int error);
    void add(const UnreadablePaths& other);
    bool empty() const { return count_ == 0; }
    int64_t count() const { return count_; }
    // "Could not read PATH: REASON", with how many others could not be read.
    std::string message() const;

  private:
    std::string firstPath_;
    int firstError_ = 0;
    int64_t count_ = 0;
};

}  // namespace tavi
