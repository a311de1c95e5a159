// The differential PNG check: each input decoded by the own read path (with
// libpng where it hands over), by libpng alone stopped after the image, and
// by libpng alone reading to its own end. The first two must agree on every
// result and every byte of the buffer; libpng unstopped must agree with
// them wherever the stop did not cut its read short. Shared by the fuzz
// target (fuzz_png_diff.cpp) and the regression suite.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "codecs/png_codec.h"

#ifdef KTIMAGE_HAVE_LIBDEFLATE
#include <libdeflate.h>
#include <zlib.h>
#endif

namespace ktfuzz {

struct PngRun {
    bool info = false;
    bool frame = false;
    bool stopped = false;
    int32_t width = 0, height = 0, hasAlpha = 0;
    std::vector<uint8_t> pixels;
};

struct PngMemory {
    const uint8_t* data;
    int32_t size, pos;
};

inline int32_t PngMemRead(void* u, void* buf, int32_t n) {
    auto* m = static_cast<PngMemory*>(u);
    if (n > m->size - m->pos) n = m->size - m->pos;
    if (n <= 0) return 0;
    std::memcpy(buf, m->data + m->pos, size_t(n));
    m->pos += n;
    return n;
}
inline int32_t PngMemWrite(void*, void*, int32_t) { return 0; }
inline int32_t PngMemTell(void* u) { return static_cast<PngMemory*>(u)->pos; }
inline int32_t PngMemSeek(void* u, int32_t off, int32_t whence) {
    auto* m = static_cast<PngMemory*>(u);
    m->pos = whence == 0 ? off : m->pos + off;
    if (m->pos < 0) m->pos = 0;
    return 0;
}
inline int32_t PngMemExtra(void*) { return 0; }

// Largest buffer a run decodes into.
constexpr uint64_t kMaxPngDiffPixels = uint64_t(1) << 22;

inline PngRun RunPng(const uint8_t* data, size_t size, PngCodec::Path path) {
    PngRun r;
    PngMemory memory{data, int32_t(size), 0};
    ImageStream stream{PngMemRead, PngMemWrite, PngMemTell, PngMemSeek, PngMemExtra, &memory};
    ImageDecoder decoder;
    std::memset(&decoder, 0, sizeof decoder);
    decoder.stream = &stream;
    auto* codec = new (std::nothrow) PngCodec();
    if (codec == nullptr) std::abort();
    codec->path = path;
    r.info = codec->ReadInfo(decoder);
    if (r.info) {
        r.width = decoder.width;
        r.height = decoder.height;
        r.hasAlpha = decoder.hasAlpha;
        if (uint64_t(r.width) * uint64_t(r.height) <= kMaxPngDiffPixels) {
            // A fill no decoder writes, so rows left alone show.
            r.pixels.assign(size_t(r.width) * size_t(r.height) * 4, 0xA5);
            decoder.pixels = r.pixels.data();
            decoder.stride = r.width * 4;
            r.frame = codec->ReadFrame(decoder);
            r.stopped = codec->input.Stopped();
        }
    }
    codec->Close(decoder);
    delete codec;
    return r;
}

inline bool SamePngRun(const PngRun& a, const PngRun& b) {
    return a.info == b.info && a.frame == b.frame && a.width == b.width &&
           a.height == b.height && a.hasAlpha == b.hasAlpha && a.pixels == b.pixels;
}

// True when libdeflate accepts the compressed data of the file's first run
// of IDAT chunks but zlib does not. libdeflate is more lenient than zlib
// with data the deflate format reserves (the length codes 286 and 287, which
// it reads as 258, and code counts past the format's limits): such streams
// no encoder writes decode on the own path where libpng fails, which the
// check leaves out.
inline bool OnlyLibdeflateAccepts(const uint8_t* data, size_t size) {
#ifdef KTIMAGE_HAVE_LIBDEFLATE
    std::vector<uint8_t> z;
    bool inRun = false;
    for (size_t pos = 8; pos + 12 <= size;) {
        const uint32_t length = (uint32_t(data[pos]) << 24) | (uint32_t(data[pos + 1]) << 16) |
                                (uint32_t(data[pos + 2]) << 8) | data[pos + 3];
        if (length > size - pos - 12) break;
        const bool idat = std::memcmp(data + pos + 4, "IDAT", 4) == 0;
        if (idat) {
            z.insert(z.end(), data + pos + 8, data + pos + 8 + length);
            inRun = true;
        } else if (inRun) {
            break;
        }
        pos += size_t(length) + 12;
    }
    if (z.empty()) return false;
    std::vector<uint8_t> out(size_t(64) << 20);
    libdeflate_decompressor* d = libdeflate_alloc_decompressor();
    size_t got = 0;
    const bool deflateOk = libdeflate_zlib_decompress_ex(d, z.data(), z.size(), out.data(),
                                                         out.size(), nullptr, &got) ==
                           LIBDEFLATE_SUCCESS;
    libdeflate_free_decompressor(d);
    if (!deflateOk) return false;
    z_stream zs{};
    if (inflateInit(&zs) != Z_OK) std::abort();
    zs.next_in = z.data();
    zs.avail_in = uInt(z.size());
    zs.next_out = out.data();
    zs.avail_out = uInt(out.size());
    const int ret = inflate(&zs, Z_FINISH);
    inflateEnd(&zs);
    return ret != Z_STREAM_END;
#else
    (void)data;
    (void)size;
    return false;
#endif
}

inline void CheckPngPathsOnce(const uint8_t* data, size_t size) {
    const PngRun own = RunPng(data, size, PngCodec::Path::Auto);
    const PngRun bounded = RunPng(data, size, PngCodec::Path::Libpng);
    if (!SamePngRun(own, bounded) && !OnlyLibdeflateAccepts(data, size)) {
        std::fprintf(stderr, "own path and libpng differ: info %d/%d frame %d/%d\n", own.info,
                     bounded.info, own.frame, bounded.frame);
        std::abort();
    }
    if (bounded.stopped) return;
    const PngRun full = RunPng(data, size, PngCodec::Path::LibpngUnbounded);
    if (!SamePngRun(bounded, full)) {
        std::fprintf(stderr, "libpng stopped and unstopped differ: frame %d/%d\n",
                     bounded.frame, full.frame);
        std::abort();
    }
}

// The input as it is, and again with every whole chunk's CRC made right:
// mutations break CRCs, and a file with a broken CRC goes to libpng alone,
// so only the second run takes mutated files down the own path.
inline void CheckPngPaths(const uint8_t* data, size_t size) {
    if (size > size_t(INT32_MAX)) return;
    CheckPngPathsOnce(data, size);
    std::vector<uint8_t> fixed(data, data + size);
    bool changed = false;
    for (size_t pos = 8; pos + 12 <= size;) {
        const uint32_t length = (uint32_t(fixed[pos]) << 24) | (uint32_t(fixed[pos + 1]) << 16) |
                                (uint32_t(fixed[pos + 2]) << 8) | fixed[pos + 3];
        if (length > size - pos - 12) break;
        const uint32_t crc = kt::png::Crc32(0, fixed.data() + pos + 4, size_t(length) + 4);
        uint8_t* at = fixed.data() + pos + 8 + length;
        const uint8_t want[4] = {uint8_t(crc >> 24), uint8_t(crc >> 16), uint8_t(crc >> 8),
                                 uint8_t(crc)};
        if (std::memcmp(at, want, 4) != 0) {
            std::memcpy(at, want, 4);
            changed = true;
        }
        pos += size_t(length) + 12;
    }
    if (changed) CheckPngPathsOnce(fixed.data(), fixed.size());
}

}  // namespace ktfuzz
