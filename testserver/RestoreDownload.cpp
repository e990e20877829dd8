#include "RestoreDownload.h"

#include <cstdint>
#include <fstream>
#include <iostream>

#include "KorvelLines.h"
#include "PatchSplice.h"

namespace tavi {

namespace {

constexpr uint64_t kMaxRequest = 64 << 20;

}  // namespace

RestoreDownload::RestoreDownload(TlsConnection& connection, ContentStore& contents,
                                 const Machine& machine, const Faults& faults)
    : connection_(connection), contents_(contents), machine_(machine), faults_(faults) {}

RestoreDownload::~RestoreDownload() {
    for (const auto& path : temporaries_) std::filesystem::remove(path);
}

bool RestoreDownload::run() {
    std::string line, body;
    if (!connection_.readLine(line)) return false;
    auto length = parseDecimal(line);
    if (!length || *length > kMaxRequest) {
        connection_.write(errorLine(kServerError, "Bad request length"));
        return false;
    }
    if (!connection_.readExact(*length, body)) return false;
    auto lines = splitFields(body, '\n');
    // Pairs of lines: the backup time, then the escaped name.
    for (size_t i = 0; i + 1 < lines.size(); i += 2) {
        Version version;
        if (findVersion(lines[i], lines[i + 1], version) && !sendVersion(version)) return false;
    }
    return connection_.write("DONE\n");
}

bool RestoreDownload::findVersion(const std::string& epoch, const std::string& name,
                                  Version& version) const {
    // -1 asks for the latest content, also of a file deleted since.
    if (epoch == "-1") return machine_.previousVersion(name, UINT32_MAX, version);
    auto time = parseDecimal(epoch);
    return time && *time <= UINT32_MAX &&
           machine_.findVersion(name, static_cast<uint32_t>(*time), version);
}

bool RestoreDownload::sendVersion(const Version& version) {
    std::filesystem::path path;
    std::string why;
    if (!materialize(version, path, why)) {
        std::cerr << "tavi-testserver: restore of " << version.name << ": " << why << "\n";
        return connection_.write(errorLine(kInvalidPatch, why));
    }
    std::string header = version.name;
    if (!faults_.has("header-without-bar")) header += "|" + std::to_string(version.line.mtime);
    if (!connection_.write("keepalive\n" + header + "\n")) return false;
    if (faults_.has("negative-count")) {
        connection_.write("-1\n");
        return false;
    }
    auto size = std::filesystem::file_size(path);
    return connection_.write(std::to_string(size) + "\n") && sendFile(path);
}

bool RestoreDownload::materialize(const Version& version, std::filesystem::path& path,
                                  std::string& why) {
    if (!contents_.complete(version.line.hash)) {
        why = "content missing";
        return false;
    }
    if (!version.line.isPatch()) {
        path = contents_.dataPath(version.line.hash);
        return true;
    }
    Version previous;
    std::filesystem::path base;
    if (!machine_.previousVersion(version.name, version.line.btime, previous)) {
        why = "patch without a previous version";
        return false;
    }
    if (!materialize(previous, base, why)) return false;
    path = contents_.temporaryPath();
    temporaries_.push_back(path);
    return splicePatch(base, contents_.dataPath(version.line.hash), path, why);
}

bool RestoreDownload::sendFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    char buffer[65536];
    while (in) {
        in.read(buffer, sizeof buffer);
        if (in.gcount() > 0 && !connection_.write(std::string_view(buffer, in.gcount()))) {
            return false;
        }
    }
    return true;
}

}  // namespace tavi
