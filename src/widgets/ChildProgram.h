#pragma once

#include <functional>
#include <string>
#include <vector>

class QObject;

namespace tavi {

// A program run as a child of this process and waited for without blocking the event loop, so
// that its parent is alive for as long as it runs (pkexec refuses to serve a program whose
// parent is gone) and its exit status comes back. Main thread only.
class ChildProgram {
  public:
    // Starts the program (absolute path, arguments as given, no shell, standard input empty).
    // `finished` gets its exit status (-1: it did not start or crashed) on the main thread,
    // unless `owner` is destroyed first: that ends the program without a word.
    static void start(QObject& owner, const std::string& path,
                      const std::vector<std::string>& arguments,
                      std::function<void(int)> finished);
};

}  // namespace tavi
