// The bodies of the fuzz targets, header-only so that the libFuzzer programs
// (fuzz_*.cpp) and the regression suite (tests/regression_test.cpp) run every
// input through the same code. Everything goes through the public exports.
//
// A broken expectation prints one line and aborts: libFuzzer then keeps the
// input as a crash, and the regression suite fails.
#pragma once

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ktimage.h"
#include "tools/host_streams.h"

namespace ktfuzz {

[[noreturn]] inline void Fail(const char* what, const char* file, int line) {
    std::fprintf(stderr, "fuzz check failed: %s (%s:%d)\n", what, file, line);
    std::abort();
}

#define KT_FUZZ_CHECK(cond) \
    do {                                                            \
        if (!(cond)) ::ktfuzz::Fail(#cond, __FILE__, __LINE__);     \
    } while (0)

// Largest pixel buffer a target allocates for a decode: files may claim any
// size up to the limits, and a buffer beyond this only measures the machine
// (a decode may also hold 256 MiB of JPEG coefficients).
constexpr uint64_t kMaxDecodeBuffer = 64u << 20;
// Largest source buffer of an encode record: room for the widest row at
// the widest stride a few times over, small enough for quick round trips.
constexpr uint64_t kMaxEncodeBuffer = 256u << 10;
// Frames read per animated file.
constexpr int kMaxFrames = 8;
// Bytes checked on either side of a pixel buffer; the image libraries are
// not instrumented, so their stray writes show only here.
constexpr size_t kGuard = 64;
constexpr uint8_t kGuardByte = 0xA5;

// Consumes an input front to back; past the end every value is 0.
class Bytes {
public:
    Bytes(const uint8_t* data, size_t size) : p_(data), end_(data + size) {}
    uint8_t U8() { return p_ < end_ ? *p_++ : 0; }
    uint16_t U16() {
        uint16_t lo = U8();
        return uint16_t(lo | (U8() << 8));
    }
    uint32_t U32() {
        uint32_t lo = U16();
        return lo | (uint32_t(U16()) << 16);
    }
    // A value biased to the interesting ones: small numbers, 16-bit numbers,
    // any 32-bit pattern, and the edges of the record limits.
    int32_t Int() {
        static const int32_t kEdges[16] = {0,      -1,      1,       16383,  16384,     65532,
                                           65533,  65535,   65536,   -16383, -16384,    INT_MAX,
                                           INT_MIN, 4096,   4097,    -65536};
        const uint8_t b = U8();
        switch (b >> 6) {
            case 0: return b & 63;
            case 1: return U16();
            case 2: return int32_t(U32());
            default: return kEdges[b & 15];
        }
    }
    const uint8_t* Rest() const { return p_; }
    size_t Left() const { return size_t(end_ - p_); }
    void Skip(size_t n) { p_ += std::min(n, Left()); }

private:
    const uint8_t* p_;
    const uint8_t* end_;
};

// An exactly sized pixel buffer with guard bytes on both sides.
class GuardedBuffer {
public:
    explicit GuardedBuffer(size_t size) : bytes_(size + 2 * kGuard, kGuardByte) {
        std::memset(data(), 0, size);
    }
    uint8_t* data() { return bytes_.data() + kGuard; }
    size_t size() const { return bytes_.size() - 2 * kGuard; }
    bool GuardsIntact() const {
        for (size_t i = 0; i < kGuard; ++i)
            if (bytes_[i] != kGuardByte || bytes_[bytes_.size() - 1 - i] != kGuardByte)
                return false;
        return true;
    }

private:
    std::vector<uint8_t> bytes_;
};

// Bytes a host supplies for rows of width pixels at a pitch of stride
// (stride >= 4 * width): (height - 1) x stride + 4 x width.
inline uint64_t BufferBytes(int64_t width, int64_t height, int64_t stride) {
    return uint64_t(height - 1) * uint64_t(stride) + 4 * uint64_t(width);
}

inline void CheckDestroyed(const ImageDecoder& d) {
    KT_FUZZ_CHECK(d.state == Spent);
    KT_FUZZ_CHECK(d.width == 0 && d.height == 0 && d.codec == nullptr &&
                  d.frameTimes == nullptr && d.wrzInfo == nullptr && d.stream == nullptr);
}

// A decode of one file: header, then up to kMaxFrames frames into one
// buffer of the reported size (plus one more read: a second read of a still
// image, or index frameCount of an animation).
struct Decoded {
    int info = 0;
    int32_t width = 0, height = 0, frameCount = 0, length = 0;
    std::vector<int> frameOk;
    std::vector<std::vector<uint8_t>> frames;
};

inline Decoded DecodeStream(ImageStream* stream, int maxFrames = kMaxFrames,
                            bool keepFrames = true) {
    Decoded out;
    ImageDecoder d;
    ktCreateDecoder(&d);
    d.stream = stream;
    out.info = ktReadImageInfo(&d);
    KT_FUZZ_CHECK(d.state == (out.info ? Ready : Spent));
    KT_FUZZ_CHECK(d.stream == stream);
    out.width = d.width;
    out.height = d.height;
    out.frameCount = d.frameCount;
    out.length = d.length;
    if (out.info) {
        KT_FUZZ_CHECK(d.codec != nullptr);
        KT_FUZZ_CHECK(d.frameCount >= 0);
        KT_FUZZ_CHECK((d.frameCount > 0) == (d.frameTimes != nullptr));
    }
    const bool beyondLimits = d.width > 0x3FFF || d.height > 0x3FFF;
    const uint64_t bytes = d.width > 0 && d.height > 0 && !beyondLimits
                               ? uint64_t(d.width) * uint64_t(d.height) * 4
                               : 0;
    if (out.info && beyondLimits && d.width > 0 && d.height > 0) {
        // A size beyond the limits is reported but never decoded into the
        // buffer: the read fails (a GIF read at stride 0 may succeed, having
        // written nothing) and leaves even a small buffer untouched.
        GuardedBuffer buffer{16};
        d.pixels = buffer.data();
        d.stride = 0;
        const int ok = ktReadImageFrame(&d, 0);
        KT_FUZZ_CHECK(buffer.GuardsIntact() && d.state == (ok ? Ready : Spent));
        for (size_t i = 0; i < buffer.size(); ++i) KT_FUZZ_CHECK(buffer.data()[i] == 0);
    } else if (out.info && bytes > 0 && bytes <= kMaxDecodeBuffer) {
        GuardedBuffer buffer{size_t(bytes)};
        d.pixels = buffer.data();
        d.stride = d.width * 4;
        const int frames = d.frameCount > 0 ? std::min(d.frameCount, maxFrames) : 1;
        for (int i = 0; i <= frames; ++i) {
            const int index = i < frames ? i : (d.frameCount > 0 ? d.frameCount : 0);
            const int ok = ktReadImageFrame(&d, index);
            KT_FUZZ_CHECK(buffer.GuardsIntact());
            KT_FUZZ_CHECK(d.state == (ok ? Ready : Spent));
            if (i < frames) {
                out.frameOk.push_back(ok);
                if (keepFrames)
                    out.frames.emplace_back(buffer.data(), buffer.data() + buffer.size());
            }
            if (!ok) break;
        }
    }
    ktDestroyDecoder(&d);
    CheckDestroyed(d);
    return out;
}

inline Decoded DecodeBytes(const uint8_t* data, size_t size, int maxFrames = kMaxFrames) {
    kthost::MemoryStream source(data, size);
    return DecodeStream(source.stream(), maxFrames);
}

// fuzz_decode: any bytes through the decoder exports.
inline void RunDecode(const uint8_t* data, size_t size) {
    kthost::MemoryStream source(data, size);
    DecodeStream(source.stream(), kMaxFrames, false);
}

// ---------------------------------------------------------------------------
// fuzz_anim: a script of animation calls, then the GIF, WebP or APNG.
//
// Input: byte 0 loop flag; byte 1 number of calls (at most 32); 6 bytes per
// call (operation, four argument bytes, buffer mode); the rest is the file.

constexpr uint64_t kMaxAnimBuffer = 80u << 20;  // a 4096 x 4096 screen and then some

inline void RunAnim(const uint8_t* data, size_t size) {
    Bytes in(data, size);
    const bool loop = (in.U8() & 1) != 0;
    const int calls = in.U8() % 33;
    const uint8_t* script = in.Rest();
    in.Skip(size_t(calls) * 6);
    Bytes ops(script, size_t(in.Rest() - script));
    kthost::MemoryStream source(in.Rest(), in.Left());

    // Null handles are refused quietly.
    KT_FUZZ_CHECK(ktCreateAnim(nullptr, 1) == nullptr);
    KT_FUZZ_CHECK(ktReleaseAnim(nullptr) == 0);
    KT_FUZZ_CHECK(GetAnimCurrFrame(nullptr) == 0);

    ImageAnim* anim = ktCreateAnim(source.stream(), loop ? 1 : 0);
    if (anim == nullptr) return;
    const int32_t frames = ktGetAnimFrameCount(anim);
    KT_FUZZ_CHECK(frames >= 0);
    KT_FUZZ_CHECK(GetAnimCurrFrame(anim) == -1);
    int32_t width = 0, height = 0;
    if (!ktGetAnimSize(anim, &width, &height)) width = height = 0;
    KT_FUZZ_CHECK(width >= 0 && height >= 0);

    for (int c = 0; c < calls; ++c) {
        const uint8_t op = ops.U8();
        const uint32_t arg = ops.U32();
        const uint8_t mode = ops.U8();

        // Buffer and stride for a drawing call, sized as a host would size
        // them for the screen: (height - 1) x stride + 4 x width bytes.
        const int64_t row = int64_t(width) * 4;
        int64_t stride = row;
        switch (mode % 8) {
            case 0: stride = row; break;
            case 1: stride = row + 1 + (mode >> 3); break;
            case 2: stride = 0; break;
            case 3: stride = row - 4; break;
            case 4: stride = -row; break;
            case 5: stride = row + 4 * (mode >> 3); break;
            case 6: stride = INT32_MAX; break;
            default: stride = row; break;
        }
        // Strides the player refuses or does not draw with (0, negative,
        // shorter than a row) get four bytes that must stay untouched; a
        // buffer the harness will not allocate is passed as null.
        uint8_t small[4] = {};
        uint8_t* pixels = small;
        const bool drawable = width > 0 && height > 0 && stride > 0 && stride >= row;
        const bool fits = drawable && stride <= INT32_MAX &&
                          BufferBytes(width, height, stride) <= kMaxAnimBuffer;
        GuardedBuffer buffer(fits ? size_t(BufferBytes(width, height, stride)) : 0);
        if (fits) pixels = buffer.data();
        else if (drawable || (mode % 8) == 7) pixels = nullptr;
        const int32_t s = int32_t(std::clamp<int64_t>(stride, INT32_MIN, INT32_MAX));

        switch (op % 8) {
            case 0: {
                const int32_t index = (op & 8) ? int32_t(arg) : int32_t(arg & 15) - 1;
                const bool ok = SetAnimCurrFrame(anim, index, pixels, s);
                if (ok) {
                    const int32_t expect = frames == 0 ? 0 : int32_t(uint32_t(index) % uint32_t(frames));
                    KT_FUZZ_CHECK(GetAnimCurrFrame(anim) == expect);
                }
                break;
            }
            case 1: {
                const uint32_t time = (op & 8) ? arg : arg & 1023;
                ktUpdateAnim(anim, time, pixels, s);
                break;
            }
            case 2:
                KT_FUZZ_CHECK(ktSetAnimLoop(anim, uint8_t(arg)) == 1);
                break;
            case 3: {
                int32_t w = -7, h = -7;
                ktGetAnimSize(anim, (arg & 1) ? &w : nullptr, (arg & 2) ? &h : nullptr);
                break;
            }
            case 4:
                KT_FUZZ_CHECK(ktGetAnimLength(anim) >= 0);
                break;
            case 5: {
                const int32_t first = (op & 8) ? int32_t(arg) : int32_t(arg & 31) - 1;
                const int32_t count = (op & 16) ? int32_t(arg >> 8) : int32_t((arg >> 8) & 31);
                // The destination holds what the call may write: count
                // entries, or none when the host passes a null pointer.
                const bool fits = count >= 0 && count <= 64;
                std::vector<int32_t> times(fits ? size_t(count) : 0);
                ktGetAnimKeyFrameTime(anim, fits && count > 0 ? times.data() : nullptr, first,
                                      fits ? count : 0);
                break;
            }
            case 6: {
                const int32_t curr = GetAnimCurrFrame(anim);
                KT_FUZZ_CHECK(curr >= -1 && (frames == 0 ? curr <= 0 : curr < frames));
                break;
            }
            default:
                ktUpdateAnim(anim, arg, nullptr, 0);
                break;
        }
        if (fits) KT_FUZZ_CHECK(buffer.GuardsIntact());
        KT_FUZZ_CHECK(small[0] == 0 && small[1] == 0 && small[2] == 0 && small[3] == 0);
        // The scanned count survives every call, also failures that close
        // the player.
        KT_FUZZ_CHECK(ktGetAnimFrameCount(anim) == frames);
    }
    KT_FUZZ_CHECK(ktReleaseAnim(anim) == 1);
}

// ---------------------------------------------------------------------------
// Writing images of the harness's own making.

// Pixels for a width x height image at 4 x width pitch, from bytes cycled
// (or a pattern when there are none).
inline std::vector<uint8_t> MakePixels(int32_t width, int32_t height, const uint8_t* src,
                                       size_t srcSize) {
    std::vector<uint8_t> pixels(size_t(width) * size_t(height) * 4);
    for (size_t i = 0; i < pixels.size(); ++i)
        pixels[i] = srcSize > 0 ? src[i % srcSize] : uint8_t(i * 37 + (i >> 7));
    return pixels;
}

struct EncodeRequest {
    int32_t format = FormatRaw;
    int32_t width = 0, height = 0, stride = 0;
    uint8_t* pixels = nullptr;
    uint8_t* rawData = nullptr;
    int32_t rawSize = 0;
    WrzInfo* wrzInfo = nullptr;
};

inline int Encode(const EncodeRequest& r, ImageStream* stream) {
    ImageEncoder e;
    KT_FUZZ_CHECK(ktCreateEncoder(&e) == 1);
    e.stream = stream;
    e.format = r.format;
    e.width = r.width;
    e.height = r.height;
    e.pixels = r.pixels;
    e.stride = r.stride;
    e.rawData = r.rawData;
    e.rawSize = r.rawSize;
    e.wrzInfo = r.wrzInfo;
    const int result = ktWriteImageFrame(&e);
    // A wrapped write swaps the stream for its own and must put it back.
    KT_FUZZ_CHECK(e.stream == stream);
    ktDestroyEncoder(&e);
    return result;
}

// ---------------------------------------------------------------------------
// fuzz_container: a WrzInfo and an image, written and read back; the read
// must give back what the container rules predict.

inline bool IsContainerTag(const uint8_t* t) {
    return std::memcmp(t, "NINE", 4) == 0 || std::memcmp(t, "KEY\0", 4) == 0 ||
           std::memcmp(t, "UV\0\0", 4) == 0 || std::memcmp(t, "AC\0\0", 4) == 0 ||
           std::memcmp(t, "CLRZ", 4) == 0;
}

constexpr uint32_t kChunkAreaLimit = 0x3FFF;

// What reading a container back gives for the insets: low 16 bits as
// written, then the clamp to the wrapped image.
inline WrzRect PredictNinePatch(const WrzRect& in, int32_t width, int32_t height) {
    WrzRect r{0, 0, 0, 0};
    if (in.left != 0 || in.top != 0 || in.right != 0 || in.bottom != 0)
        r = WrzRect{in.left & 0xFFFF, in.top & 0xFFFF, in.right & 0xFFFF, in.bottom & 0xFFFF};
    if (r.left > width) r.left = 0;
    if (r.right > width) r.right = 0;
    if (r.top > height) r.top = 0;
    if (r.bottom > height) r.bottom = 0;
    if (int64_t(r.left) + r.right > width) r.right = width - r.left;
    if (int64_t(r.top) + r.bottom > height) r.bottom = height - r.top;
    return r;
}

inline WrzRect PredictRect(const WrzRect& in, int32_t width, int32_t height) {
    WrzRect r{in.left & 0xFFFF, in.top & 0xFFFF, in.right & 0xFFFF, in.bottom & 0xFFFF};
    if (r.left > width) r.left = 0;
    if (r.right > width) r.right = width;
    if (r.top > height) r.top = 0;
    if (r.bottom > height) r.bottom = height;
    return r;
}

inline bool SameRect(const WrzRect& a, const WrzRect& b) {
    return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

inline void RunContainer(const uint8_t* data, size_t size) {
    Bytes in(data, size);
    WrzInfo info{};
    info.headerWord0 = in.U16();
    info.headerWord1 = in.U16();
    info.ninePatch = WrzRect{in.Int(), in.Int(), in.Int(), in.Int()};
    for (uint8_t& k : info.key) k = in.U8();
    const uint8_t flags = in.U8();
    uint32_t rectCount = in.U16();
    if ((flags & 1) == 0) rectCount %= 8;
    info.frameInterval = (flags & 2) ? in.U16() : uint16_t(in.U8());
    info.clrzFlag = in.U8();
    const int extraCount = in.U8() % 6;
    const uint8_t imageMode = in.U8();
    const int32_t width = 1 + in.U8() % 48;
    const int32_t height = 1 + in.U8() % 48;

    // Room in the chunk area: the fixed chunks first, then rectangles, then
    // extra chunks, so that the area stays within the reader's limit.
    uint32_t used = 0;
    if (info.ninePatch.left || info.ninePatch.top || info.ninePatch.right || info.ninePatch.bottom)
        used += 16;
    if (info.key[0] || info.key[1] || info.key[2] || info.key[3]) used += 12;
    if (info.frameInterval != 0) used += 12;
    if (info.clrzFlag != 0) used += 12;
    rectCount = std::min<uint32_t>(rectCount, (kChunkAreaLimit - used - 12) / 8);
    std::vector<WrzRect> rects(rectCount);
    for (WrzRect& r : rects) {
        // Mostly small edges, so that some lie inside the image.
        r = (flags & 4) ? WrzRect{in.Int(), in.Int(), in.Int(), in.Int()}
                        : WrzRect{in.U8() % 64, in.U8() % 64, in.U8() % 64, in.U8() % 64};
    }
    const bool rectsNull = (flags & 8) != 0 && rectCount > 0;
    info.rectCount = uint16_t(rectCount);
    info.rects = rectsNull || rects.empty() ? nullptr : rects.data();
    if (info.rects != nullptr) used += 12 + 8 * rectCount;

    std::vector<uint8_t> extra;
    for (int i = 0; i < extraCount; ++i) {
        uint8_t tag[4] = {in.U8(), in.U8(), in.U8(), in.U8()};
        if (IsContainerTag(tag)) tag[3] ^= 0x20;
        const uint32_t payload = (flags & 16) ? in.U16() : in.U8() % 32;
        const uint32_t chunk = 8 + payload;
        if (used + chunk > kChunkAreaLimit) break;
        const size_t at = extra.size();
        extra.resize(at + chunk);
        std::memcpy(&extra[at], tag, 4);
        for (int b = 0; b < 4; ++b) extra[at + 4 + b] = uint8_t(chunk >> (8 * b));
        for (uint32_t b = 0; b < payload; ++b) extra[at + 8 + b] = in.U8();
        used += chunk;
    }
    // extraChunks set with a size of 0 writes nothing.
    uint8_t stray = 0;
    info.extraChunks = extra.empty() ? ((flags & 32) ? &stray : nullptr) : extra.data();
    info.extraSize = int32_t(extra.size());

    // The wrapped image: written by a writer, passed through raw, or absent.
    std::vector<uint8_t> pixels = MakePixels(width, height, in.Rest(), in.Left());
    EncodeRequest request;
    request.width = width;
    request.height = height;
    request.stride = width * 4;
    request.pixels = pixels.data();
    std::vector<uint8_t> raw(in.Rest(), in.Rest() + in.Left());
    switch (imageMode % 6) {
        case 0: request.format = FormatBmp; break;
        case 1: request.format = FormatPng; break;
        case 2: request.format = FormatJpeg; break;
        case 3:
            request.format = FormatRaw;
            request.rawData = raw.empty() ? nullptr : raw.data();
            request.rawSize = int32_t(raw.size());
            break;
        case 4:  // no writer (only the container's front), or the WebP writer
            request.format = (imageMode & 8) ? int32_t(FormatWebp) : 7;
            break;
        default: request.format = FormatRaw; break;  // no bytes at all
    }

    // The image alone, for comparison.
    kthost::MemoryStream alone;
    KT_FUZZ_CHECK(Encode(request, alone.stream()) == 1);
    const std::vector<uint8_t>& image = alone.data();

    request.wrzInfo = &info;
    kthost::MemoryStream wrapped;
    KT_FUZZ_CHECK(Encode(request, wrapped.stream()) == 1);
    const std::vector<uint8_t>& file = wrapped.data();

    // The front: header with the data offset, chunks, then the image as the
    // writer writes it alone.
    const uint32_t dataOffset = 20 + used;
    KT_FUZZ_CHECK(file.size() == dataOffset + image.size());
    KT_FUZZ_CHECK(std::memcmp(file.data(), "WRZ\0", 4) == 0);
    KT_FUZZ_CHECK(file[16] == uint8_t(dataOffset) && file[17] == uint8_t(dataOffset >> 8) &&
                  file[18] == 0 && file[19] == 0);
    KT_FUZZ_CHECK(std::equal(image.begin(), image.end(), file.begin() + dataOffset));

    // The image read alone predicts size and outcome, except for a wrapped
    // container, which sits one level deeper inside this one.
    const bool nestedContainer = image.size() >= 4 && std::memcmp(image.data(), "WRZ\0", 4) == 0;
    // A bitmap seeks to the pixel-data offset its header names; inside the
    // container that position is shifted by the data offset with 32-bit
    // wrapping, so for offsets near 2^31 or 2^32 the two views part, and
    // only the header read is compared.
    const bool seeksFromFile = request.format == FormatRaw && image.size() >= 2 &&
                               image[0] == 'B' && image[1] == 'M';
    const Decoded expect = DecodeBytes(image.data(), image.size(), 1);

    kthost::MemoryStream source(file);
    ImageDecoder d;
    ktCreateDecoder(&d);
    d.stream = source.stream();
    const int r = ktReadImageInfo(&d);
    KT_FUZZ_CHECK(d.state == (r ? Ready : Spent));
    KT_FUZZ_CHECK(d.wrzInfo != nullptr);
    KT_FUZZ_CHECK(d.hasAlpha == 0);
    if (!nestedContainer) {
        KT_FUZZ_CHECK(r == expect.info);
        KT_FUZZ_CHECK(d.width == expect.width && d.height == expect.height);
    }
    if (request.format == FormatBmp || request.format == FormatPng ||
        request.format == FormatJpeg || request.format == FormatWebp) {
        KT_FUZZ_CHECK(r == 1 && d.width == width && d.height == height);
    }

    const WrzInfo& got = *d.wrzInfo;
    KT_FUZZ_CHECK(got.headerWord0 == info.headerWord0 && got.headerWord1 == info.headerWord1);
    KT_FUZZ_CHECK(SameRect(got.ninePatch, PredictNinePatch(info.ninePatch, d.width, d.height)));
    KT_FUZZ_CHECK(std::memcmp(got.key, info.key, 4) == 0);
    KT_FUZZ_CHECK(got.clrzFlag == info.clrzFlag);
    const uint16_t interval =
        info.frameInterval == 0 ? 0 : std::max<uint16_t>(info.frameInterval, 100);
    KT_FUZZ_CHECK(got.frameInterval == interval);
    const uint32_t expectRects = info.rects != nullptr ? rectCount : 0;
    KT_FUZZ_CHECK(got.rectCount == expectRects);
    KT_FUZZ_CHECK((got.rects != nullptr) == (expectRects > 0));
    for (uint32_t i = 0; i < expectRects; ++i)
        KT_FUZZ_CHECK(SameRect(got.rects[i], PredictRect(rects[i], d.width, d.height)));
    KT_FUZZ_CHECK(got.extraSize == int32_t(extra.size()));
    KT_FUZZ_CHECK((got.extraChunks != nullptr) == !extra.empty());
    if (!extra.empty())
        KT_FUZZ_CHECK(std::memcmp(got.extraChunks, extra.data(), extra.size()) == 0);

    // The timeline: one frame per rectangle when there is an interval.
    if (expectRects > 0 && interval > 0) {
        KT_FUZZ_CHECK(d.frameCount == int32_t(expectRects));
        KT_FUZZ_CHECK(d.length == int32_t(expectRects * interval));
        KT_FUZZ_CHECK(d.frameTimes != nullptr);
        for (uint32_t i = 0; i < expectRects; ++i)
            KT_FUZZ_CHECK(d.frameTimes[i] == int32_t(i * interval));
    } else {
        KT_FUZZ_CHECK(d.frameCount == 0 && d.length == 0 && d.frameTimes == nullptr);
    }

    // Frame 0 decodes as the image alone does; no other index decodes.
    if (r && !nestedContainer && !seeksFromFile && !expect.frames.empty()) {
        GuardedBuffer buffer(expect.frames[0].size());
        d.pixels = buffer.data();
        d.stride = d.width * 4;
        const int ok = ktReadImageFrame(&d, 0);
        KT_FUZZ_CHECK(buffer.GuardsIntact());
        KT_FUZZ_CHECK(ok == expect.frameOk[0]);
        if (ok) {
            KT_FUZZ_CHECK(std::memcmp(buffer.data(), expect.frames[0].data(), buffer.size()) == 0);
            KT_FUZZ_CHECK(ktReadImageFrame(&d, 1) == 0);
            KT_FUZZ_CHECK(d.state == Spent);
        }
    }
    ktDestroyDecoder(&d);
    CheckDestroyed(d);
}

// ---------------------------------------------------------------------------
// fuzz_encode: encoder records in and out of the limits.

// A stream that takes writes until limit bytes are written, then refuses.
class LimitedWriteStream {
public:
    explicit LimitedWriteStream(int64_t limit) : limit_(limit) {
        table_ = ImageStream{&Read, &Write, &Tell, &Seek, &Extra, this};
    }
    ImageStream* stream() { return &table_; }
    std::vector<uint8_t> data;
    bool refused = false;

private:
    static LimitedWriteStream& Self(void* user) { return *static_cast<LimitedWriteStream*>(user); }
    static int32_t Read(void*, void*, int32_t) { return 0; }
    static int32_t Write(void* user, void* buffer, int32_t count) {
        LimitedWriteStream& s = Self(user);
        if (count <= 0) return 0;
        int64_t n = count;
        if (s.limit_ >= 0) n = std::max<int64_t>(0, std::min<int64_t>(n, s.limit_ - int64_t(s.pos_)));
        if (n < count) s.refused = true;
        if (s.pos_ + size_t(n) > s.data.size()) s.data.resize(s.pos_ + size_t(n));
        if (n > 0) std::memcpy(s.data.data() + s.pos_, buffer, size_t(n));
        s.pos_ += size_t(n);
        return int32_t(n);
    }
    static int32_t Tell(void* user) { return int32_t(Self(user).pos_); }
    static int32_t Seek(void* user, int32_t offset, int32_t whence) {
        LimitedWriteStream& s = Self(user);
        int64_t target = whence == 0 ? offset : int64_t(s.pos_) + offset;
        s.pos_ = size_t(std::max<int64_t>(0, target));
        return 0;
    }
    static int32_t Extra(void*) { return 0; }

    int64_t limit_;
    size_t pos_ = 0;
    ImageStream table_{};
};

inline bool WriterAccepts(int32_t width, int32_t height, int32_t stride, bool pixels) {
    return width >= 1 && width <= 16383 && height >= 1 && height <= 16383 && stride >= 1 &&
           stride <= 65532 && pixels;
}

// The BMP writer takes every size its 32-bit fields hold: rows of at most
// 2^31 - 1 bytes and files of at most 2^32 - 1 bytes.
inline bool BmpWriterAccepts(int32_t width, int32_t height) {
    const uint64_t row = 4 * uint64_t(width);
    return width >= 0 && height >= 0 && row <= uint64_t(INT32_MAX) &&
           uint64_t(height) * row + 54 <= uint64_t(UINT32_MAX);
}

inline void RunEncode(const uint8_t* data, size_t size) {
    Bytes in(data, size);
    const uint8_t f = in.U8();
    int32_t format = f % 8;
    if (format == 4) format = (f & 8) ? int32_t(FormatWebp) : 7;
    else if (format == 5) format = -1;
    else if (format == 6) format = int32_t(in.U32());
    else if (format == 7) format = FormatBmp;
    const uint8_t sizeMode = in.U8();
    int32_t width = (sizeMode & 1) ? in.Int() : 1 + in.U8() % 64;
    int32_t height = (sizeMode & 2) ? in.Int() : 1 + in.U8() % 64;
    const int64_t row = int64_t(width) * 4;
    int64_t stride = row;
    const uint8_t strideMode = in.U8();
    switch (strideMode % 8) {
        case 0: stride = row; break;
        case 1: stride = row + (strideMode >> 3); break;
        case 2: stride = 0; break;
        case 3: stride = in.Int(); break;
        case 4: stride = row - 4 * (1 + (strideMode >> 3)); break;
        case 5: stride = 65532; break;
        case 6: stride = 65533; break;
        default: stride = -row; break;
    }
    stride = std::clamp<int64_t>(stride, INT32_MIN, INT32_MAX);
    const uint8_t options = in.U8();
    const bool nullStream = (options & 1) != 0 && (options & 2) != 0;
    const bool nullPixels = (options & 4) != 0 && (options & 8) != 0;
    const int64_t failAt = (options & 16) ? int64_t(in.U16()) : -1;

    // A buffer that holds what the record describes. Records too large for
    // the harness are cut in height where a writer would read them (the BMP
    // writer reads every record whose sizes fit its fields, the JPEG, PNG and
    // WebP writers the records they accept), and other records get a buffer
    // of 16 bytes, which a refusing writer never touches.
    const int64_t pitch = stride < 0 ? -stride : stride;
    if (width >= 1 && height >= 1 && width <= 16383) {
        const bool readByWriter = format == FormatBmp ||
                                  ((format == FormatJpeg || format == FormatPng ||
                                    format == FormatWebp) &&
                                   WriterAccepts(width, height, int32_t(stride), true));
        if (readByWriter) {
            // The buffer, and the file, which holds 4 x width x height bytes
            // whatever the stride.
            int64_t fit = int64_t(kMaxEncodeBuffer) / row;
            if (pitch > 0) fit = std::min<int64_t>(fit, (int64_t(kMaxEncodeBuffer) - row) / pitch + 1);
            height = int32_t(std::max<int64_t>(1, std::min<int64_t>(height, fit)));
        }
    }
    std::vector<uint8_t> buffer;
    uint8_t* pixels = nullptr;
    if (width >= 1 && height >= 1 && width <= 16383 &&
        BufferBytes(width, height, pitch) <= kMaxEncodeBuffer) {
        buffer.resize(size_t(BufferBytes(width, height, pitch)));
        for (size_t i = 0; i < buffer.size(); ++i)
            buffer[i] = in.Left() > 0 ? in.Rest()[i % in.Left()] : uint8_t(i * 13);
        // A negative stride walks up from the last row of the buffer.
        pixels = buffer.data() + (stride < 0 ? size_t(height - 1) * size_t(pitch) : 0);
    } else {
        buffer.assign(16, 0);
        pixels = buffer.data();
        // A BMP record that still does not fit (width beyond the limit) is
        // passed without pixels: the BMP writer would read the whole record.
        if (format == FormatBmp && width >= 1 && height >= 1) pixels = nullptr;
    }
    if (nullPixels) pixels = nullptr;

    std::vector<uint8_t> raw(in.Rest(), in.Rest() + std::min<size_t>(in.Left(), 4096));
    EncodeRequest request;
    request.format = format;
    request.width = width;
    request.height = height;
    request.stride = int32_t(stride);
    request.pixels = pixels;
    request.rawData = raw.empty() ? nullptr : raw.data();
    request.rawSize = int32_t(raw.size());

    LimitedWriteStream out(failAt);
    if (nullStream) {
        ImageEncoder e;
        ktCreateEncoder(&e);
        e.format = format;
        KT_FUZZ_CHECK(ktWriteImageFrame(&e) == 0);
        KT_FUZZ_CHECK(ktWriteImageFrame(nullptr) == 0);
        return;
    }
    const int result = Encode(request, out.stream());
    const bool accepts = WriterAccepts(width, height, int32_t(stride), pixels != nullptr);

    const bool checked = format == FormatJpeg || format == FormatPng || format == FormatWebp;
    if (checked) {
        if (!accepts) {
            KT_FUZZ_CHECK(result == 0);
            KT_FUZZ_CHECK(out.data.empty());
            return;
        }
        // JPEG ignores the stream's results; PNG and WebP fail on a short
        // write.
        if (format == FormatJpeg) KT_FUZZ_CHECK(result == 1);
        else KT_FUZZ_CHECK(result == (out.refused ? 0 : 1));
    } else if (format == FormatBmp) {
        KT_FUZZ_CHECK(result == (BmpWriterAccepts(width, height) ? 1 : 0));
        if (result == 0) {
            KT_FUZZ_CHECK(out.data.empty());
            return;
        }
    } else {
        KT_FUZZ_CHECK(result == 1);
    }
    if (format == FormatRaw && !out.refused)
        KT_FUZZ_CHECK(out.data == raw);
    if (out.refused) return;

    const bool bmpInRange = format == FormatBmp && width >= 1 && width <= 16383 && height >= 1 &&
                            height <= 16383 && pixels != nullptr;
    if (!(checked || bmpInRange)) return;

    // Every accepted image decodes back to its size; PNG and WebP to their
    // pixels, BMP to its colours with alpha 255.
    const Decoded back = DecodeBytes(out.data.data(), out.data.size(), 1);
    KT_FUZZ_CHECK(back.info == 1);
    KT_FUZZ_CHECK(back.width == width && back.height == height);
    KT_FUZZ_CHECK(back.frameOk.size() == 1 && back.frameOk[0] == 1);
    if (format == FormatJpeg) return;
    const std::vector<uint8_t>& got = back.frames[0];
    for (int32_t y = 0; y < height; ++y) {
        const uint8_t* src = pixels + int64_t(y) * stride;
        const uint8_t* dst = got.data() + size_t(y) * size_t(row);
        if (format == FormatPng || format == FormatWebp) {
            KT_FUZZ_CHECK(std::memcmp(src, dst, size_t(row)) == 0);
        } else {
            for (int32_t x = 0; x < width; ++x)
                KT_FUZZ_CHECK(std::memcmp(src + 4 * x, dst + 4 * x, 3) == 0 && dst[4 * x + 3] == 255);
        }
    }
}

}  // namespace ktfuzz
