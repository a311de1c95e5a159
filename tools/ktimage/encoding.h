// Output formats and encoding: through the encoder exports, and PNGs
// compressed through libpng unless stored is asked for.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ktimage.h"
#include "tools/ktimage/picture.h"

namespace ktool {

enum class OutFormat { None, Png, Jpeg, Bmp, Webp, Raw };

// The library's JPEG encoder has one fixed quality.
constexpr int kJpegQuality = 50;

// "png", "jpeg"/"jpg", "bmp", "webp", "raw" in any case; None for anything
// else.
OutFormat ParseOutFormat(std::string s);

// The extension frames are named with: ".png", ".jpg", ".bmp", ".webp".
const char* OutExtension(OutFormat f);

// The path's extension in lower case, with its dot ("" when none).
std::string LowerExtension(const std::string& path);

// How PNGs are written: compressed through libpng (the default), or by the
// library's own encoder, which stores the image data uncompressed.
enum class PngMode { Compressed, Stored };

// The picture as PNG, JPEG or BMP, wrapped in a container when wrz is given
// (the container wraps whichever PNG was written); a FileError when the
// encoder refuses.
std::vector<uint8_t> EncodePicture(OutFormat format, const Picture& picture, WrzInfo* wrz,
                                   PngMode png);

// What was written, for -v: "PNG, zlib level 6", "JPEG, quality 50",
// "WRZ container wrapping BMP".
std::string EncodingText(OutFormat format, PngMode png, bool wrapped);

// Bytes wrapped unchanged in a container.
std::vector<uint8_t> WrapRaw(const std::vector<uint8_t>& raw, WrzInfo* wrz);

}  // namespace ktool
