// Alpha blending of one B,G,R,A pixel over another, for the animated formats
// whose frames blend over the canvas.
#pragma once

#include <cstdint>
#include <cstring>

// src over dst, both without premultiplied alpha: alpha = sA + dA (1 - sA /
// 255), each colour (sC sA + dC dA (1 - sA / 255)) / alpha, rounded; an
// alpha of 0 gives no colour either. This is the WebP container's rule
// (libwebp's own animation decoder leaves some colour under alpha 0; only
// invisible pixels differ) and APNG's "over".
inline void BlendOver(const uint8_t* src, uint8_t* dst) {
    const uint32_t sa = src[3];
    const uint32_t da = dst[3];
    if (sa == 0) {
        if (da == 0) std::memset(dst, 0, 4);
        return;
    }
    if (sa == 255 || da == 0) {
        std::memcpy(dst, src, 4);
        return;
    }
    const uint32_t dw = da * (255 - sa);  // the canvas's weight, times 255
    const uint32_t aw = sa * 255 + dw;    // the blended alpha, times 255
    for (int c = 0; c < 3; ++c)
        dst[c] = uint8_t((src[c] * sa * 255 + dst[c] * dw + aw / 2) / aw);
    dst[3] = uint8_t((aw + 127) / 255);
}

// A row of pixels blended over another. Opaque and fully transparent
// source pixels, the usual case, take no arithmetic.
inline void BlendRowOver(const uint8_t* src, uint8_t* dst, size_t pixels) {
    for (size_t i = 0; i < pixels; ++i, src += 4, dst += 4) {
        const uint8_t sa = src[3];
        if (sa == 255) std::memcpy(dst, src, 4);
        else if (sa != 0 || dst[3] == 0) BlendOver(src, dst);
    }
}
