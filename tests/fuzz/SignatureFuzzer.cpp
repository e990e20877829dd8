// A stored block signature ("rdsigs" file). A signature that reads must write back to the same
// bytes and compare with itself as unchanged.
#include <cstdlib>

#include "fuzz/FuzzSupport.h"
#include "transfer/RDiffSignature.h"

using namespace tavi;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto signature = RDiffSignature::signatureFromArchivedData(Bytes(data, data + size));
    if (!signature || signature->blockSize() == 0) return 0;
    auto again = RDiffSignature::signatureFromArchivedData(signature->archivedData());
    if (!again || again->archivedData() != signature->archivedData()) abort();
    auto changed = signature->changedBlocksFromBaselineSignature(*again);
    if (!changed || !changed->empty()) abort();
    return 0;
}
