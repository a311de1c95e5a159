// Placeholder: the offset stream arrives with its own change.
#pragma once

#include <cstdint>

#include "api/ktimage.h"

struct OffsetContext {
    ImageStream* inner;
    uint32_t base;
};

// Fills table with the offset callbacks over inner, position 0 at base.
void InitOffsetStream(ImageStream& table, OffsetContext& context, ImageStream* inner,
                      uint32_t base);
