#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <utility>

#include "support/TestFiles.h"

namespace tavi {

// Points standard error at a file for the life of the object and puts it back after.
class StderrCapture {
  public:
    explicit StderrCapture(std::string path) : path_(std::move(path)) {
        saved_ = dup(STDERR_FILENO);
        int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
        dup2(fd, STDERR_FILENO);
        close(fd);
    }
    ~StderrCapture() {
        dup2(saved_, STDERR_FILENO);
        close(saved_);
    }
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;

    std::string text() const { return readFile(path_); }

  private:
    std::string path_;
    int saved_;
};

}  // namespace tavi
