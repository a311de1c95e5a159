/* Compiled only with KTIMAGE_WUFFS_C, the path of a Wuffs release C file
 * (for example release/c/wuffs-v0.3.c of github.com/google/wuffs). */
#define WUFFS_IMPLEMENTATION
#define WUFFS_CONFIG__MODULES
#define WUFFS_CONFIG__MODULE__BASE
#define WUFFS_CONFIG__MODULE__ADLER32
#define WUFFS_CONFIG__MODULE__CRC32
#define WUFFS_CONFIG__MODULE__DEFLATE
#define WUFFS_CONFIG__MODULE__ZLIB
#define WUFFS_CONFIG__MODULE__PNG
#define WUFFS_CONFIG__MODULE__LZW
#define WUFFS_CONFIG__MODULE__GIF
#include KTIMAGE_WUFFS_C

#include <stdlib.h>

#include "wuffs_rows.h"

/* The decoder-independent part: configure B,G,R,A over the host's rows,
 * allocate the work buffer, decode one frame. */
static int DecodeFrame(wuffs_base__image_decoder* dec, const uint8_t* data, size_t size,
                       uint8_t* out, int stride) {
    /* The final true marks the input as closed: no more bytes will follow. A decoder that still
       asks for more returns a status that is not ok, which ends in 0 here. The cast only drops
       const for Wuffs's reader type. */
    wuffs_base__io_buffer src = wuffs_base__ptr_u8__reader((uint8_t*)data, size, true);
    wuffs_base__image_config ic;
    wuffs_base__status st = wuffs_base__image_decoder__decode_image_config(dec, &ic, &src);
    if (!wuffs_base__status__is_ok(&st)) return 0;
    const uint32_t w = wuffs_base__pixel_config__width(&ic.pixcfg);
    const uint32_t h = wuffs_base__pixel_config__height(&ic.pixcfg);
    /* Replaces the file's own pixel format but keeps its size, so the decoder converts to B,G,R,A
       while it writes. */
    wuffs_base__pixel_config__set(&ic.pixcfg, WUFFS_BASE__PIXEL_FORMAT__BGRA_NONPREMUL,
                                  WUFFS_BASE__PIXEL_SUBSAMPLING__NONE, w, h);
    wuffs_base__pixel_buffer pb;
    st = wuffs_base__pixel_buffer__set_from_slice(
        &pb, &ic.pixcfg, wuffs_base__make_slice_u8(out, (size_t)stride * h));
    /* A slice implies tightly packed rows, so padded ones need a table with an explicit stride: w
       = 3 with stride 16 writes 12 bytes per row and steps 16. Either way out must hold stride * h
       bytes. */
    if (stride != (int)(w * 4)) {
        wuffs_base__table_u8 t = wuffs_base__make_table_u8(out, (size_t)w * 4, h, (size_t)stride);
        st = wuffs_base__pixel_buffer__set_from_table(&pb, &ic.pixcfg, t);
    }
    if (!wuffs_base__status__is_ok(&st)) return 0;
    /* The length is known only once the image config has been decoded. A length of 0 skips malloc,
       whose null result would otherwise look like a failed allocation. */
    const uint64_t n = wuffs_base__image_decoder__workbuf_len(dec).max_incl;
    uint8_t* work = n ? (uint8_t*)malloc((size_t)n) : NULL;
    if (n && !work) return 0;
    /* SRC overwrites the destination, so the previous contents of out do not show through. */
    st = wuffs_base__image_decoder__decode_frame(dec, &pb, &src, WUFFS_BASE__PIXEL_BLEND__SRC,
                                                 wuffs_base__make_slice_u8(work, (size_t)n),
                                                 NULL);
    /* Released before the status is looked at, which covers success and failure alike. */
    free(work);
    return wuffs_base__status__is_ok(&st);
}

int WuffsPngDecode(const uint8_t* data, size_t size, uint8_t* out, int stride) {
    wuffs_png__decoder* dec = (wuffs_png__decoder*)malloc(sizeof__wuffs_png__decoder());
    if (!dec) return 0;
    int ok = 0;
    /* The flag spares the clearing of the decoder's large internal buffers; initialize still sets
       up the remaining fields of the malloc'd block, so it has to run before any other call. */
    wuffs_base__status st = wuffs_png__decoder__initialize(
        dec, sizeof__wuffs_png__decoder(), WUFFS_VERSION,
        WUFFS_INITIALIZE__LEAVE_INTERNAL_BUFFERS_UNINITIALIZED);
    if (wuffs_base__status__is_ok(&st))
        ok = DecodeFrame(wuffs_png__decoder__upcast_as__wuffs_base__image_decoder(dec), data,
                         size, out, stride);
    free(dec);
    return ok;
}

/* Differs from the PNG path only in the decoder type. DecodeFrame asks for a single frame, so of
   an animation just the first one is decoded. */
int WuffsGifDecode(const uint8_t* data, size_t size, uint8_t* out, int stride) {
    wuffs_gif__decoder* dec = (wuffs_gif__decoder*)malloc(sizeof__wuffs_gif__decoder());
    if (!dec) return 0;
    int ok = 0;
    wuffs_base__status st = wuffs_gif__decoder__initialize(
        dec, sizeof__wuffs_gif__decoder(), WUFFS_VERSION,
        WUFFS_INITIALIZE__LEAVE_INTERNAL_BUFFERS_UNINITIALIZED);
    if (wuffs_base__status__is_ok(&st))
        ok = DecodeFrame(wuffs_gif__decoder__upcast_as__wuffs_base__image_decoder(dec), data,
                         size, out, stride);
    free(dec);
    return ok;
}
