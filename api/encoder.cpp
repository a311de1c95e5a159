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
    try {
        return WriteImageFrame(*encoder) ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

KTIMAGE_API void ktDestroyEncoder(ImageEncoder* encoder) {
    if (encoder == nullptr) return;
    std::memset(encoder, 0, sizeof(*encoder));
}

}  // extern "C"
