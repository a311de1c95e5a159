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

// The picture as an 8-bit RGBA PNG, without interlacing, compressed at
// kPngCompressionLevel with libpng's adaptive filters: the same layout the
// library writes, only smaller. Throws FileError.
std::vector<uint8_t> WriteCompressedPng(const Picture& picture);

}  // namespace ktool
