// libFuzzer entry point; the body lives in lzw_harness.h so that the LZW
// suite runs the bundled GIFs through the same comparison.
#include "fuzz/lzw_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ktfuzz::RunGifLzw(data, size);
    return 0;
}
