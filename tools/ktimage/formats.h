// Formats as the tool sees them from the magic bytes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ktool {

enum class Format { Unknown, Wrz, Png, Jpeg, Bmp, Gif, Webp };

// Lower-case short name: "png", "wrz".
const char* FormatName(Format f);
// Name for sentences: "PNG", "WRZ container".
const char* FormatTitle(Format f);

// The format the first n bytes announce, in the library's own order:
// container, PNG, JPEG, BMP, GIF, WebP. Fewer than 8 bytes never match;
// WebP needs 12 ("RIFF", a size, "WEBP").
Format Sniff(const uint8_t* b, size_t n);

// True when the first n (< 8) bytes begin one of the signatures: a file cut
// short rather than something else.
bool IsSignaturePrefix(const uint8_t* b, size_t n);

uint16_t Le16(const uint8_t* p);
uint32_t Le32(const uint8_t* p);

}  // namespace ktool
