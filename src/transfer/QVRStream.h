#pragma once

#include <cstdint>

namespace tavi {

// Offsets, lengths and counts are unsigned 64-bit; this value means "no answer".
inline constexpr uint64_t QVRInvalidOffset = ~uint64_t{0};

// Stream status values, stored and compared as plain numbers.
enum QVRStreamStatus : int32_t {
    QVRStreamOK = 0,
    QVRStreamEnd = 1,  // reader exhausted, or writer finished at close
    QVRStreamWriteError = 2,
    QVRStreamReadError = 3,
};

// Root of the synchronous byte streams that the prepare thread chains
// together. A chain is built, driven and closed by one thread.
class QVRStream {
  public:
    QVRStream() = default;
    virtual ~QVRStream() = default;
    QVRStream(const QVRStream&) = delete;
    QVRStream& operator=(const QVRStream&) = delete;

    int32_t streamError() const { return streamError_; }
    bool isOK() const { return streamError_ == QVRStreamOK; }
    virtual bool close() { return true; }
    virtual uint64_t length() { return QVRInvalidOffset; }
    bool isSeekable() const { return true; }
    // whence: 0 from the start, 1 from the current position, 2 from the end.
    uint64_t seek(uint64_t offset, int whence) { return doSeek(offset, whence); }
    uint64_t tell() { return doTell(); }

  protected:
    void setStreamError(int32_t status) { streamError_ = status; }
    // lseek for the streams over a file descriptor: the new position, or QVRInvalidOffset
    // after logging the failure under `streamName`.
    static uint64_t seekFileDescriptor(int fd, uint64_t offset, int whence, const char* streamName);
    virtual uint64_t doSeek(uint64_t, int) { return QVRInvalidOffset; }
    virtual uint64_t doTell() { return QVRInvalidOffset; }

    // Bytes moved by the last read or write call.
    uint64_t lastCount_ = 0;

  private:
    int32_t streamError_ = QVRStreamOK;
};

}  // namespace tavi
