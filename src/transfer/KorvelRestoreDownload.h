#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "transfer/Encrypter.h"
#include "transfer/KorvelClient.h"
#include "transfer/RestoreDestination.h"

namespace tavi {

// One "restore" command: asks for the request's files, then writes the
// server's stream of files, links and resource forks under the destination
// root, decrypting in pieces of 4096 bytes and writing files 64 KiB at a time.
class KorvelRestoreDownload {
  public:
    using Error = KorvelClient::Error;

    KorvelRestoreDownload(KorvelClient& client, KorvelRestoreRequest& files,
                          const std::optional<Bytes>& key, const std::string& root);
    ~KorvelRestoreDownload();
    bool run(Error& error);

    // How long a restore may go without file data before it fails: keep-alive lines keep the
    // connection open but do not extend this.
    static constexpr std::chrono::minutes kDefaultDataWait{30};
    // Replaces kDefaultDataWait for the restores that follow; for tests.
    static void setDataWait(std::chrono::milliseconds wait);

    // The error of a write that failed with errno `failure`: a full disk or quota is told as
    // such, so the user knows what to free.
    static QVRError writeError(int failure);

  private:
    enum class State { WaitingForLine, WritingFile, CollectingLink, CollectingFork };

    bool download(Error& error);
    // The wanted files by their names on the server; once asked keeping bytes, only those
    // whose names are not UTF-8, in the form earlier versions sent.
    bool sendRequest(Error& error);
    bool wantsNameThatIsNotUTF8() const;
    bool cycleCheck(Error& error);
    std::optional<Bytes> readPiece(Error& error);
    bool writeUnwritten(Error& error);
    bool finishEntry(Error& error);
    bool finishFork(Error& error);
    // Answers false at the end of the answer or on failure (error set).
    bool handleLine(Error& error, bool& done);
    // Fails when no file data came for longer than the data wait.
    bool keptWaitingTooLong(Error& error) const;
    bool startEntry(const std::string& header, Error& error);
    // Whether a file of `size` stored bytes is larger than the destination's whole disk.
    bool exceedsDisk(int64_t size) const;
    bool openFile(Error& error);
    bool openForkOwner(Error& error);
    bool protocolError(const char* what, const std::string& line, Error& error);
    void closeFile();

    KorvelClient& client_;
    KorvelRestoreRequest& files_;
    std::unique_ptr<Encrypter> encrypter_;
    RestoreDestination destination_;
    State state_ = State::WaitingForLine;
    int64_t remaining_ = -1;
    uint64_t received_ = 0;
    // When the request went, a piece of data came or an entry was complete.
    std::chrono::steady_clock::time_point lastProgress_;
    int fd_ = -1;
    int64_t modificationTime_ = 0;
    // A link's target or a resource fork, kept whole until it is complete.
    Bytes collected_;
    // Decrypted bytes of the file being written, not yet written: a write a
    // piece would cost a restore a sixth of its speed.
    Bytes unwritten_;
    KorvelRestoreRequest::Target target_;
    bool askedKeepingBytes_ = false;
};

}  // namespace tavi
