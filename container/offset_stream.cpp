#include "container/offset_stream.h"

#include "api/stream_io.h"

namespace {

OffsetContext& Context(void* context) { return *static_cast<OffsetContext*>(context); }

// Positions before the base belong to the container, not to the image: move
// the inner stream up to the base before it is read, written or left behind
// a seek. Positions compare as unsigned numbers.
void ClampToBase(const OffsetContext& c) {
    if (static_cast<uint32_t>(kt::Tell(c.inner)) < c.base)
        kt::Seek(c.inner, static_cast<int32_t>(c.base), 0);
}

}  // namespace

// Results of the inner stream pass through unchanged; the readers that
// consume them (kt::ReadUpTo, kt::ReadExact) sanitise them.
int32_t OffsetRead(void* context, void* buffer, int32_t count) {
    OffsetContext& c = Context(context);
    ClampToBase(c);
    if (c.inner == nullptr || c.inner->read == nullptr) return 0;
    return c.inner->read(c.inner->user, buffer, count);
}

int32_t OffsetWrite(void* context, void* buffer, int32_t count) {
    OffsetContext& c = Context(context);
    ClampToBase(c);
    return kt::WriteBytes(c.inner, buffer, count);
}

int32_t OffsetTell(void* context) {
    OffsetContext& c = Context(context);
    return static_cast<int32_t>(static_cast<uint32_t>(kt::Tell(c.inner)) - c.base);
}

int32_t OffsetSeek(void* context, int32_t offset, int32_t whence) {
    OffsetContext& c = Context(context);
    // A relative move is the same move in both views.
    if (whence == 0) offset = static_cast<int32_t>(static_cast<uint32_t>(offset) + c.base);
    int32_t result = kt::Seek(c.inner, offset, whence);
    ClampToBase(c);
    return result;
}

int32_t OffsetExtra(void* context) {
    OffsetContext& c = Context(context);
    if (c.inner == nullptr || c.inner->extra == nullptr) return 0;
    return c.inner->extra(c.inner->user);
}

void InitOffsetStream(ImageStream& table, OffsetContext& context, ImageStream* inner,
                      uint32_t base) {
    context.inner = inner;
    context.base = base;
    table.read = &OffsetRead;
    table.write = &OffsetWrite;
    table.tell = &OffsetTell;
    table.seek = &OffsetSeek;
    table.extra = &OffsetExtra;
    table.user = &context;
}
