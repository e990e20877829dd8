#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "model/PatchInfo.h"

namespace tavi {

// Reads the storage server's text manifest in one pass, handing each file
// record and each user value to the caller as soon as it is complete, so the
// in-memory manifest and the database import share one reading of the format.
// Bad lines are logged as warnings and dropped; they never stop the reading.
class ManifestReader {
  public:
    // name is unescaped (qvrUnescapeFilename); versions are in the order read (the
    // vector is reused between calls). PatchInfo::supersedes picks the current one.
    // A name that is not UTF-8 may be listed twice, as the raw bytes an earlier version sent
    // and in the encoded form: it is handed over once, after the other files, with the
    // versions of all its listings in the order read, so that they make one file.
    using FileHandler =
        std::function<void(const std::string& name, const std::vector<PatchInfo>& versions)>;
    using UserHandler = std::function<void(std::string_view key, std::string_view value)>;

    ManifestReader(FileHandler onFile, UserHandler onUserValue);

    // Any bytes: a name that is not UTF-8 is handed over with its bytes.
    void read(std::string_view text);

    // One patch line in any of its four forms; false when it is not one.
    static bool parsePatchLine(std::string_view line, std::vector<PatchInfo>& versions);

  private:
    // The next line without its "\n"; empty for an empty line and at the end.
    std::string_view nextLine();
    bool atEnd() const { return position_ >= text_.size(); }
    void readFiles();
    void readUserValues();
    void handOverMergedFiles();

    FileHandler onFile_;
    UserHandler onUserValue_;
    std::string_view text_;
    size_t position_ = 0;
    std::vector<PatchInfo> versions_;
    // Listings of names that are not UTF-8, by local name, until the files are read.
    std::map<std::string, std::vector<PatchInfo>> mergedFiles_;
};

}  // namespace tavi
