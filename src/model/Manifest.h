#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/PatchInfo.h"
#include "model/PreparedFile.h"

namespace tavi {

// a + b held at the limits of int64_t. Sizes come from the server, so a total of them must
// not wrap; the in-memory manifest and manifest.db add them alike.
int64_t addSizes(int64_t a, int64_t b);

// Epochs select file versions by backup time.
inline constexpr int64_t kEpochNow = 0;      // newest version of every live file
inline constexpr int64_t kEpochLatest = -1;  // latest content, deleted files included

// The manifest operations, and an in-memory manifest read from the storage
// server's text form. SQLiteManifest keeps the same data in manifest.db and
// leaves the two maps here empty.
class Manifest {
  public:
    using VersionList = std::vector<std::shared_ptr<PatchInfo>>;
    using FileMap = std::map<std::string, VersionList>;
    using UserMap = std::map<std::string, std::string>;

    // The user key of the running manifest hash.
    static constexpr char kHashKey[] = "_hash";

    Manifest() = default;
    virtual ~Manifest() = default;
    Manifest(const Manifest&) = delete;
    Manifest& operator=(const Manifest&) = delete;

    // A manifest read from text or from a text file; nullptr (logged) when
    // it cannot be read.
    static std::unique_ptr<Manifest> manifestWithString(std::string_view text);
    static std::unique_ptr<Manifest> manifestWithFilename(const std::string& path);

    // The value the running hash starts from when a manifest has none: a
    // deployment setting that must equal the storage server's. Set once at
    // start-up; "" until then.
    static void setStartingHash(std::string hash);
    static std::string startingHash();

    // Copies the contents of another plain Manifest.
    virtual bool import(const Manifest& other);
    virtual void clear();
    virtual bool saveToFile(const std::string& path);
    std::string toString() const;

    // The running manifest hash: the user value "_hash", else the starting value.
    std::string hash();
    void setHash(const std::string& hash);
    virtual void updateRunningHash(const PreparedFileList& files);
    virtual bool addFiles(const PreparedFileList& files);

    int64_t fileCount() { return fileCount(kEpochNow); }
    // Held at the largest int64_t when the sizes add up to more.
    int64_t totalSize() { return totalSize(kEpochNow); }
    virtual int64_t fileCount(int64_t epoch);
    virtual int64_t totalSize(int64_t epoch);
    bool hasFile(const std::string& name) { return hasFile(name, kEpochNow); }
    virtual bool hasFile(const std::string& name, int64_t epoch);
    virtual uint32_t modifiedTime(const std::string& name);
    virtual int64_t fileSize(const std::string& name);
    virtual std::shared_ptr<PatchInfo> patchInfo(const std::string& name, int64_t epoch);

    virtual void setUserValue(const std::string& value, const std::string& key);
    std::optional<std::string> userValueForKey(const std::string& key);
    virtual std::optional<std::string> userValueForKey(const std::string& key,
                                                       std::optional<std::string> defaultValue);

    const FileMap& files() const { return files_; }
    const UserMap& user() const { return user_; }

    // Reads a text manifest into the two maps, deleted files included; always
    // true (bad lines are dropped, names that are not UTF-8 keep their bytes).
    // A name or user key listed again replaces its earlier listing.
    bool parseString(std::string_view text);

  private:
    // The version that no later-listed one supersedes (PatchInfo::supersedes); nullptr for an
    // unknown name or a file without versions.
    const PatchInfo* currentVersion(const std::string& name) const;

    FileMap files_;
    UserMap user_;
};

}  // namespace tavi
