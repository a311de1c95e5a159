// A B,G,R,A picture of a whole image.
#pragma once

#include <cstdint>
#include <vector>

namespace ktool {

// Rows are width * 4 bytes apart (the GIF player supports no other stride).
struct Picture {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> pixels;
    int stride() const { return width * 4; }
};

// A zeroed picture of width x height; a FileError when memory runs out.
Picture AllocatePicture(int width, int height);

}  // namespace ktool
