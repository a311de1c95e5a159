// Silent error handling for libjpeg and libpng, shared by the input
// generators and the reference rows: an error jumps back to the caller's
// setjmp, warnings and messages are dropped.
#pragma once

#include <csetjmp>
#include <cstdio>

#include <jpeglib.h>
#include <png.h>

namespace ktbench {

struct JpegFail {
    jpeg_error_mgr pub;
    jmp_buf jump;
};
inline void JpegFailExit(j_common_ptr c) { longjmp(reinterpret_cast<JpegFail*>(c->err)->jump, 1); }
inline void JpegQuiet(j_common_ptr) {}
// For the codec record's err field: errors jump to err.jump, nothing printed.
inline jpeg_error_mgr* QuietJpegErrors(JpegFail& err) {
    jpeg_error_mgr* mgr = jpeg_std_error(&err.pub);
    mgr->error_exit = JpegFailExit;
    mgr->output_message = JpegQuiet;
    return mgr;
}

inline void PngQuietError(png_structp png, png_const_charp) { png_longjmp(png, 1); }
inline void PngQuietWarning(png_structp, png_const_charp) {}
inline void PngNoFlush(png_structp) {}

}  // namespace ktbench
