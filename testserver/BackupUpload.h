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
    BackupUpload(TlsConnection& connection, ContentStore& contents, Machine& machine,
                 const Faults& faults);

    // `room`: bytes the account may still add, nullopt when unlimited. False
    // when the connection has to end.
    bool run(std::optional<uint64_t> room);

  private:
    struct Content {
        std::string hash;
        std::string name;
        uint64_t length = 0;
        bool patch = false;
        // Fragment numbers asked for, in the order they must arrive.
        std::vector<int> requested;
        size_t received = 0;
    };

    bool readFileList();
    bool parseFileList(const std::string& text);
    void chooseWanted();
    std::string wantedList() const;
    bool receiveFragments();
    bool receiveFragment(const std::string& header, size_t& current);
    std::string missingFragment(size_t current) const;
    bool storeFragment(Content& content, int index, uint64_t size, const std::string& digest);
    bool finish(Content& content);
    bool fail(int code, const std::string& message);
    // Refuses the content with code 5 and forgets its fragments.
    bool refuse(Content& content, const std::string& why);

    TlsConnection& connection_;
    ContentStore& contents_;
    Machine& machine_;
    const Faults& faults_;
    uint32_t backupTime_ = 0;
    std::vector<Version> batch_;
    std::vector<Content> wanted_;
};

}  // namespace tavi
