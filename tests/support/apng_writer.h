// A small APNG writer for building fixtures in tests: chunks with their
// CRCs, acTL, fcTL, and image data as IDAT or fdAT chunks (B,G,R,A pixels
// as unfiltered 8-bit RGBA rows through zlib).
#pragma once

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace kttest {

inline void PutBe32(std::vector<uint8_t>& b, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) b.push_back(uint8_t(v >> s));
}
inline void PutBe16(std::vector<uint8_t>& b, uint32_t v) {
    b.push_back(uint8_t(v >> 8));
    b.push_back(uint8_t(v));
}

// An APNG written chunk by chunk, every CRC right unless a test breaks it.
// Pixels are B,G,R,A and go out as 8-bit RGBA rows without filtering.
struct ApngWriter {
    std::vector<uint8_t> bytes = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    uint32_t width, height;
    uint32_t seq = 0;

    ApngWriter(uint32_t w, uint32_t h) : width(w), height(h) {
        std::vector<uint8_t> ihdr;
        PutBe32(ihdr, w);
        PutBe32(ihdr, h);
        ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0});  // RGBA, 8 bits
        Chunk("IHDR", ihdr);
    }
    ApngWriter& Chunk(const char* type, const std::vector<uint8_t>& data) {
        PutBe32(bytes, uint32_t(data.size()));
        const size_t at = bytes.size();
        bytes.insert(bytes.end(), type, type + 4);
        bytes.insert(bytes.end(), data.begin(), data.end());
        PutBe32(bytes, uint32_t(crc32(0, bytes.data() + at, uInt(4 + data.size()))));
        return *this;
    }
    ApngWriter& Actl(uint32_t frames, uint32_t plays = 0) {
        std::vector<uint8_t> b;
        PutBe32(b, frames);
        PutBe32(b, plays);
        return Chunk("acTL", b);
    }
    ApngWriter& Fctl(uint32_t w, uint32_t h, uint32_t x, uint32_t y, uint16_t num, uint16_t den,
                     uint8_t dispose = 0, uint8_t blend = 0) {
        std::vector<uint8_t> b;
        PutBe32(b, seq++);
        PutBe32(b, w);
        PutBe32(b, h);
        PutBe32(b, x);
        PutBe32(b, y);
        PutBe16(b, num);
        PutBe16(b, den);
        b.push_back(dispose);
        b.push_back(blend);
        return Chunk("fcTL", b);
    }
    // The image data of w x h B,G,R,A pixels, zlib-compressed RGBA rows.
    static std::vector<uint8_t> Data(const std::vector<uint8_t>& bgra, uint32_t w, uint32_t h) {
        std::vector<uint8_t> raw;
        for (uint32_t y = 0; y < h; ++y) {
            raw.push_back(0);
            for (uint32_t x = 0; x < w; ++x) {
                const uint8_t* p = bgra.data() + (size_t(y) * w + x) * 4;
                raw.insert(raw.end(), {p[2], p[1], p[0], p[3]});
            }
        }
        uLongf size = compressBound(uLong(raw.size()));
        std::vector<uint8_t> z(size);
        if (compress(z.data(), &size, raw.data(), uLong(raw.size())) != Z_OK) size = 0;
        z.resize(size);
        return z;
    }
    ApngWriter& Idat(const std::vector<uint8_t>& bgra) { return Chunk("IDAT", Data(bgra, width, height)); }
    // fdAT chunks of at most split bytes of data each.
    ApngWriter& Fdat(const std::vector<uint8_t>& bgra, uint32_t w, uint32_t h, size_t split = 1 << 20) {
        const std::vector<uint8_t> z = Data(bgra, w, h);
        for (size_t at = 0; at < z.size(); at += split) {
            std::vector<uint8_t> b;
            PutBe32(b, seq++);
            b.insert(b.end(), z.begin() + long(at), z.begin() + long(std::min(z.size(), at + split)));
            Chunk("fdAT", b);
        }
        return *this;
    }
    std::vector<uint8_t> End() {
        Chunk("IEND", {});
        return bytes;
    }
};

}  // namespace kttest
