// A stream that shows another stream from a base position on: position 0 of
// the offset stream is position `base` of `inner`. Used to present the image
// inside a container to a codec or writer as a file of its own.
#pragma once

#include <cstdint>

#include "api/ktimage.h"

struct OffsetContext {
    ImageStream* inner;  // not owned
    uint32_t base;       // position of inner shown as position 0
};

// The five callbacks; `context` is the OffsetContext.
int32_t OffsetRead(void* context, void* buffer, int32_t count);
int32_t OffsetWrite(void* context, void* buffer, int32_t count);
int32_t OffsetTell(void* context);
int32_t OffsetSeek(void* context, int32_t offset, int32_t whence);
int32_t OffsetExtra(void* context);

// Fills table with the offset callbacks over inner, position 0 at base.
void InitOffsetStream(ImageStream& table, OffsetContext& context, ImageStream* inner,
                      uint32_t base);

// True when stream is an offset stream built by InitOffsetStream.
inline bool IsOffsetStream(const ImageStream* stream) {
    return stream != nullptr && stream->read == &OffsetRead && stream->user != nullptr;
}
