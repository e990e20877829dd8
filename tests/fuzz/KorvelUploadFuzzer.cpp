// The upload's readers, fed the server's side of one batch from memory: the handshake, the
// backup-time line, the wanted-list length and the list, the acknowledgements and error lines
// that the scan takes while fragments go out, and the answer to "DONE". The batch holds two
// contents, the second under two records. The first byte sets how many bytes each socket read
// delivers, so lines, counts and acknowledgements are also cut at every place.
#include <cstdlib>
#include <memory>

#include "fuzz/FakeServerStream.h"
#include "fuzz/FuzzSupport.h"
#include "transfer/KorvelClient.h"
#include "transfer/KorvelTestItems.h"

using namespace tavi;

namespace {

// Contents whose fragment files are made once; what an upload marks in them is set back
// before each input.
struct Batch {
    std::shared_ptr<test::TestUploadItem> first;
    std::shared_ptr<test::TestUploadItem> second;
    std::shared_ptr<test::TestUploadItem> secondAgain;
    Batch()
        : first(item("/home/ann/first", "first content...")),
          second(item("/home/ann/second", "second content, a little longer")),
          secondAgain(item("/home/ann/copy of second", "second content, a little longer")) {}

    static std::shared_ptr<test::TestUploadItem> item(const char* name, const char* content) {
        return std::make_shared<test::TestUploadItem>(fuzz::scratchFolder(), name, content);
    }
    KorvelClient::UploadBatch reset() const {
        for (const auto& each : {first, second, secondAgain}) {
            each->sent = false;
            each->alreadyOnServer = false;
            each->setBackupTime(0);
        }
        return {first, second, secondAgain};
    }
};

// Pacing that never sleeps: the fuzzer's time goes to the readers.
QVRBandwidthThrottlingHelper::Clock timeless() {
    return {[] { return int64_t{0}; }, [] { return int32_t{0}; }, [](int64_t) { return true; }};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const Batch batch;
    auto client = fuzz::clientOfServerStream(data, size);
    if (!client) return 0;
    client->setBandwidthOptionsSource([] { return QVRBandwidthThrottlingHelper::Options{}; },
                                      timeless());
    KorvelClient::Error error;
    const bool accepted = client->backupFiles(batch.reset(), error);
    // A batch either succeeds without an error or fails with one.
    if (accepted == error.has_value()) abort();
    return 0;
}
