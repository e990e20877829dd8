// The storage protocol's line and count readers, fed the server's side of one connection from
// memory: the version handshake, the manifest hash line, the space-used count, the chunked
// manifest (count lines, each followed by that many bytes) and a restore (file header lines,
// size lines and data) into a scratch folder. The first byte sets how many bytes each socket
// read delivers, so lines and counts are also cut at every place.
#include <cstdlib>
#include <filesystem>

#include "fuzz/FakeServerStream.h"
#include "fuzz/FuzzSupport.h"
#include "transfer/KorvelClient.h"
#include "transfer/KorvelTestItems.h"

using namespace tavi;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const size_t pieceSize = data[0] == 0 ? KorvelClient::kSocketReadSize : data[0];
    fuzz::setServerStream(fuzz::text(data + 1, size - 1), pieceSize);
    KorvelClient client("https://korvel.invalid:443", "ann@example.invalid", "secret", "m1");
    KorvelClientTimings timings;
    // The client waits only once the stream has ended: a pause of a microsecond, and enough
    // of them that a line is never given up on before the stream has been read.
    timings.pauseSeconds = 0.000001;
    timings.pauseLimit = 1000000;
    timings.giveUpSeconds = 0;
    client.setTimings(timings);
    KorvelClient::Error error;
    client.getManifestHash2(error);
    error.reset();
    client.getMachineUsage(error);
    error.reset();
    auto manifest = client.getManifest2(error);
    if (manifest && error) abort();

    static const std::string root = fuzz::scratchFolder() + "/restore";
    std::filesystem::remove_all(root);
    std::filesystem::create_directory(root);
    test::TestRestoreRequest request;
    request.add("/home/ann/a.txt", root + "/a.txt");
    request.add("/home/ann/link", root + "/link", true);
    error.reset();
    client.restoreFiles(request, std::nullopt, root, error);
    return 0;
}
