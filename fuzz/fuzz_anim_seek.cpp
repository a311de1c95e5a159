// libFuzzer entry point; the body lives in seek_harness.h so that the
// regression suite replays saved inputs through the same code.
#include "fuzz/seek_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ktfuzz::RunAnimSeek(data, size);
    return 0;
}
