#include "codecs/webp_codec.h"

#include <webp/decode.h>
#include <webp/encode.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "api/record_limits.h"
#include "api/stream_io.h"

namespace {

// Bytes of a still's start read for its features; more are read when the
// image chunk lies further in (behind a large ICC profile).
constexpr int32_t kFirstInfoBytes = 4096;
// First size of the buffer a frame read fills; it grows fourfold.
constexpr size_t kFirstReadBytes = size_t(256) << 10;

// Reads up to count bytes, however the stream paces them.
int32_t ReadPrefix(ImageStream* stream, uint8_t* buffer, int32_t count) {
    int32_t done = 0;
    while (done < count) {
        const int32_t got = kt::ReadUpTo(stream, buffer + done, count - done);
        if (got <= 0) break;
        done += got;
    }
    return done;
}

// A still's bytes for the length of one frame read. The buffer grows by
// realloc as bytes arrive (never to more than four times what the stream
// delivered, so a RIFF size the stream does not back costs nothing) and is
// never cleared first.
class FileBytes {
public:
    FileBytes() = default;
    FileBytes(const FileBytes&) = delete;
    FileBytes& operator=(const FileBytes&) = delete;
    ~FileBytes() { std::free(data_); }

    // Reads from the stream's position up to total bytes, or as many as
    // arrive; false only without memory.
    bool Read(ImageStream* stream, uint64_t total) {
        size_t capacity = size_t(std::min<uint64_t>(total, kFirstReadBytes));
        if (!Grow(capacity)) return false;
        while (size_ < total) {
            if (size_ == capacity) {
                capacity = size_t(std::min<uint64_t>(total, uint64_t(capacity) * 4));
                if (!Grow(capacity)) return false;
            }
            const int32_t want = int32_t(std::min<size_t>(capacity - size_, INT32_MAX));
            const int32_t got = kt::ReadUpTo(stream, data_ + size_, want);
            if (got <= 0) break;
            size_ += size_t(got);
        }
        return true;
    }
    const uint8_t* data() const { return data_; }
    size_t size() const { return size_; }

private:
    bool Grow(size_t capacity) {
        void* grown = std::realloc(data_, std::max<size_t>(capacity, 1));
        if (grown == nullptr) return false;
        data_ = static_cast<uint8_t*>(grown);
        return true;
    }
    uint8_t* data_ = nullptr;
    size_t size_ = 0;
};

// Decodes a still from the stream, from its "RIFF" up to fileBytes, into
// the output config holds. The bytes are read whole for the call and let
// go after it: libwebp's incremental decoder would hold them all as well,
// and copies its buffer at every append (0.7x the one-call decoder on a
// large lossless photo).
bool DecodeStream(ImageStream* stream, uint64_t fileBytes, WebPDecoderConfig& config) {
    FileBytes file;
    if (!file.Read(stream, fileBytes)) return false;
    return WebPDecode(file.data(), file.size(), &config) == VP8_STATUS_OK;
}

// Decodes the still into rows of `stride` bytes at `pixels`, which hold at
// least (height - 1) x stride + 4 x width bytes; a lossless image whose
// header has no alpha comes out opaque.
bool DecodeInto(ImageStream* stream, uint64_t fileBytes, int32_t width, int32_t height,
                bool opaque, uint8_t* pixels, int32_t stride) {
    WebPDecoderConfig config;
    if (!WebPInitDecoderConfig(&config)) return false;
    config.output.colorspace = MODE_BGRA;
    const size_t row = size_t(width) * 4;
    if (size_t(stride) >= row) {
        // libwebp writes the host's rows itself.
        config.output.is_external_memory = 1;
        config.output.u.RGBA.rgba = pixels;
        config.output.u.RGBA.stride = stride;
        config.output.u.RGBA.size = size_t(stride) * size_t(height - 1) + row;
        if (!DecodeStream(stream, fileBytes, config)) return false;
        if (opaque) MakeWebpRowsOpaque(pixels, size_t(stride), width, height);
        return true;
    }
    // Rows that overlap (a stride below a row, 0 included) are laid down one
    // after another, as a row-by-row decoder would leave them.
    const bool ok = DecodeStream(stream, fileBytes, config);
    if (ok) {
        const WebPRGBABuffer& decoded = config.output.u.RGBA;
        if (opaque) MakeWebpRowsOpaque(decoded.rgba, size_t(decoded.stride), width, height);
        for (int32_t y = 0; y < height; ++y)
            std::memmove(pixels + size_t(y) * size_t(stride),
                         decoded.rgba + size_t(y) * size_t(decoded.stride), row);
    }
    WebPFreeDecBuffer(&config.output);
    return ok;
}

// libwebp's output callback: every byte goes to the record's stream.
int WriteWebpData(const uint8_t* data, size_t size, const WebPPicture* picture) {
    auto* stream = static_cast<ImageStream*>(picture->custom_ptr);
    while (size > 0) {
        const int32_t part = size > INT32_MAX ? INT32_MAX : static_cast<int32_t>(size);
        if (kt::WriteBytes(stream, data, part) < part) return 0;
        data += part;
        size -= size_t(part);
    }
    return 1;
}

// The host's rows as libwebp's ARGB words. On a little-endian machine a
// B,G,R,A pixel already is the word 0xAARRGGBB, so aligned rows at a
// whole-pixel pitch are handed over as they are; libwebp copies what it
// transforms and, with exact on, never writes to the picture. Other rows
// are copied into a picture of libwebp's own.
bool SetPictureRows(WebPPicture* picture, const ImageEncoder& encoder) {
    const size_t row = size_t(encoder.width) * 4;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    if (size_t(encoder.stride) >= row && encoder.stride % 4 == 0 &&
        reinterpret_cast<uintptr_t>(encoder.pixels) % alignof(uint32_t) == 0) {
        picture->argb = reinterpret_cast<uint32_t*>(encoder.pixels);
        picture->argb_stride = encoder.stride / 4;
        return true;
    }
#endif
    if (!WebPPictureAlloc(picture)) return false;
    auto* words = reinterpret_cast<uint8_t*>(picture->argb);
    const size_t pitch = size_t(picture->argb_stride) * 4;
    for (int32_t y = 0; y < encoder.height; ++y) {
        const uint8_t* src = encoder.pixels + size_t(y) * size_t(encoder.stride);
        uint8_t* dst = words + size_t(y) * pitch;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
        std::memcpy(dst, src, row);
#else
        for (size_t x = 0; x < row; x += 4) {
            const uint32_t v = kt::LoadU32(src + x);
            std::memcpy(dst + x, &v, 4);
        }
#endif
    }
    return true;
}

}  // namespace

bool IsRiffSignature(const uint8_t* bytes) {
    return bytes != nullptr && std::memcmp(bytes, "RIFF", 4) == 0;
}

WebpCodec::~WebpCodec() { delete player; }

bool WebpCodec::ReadInfo(ImageDecoder& decoder) {
    stream = decoder.stream;
    start = kt::Tell(stream);
    // An animation (the VP8X chunk first, its animation flag set) plays
    // through a player; a still's features come from its first bytes.
    std::unique_ptr<uint8_t[]> head(new (std::nothrow) uint8_t[kFirstInfoBytes]);
    if (!head) return false;
    const int32_t got = ReadPrefix(stream, head.get(), kFirstInfoBytes);
    if (got < 12 || !IsWebpHeader(head.get())) return false;
    fileBytes = uint64_t(kt::LoadU32(head.get() + 4)) + 8;
    if (fileBytes < 20) return false;
    if (got >= 21 && std::memcmp(head.get() + 12, "VP8X", 4) == 0 && (head[20] & 0x02) != 0) {
        kt::Seek(stream, start, 0);
        player = new (std::nothrow) WebpAnim();
        if (player == nullptr) return false;
        if (!player->Open(stream, true)) return false;
        if (!player->GetSize(&width, &height)) return false;
        if (!CopyTimeline(*player, decoder)) return false;
        decoder.width = width;
        decoder.height = height;
        decoder.hasAlpha = player->frames().HasAlpha() ? 1 : 0;
        return true;
    }
    WebPBitstreamFeatures features;
    VP8StatusCode status = WebPGetFeatures(head.get(), size_t(got), &features);
    if (status == VP8_STATUS_NOT_ENOUGH_DATA && got == kFirstInfoBytes) {
        // The image lies further in (behind a large ICC profile): read on,
        // growing fourfold, as far as the RIFF size and the stream go.
        std::vector<uint8_t> prefix;
        try {
            prefix.assign(head.get(), head.get() + got);
            while (status == VP8_STATUS_NOT_ENOUGH_DATA && prefix.size() < fileBytes) {
                const size_t had = prefix.size();
                const size_t want = size_t(std::min<uint64_t>({uint64_t(had) * 4, fileBytes,
                                                               uint64_t(had) + (1u << 30)}));
                prefix.resize(want);
                const int32_t more = ReadPrefix(stream, prefix.data() + had, int32_t(want - had));
                prefix.resize(had + size_t(more));
                status = WebPGetFeatures(prefix.data(), prefix.size(), &features);
                if (size_t(more) < want - had) break;  // the stream ran dry
            }
        } catch (const std::bad_alloc&) {
            status = VP8_STATUS_OUT_OF_MEMORY;
        }
    }
    kt::Seek(stream, start, 0);
    if (status != VP8_STATUS_OK || features.has_animation) return false;
    width = features.width;
    height = features.height;
    opaque = features.format == 2 && !features.has_alpha;
    decoder.width = width;
    decoder.height = height;
    decoder.hasAlpha = features.has_alpha ? 1 : 0;
    return true;
}

bool WebpCodec::ReadFrame(ImageDecoder& decoder) { return ReadFrameAt(decoder, 0); }

bool WebpCodec::ReadFrameAt(ImageDecoder& decoder, int32_t index) {
    // The buffer was sized from the reported size; never decode more.
    if (decoder.width != width || decoder.height != height) return false;
    if (player != nullptr) return player->SetCurrFrame(index, decoder.pixels, decoder.stride);
    if (index != 0 || !kt::FrameRecordOk(decoder) || stream == nullptr) return false;
    // A file short of its RIFF size is refused by libwebp: found with one
    // byte read before the file is read whole.
    uint8_t last;
    if (int64_t(start) + int64_t(fileBytes) > INT32_MAX) return false;
    kt::Seek(stream, int32_t(start + int64_t(fileBytes) - 1), 0);
    if (!kt::ReadExact(stream, &last, 1)) return false;
    kt::Seek(stream, start, 0);
    return DecodeInto(stream, fileBytes, width, height, opaque, decoder.pixels, decoder.stride);
}

bool WebpCodec::Close(ImageDecoder& decoder) {
    delete player;
    player = nullptr;
    stream = nullptr;
    delete[] decoder.frameTimes;
    decoder.frameTimes = nullptr;
    return true;
}

int WriteWebp(ImageEncoder& encoder) {
    if (!kt::WriterRecordOk(encoder)) return 0;
    WebPConfig config;
    WebPPicture picture;
    if (!WebPConfigInit(&config) || !WebPPictureInit(&picture)) return 0;
    config.lossless = 1;
    config.exact = 1;
    config.method = kWebpWriteMethod;
    config.quality = kWebpWriteQuality;
    picture.use_argb = 1;
    picture.width = encoder.width;
    picture.height = encoder.height;
    picture.writer = WriteWebpData;
    picture.custom_ptr = encoder.stream;
    const bool ok = SetPictureRows(&picture, encoder) && WebPEncode(&config, &picture) != 0;
    // A picture over the host's rows owns nothing; WebPPictureFree frees
    // only what libwebp allocated.
    WebPPictureFree(&picture);
    return ok ? 1 : 0;
}
