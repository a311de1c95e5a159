// Reading and seeking through a host ImageStream.
//
// A host callback is never trusted to size a copy: results below 0 or above
// the count asked for are treated as failed or short reads.
#pragma once

#include <cstdint>

#include "ktimage.h"

namespace kt {

// Reads up to count bytes; returns the number delivered, clamped to 0..count.
int32_t ReadUpTo(ImageStream* stream, void* buffer, int32_t count);

// Reads up to count bytes; returns the number delivered, or -1 when the
// callback reported an error or more bytes than asked for.
int32_t ReadAtMost(ImageStream* stream, void* buffer, int32_t count);

// Reads exactly count bytes; false when fewer arrived.
bool ReadExact(ImageStream* stream, void* buffer, int32_t count);

// Writes count bytes; returns the callback's result unchanged.
int32_t WriteBytes(ImageStream* stream, const void* buffer, int32_t count);

int32_t Tell(ImageStream* stream);
int32_t Seek(ImageStream* stream, int32_t offset, int32_t whence);

// Little-endian field access into byte buffers.
inline uint16_t LoadU16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
inline uint32_t LoadU32(const uint8_t* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) |
           (uint32_t(p[3]) << 24);
}
inline int32_t LoadI32(const uint8_t* p) { return int32_t(LoadU32(p)); }
inline void StoreU16(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
inline void StoreU32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

}  // namespace kt
