#pragma once

#include <optional>
#include <string>

namespace tavi {

// The control fields of a Debian package file that decide whether it is an update of this
// system, read with dpkg-deb, and dpkg's order of versions. The tools run by argument list
// with a fixed environment; a package's text never reaches a shell.
struct DebianPackageInfo {
    // Where the tools are; tests may point them elsewhere.
    struct Tools {
        std::string dpkg = "/usr/bin/dpkg";
        std::string dpkgDeb = "/usr/bin/dpkg-deb";
    };

    // Package, Architecture and Version of the package file at `path` (an absolute path);
    // nothing when dpkg-deb cannot read it or one of the fields is missing (logged).
    static std::optional<DebianPackageInfo> read(const std::string& path, const Tools& tools);
    // Whether `version` comes after `other` in dpkg's order; false also when either is not a
    // valid version.
    static bool isNewerVersion(const std::string& version, const std::string& other,
                               const Tools& tools);

    std::string name;
    std::string architecture;
    std::string version;
};

}  // namespace tavi
