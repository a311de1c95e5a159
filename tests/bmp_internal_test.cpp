// The BMP row conversions called directly: every vector path this processor
// runs against the portable loop, and the mask decoding against the channel
// rule written out plainly.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "codecs/bmp_pixels.h"

namespace {

using kt::bmp::SimdLevel;

// Relies on the enumerators being ordered, so a processor whose best level is Avx2 gets both Ssse3
// and Avx2 tested. An empty list would make the loop in CompareWithPortable run zero times and
// pass, which is why both callers check for it first and skip.
std::vector<SimdLevel> VectorLevels() {
    std::vector<SimdLevel> levels;
    const SimdLevel best = kt::bmp::DetectSimd();
    if (best >= SimdLevel::Ssse3) levels.push_back(SimdLevel::Ssse3);
    if (best >= SimdLevel::Avx2) levels.push_back(SimdLevel::Avx2);
    return levels;
}

using kt::bmp::RowStore;
using RowFn = void (*)(const uint8_t*, uint8_t*, int32_t, SimdLevel, RowStore);

// Source rows of exactly the bytes a row takes (heap-allocated, so that the
// sanitizer build catches a read past them), destination rows at every
// alignment with guard bytes behind them, stored through the cache and
// streamed (which only some alignments allow).
void CompareWithPortable(RowFn fn, int bytesPerPixel) {
    std::mt19937 rng(7);
    std::vector<int32_t> widths;
    // 0 to 80 meets each remainder modulo 32 at least twice, so row tails of every such length
    // follow both short and longer runs of whole blocks.
    for (int32_t w = 0; w <= 80; ++w) widths.push_back(w);
    widths.insert(widths.end(), {127, 1920, 1921, 16383});
    for (SimdLevel level : VectorLevels()) {
        for (int32_t width : widths) {
            const size_t srcBytes = size_t(width) * bytesPerPixel;
            // At 3 bytes per pixel, width 5 allocates 15 bytes, so even one 16-byte load would
            // overrun.
            std::unique_ptr<uint8_t[]> src(new uint8_t[srcBytes ? srcBytes : 1]);
            for (size_t i = 0; i < srcBytes; ++i) src[i] = uint8_t(rng());
            for (RowStore store : {RowStore::Cached, RowStore::Streamed}) {
                // Offsets count from the vector's start. If that is 16-byte aligned, 0 and 16 stay
                // so and one of them is 32-byte aligned; 4, 20 and 28 keep only pixel alignment,
                // and 1 not even that.
                for (size_t shift : {0, 1, 4, 16, 20, 28}) {
                    const size_t dstBytes = size_t(width) * 4;
                    // The largest shift, 28, still leaves 36 guard bytes behind the row. Whole
                    // vectors are compared, so a stray write in front of the row shows up too.
                    std::vector<uint8_t> want(dstBytes + 64, 0xCD), got(dstBytes + 64, 0xCD);
                    fn(src.get(), want.data() + shift, width, SimdLevel::Portable, RowStore::Cached);
                    fn(src.get(), got.data() + shift, width, level, store);
                    kt::bmp::StoreFence(level);
                    ASSERT_EQ(got, want) << "level " << int(level) << " width " << width
                                         << " shift " << shift << " streamed " << int(store);
                }
            }
        }
    }
}

TEST(BmpRows, VectorPathsMatchPortable24) {
    if (VectorLevels().empty()) GTEST_SKIP() << "no vector path on this processor";
    CompareWithPortable(&kt::bmp::Row24, 3);
}

TEST(BmpRows, VectorPathsMatchPortable32) {
    if (VectorLevels().empty()) GTEST_SKIP() << "no vector path on this processor";
    CompareWithPortable(&kt::bmp::Row32, 4);
}

TEST(BmpRows, PortableRowsByteOrder) {
    const uint8_t src24[6] = {1, 2, 3, 4, 5, 6};
    // The fourth bytes, 0 and 7, are neither 255 nor equal, so copying them through would not
    // match.
    const uint8_t src32[8] = {1, 2, 3, 0, 4, 5, 6, 7};
    const uint8_t want[8] = {1, 2, 3, 255, 4, 5, 6, 255};
    uint8_t out[8];
    kt::bmp::Row24(src24, out, 2, SimdLevel::Portable);
    EXPECT_EQ(std::memcmp(out, want, 8), 0);
    kt::bmp::Row32(src32, out, 2, SimdLevel::Portable);
    EXPECT_EQ(std::memcmp(out, want, 8), 0);
}

// The channel rule: masked bits shifted down to bit 0, then n = top bit -
// bottom bit + 1 bits either moved up to fill the byte (n <= 8) or cut to
// their top 8 (n > 8); a zero mask gives 0.
uint32_t ChannelByRule(uint32_t value, uint32_t mask) {
    // Must precede the searches below, which stop only at a set bit; a zero mask would push the
    // shift past 31.
    if (mask == 0) return 0;
    int low = 0, high = 31;
    while (!(mask & (1u << low))) ++low;
    while (!(mask & (1u << high))) --high;
    // Holes count towards the span: mask 0x5 gives n = 3, and value 0x7 gives v = 5, which becomes
    // 0xA0.
    const int n = high - low + 1;
    const uint32_t v = (value & mask) >> low;
    return n <= 8 ? (v << (8 - n)) & 0xFF : (v >> (n - 8)) & 0xFF;
}

uint32_t RandomMask(std::mt19937& rng) {
    switch (rng() % 4) {
        case 0: return 0;
        case 1: {  // contiguous
            // The length is limited by the start, so low + len is at most 32; low = 31 leaves only
            // len = 1.
            int low = rng() % 32, len = 1 + rng() % (32 - low);
            // Low 0 with len 32 needs the 64-bit shift, as shifting a 32-bit 1 by 32 is undefined.
            return uint32_t(((uint64_t(1) << len) - 1) << low);
        }
        case 2: return rng() & 0xFFFF;  // holes, 16-bit
        default: return rng();          // holes, anywhere
    }
}

TEST(BmpRows, MaskedPixelsFollowTheChannelRule) {
    std::mt19937 rng(11);
    for (int round = 0; round < 2000; ++round) {
        // The masks are drawn independently, so they may overlap or be zero; the rule handles each
        // channel alone.
        const uint32_t red = RandomMask(rng), green = RandomMask(rng), blue = RandomMask(rng);
        const kt::bmp::PixelMasks masks = kt::bmp::MakeMasks(red, green, blue);
        uint8_t src[32];
        for (uint8_t& b : src) b = uint8_t(rng());
        uint8_t out16[64], out32[32];
        kt::bmp::RowMasked16(src, out16, 16, masks);
        kt::bmp::RowMasked32(src, out32, 8, masks);
        for (int i = 0; i < 16; ++i) {
            // Mask bits above 15 meet only zeros here but still widen the span: mask 0xFF000 has n
            // = 8, yet yields at most 0x0F.
            const uint32_t p = uint32_t(src[2 * i]) | uint32_t(src[2 * i + 1]) << 8;
            const uint8_t want[4] = {uint8_t(ChannelByRule(p, blue)), uint8_t(ChannelByRule(p, green)),
                                     uint8_t(ChannelByRule(p, red)), 255};
            ASSERT_EQ(std::memcmp(out16 + 4 * i, want, 4), 0)
                << std::hex << "masks " << red << " " << green << " " << blue << " pixel " << p;
        }
        for (int i = 0; i < 8; ++i) {
            uint32_t p;
            std::memcpy(&p, src + 4 * i, 4);
            const uint8_t want[4] = {uint8_t(ChannelByRule(p, blue)), uint8_t(ChannelByRule(p, green)),
                                     uint8_t(ChannelByRule(p, red)), 255};
            ASSERT_EQ(std::memcmp(out32 + 4 * i, want, 4), 0)
                << std::hex << "masks " << red << " " << green << " " << blue << " pixel " << p;
        }
    }
}

TEST(BmpRows, IndexedRowsTakeExactlyWidthPixels) {
    uint32_t table[256];
    // Every entry is distinct, so a wrong index shows, and none equals the 0xDEADBEEF guard.
    for (uint32_t i = 0; i < 256; ++i) table[i] = 0xFF000000u | i;
    const uint8_t src[3] = {0xA5, 0x3C, 0xFF};
    for (int32_t width = 0; width <= 16; ++width) {
        std::vector<uint32_t> out(width + 1, 0xDEADBEEFu);
        kt::bmp::RowIndexed1(src, reinterpret_cast<uint8_t*>(out.data()), width, table);
        // The leftmost pixel is the top bit: x = 10 takes 0x3C >> 5, whose low bit is 1.
        for (int32_t x = 0; x < width; ++x)
            ASSERT_EQ(out[x], table[(src[x / 8] >> (7 - x % 8)) & 1]) << width << " " << x;
        ASSERT_EQ(out[width], 0xDEADBEEFu);
        std::fill(out.begin(), out.end(), 0xDEADBEEFu);
        // Three source bytes hold 24 one-bit pixels but only 6 four-bit ones; width 7 would read a
        // fourth byte.
        if (width <= 6) {
            kt::bmp::RowIndexed4(src, reinterpret_cast<uint8_t*>(out.data()), width, table);
            for (int32_t x = 0; x < width; ++x)
                ASSERT_EQ(out[x], table[x % 2 ? src[x / 2] & 15 : src[x / 2] >> 4]) << width << " " << x;
            ASSERT_EQ(out[width], 0xDEADBEEFu);
        }
    }
}

}  // namespace
