// The bench's Wuffs PNG decode (built only when KTIMAGE_WUFFS_C names a
// Wuffs release file; see CMakeLists.txt).
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Decodes a PNG into B,G,R,A rows (non-premultiplied alpha) at the given
// stride (4 * width only), with Wuffs's default settings (checksums verified) and a work
// buffer allocated per call. 1 on success, else 0.
int WuffsPngDecode(const uint8_t* data, size_t size, uint8_t* out, int stride);

#ifdef __cplusplus
}
#endif
