#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "runtime/Bytes.h"
#include "transfer/QVRFilterInputStream.h"
#include "transfer/QVRInputStream.h"
#include "transfer/QVROutputStream.h"

namespace tavi::test {

// Bytes 0, 1, 2, ... wrapping at 251, so that misplaced pieces show.
inline Bytes patternBytes(size_t size) {
    Bytes bytes(size);
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i % 251);
    return bytes;
}

// Reads like a file: at most perCall bytes a call, the end seen as a read of
// 0 bytes, and optionally a read error once failAt bytes were delivered.
class ScriptedInputStream : public QVRInputStream {
  public:
    ScriptedInputStream(Bytes data, uint64_t perCall, std::optional<uint64_t> failAt = {})
        : data_(std::move(data)), perCall_(perCall), failAt_(failAt) {}

    int hookCalls = 0;

  protected:
    uint64_t doReadBytes(void* buffer, uint64_t max) override {
        ++hookCalls;
        if (failAt_ && pos_ >= *failAt_) {
            setStreamError(QVRStreamReadError);
            return 0;
        }
        uint64_t end = failAt_ ? std::min<uint64_t>(*failAt_, data_.size()) : data_.size();
        uint64_t n = std::min({max, perCall_, end - pos_});
        if (n == 0) {
            setStreamError(QVRStreamEnd);
            return 0;
        }
        std::memcpy(buffer, data_.data() + pos_, n);
        pos_ += n;
        return n;
    }

  private:
    Bytes data_;
    uint64_t perCall_;
    std::optional<uint64_t> failAt_;
    uint64_t pos_ = 0;
};

// Records every write; accepts at most `capacity` bytes in all, and a write
// that cannot be taken whole puts it into status 2.
class RecordingOutputStream : public QVROutputStream {
  public:
    explicit RecordingOutputStream(uint64_t capacity = UINT64_MAX) : capacity_(capacity) {}

    Bytes data;
    std::vector<uint64_t> writes;
    int closes = 0;

    bool close() override {
        ++closes;
        return true;
    }

  protected:
    uint64_t doWriteBytes(const void* buffer, uint64_t length) override {
        writes.push_back(length);
        uint64_t accepted = std::min<uint64_t>(length, capacity_ - data.size());
        const auto* bytes = static_cast<const uint8_t*>(buffer);
        data.insert(data.end(), bytes, bytes + accepted);
        if (accepted < length) setStreamError(QVRStreamWriteError);
        return accepted;
    }

  private:
    uint64_t capacity_;
};

// The plainest filter: passes the parent's bytes through.
class PassThroughFilter : public QVRFilterInputStream {
  public:
    using QVRFilterInputStream::QVRFilterInputStream;

  protected:
    uint64_t doReadBytes(void* buffer, uint64_t max) override { return readParent(buffer, max); }
};

}  // namespace tavi::test
