/*
 * Sizes a zero-filled pixel buffer and turns a failed allocation into a FileError that names the
 * dimensions.
 */
#include "tools/ktimage/picture.h"

#include <new>
#include <string>

#include "tools/ktimage/errors.h"

namespace ktool {

Picture AllocatePicture(int width, int height) {
    Picture picture;
    picture.width = width;
    picture.height = height;
    try {
        // Widened before multiplying: 30000 x 30000 x 4 is 3,600,000,000, past a 32-bit int.
        picture.pixels.resize(static_cast<size_t>(width) * static_cast<size_t>(height) * 4u);
        return picture;
    } catch (const std::bad_alloc&) {
        throw FileError{"too large: out of memory for " + std::to_string(width) + " x " +
                        std::to_string(height) + " pixels"};
    }
}

}  // namespace ktool
