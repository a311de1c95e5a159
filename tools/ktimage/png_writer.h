// Compressed PNG output through libpng: the one job the tool does beside the
// library's exports, since the library's own PNG writer stores the image data
// uncompressed.
#pragma once

#include <cstdint>
#include <vector>

#include "tools/ktimage/picture.h"

namespace ktool {

// The zlib level of the tool's PNGs.
constexpr int kPngCompressionLevel = 6;

// The picture as an 8-bit PNG, without interlacing, compressed at
// kPngCompressionLevel with libpng's adaptive filters: RGBA like the
// library's own, or RGB when every pixel is opaque. Throws FileError.
std::vector<uint8_t> WriteCompressedPng(const Picture& picture);

}  // namespace ktool
