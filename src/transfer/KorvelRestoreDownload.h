#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "transfer/DecipherPipeline.h"
#include "transfer/Encrypter.h"
#include "transfer/KorvelClient.h"
#include "transfer/RestoreDestination.h"

namespace tavi {

// One "restore" command: asks for the request's files, then writes the
// server's stream of files, links and resource forks under the destination
// root, receiving in pieces of 4096 bytes. A file of up to one chunk is
// deciphered piece by piece on the restore thread and written 64 KiB at a
// time; a larger one is deciphered a chunk at a time by a DecipherPipeline on
// other cores and written chunk by chunk in order, while the restore thread
// goes on receiving. Both write the same bytes.
class KorvelRestoreDownload {
  public:
    using Error = KorvelClient::Error;

    // `decipherWorkers` threads decipher large files; with none everything is deciphered on
    // the calling thread.
    KorvelRestoreDownload(KorvelClient& client, KorvelRestoreRequest& files,
                          const std::optional<Bytes>& key, const std::string& root,
                          int decipherWorkers = defaultDecipherWorkers());
    ~KorvelRestoreDownload();
    bool run(Error& error);

    // How long a restore may go without a whole piece of file data (4096 bytes, or a file's
    // last piece) before it fails: keep-alive lines keep the connection open, and bytes that
    // trickle in keep each read alive, but neither extends this.
    static constexpr std::chrono::minutes kDefaultDataWait{30};
    // Replaces kDefaultDataWait for the restores that follow; for tests.
    static void setDataWait(std::chrono::milliseconds wait);

    // The error of a write that failed with errno `failure`: a full disk or quota is told as
    // such, so the user knows what to free.
    static QVRError writeError(int failure);
    // One fewer than the cores, at most 4: the restore thread itself receives and writes.
    static int defaultDecipherWorkers();

  private:
    enum class State { WaitingForLine, WritingFile, CollectingLink, CollectingFork };

    bool download(Error& error);
    // The wanted files by their names on the server; once asked keeping bytes, only those
    // whose names are not UTF-8, in the form earlier versions sent.
    bool sendRequest(Error& error);
    bool wantsNameThatIsNotUTF8() const;
    bool cycleCheck(Error& error);
    // Nothing when no whole piece came within the data wait; the next cycle's check says why.
    std::optional<Bytes> readPiece();
    // Deciphers (or queues for deciphering) a received piece and writes what is due.
    bool takePiece(Bytes piece, Error& error);
    bool queueForDecipher(Bytes piece, Error& error);
    // Writes a deciphered chunk, then raises the DecryptError of its last piece, if any.
    bool writeChunk(DecipherPipeline::Chunk chunk, Error& error);
    bool writeDeciphered(Error& error);
    // After a failure or a stop: what arrived of the file is deciphered and kept, as far as
    // it goes.
    void keepDeciphered();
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
    // Whether the file just started is deciphered in chunks (making the pipeline if needed).
    bool startsPipeline();
    bool openFile(Error& error);
    bool openForkOwner(Error& error);
    bool protocolError(const char* what, const std::string& line, Error& error);
    void closeFile();

    KorvelClient& client_;
    KorvelRestoreRequest& files_;
    std::unique_ptr<Encrypter> encrypter_;
    const int decipherWorkers_;
    // Made for the first file that is deciphered in chunks.
    std::unique_ptr<DecipherPipeline> decipher_;
    // The file being written goes through the pipeline.
    bool pipelined_ = false;
    // Received pieces of a pipelined file, not yet a whole chunk.
    Bytes cipherPending_;
    RestoreDestination destination_;
    State state_ = State::WaitingForLine;
    int64_t remaining_ = -1;
    uint64_t received_ = 0;
    // When (currentMs) the request went, a whole piece of data came or an entry was complete.
    int64_t lastProgressMs_ = 0;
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
