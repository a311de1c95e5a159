// Output formats and encoding through the encoder exports.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ktimage.h"
#include "tools/ktimage/picture.h"

namespace ktool {

enum class OutFormat { None, Png, Jpeg, Bmp, Raw };

// "png", "jpeg"/"jpg", "bmp", "raw" in any case; None for anything else.
OutFormat ParseOutFormat(std::string s);

// The extension frames are named with: ".png", ".jpg", ".bmp".
const char* OutExtension(OutFormat f);

// The path's extension in lower case, with its dot ("" when none).
std::string LowerExtension(const std::string& path);

// The picture (or, for Raw, the raw bytes) encoded, wrapped in a container
// when wrz is given; a FileError when the encoder refuses.
std::vector<uint8_t> Encode(OutFormat format, const Picture* picture,
                            const std::vector<uint8_t>* raw, WrzInfo* wrz);

}  // namespace ktool
