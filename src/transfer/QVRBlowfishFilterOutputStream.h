#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "runtime/Bytes.h"
#include "transfer/Encrypter.h"
#include "transfer/QVRFilterOutputStream.h"

namespace tavi {

// Enciphers everything written through it with Blowfish-ECB and appends the
// padding block at close, so its output for a complete input equals
// Encrypter::encryptData(input, true). Whole blocks are enciphered straight
// from the caller's buffer into runs of up to 4096 bytes for the parent.
class QVRBlowfishFilterOutputStream : public QVRFilterOutputStream {
  public:
    QVRBlowfishFilterOutputStream(std::shared_ptr<QVROutputStream> parent, const Bytes& key);
    // Closes (writing the padding block when still OK), then wipes the
    // pending plain bytes.
    ~QVRBlowfishFilterOutputStream() override;

    // Writes the padding block and closes the parent (status 1). False, and
    // nothing done, when the stream is no longer OK; a short write of the
    // padding block leaves status 2 and the parent open.
    bool close() override;

  protected:
    uint64_t doWriteBytes(const void* buffer, uint64_t length) override;

  private:
    static constexpr size_t kBlockSize = 8;
    static constexpr size_t kRunSize = 4096;

    // Status 2 and false when the parent takes fewer than count bytes.
    bool writeToParent(size_t count);

    Encrypter key_;
    uint8_t pending_[kBlockSize];
    std::array<uint8_t, kRunSize> outputBuffer_;
    uint32_t pendingCount_ = 0;
};

}  // namespace tavi
