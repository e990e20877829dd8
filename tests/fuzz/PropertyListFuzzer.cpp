// XML property lists as the resources hold them.
#include "foundation/PropertyList.h"
#include "fuzz/FuzzSupport.h"

using namespace tavi;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    propertyListFromXML(fuzz::text(data, size));
    return 0;
}
