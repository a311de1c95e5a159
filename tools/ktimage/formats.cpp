/*
 * Recognises image formats from their leading bytes, gives them names and reads little-endian
 * integers. When Sniff finds nothing in a very short file, IsSignaturePrefix can tell whether
 * those bytes are the start of a known signature.
 */
#include "tools/ktimage/formats.h"

#include <algorithm>
#include <cstring>

namespace ktool {

const char* FormatName(Format f) {
    switch (f) {
        case Format::Wrz: return "wrz";
        case Format::Png: return "png";
        case Format::Jpeg: return "jpeg";
        case Format::Bmp: return "bmp";
        case Format::Gif: return "gif";
        case Format::Webp: return "webp";
        default: return "unknown";
    }
}

const char* FormatTitle(Format f) {
    switch (f) {
        case Format::Wrz: return "WRZ container";
        case Format::Png: return "PNG";
        case Format::Jpeg: return "JPEG";
        case Format::Bmp: return "BMP";
        case Format::Gif: return "GIF";
        case Format::Webp: return "WebP";
        default: return "unknown";
    }
}

Format Sniff(const uint8_t* b, size_t n) {
    static const uint8_t kPng[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
    // This bound covers the comparisons below up to index 7; only the WebP test reads further, and
    // it checks for 12 bytes itself.
    if (n < 8) return Format::Unknown;
    if (b[0] == 'W' && b[1] == 'R' && b[2] == 'Z' && b[3] == 0) return Format::Wrz;
    if (std::memcmp(b, kPng, 8) == 0) return Format::Png;
    if (b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF) return Format::Jpeg;
    if (b[0] == 'B' && b[1] == 'M') return Format::Bmp;
    if (b[0] == 'G' && b[1] == 'I' && b[2] == 'F') return Format::Gif;
    if (n >= 12 && std::memcmp(b, "RIFF", 4) == 0 && std::memcmp(b + 8, "WEBP", 4) == 0)
        return Format::Webp;
    return Format::Unknown;
}

bool IsSignaturePrefix(const uint8_t* b, size_t n) {
    static const uint8_t kSigs[][8] = {{'W', 'R', 'Z', 0},
                                       {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A},
                                       {0xFF, 0xD8, 0xFF},
                                       {'B', 'M'},
                                       {'G', 'I', 'F'},
                                       {'R', 'I', 'F', 'F'}};
    // Shorter signatures are zero-padded in kSigs, and these lengths keep the padding out of the
    // comparison. The zero in the WRZ entry is part of its signature, hence 4.
    static const size_t kLens[] = {4, 8, 3, 2, 3, 4};
    if (n == 0) return false;
    for (size_t s = 0; s < 6; ++s) {
        // Compares only what both sides have: a lone 'B' matches BMP with m = 1, while "BX" fails
        // with m = 2.
        size_t m = std::min(n, kLens[s]);
        if (std::memcmp(b, kSigs[s], m) == 0) return true;
    }
    return false;
}

uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

uint32_t Le32(const uint8_t* p) {
    // Each byte is widened before its shift, since a top byte of 0x80 or more shifted by 24 would
    // not fit a signed int. Bytes 14 00 00 00 (hex) give 20.
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

}  // namespace ktool
