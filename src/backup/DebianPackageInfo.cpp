/*
 * Reads a Debian package file's Package, Architecture and Version fields by running dpkg-deb and
 * picking them out of its text output, and compares two versions by dpkg's own exit status. Both
 * tools run with the same fixed environment.
 */
#include "backup/DebianPackageInfo.h"

#include <strings.h>

#include <vector>

#include "foundation/QVRLog.h"
#include "runtime/ProcessRunner.h"

namespace tavi {

namespace {

// The tools get only a fixed PATH and the C locale, so their output is not translated.
const std::vector<std::string> kToolEnvironment = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin",
                                                   "LC_ALL=C"};

// dpkg-deb --field writes one "Name: value" line per field that the package has.
std::optional<std::string> fieldValue(const std::string& output, const char* name) {
    // Scans the output line by line; field names match case-insensitively, lines without a colon
    // are skipped, and a blank value keeps the search going. For example, "Version: 1.2-3\r"
    // yields "1.2-3".
    size_t start = 0;
    while (start < output.size()) {
        size_t end = output.find('\n', start);
        if (end == std::string::npos) end = output.size();
        std::string line = output.substr(start, end - start);
        start = end + 1;
        auto colon = line.find(':');
        if (colon == std::string::npos || strcasecmp(line.substr(0, colon).c_str(), name) != 0) {
            continue;
        }
        auto value = line.substr(colon + 1);
        // For an all-blank value, the first erase clears everything and the second erases from 0,
        // so the empty check below skips it.
        value.erase(0, value.find_first_not_of(" \t"));
        value.erase(value.find_last_not_of(" \t\r") + 1);
        if (!value.empty()) return value;
    }
    return std::nullopt;
}

}  // namespace

std::optional<DebianPackageInfo> DebianPackageInfo::read(const std::string& path,
                                                         const Tools& tools) {
    // "--" ends the options, so a path that starts with '-' is still read as a file.
    auto result = ProcessRunner::run(
        tools.dpkgDeb, {"--field", "--", path, "Package", "Architecture", "Version"},
        kToolEnvironment);
    if (result.exitStatus != 0) {
        QVRLog("Could not read the package %s: %s", QVRLogName(path).c_str(),
               result.errorOutput.c_str());
        return std::nullopt;
    }
    auto name = fieldValue(result.output, "Package");
    auto architecture = fieldValue(result.output, "Architecture");
    auto version = fieldValue(result.output, "Version");
    if (!name || !architecture || !version) {
        QVRLog("The package %s lacks its name, architecture or version", QVRLogName(path).c_str());
        return std::nullopt;
    }
    return DebianPackageInfo{*name, *architecture, *version};
}

bool DebianPackageInfo::isNewerVersion(const std::string& version, const std::string& other,
                                       const Tools& tools) {
    // dpkg exits 0 only when the relation holds, so any other status, including one for an invalid
    // version, counts as not newer.
    return ProcessRunner::run(tools.dpkg, {"--compare-versions", "--", version, "gt", other},
                              kToolEnvironment)
               .exitStatus == 0;
}

}  // namespace tavi
