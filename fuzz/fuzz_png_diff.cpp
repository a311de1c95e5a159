// libFuzzer entry point of the differential PNG check (png_diff_harness.h).
#include "fuzz/png_diff_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ktfuzz::CheckPngPaths(data, size);
    return 0;
}
