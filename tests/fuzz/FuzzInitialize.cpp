// Set-up shared by every fuzz target, before its first input.
#include "fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    tavi::fuzz::silenceLog();
    return 0;
}
