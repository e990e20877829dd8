#pragma once

#include <stdlib.h>

#include <optional>
#include <string>

#include "foundation/QVRLog.h"
#include "support/StderrCapture.h"

namespace tavi {

// What fn logs at the given threshold, captured in the file at path; the threshold comes back.
template <typename Fn>
std::string logOf(int threshold, const std::string& path, Fn fn) {
    int saved = QVRLogGetPriority();
    QVRLogSetPriority(threshold);
    std::string text;
    {
        StderrCapture capture(path);
        fn();
        text = capture.text();
    }
    QVRLogSetPriority(saved);
    return text;
}

// An environment variable set for the life of the object; the previous value comes back.
class ScopedEnvironment {
  public:
    ScopedEnvironment(const char* name, const std::string& value) : name_(name) {
        if (const char* old = getenv(name)) previous_ = old;
        setenv(name, value.c_str(), 1);
    }
    ~ScopedEnvironment() {
        if (previous_) {
            setenv(name_, previous_->c_str(), 1);
        } else {
            unsetenv(name_);
        }
    }
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

  private:
    const char* name_;
    std::optional<std::string> previous_;
};

}  // namespace tavi
