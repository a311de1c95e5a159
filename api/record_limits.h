// Size arithmetic and the record limits shared by the still-image codecs.
#pragma once

#include <cstdint>

#include "ktimage.h"

namespace kt {

constexpr int32_t kMaxDimension = 0x3FFF;  // width and height, 1..16383
constexpr int32_t kMaxStride = 0xFFFC;     // 4 x 16383

// Frame-read limits: width, height 1..16383, stride 0..65532, stream and
// pixels set.
inline bool FrameRecordOk(const ImageDecoder& d) {
    return d.width >= 1 && d.width <= kMaxDimension && d.height >= 1 &&
           d.height <= kMaxDimension && d.stride >= 0 && d.stride <= kMaxStride &&
           d.stream != nullptr && d.pixels != nullptr;
}

// Writer limits (JPEG, PNG): as above, but the stride starts at 1.
inline bool WriterRecordOk(const ImageEncoder& e) {
    return e.width >= 1 && e.width <= kMaxDimension && e.height >= 1 &&
           e.height <= kMaxDimension && e.stride >= 1 && e.stride <= kMaxStride &&
           e.stream != nullptr && e.pixels != nullptr;
}

// Products and sums of sizes taken from files, computed in 64 bits so that
// no 32-bit wrap can hide an overrun.
inline uint64_t MulSize(uint64_t a, uint64_t b) { return a * b; }
inline bool FitsIn(uint64_t offset, uint64_t size, uint64_t limit) {
    return offset <= limit && size <= limit - offset;
}

}  // namespace kt
