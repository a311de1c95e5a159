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

// The encoder calls running on this thread, innermost first. A host may
// call back into the library from a stream callback; a call or destroy on a
// record whose call is running is recognised here, by the record's address
// alone, so a destroy never follows pointers the host may have freed (its
// stream) or never set (a record that was not created).
struct RunningCall {
    const ImageEncoder* record;
    bool destroyRequested;
    RunningCall* outer;
};

thread_local RunningCall* runningCalls = nullptr;

RunningCall* FindRunningCall(const ImageEncoder* encoder) {
    for (RunningCall* c = runningCalls; c != nullptr; c = c->outer)
        if (c->record == encoder) return c;
    return nullptr;
}

// Enters a call into the list for its duration, on every way out.
class RunningScope {
public:
    explicit RunningScope(RunningCall& call) : call_(call) {
        call_.outer = runningCalls;
        runningCalls = &call_;
    }
    ~RunningScope() { runningCalls = call_.outer; }
    RunningScope(const RunningScope&) = delete;
    RunningScope& operator=(const RunningScope&) = delete;

private:
    RunningCall& call_;
};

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
    if (FindRunningCall(encoder) != nullptr) return 0;
    RunningCall call{encoder, false, nullptr};
    int result = 0;
    {
        RunningScope scope(call);
        StreamRestore restore{*encoder, encoder->stream};
        try {
            result = WriteImageFrame(*encoder) ? 1 : 0;
        } catch (...) {
            result = 0;
        }
    }
    if (call.destroyRequested) {
        std::memset(encoder, 0, sizeof(*encoder));
        return 0;
    }
    return result;
}

KTIMAGE_API void ktDestroyEncoder(ImageEncoder* encoder) {
    if (encoder == nullptr) return;
    // From inside a call on this record: the running call clears it.
    if (RunningCall* running = FindRunningCall(encoder)) {
        running->destroyRequested = true;
        return;
    }
    std::memset(encoder, 0, sizeof(*encoder));
}

}  // extern "C"
