/* The bench's optional Wuffs rows: Wuffs's own PNG and GIF decoders into the
 * same B,G,R,A buffer as ktImage (non-premultiplied alpha), with its default
 * settings (checksums verified). Built only when a Wuffs release file is
 * named at configure time (KTIMAGE_WUFFS_C); Wuffs's code is never part of
 * this repository. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* 1 when the image (for GIF the first frame, composited over the screen's
 * transparent black) was decoded into out, else 0. */
int WuffsPngDecode(const uint8_t* data, size_t size, uint8_t* out, int stride);
int WuffsGifDecode(const uint8_t* data, size_t size, uint8_t* out, int stride);

#ifdef __cplusplus
}
#endif
