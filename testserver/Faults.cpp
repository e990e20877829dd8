/*
 * Collects fault entries into a name-to-value map. Command-line entries are added first and
 * control-file lines after them, so a later entry overwrites an earlier one of the same name.
 * Lookups in text and number treat an empty value like a missing one.
 */
#include "Faults.h"

#include <charconv>
#include <fstream>

namespace tavi {

Faults Faults::load(const std::vector<std::string>& fixed,
                    const std::filesystem::path& controlFile) {
    Faults faults;
    for (const auto& entry : fixed) faults.add(entry);
    // An empty path skips the file, and a file that cannot be opened adds nothing because the
    // first getline fails.
    if (!controlFile.empty()) {
        std::ifstream in(controlFile);
        std::string line;
        while (std::getline(in, line)) faults.add(line);
    }
    return faults;
}

void Faults::add(const std::string& entry) {
    auto begin = entry.find_first_not_of(" \t");
    // Blank lines and lines whose first non-blank character is '#' are ignored.
    if (begin == std::string::npos || entry[begin] == '#') return;
    // Trailing '\r' is trimmed too, so control files with CRLF line ends work.
    auto end = entry.find_last_not_of(" \t\r");
    std::string trimmed = entry.substr(begin, end - begin + 1);
    auto eq = trimmed.find('=');
    if (eq == std::string::npos) {
        // A bare name makes has() true while text() still gives the fallback.
        entries_[trimmed] = "";
    } else {
        entries_[trimmed.substr(0, eq)] = trimmed.substr(eq + 1);
    }
}

bool Faults::has(const std::string& name) const {
    return entries_.count(name) != 0;
}

std::string Faults::text(const std::string& name, const std::string& fallback) const {
    auto it = entries_.find(name);
    return it == entries_.end() || it->second.empty() ? fallback : it->second;
}

int64_t Faults::number(const std::string& name, int64_t fallback) const {
    auto value = text(name);
    int64_t result = 0;
    auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), result);
    // "12x" or an empty value gives the fallback, and "-5" parses as −5.
    if (value.empty() || ec != std::errc() || ptr != value.data() + value.size()) return fallback;
    return result;
}

}  // namespace tavi
