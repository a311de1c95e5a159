// The bench's Wuffs GIF decode (built only when KTIMAGE_WUFFS_C names a
// Wuffs release file; see CMakeLists.txt).
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Decodes every frame of a GIF into w x h B,G,R,A pixels (stride 4 * w),
// composited as the library composites them (transparent black below,
// disposal 2 clears, 3 restores). With host null the frames are composited
// in canvas itself, the buffer the caller reads; otherwise canvas is
// Wuffs's own and every frame is copied to host, as a player delivers it.
// Returns the frame count, or -1.
int WuffsGifDecode(const uint8_t* data, size_t size, uint8_t* canvas, int w, int h,
                   uint8_t* host);

#ifdef __cplusplus
}
#endif
