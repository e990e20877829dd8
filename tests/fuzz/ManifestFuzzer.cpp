// The storage server's text manifest: read into memory and imported into manifest.db. What the
// in-memory manifest writes back must read back to the same text, and both readings must agree
// on the live files and their bytes.
#include <cstdlib>
#include <memory>

#include "fuzz/FuzzSupport.h"
#include "model/Manifest.h"
#include "model/SQLiteManifest.h"

using namespace tavi;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto text = fuzz::text(data, size);
    auto manifest = Manifest::manifestWithString(text);
    if (!manifest) return 0;
    const std::string written = manifest->toString();
    auto reread = Manifest::manifestWithString(written);
    if (!reread || reread->toString() != written) abort();

    // One database for the whole run, as the service keeps one.
    static SQLiteManifest* const database =
        SQLiteManifest::open(fuzz::scratchFolder() + "/manifest.db").release();
    if (!database || !database->import(text)) abort();
    if (database->fileCount(kEpochNow) != manifest->fileCount() ||
        database->totalSize(kEpochNow) != manifest->totalSize())
        abort();
    return 0;
}
