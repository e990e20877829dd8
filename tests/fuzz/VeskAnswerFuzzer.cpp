// The account service's answer bodies and every value read from them afterwards.
#include "fuzz/FuzzSupport.h"
#include "transfer/VeskClient.h"

using namespace tavi;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    VeskClient client("https://vesk.invalid");
    client.setDownloadBaseURLString("https://download.invalid/");
    client.parseResponse(Bytes(data, data + size));
    client.quota();
    client.updateURL();
    client.updateRequired();
    client.rebaseFilesPatchedBefore();
    client.encryptionType();
    return 0;
}
