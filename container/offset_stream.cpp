#include "container/offset_stream.h"

void InitOffsetStream(ImageStream& table, OffsetContext& context, ImageStream* inner,
                      uint32_t base) {
    context.inner = inner;
    context.base = base;
    table = ImageStream{};
    table.user = &context;
}
