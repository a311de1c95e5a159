// The three encoder exports: optional container front, then the writer that
// the format code names.
#include <cstring>

#include "codecs/bmp_writer.h"
#include "codecs/jpeg_codec.h"
#include "codecs/png_codec.h"
#include "codecs/webp_codec.h"
#include "container/offset_stream.h"
#include "container/wrz_writer.h"
#include "ktimage.h"
#include "stream_io.h"

namespace {

int Dispatch(ImageEncoder& encoder) {
    switch (encoder.format) {
        case FormatRaw:
            kt::WriteBytes(encoder.stream, encoder.rawData, encoder.rawSize);
            return 1;
        case FormatJpeg:
            return WriteJpeg(encoder);
        case FormatPng:
            return WritePng(encoder);
        case FormatBmp:
            return WriteBmp(encoder);
        case FormatWebp:
            return WriteWebp(encoder);
        default:
            return 1;
    }
}

// Restores the host's stream on every way out, exceptions included.
struct StreamRestore {
    ImageEncoder& encoder;
    ImageStream* host;
    ~StreamRestore() { encoder.stream = host; }
};

// While a call runs, the record's `stream` is a guard stream over the host's:
// it forwards every callback unchanged and marks the record as inside a call.
struct CallGuard {
    ImageStream* host;
    bool destroyRequested;
};

ImageStream* GuardedHost(void* user) { return static_cast<CallGuard*>(user)->host; }

int32_t GuardRead(void* user, void* buffer, int32_t count) {
    ImageStream* host = GuardedHost(user);
    return host->read != nullptr ? host->read(host->user, buffer, count) : 0;
}
int32_t GuardWrite(void* user, void* buffer, int32_t count) {
    return kt::WriteBytes(GuardedHost(user), buffer, count);
}
int32_t GuardTell(void* user) { return kt::Tell(GuardedHost(user)); }
int32_t GuardSeek(void* user, int32_t offset, int32_t whence) {
    return kt::Seek(GuardedHost(user), offset, whence);
}
int32_t GuardExtra(void* user) {
    ImageStream* host = GuardedHost(user);
    return host->extra != nullptr ? host->extra(host->user) : 0;
}

// A wrapped call has its offset stream over the guard in the record.
CallGuard* RunningCall(const ImageEncoder* encoder) {
    const ImageStream* s = encoder->stream;
    while (IsOffsetStream(s)) s = static_cast<const OffsetContext*>(s->user)->inner;
    if (s == nullptr || s->write != &GuardWrite) return nullptr;
    return static_cast<CallGuard*>(s->user);
}

int WriteImageFrame(ImageEncoder& encoder) {
    if (encoder.wrzInfo == nullptr) return Dispatch(encoder);
    WriteWrzMetadata(encoder);
    ImageStream* host = encoder.stream;
    uint32_t base = static_cast<uint32_t>(kt::Tell(host));
    OffsetContext context{};
    ImageStream offsetStream{};
    InitOffsetStream(offsetStream, context, host, base);
    StreamRestore restore{encoder, host};
    encoder.stream = &offsetStream;
    return Dispatch(encoder);
}

}  // namespace

extern "C" {

KTIMAGE_API int ktCreateEncoder(ImageEncoder* encoder) {
    if (encoder == nullptr) return 0;
    std::memset(encoder, 0, sizeof(*encoder));
    return 1;
}

KTIMAGE_API int ktWriteImageFrame(ImageEncoder* encoder) {
    if (encoder == nullptr || encoder->stream == nullptr) return 0;
    if (RunningCall(encoder) != nullptr) return 0;
    CallGuard guard{encoder->stream, false};
    ImageStream guardStream{&GuardRead, &GuardWrite, &GuardTell, &GuardSeek, &GuardExtra, &guard};
    int result = 0;
    {
        StreamRestore restore{*encoder, guard.host};
        encoder->stream = &guardStream;
        try {
            result = WriteImageFrame(*encoder) ? 1 : 0;
        } catch (...) {
            result = 0;
        }
    }
    if (guard.destroyRequested) {
        std::memset(encoder, 0, sizeof(*encoder));
        return 0;
    }
    return result;
}

KTIMAGE_API void ktDestroyEncoder(ImageEncoder* encoder) {
    if (encoder == nullptr) return;
    // From inside a call on this record: the running call clears it.
    if (CallGuard* running = RunningCall(encoder)) {
        running->destroyRequested = true;
        return;
    }
    std::memset(encoder, 0, sizeof(*encoder));
}

}  // extern "C"
