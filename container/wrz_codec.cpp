#include "container/wrz_codec.h"

#include <cstring>
#include <memory>
#include <new>

#include "api/stream_io.h"

namespace {

bool TagIs(const uint8_t* tag, const char (&name)[5]) {
    return std::memcmp(tag, name, 4) == 0;
}

// Every container codec reads its wrapped image through an offset stream of
// its own, so the offset streams under a decoder's stream count the
// containers around it. Counting stops at the bound: nothing deeper matters.
int ContainersAround(const ImageStream* stream) {
    int count = 0;
    while (IsOffsetStream(stream) && count < wrz::kMaxNesting) {
        stream = static_cast<const OffsetContext*>(stream->user)->inner;
        ++count;
    }
    return count;
}

}  // namespace

void ClampNinePatch(WrzRect& ninePatch, int32_t width, int32_t height) {
    if (ninePatch.left < 0 || ninePatch.left > width) ninePatch.left = 0;
    if (ninePatch.right < 0 || ninePatch.right > width) ninePatch.right = 0;
    if (ninePatch.top < 0 || ninePatch.top > height) ninePatch.top = 0;
    if (ninePatch.bottom < 0 || ninePatch.bottom > height) ninePatch.bottom = 0;
    // Sums in 64 bits: each inset may be as large as the image.
    if (int64_t(ninePatch.left) + ninePatch.right > width)
        ninePatch.right = static_cast<int32_t>(int64_t(width) - ninePatch.left);
    if (int64_t(ninePatch.top) + ninePatch.bottom > height)
        ninePatch.bottom = static_cast<int32_t>(int64_t(height) - ninePatch.top);
}

void ClampRect(WrzRect& rect, int32_t width, int32_t height) {
    if (rect.left < 0 || rect.left > width) rect.left = 0;
    if (rect.right < 0 || rect.right > width) rect.right = width;
    if (rect.top < 0 || rect.top > height) rect.top = 0;
    if (rect.bottom < 0 || rect.bottom > height) rect.bottom = height;
}

bool WrzCodec::ReadInfo(ImageDecoder& decoder) {
    // A container too deep fails before it reads or allocates anything, and
    // with it every container around it.
    if (ContainersAround(decoder.stream) + 1 > wrz::kMaxNesting) return false;

    if (!kt::ReadExact(decoder.stream, header, wrz::kHeaderSize)) return false;

    const uint32_t dataOffset = kt::LoadU32(header + 16);
    ktCreateDecoder(&nested);
    InitOffsetStream(offsetStream, offsetContext, decoder.stream, dataOffset);
    nested.stream = &offsetStream;

    // With dataOffset 0 there is no chunk area and the wrapped image, right
    // behind the header, sees the container's own positions (base 0).
    const uint32_t p = static_cast<uint32_t>(kt::Tell(decoder.stream));
    uint32_t areaSize = 0;
    if (dataOffset != 0) {
        if (p > dataOffset) return false;
        areaSize = dataOffset - p;
        if (areaSize > wrz::kMaxChunkArea) return false;
    }
    std::unique_ptr<uint8_t[]> area;
    if (areaSize > 0) {
        area.reset(new (std::nothrow) uint8_t[areaSize]);
        if (!area) return false;
        if (!kt::ReadExact(decoder.stream, area.get(), static_cast<int32_t>(areaSize)))
            return false;
    }

    info_ = new (std::nothrow) WrzInfo{};
    if (info_ == nullptr) return false;
    decoder.wrzInfo = info_;
    info_->headerWord0 = kt::LoadU16(header + 12);
    info_->headerWord1 = kt::LoadU16(header + 14);

    if (!WalkChunks(area.get(), areaSize)) return false;
    if (!BuildTimeline(decoder)) return false;
    area.reset();

    const int r = ktReadImageInfo(&nested);
    decoder.width = nested.width;
    decoder.height = nested.height;
    ClampNinePatch(info_->ninePatch, decoder.width, decoder.height);
    for (uint32_t i = 0; i < info_->rectCount; ++i)
        ClampRect(info_->rects[i], decoder.width, decoder.height);
    return r != 0;
}

// Malformed chunks are skipped, and a size below 8 ends the walk; only lack
// of memory fails. Every access is checked against the area in 64 bits, so
// no chunk size can wrap the arithmetic.
bool WrzCodec::WalkChunks(const uint8_t* area, uint32_t size) {
    const uint64_t end = size;
    uint64_t o = 0;
    while (o + wrz::kMinChunkSize <= end) {
        const uint8_t* chunk = area + o;
        const uint32_t chunkSize = kt::LoadU32(chunk + 4);
        if (chunkSize < wrz::kMinChunkSize) break;
        const bool fits = o + chunkSize <= end;
        const bool hasWord = o + 10 <= end;  // the 16-bit value at o + 8

        if (TagIs(chunk, "NINE")) {
            if (chunkSize == 16 && fits) {
                info_->ninePatch.left = kt::LoadU16(chunk + 8);
                info_->ninePatch.top = kt::LoadU16(chunk + 10);
                info_->ninePatch.right = kt::LoadU16(chunk + 12);
                info_->ninePatch.bottom = kt::LoadU16(chunk + 14);
            }
        } else if (TagIs(chunk, "KEY\0")) {
            if (chunkSize == 12 && fits) std::memcpy(info_->key, chunk + 8, 4);
        } else if (TagIs(chunk, "UV\0\0")) {
            const uint32_t n = hasWord ? kt::LoadU16(chunk + 8) : 0;
            if (n >= 1 && fits && uint64_t(chunkSize) == 8 * uint64_t(n) + 12) {
                WrzRect* rects = new (std::nothrow) WrzRect[n];
                if (rects == nullptr) return false;
                for (uint32_t i = 0; i < n; ++i) {
                    const uint8_t* e = chunk + 12 + 8 * i;
                    rects[i] = WrzRect{kt::LoadU16(e), kt::LoadU16(e + 2), kt::LoadU16(e + 4),
                                       kt::LoadU16(e + 6)};
                }
                delete[] rects_;  // a later UV chunk replaces an earlier one
                rects_ = rects;
                info_->rects = rects_;
                info_->rectCount = static_cast<uint16_t>(n);
            }
        } else if (TagIs(chunk, "AC\0\0")) {
            // The size is not compared: only the interval has to be there.
            const uint16_t v = hasWord ? kt::LoadU16(chunk + 8) : 0;
            if (v != 0) info_->frameInterval = v <= 100 ? 100 : v;
        } else if (TagIs(chunk, "CLRZ")) {
            if (chunkSize == 12 && fits) info_->clrzFlag = chunk[8];
        } else if (fits) {
            // Unknown chunks travel whole, in file order. The area caps the
            // total at 16383 bytes.
            const uint32_t old = static_cast<uint32_t>(info_->extraSize);
            uint8_t* grown = new (std::nothrow) uint8_t[old + chunkSize];
            if (grown == nullptr) return false;
            if (old > 0) std::memcpy(grown, extra_, old);
            std::memcpy(grown + old, chunk, chunkSize);
            delete[] extra_;
            extra_ = grown;
            info_->extraChunks = extra_;
            info_->extraSize = static_cast<int32_t>(old + chunkSize);
        }
        o += chunkSize;
    }
    return true;
}

// One frame per rectangle, frameInterval apart. The chunk area bounds the
// rectangle count (at most 2046), so the products fit 32 bits.
bool WrzCodec::BuildTimeline(ImageDecoder& decoder) {
    const uint32_t count = info_->rectCount;
    const uint32_t interval = info_->frameInterval;
    if (count == 0 || interval == 0) return true;
    frameTimes_ = new (std::nothrow) int32_t[count];
    if (frameTimes_ == nullptr) return false;
    for (uint32_t i = 0; i < count; ++i) frameTimes_[i] = static_cast<int32_t>(i * interval);
    decoder.frameTimes = frameTimes_;
    decoder.frameCount = static_cast<int32_t>(count);
    decoder.length = static_cast<int32_t>(count * interval);
    return true;
}

bool WrzCodec::ReadFrame(ImageDecoder& decoder) {
    // The wrapped image's codec decodes straight into the host's buffer.
    // The buffer was sized from the reported size; never decode more.
    if (decoder.width != nested.width || decoder.height != nested.height) return false;
    nested.pixels = decoder.pixels;
    nested.stride = decoder.stride;
    return ktReadImageFrame(&nested, 0) != 0;
}

bool WrzCodec::Close(ImageDecoder& decoder) {
    if (info_ != nullptr) {
        delete[] rects_;
        delete[] extra_;
        delete info_;
        rects_ = nullptr;
        extra_ = nullptr;
        info_ = nullptr;
        decoder.wrzInfo = nullptr;
    }
    if (frameTimes_ != nullptr) {
        delete[] frameTimes_;
        frameTimes_ = nullptr;
        decoder.frameTimes = nullptr;
    }
    // Closes the wrapped image's codec, a nested container with all it holds.
    ktDestroyDecoder(&nested);
    return true;
}
