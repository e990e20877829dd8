#pragma once

#include <stdexcept>
#include <string>

namespace tavi {

// A named exception ("DecryptError", "DatabaseCorruption", "Update Error",
// ...) with a human-readable reason; what() is the reason.
class QVRException : public std::runtime_error {
  public:
    QVRException(std::string name, const std::string& reason)
        : std::runtime_error(reason), name_(std::move(name)) {}

    const std::string& name() const { return name_; }
    std::string reason() const { return what(); }

  private:
    std::string name_;
};

}  // namespace tavi
