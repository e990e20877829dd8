// The storage protocol's line and count readers, fed the server's side of one connection from
// memory: the version handshake, the manifest hash line, the space-used count, the chunked
// manifest (count lines, each followed by that many bytes) and a restore (file header lines,
// size lines and data, and the second request for a name that is not UTF-8) into a scratch
// folder. The first byte sets how many bytes each socket
// read delivers, so lines and counts are also cut at every place.
#include <cstdlib>
#include <filesystem>

#include "fuzz/FakeServerStream.h"
#include "fuzz/FuzzSupport.h"
#include "transfer/KorvelClient.h"
#include "transfer/KorvelTestItems.h"

using namespace tavi;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto connection = fuzz::clientOfServerStream(data, size);
    if (!connection) return 0;
    KorvelClient& client = *connection;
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
    test::TestRestoreRequest request(test::TestRestoreRequest::kAnyTime);
    request.add("/home/ann/a.txt", root + "/a.txt");
    request.add("/home/ann/link", root + "/link", true);
    request.add("/home/ann/\xFF", root + "/raw");
    error.reset();
    client.restoreFiles(request, std::nullopt, root, error);
    return 0;
}
