#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ContentStore.h"
#include "Faults.h"
#include "Machine.h"
#include "TlsConnection.h"

namespace tavi {

// The part of a "backup" command after the credentials: the backup time, the
// compressed file list, the wanted list, the fragments with one "ack" per
// content once every fragment asked for has arrived and the content passed
// its checks, and after "DONE" the batch's versions recorded. A content that
// fails is answered by "error:5:NAME" in place of its "ack", and the
// connection ends.
class BackupUpload {
  public:
    // `digests`: every fragment header must carry the fragment's digest
    // (three fields), else none may (two fields).
    BackupUpload(TlsConnection& connection, ContentStore& contents, Machine& machine,
                 const Faults& faults, bool digests);

    // `room`: bytes the account may still add, nullopt when unlimited. False
    // when the connection has to end.
    bool run(std::optional<uint64_t> room);

  private:
    struct Content {
        std::string hash;
        std::string name;
        uint64_t length = 0;
        // Fragment numbers asked for, in the order they must arrive.
        std::vector<int> requested;
        size_t received = 0;
    };

    bool readFileList();
    bool parseFileList(const std::string& text);
    // False when a version of a content the server holds was refused.
    bool chooseWanted();
    // A content of which nine or more fragments were kept from an interrupted upload.
    bool rebuildKept(const std::string& hash, uint64_t length);
    void want(const Version& version);
    // The first version of the batch naming this (rebuilt) content whose
    // sizes or attributes do not fit it, with the reason; nullptr when all fit.
    const Version* mismatchedVersion(const std::string& hash, std::string& why) const;
    bool checkVersion(const Version& version, std::string& why) const;
    bool checkWholeSize(const Version& version, uint64_t length, std::string& why) const;
    // The header, the closing size and a previous version to lay the chunks on.
    bool checkPatch(const Version& version, std::string& why) const;
    std::string wantedList() const;
    bool receiveFragments();
    bool receiveFragment(const std::string& header, size_t& current);
    std::string missingFragment(size_t current) const;
    bool storeFragment(Content& content, int index, uint64_t size, const std::string& digest);
    bool finish(Content& content);
    bool fail(int code, const std::string& message);
    // Code 5 naming the file, and the reason on standard error.
    bool refuse(const std::string& name, const std::string& hash, const std::string& why);
    // The same for a content being received, whose fragments are forgotten;
    // names `version` when given, else the content's first file.
    bool refuse(Content& content, const std::string& why, const Version* version = nullptr);

    TlsConnection& connection_;
    ContentStore& contents_;
    Machine& machine_;
    const Faults& faults_;
    const bool digests_;
    uint32_t backupTime_ = 0;
    std::vector<Version> batch_;
    std::vector<Content> wanted_;
};

}  // namespace tavi
