// libFuzzer entry point; the body lives in harness.h so that the regression
// suite replays saved inputs through the same code.
#include "fuzz/harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ktfuzz::RunDecode(data, size);
    return 0;
}
