#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace tavi {

// The client's deployment file: one "name=value" a line, the value verbatim
// after the first "=".
struct DeploymentFile {
    std::string rootAdminNumber;
    std::string productCodeName;
    std::string domain;
    std::string genericKey;
    std::string configurationKey;
    std::string manifestHashStart;
    std::string downloadBaseUrl;
    std::string errorLinkFormat;
    std::string supportEmail;
    std::string websiteUrl;
    std::string websiteName;
    std::string registrationUrl;
    std::string registrationSource;
    std::filesystem::path caBundle;
    std::vector<std::string> connectTo;  // HOST:PORT:ADDRESS:PORT2

    // Keeps the keys and the hash start of an earlier file at `path` so that a
    // restarted server still matches what clients stored; makes new ones
    // where there is none.
    void takeSecrets(const std::filesystem::path& path);
    // Written with mode 0600 (it holds the keys), or 0640 in group tavi when that group exists
    // and the writer may give the file to it.
    void write(const std::filesystem::path& path) const;
};

}  // namespace tavi
