#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace tavi {

// The faults in force for one command: those given on the command line plus
// those in the control file, which is read again for every command so that a
// test can change them while the server runs. Each entry is "name" or
// "name=value"; a control-file entry replaces a command-line one of that name.
class Faults {
  public:
    static Faults load(const std::vector<std::string>& fixed,
                       const std::filesystem::path& controlFile);

    bool has(const std::string& name) const;
    std::string text(const std::string& name, const std::string& fallback = {}) const;
    // A missing or non-numeric value gives the fallback.
    int64_t number(const std::string& name, int64_t fallback) const;

  private:
    void add(const std::string& entry);

    std::map<std::string, std::string> entries_;
};

}  // namespace tavi
