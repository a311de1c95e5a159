/*
 * Forwards each call to the matching host callback with the stream's user pointer, once the stream
 * and that callback are known not to be null. The three readers differ in how they treat a bad
 * count: ReadUpTo clamps it, ReadAtMost turns it into -1 and ReadExact into false.
 */
#include "stream_io.h"

namespace kt {

int32_t ReadUpTo(ImageStream* stream, void* buffer, int32_t count) {
    if (stream == nullptr || stream->read == nullptr || count <= 0) return 0;
    int32_t got = stream->read(stream->user, buffer, count);
    if (got < 0) return 0;
    if (got > count) return count;
    return got;
}

int32_t ReadAtMost(ImageStream* stream, void* buffer, int32_t count) {
    // A count of 0 succeeds even without a stream; a negative count, or a positive one with no
    // read callback, gives -1.
    if (stream == nullptr || stream->read == nullptr || count <= 0) return count == 0 ? 0 : -1;
    const int32_t got = stream->read(stream->user, buffer, count);
    return got < 0 || got > count ? -1 : got;
}

bool ReadExact(ImageStream* stream, void* buffer, int32_t count) {
    if (stream == nullptr || stream->read == nullptr || count < 0) return false;
    if (count == 0) return true;
    return stream->read(stream->user, buffer, count) == count;
}

int32_t WriteBytes(ImageStream* stream, const void* buffer, int32_t count) {
    if (stream == nullptr || stream->write == nullptr) return 0;
    return stream->write(stream->user, const_cast<void*>(buffer), count);
}

int32_t Tell(ImageStream* stream) {
    if (stream == nullptr || stream->tell == nullptr) return 0;
    return stream->tell(stream->user);
}

int32_t Seek(ImageStream* stream, int32_t offset, int32_t whence) {
    if (stream == nullptr || stream->seek == nullptr) return 0;
    return stream->seek(stream->user, offset, whence);
}

}  // namespace kt
