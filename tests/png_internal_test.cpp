// The pieces of the own PNG read path: the row functions (vector against
// plain), the chunk input and the read after the image data, and the whole
// path against libpng's rows on crafted files and on every bundled PNG.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "codecs/png_chunks.h"
#include "codecs/png_inflate.h"
#include "codecs/png_rows.h"
#include "fuzz/png_diff_harness.h"
#include "test_support.h"

using Bytes = std::vector<uint8_t>;
using kt::png::RowSimd;

namespace {

std::vector<RowSimd> VectorLevels() {
    std::vector<RowSimd> levels;
    const RowSimd best = kt::png::DetectRowSimd();
    if (best >= RowSimd::Sse2) levels.push_back(RowSimd::Sse2);
    if (best >= RowSimd::Ssse3) levels.push_back(RowSimd::Ssse3);
    return levels;
}

Bytes RandomBytes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes b(n);
    for (auto& v : b) v = uint8_t(rng());
    return b;
}

// ---------------------------------------------------------------- rows

// Every filter at every pixel size and many widths (whole 4-pixel groups,
// the pixels after them, single pixels): the vector versions give the plain
// version's bytes and write nothing past the row.
TEST(PngRows, VectorUnfilterMatchesPlain) {
    for (RowSimd simd : VectorLevels())
        for (int bpp = 1; bpp <= 4; ++bpp)
            for (int filter = 0; filter <= 4; ++filter)
                for (size_t pixels : {1, 2, 3, 4, 5, 7, 8, 13, 16, 17, 100, 1001}) {
                    const size_t n = pixels * size_t(bpp);
                    const Bytes prev = RandomBytes(n + kt::png::kRowOverread, uint32_t(n * 7 + 1));
                    Bytes plain = RandomBytes(n + kt::png::kRowOverread, uint32_t(n * 13 + filter));
                    Bytes vec = plain;
                    kt::png::Unfilter(filter, plain.data(), prev.data(), n, bpp, RowSimd::Portable);
                    kt::png::Unfilter(filter, vec.data(), prev.data(), n, bpp, simd);
                    ASSERT_EQ(plain, vec) << "simd " << int(simd) << " bpp " << bpp << " filter "
                                          << filter << " pixels " << pixels;
                }
}

// The predictors as the format defines them, on one 2-pixel grey row: Sub
// adds the left byte, Up the byte above, Average the floor of their mean,
// Paeth the nearest of left, above, upper left (ties in that order).
TEST(PngRows, PredictorsByHand) {
    struct Case {
        int filter;
        Bytes row, prev, want;
    };
    const std::vector<Case> cases = {
        {1, {10, 250}, {0, 0}, {10, 4}},
        {2, {10, 250}, {5, 10}, {15, 4}},
        {3, {10, 1}, {5, 200}, {12, 1 + (12 + 200) / 2}},
        // Second pixel: left (the first pixel's result) 5, above 50, upper
        // left 0: above is nearest.
        {4, {5, 0}, {0, 50}, {5, 50}},
        // Left 10, above 30, upper left 20: upper left (p = 20).
        {4, {246, 0}, {20, 30}, {10, 20}},
        // Left 5, above 20, upper left 10: above and upper left tie; above.
        {4, {251, 0}, {10, 20}, {5, 20}},
        // Left 20, above 5, upper left 10: left and upper left tie; left.
        {4, {10, 0}, {10, 5}, {20, 20}},
    };
    for (const Case& c : cases)
        for (RowSimd simd : {RowSimd::Portable, kt::png::DetectRowSimd()}) {
            Bytes row = c.row, prev = c.prev;
            row.resize(row.size() + kt::png::kRowOverread);
            prev.resize(prev.size() + kt::png::kRowOverread);
            kt::png::Unfilter(c.filter, row.data(), prev.data(), 2, 1, simd);
            EXPECT_EQ(Bytes(row.begin(), row.begin() + 2), c.want) << "filter " << c.filter;
        }
}

// A packed row of bpp-byte pixels in wide form: every pixel in a 4-byte
// slot, complemented, the fourth byte of a 3-byte pixel from spare.
Bytes Widen(const Bytes& packed, size_t width, int bpp, const Bytes& spare) {
    Bytes wide(width * 4 + kt::png::kRowOverread);
    for (size_t x = 0; x < width; ++x)
        for (int c = 0; c < 4; ++c)
            wide[4 * x + c] = c < bpp ? uint8_t(~packed[size_t(bpp) * x + c]) : spare[x];
    return wide;
}

// The colour bytes of a wide row (the spare byte of 3-byte pixels left out).
Bytes Narrow(const uint8_t* wide, size_t width, int bpp) {
    Bytes packed;
    for (size_t x = 0; x < width; ++x)
        for (int c = 0; c < bpp; ++c) packed.push_back(uint8_t(~wide[4 * x + c]));
    return packed;
}

const size_t kWideWidths[] = {1, 2, 3, 4, 5, 7, 8, 13, 16, 17, 100, 1001};

// Wide rows against the plain packed unfiltering, every filter, both pixel
// sizes, at every level: a row above whose spare bytes hold noise changes
// no colour byte, and nothing is written past the row.
TEST(PngRows, WideUnfilterMatchesPacked) {
    std::vector<RowSimd> levels = VectorLevels();
    levels.insert(levels.begin(), RowSimd::Portable);
    for (RowSimd simd : levels)
        for (int bpp : {3, 4})
            for (int filter = 0; filter <= 4; ++filter)
                for (size_t width : kWideWidths) {
                    const size_t n = width * size_t(bpp);
                    const uint32_t seed = uint32_t(n * 5 + filter);
                    const Bytes prev = RandomBytes(n + kt::png::kRowOverread, seed);
                    const Bytes src = RandomBytes(n + kt::png::kRowOverread, seed + 1);
                    Bytes want = src;
                    kt::png::Unfilter(filter, want.data(), prev.data(), n, bpp, RowSimd::Portable);
                    want.resize(n);
                    const Bytes above = Widen(prev, width, bpp, RandomBytes(width, seed + 2));
                    Bytes got(width * 4 + kt::png::kRowOverread, 0x5A);
                    kt::png::UnfilterWide(filter, src.data(), got.data(), above.data(),
                                          uint32_t(width), bpp, simd);
                    ASSERT_EQ(Narrow(got.data(), width, bpp), want)
                        << "simd " << int(simd) << " bpp " << bpp << " filter " << filter
                        << " width " << width;
                    ASSERT_EQ(got[width * 4], 0x5A) << "written past the row";
                    // With the conversion: the same row, and the row's pixels.
                    const bool opaque = bpp == 3;
                    Bytes again(got.size(), 0x5A), bgra(width * 4 + 4, 0x5A);
                    kt::png::UnfilterWideRow(filter, src.data(), again.data(), above.data(),
                                             uint32_t(width), bpp, bgra.data(), opaque, simd);
                    ASSERT_EQ(Narrow(again.data(), width, bpp), want);
                    Bytes bgraWant(width * 4 + 4, 0x5A);
                    (bpp == 3 ? kt::png::RgbRow : kt::png::RgbaRow)(
                        want.data(), bgraWant.data(), uint32_t(width), RowSimd::Portable);
                    ASSERT_EQ(bgra, bgraWant) << "simd " << int(simd) << " bpp " << bpp
                                              << " filter " << filter << " width " << width;
                }
}

// Two rows at once give what the two rows give one after the other, for
// every pair of chaining filters; other filters are left to single rows.
TEST(PngRows, WidePairMatchesSingleRows) {
    for (RowSimd simd : VectorLevels())
        for (int bpp : {3, 4})
            for (int filterA = 0; filterA <= 4; ++filterA)
                for (int filterB = 0; filterB <= 4; ++filterB)
                    for (size_t width : {size_t(1), size_t(2), size_t(5), size_t(17), size_t(640)}) {
                        const size_t n = width * size_t(bpp);
                        const uint32_t seed = uint32_t(n * 31 + filterA * 5 + filterB);
                        const Bytes above = RandomBytes(width * 4 + kt::png::kRowOverread, seed);
                        const Bytes srcA = RandomBytes(n + kt::png::kRowOverread, seed + 1);
                        const Bytes srcB = RandomBytes(n + kt::png::kRowOverread, seed + 2);
                        Bytes a1(width * 4 + kt::png::kRowOverread, 0x5A), b1 = a1;
                        kt::png::UnfilterWide(filterA, srcA.data(), a1.data(), above.data(),
                                              uint32_t(width), bpp, RowSimd::Portable);
                        kt::png::UnfilterWide(filterB, srcB.data(), b1.data(), a1.data(),
                                              uint32_t(width), bpp, RowSimd::Portable);
                        Bytes a2(width * 4 + kt::png::kRowOverread, 0x5A), b2 = a2;
                        const bool paired = kt::png::UnfilterWidePair(
                            filterA, filterB, srcA.data(), srcB.data(), above.data(), a2.data(),
                            b2.data(), uint32_t(width), bpp, simd);
                        const auto chains = [](int f) { return f == 1 || f == 3 || f == 4; };
                        const bool want = simd == RowSimd::Ssse3 && chains(filterA) && chains(filterB);
                        ASSERT_EQ(paired, want) << "filters " << filterA << filterB;
                        if (!paired) {
                            EXPECT_EQ(a2, Bytes(a2.size(), 0x5A)) << "written though not paired";
                            continue;
                        }
                        const std::string what = "bpp " + std::to_string(bpp) + " filters " +
                                                 std::to_string(filterA) + std::to_string(filterB) +
                                                 " width " + std::to_string(width);
                        ASSERT_EQ(Narrow(a2.data(), width, bpp), Narrow(a1.data(), width, bpp)) << what;
                        ASSERT_EQ(Narrow(b2.data(), width, bpp), Narrow(b1.data(), width, bpp)) << what;
                        ASSERT_EQ(a2[width * 4], 0x5A) << what;
                        ASSERT_EQ(b2[width * 4], 0x5A) << what;
                    }
}

TEST(PngRows, VectorConversionsMatchPlain) {
    for (RowSimd simd : VectorLevels())
        for (uint32_t width : {1u, 3u, 4u, 5u, 8u, 15u, 33u, 640u}) {
            const Bytes src = RandomBytes(width * 4 + kt::png::kRowOverread, width);
            using Fn = void (*)(const uint8_t*, uint8_t*, uint32_t, RowSimd);
            for (Fn fn : {Fn(kt::png::RgbRow), Fn(kt::png::RgbaRow), Fn(kt::png::GreyAlphaRow)}) {
                Bytes plain(width * 4 + 8, 0x5A), vec(width * 4 + 8, 0x5A);
                fn(src.data(), plain.data(), width, RowSimd::Portable);
                fn(src.data(), vec.data(), width, simd);
                ASSERT_EQ(plain, vec) << "width " << width;
                EXPECT_EQ(plain[width * 4], 0x5A) << "written past the row";
            }
            for (bool opaque : {false, true}) {
                Bytes plain(width * 4 + 8, 0x5A), vec(width * 4 + 8, 0x5A);
                kt::png::WideRow(src.data(), plain.data(), width, opaque, RowSimd::Portable);
                kt::png::WideRow(src.data(), vec.data(), width, opaque, simd);
                ASSERT_EQ(plain, vec) << "width " << width << " opaque " << opaque;
                EXPECT_EQ(plain[width * 4], 0x5A) << "written past the row";
            }
        }
}

TEST(PngRows, ConversionsGiveBgra) {
    const uint8_t rgba[] = {1, 2, 3, 4};
    uint8_t out[4];
    kt::png::RgbRow(rgba, out, 1, RowSimd::Portable);
    EXPECT_EQ(Bytes(out, out + 4), (Bytes{3, 2, 1, 255}));
    kt::png::RgbaRow(rgba, out, 1, RowSimd::Portable);
    EXPECT_EQ(Bytes(out, out + 4), (Bytes{3, 2, 1, 4}));
    kt::png::GreyAlphaRow(rgba, out, 1, RowSimd::Portable);
    EXPECT_EQ(Bytes(out, out + 4), (Bytes{1, 1, 1, 2}));
    const uint8_t key[3] = {1, 2, 3};
    kt::png::RgbKeyRow(rgba, out, 1, key);
    EXPECT_EQ(Bytes(out, out + 4), (Bytes{3, 2, 1, 0}));
    const uint8_t wide[] = {0xFE, 0xFD, 0xFC, 0xFB};  // complemented 1, 2, 3, 4
    kt::png::WideRow(wide, out, 1, true, RowSimd::Portable);
    EXPECT_EQ(Bytes(out, out + 4), (Bytes{3, 2, 1, 255}));
    kt::png::WideRow(wide, out, 1, false, RowSimd::Portable);
    EXPECT_EQ(Bytes(out, out + 4), (Bytes{3, 2, 1, 4}));
}

// Packed indices, most significant bits first, at every depth; a row that
// ends inside a byte stops at its last pixel.
TEST(PngRows, IndexedDepths) {
    uint32_t table[256];
    for (uint32_t i = 0; i < 256; ++i) table[i] = i * 0x01010101u;
    const uint8_t src[] = {0xB4, 0x1E};  // 1011 0100 0001 1110
    struct Case {
        int depth;
        uint32_t width;
        std::vector<uint32_t> want;
    };
    const std::vector<Case> cases = {
        {1, 10, {1, 0, 1, 1, 0, 1, 0, 0, 0, 0}},
        {2, 5, {2, 3, 1, 0, 0}},
        {4, 3, {11, 4, 1}},
        {8, 2, {0xB4, 0x1E}},
    };
    for (const Case& c : cases) {
        std::vector<uint32_t> out(c.width + 1, 0xDEADBEEF);
        kt::png::IndexedRow(src, reinterpret_cast<uint8_t*>(out.data()), c.width, c.depth, table);
        for (uint32_t x = 0; x < c.width; ++x)
            EXPECT_EQ(out[x], c.want[x] * 0x01010101u) << "depth " << c.depth << " x " << x;
        EXPECT_EQ(out[c.width], 0xDEADBEEFu);
    }
}

// ---------------------------------------------------------------- files

void PutU32(Bytes& out, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(uint8_t(v >> s));
}

void AddChunk(Bytes& png, const char* type, const Bytes& data, bool badCrc = false) {
    PutU32(png, uint32_t(data.size()));
    const size_t start = png.size();
    png.insert(png.end(), type, type + 4);
    png.insert(png.end(), data.begin(), data.end());
    PutU32(png, uint32_t(crc32(0, png.data() + start, uInt(png.size() - start))) ^ (badCrc ? 1u : 0u));
}

Bytes Zlib(const Bytes& raw, int level = 6) {
    uLongf size = compressBound(uLong(raw.size()));
    Bytes out(size);
    compress2(out.data(), &size, raw.data(), uLong(raw.size()), level);
    out.resize(size);
    return out;
}

struct PngLayout {
    uint32_t width = 4, height = 3;
    int depth = 8, colorType = 2, interlace = 0;
    std::vector<std::pair<std::string, Bytes>> before;  // chunks before IDAT
    Bytes zdata;                                         // the zlib stream
    size_t split = 0;                                    // IDAT size, 0: one chunk
    int badCrcIdat = -1;                                 // IDAT whose CRC is wrong
    std::vector<std::pair<std::string, Bytes>> after;    // chunks after IDAT
    bool iend = true;
};

Bytes Build(const PngLayout& s) {
    Bytes png = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    Bytes ihdr;
    PutU32(ihdr, s.width);
    PutU32(ihdr, s.height);
    ihdr.insert(ihdr.end(), {uint8_t(s.depth), uint8_t(s.colorType), 0, 0, uint8_t(s.interlace)});
    AddChunk(png, "IHDR", ihdr);
    for (const auto& c : s.before) AddChunk(png, c.first.c_str(), c.second);
    const size_t part = s.split ? s.split : (s.zdata.empty() ? 1 : s.zdata.size());
    int index = 0;
    for (size_t at = 0; at < s.zdata.size() || at == 0; at += part, ++index) {
        const size_t n = std::min(part, s.zdata.size() - at);
        AddChunk(png, "IDAT", Bytes(s.zdata.begin() + long(at), s.zdata.begin() + long(at + n)),
                 index == s.badCrcIdat);
        if (s.zdata.empty()) break;
    }
    for (const auto& c : s.after) AddChunk(png, c.first.c_str(), c.second);
    if (s.iend) AddChunk(png, "IEND", {});
    return png;
}

int Channels(int colorType) {
    switch (colorType) {
        case 0: return 1;
        case 2: return 3;
        case 3: return 1;
        case 4: return 2;
        default: return 4;
    }
}

// Filtered rows of random samples, filter types in turn.
Bytes Scanlines(uint32_t w, uint32_t h, int depth, int colorType, uint32_t seed) {
    const size_t rowBytes = (size_t(w) * Channels(colorType) * depth + 7) / 8;
    Bytes raw;
    std::mt19937 rng(seed);
    for (uint32_t y = 0; y < h; ++y) {
        raw.push_back(uint8_t(y % 5));
        for (size_t i = 0; i < rowBytes; ++i) raw.push_back(uint8_t(rng()));
    }
    return raw;
}

Bytes Palette(int n) {
    Bytes p;
    for (int i = 0; i < n; ++i) p.insert(p.end(), {uint8_t(i * 3), uint8_t(255 - i), uint8_t(i * 7)});
    return p;
}

struct Outcome {
    ktfuzz::PngRun own, bounded, full;
};

Outcome RunAll(const Bytes& png) {
    return {ktfuzz::RunPng(png.data(), png.size(), PngCodec::Path::Auto),
            ktfuzz::RunPng(png.data(), png.size(), PngCodec::Path::Libpng),
            ktfuzz::RunPng(png.data(), png.size(), PngCodec::Path::LibpngUnbounded)};
}

void ExpectSame(const Bytes& png, const std::string& what) {
    const Outcome o = RunAll(png);
    EXPECT_TRUE(ktfuzz::SamePngRun(o.own, o.bounded)) << what << ": own " << o.own.frame
                                                      << " libpng " << o.bounded.frame;
    EXPECT_FALSE(o.bounded.stopped) << what;
    EXPECT_TRUE(ktfuzz::SamePngRun(o.bounded, o.full)) << what;
}

// Every colour type and depth the own path takes, with and without tRNS,
// palette indices past the palette, one IDAT or many small ones: the same
// result and pixels as libpng's rows.
TEST(PngOwnPath, SoundFilesMatchLibpng) {
    struct Kind {
        int colorType, depth;
        Bytes trns;
    };
    const std::vector<Kind> kinds = {
        {0, 1, {}}, {0, 2, {}}, {0, 4, {}}, {0, 8, {}}, {0, 8, {0, 7}}, {0, 4, {0x12, 0x35}},
        {0, 2, {0, 2}}, {2, 8, {}}, {2, 8, {0, 9, 0, 200, 1, 3}}, {3, 1, {}}, {3, 2, {}},
        {3, 4, {}}, {3, 8, {}}, {3, 8, {0, 128, 255}}, {3, 4, {9, 8, 7, 6, 5}}, {4, 8, {}},
        {6, 8, {}},
    };
    for (const Kind& k : kinds)
        for (uint32_t w : {1u, 5u, 33u})
            for (size_t split : {size_t(0), size_t(7)}) {
                PngLayout s;
                s.width = w;
                s.height = 6;
                s.colorType = k.colorType;
                s.depth = k.depth;
                if (k.colorType == 3) s.before.push_back({"PLTE", Palette(k.depth == 8 ? 40 : 3)});
                if (!k.trns.empty()) s.before.push_back({"tRNS", k.trns});
                s.zdata = Zlib(Scanlines(w, s.height, k.depth, k.colorType, w * 31 + k.depth));
                s.split = split;
                ExpectSame(Build(s), "type " + std::to_string(k.colorType) + " depth " +
                                         std::to_string(k.depth) + " width " + std::to_string(w));
            }
}

// Damaged files: where libpng fails or stops early the own path gives the
// same rows and result, by itself or by handing the bytes back to libpng.
// RGB and RGBA (rows two at a time; an even and an odd count, so that the
// last row comes in a pair and alone) and grey (one at a time).
void DamagedFilesMatchLibpng(int colorType, uint32_t h) {
    const uint32_t w = 9;
    const size_t rowBytes = size_t(w) * size_t(Channels(colorType));
    const Bytes raw = Scanlines(w, h, 8, colorType, 5);
    const Bytes z = Zlib(raw);
    struct Case {
        std::string what;
        PngLayout layout;
    };
    std::vector<Case> cases;
    auto base = [&] {
        PngLayout s;
        s.width = w;
        s.height = h;
        s.colorType = colorType;
        s.zdata = z;
        return s;
    };
    {
        PngLayout s = base();
        s.zdata[s.zdata.size() - 1] ^= 1;
        cases.push_back({"bad check value", s});
        s.split = s.zdata.size() - 4;
        cases.push_back({"bad check value in a chunk of its own", s});
        Bytes longRaw = raw;
        longRaw.insert(longRaw.end(), 3000, 0);
        s = base();
        s.zdata = Zlib(longRaw);
        s.zdata[s.zdata.size() - 2] ^= 1;
        cases.push_back({"bad check value after data past the image", s});
        s = base();
        s.zdata[1] ^= 1;
        cases.push_back({"bad check bits in the header", s});
    }
    {
        Bytes bad = raw;
        bad[(h - 1) * (rowBytes + 1)] = 5;
        PngLayout s = base();
        s.zdata = Zlib(bad);
        cases.push_back({"unknown filter type in the last row", s});
        s.zdata[s.zdata.size() - 1] ^= 1;
        cases.push_back({"unknown filter type in the last row and bad check value", s});
    }
    {
        PngLayout s = base();
        s.zdata.resize(s.zdata.size() - 4);
        cases.push_back({"no check value", s});
        s.zdata.resize(s.zdata.size() / 2);
        cases.push_back({"stream cut in half", s});
    }
    {
        Bytes bad = raw;
        bad[(rowBytes + 1) * 4] = 7;
        PngLayout s = base();
        s.zdata = Zlib(bad);
        cases.push_back({"unknown filter type in row 4", s});
    }
    {
        Bytes shortRaw(raw.begin(), raw.end() - 5);
        PngLayout s = base();
        s.zdata = Zlib(shortRaw);
        cases.push_back({"stream ends before the image", s});
        Bytes longRaw = raw;
        longRaw.insert(longRaw.end(), 3000, 0);
        s.zdata = Zlib(longRaw);
        cases.push_back({"stream goes on past the image", s});
    }
    {
        PngLayout s = base();
        s.split = 16;
        for (int k : {0, 1, 3}) {
            s.badCrcIdat = k;
            cases.push_back({"bad CRC in IDAT " + std::to_string(k), s});
        }
    }
    {
        PngLayout s = base();
        s.zdata.insert(s.zdata.end(), {1, 2, 3});
        cases.push_back({"bytes after the stream", s});
        s = base();
        s.zdata[0] = 0x08;  // 256-byte window
        s.zdata[1] = uint8_t(31 - (0x08 * 256) % 31);
        cases.push_back({"small window in the header", s});
    }
    using Chunks = std::vector<std::pair<std::string, Bytes>>;
    for (const auto& tail : std::vector<std::pair<std::string, Chunks>>{
             {"tEXt after", {{"tEXt", {'a', 0, 'b'}}}},
             {"IDAT after tEXt", {{"tEXt", {'a', 0}}, {"IDAT", {1, 2}}}},
             {"unknown critical chunk", {{"ABCD", {}}}},
             {"IHDR again", {{"IHDR", Bytes(13, 0)}}},
             {"PLTE after", {{"PLTE", Palette(2)}}},
             {"tRNS after", {{"tRNS", {0, 1, 0, 2, 0, 3}}}},
             {"bad letters", {{"ab1d", {}}}},
         }) {
        PngLayout s = base();
        s.after = tail.second;
        cases.push_back({tail.first, s});
    }
    {
        PngLayout s = base();
        s.iend = false;
        cases.push_back({"no IEND", s});
    }
    for (const Case& c : cases) {
        const Bytes png = Build(c.layout);
        const Outcome o = RunAll(png);
        EXPECT_TRUE(ktfuzz::SamePngRun(o.own, o.bounded))
            << c.what << ": own " << o.own.frame << " libpng " << o.bounded.frame;
        if (!o.bounded.stopped) {
            EXPECT_TRUE(ktfuzz::SamePngRun(o.bounded, o.full)) << c.what;
        }
    }
}

TEST(PngOwnPath, DamagedFilesMatchLibpng) {
    for (int colorType : {2, 6, 0})
        for (uint32_t h : {8u, 7u}) {
            SCOPED_TRACE("type " + std::to_string(colorType) + " height " + std::to_string(h));
            DamagedFilesMatchLibpng(colorType, h);
        }
}

// A stream that goes on to inflate to 16 MB of zeros after the image.
Bytes ZlibWithTail(const Bytes& raw) {
    z_stream zs{};
    deflateInit(&zs, 9);
    Bytes zdata(1 << 20);
    zs.next_out = zdata.data();
    zs.avail_out = uInt(zdata.size());
    zs.next_in = const_cast<uint8_t*>(raw.data());
    zs.avail_in = uInt(raw.size());
    deflate(&zs, Z_NO_FLUSH);
    const Bytes zeros(1 << 20, 0);
    for (int i = 0; i < 16; ++i) {
        zs.next_in = const_cast<uint8_t*>(zeros.data());
        zs.avail_in = uInt(zeros.size());
        deflate(&zs, Z_NO_FLUSH);
    }
    deflate(&zs, Z_FINISH);
    zdata.resize(zs.total_out);
    deflateEnd(&zs);
    return zdata;
}

// Images whose stream goes on past them: every reader stops after the image
// (libpng's without inflating the rest: the input stops it), reads the
// chunks to IEND and gives libpng's unstopped result and picture, for the
// own path and for libpng's (16 bits; interlaced, with the last row of the
// last pass holding data or not).
TEST(PngOwnPath, DataAfterTheImageIsNotInflated) {
    struct Case {
        std::string what;
        uint32_t width, height;
        int depth, interlace;
        Bytes raw, want;
    };
    const std::vector<Case> cases = {
        {"1x1", 1, 1, 8, 0, {0, 10, 20, 30}, {30, 20, 10, 255}},
        {"1x1, 16 bits", 1, 1, 16, 0, {0, 10, 1, 20, 2, 30, 3}, {30, 20, 10, 255}},
        {"1x1 interlaced", 1, 1, 8, 1, {0, 10, 20, 30}, {30, 20, 10, 255}},
        // Passes 1, 6 and 7 hold pixels (0,0), (1,0) and row 1.
        {"2x2 interlaced", 2, 2, 8, 1, {0, 1, 2, 3, 0, 4, 5, 6, 0, 7, 8, 9, 10, 11, 12},
         {3, 2, 1, 255, 6, 5, 4, 255, 9, 8, 7, 255, 12, 11, 10, 255}},
        // 2x3: pass 6 holds (1,0) and (1,2), pass 7 row 1; the last row of
        // pass 7 (row 2) holds nothing.
        {"2x3 interlaced", 2, 3, 8, 1,
         {0, 1, 2, 3, 0, 4, 5, 6, 0, 7, 8, 9, 0, 13, 14, 15, 0, 16, 17, 18, 19, 20, 21},
         {3, 2, 1, 255, 9, 8, 7, 255, 18, 17, 16, 255, 21, 20, 19, 255, 6, 5, 4, 255, 15, 14,
          13, 255}},
    };
    for (const Case& c : cases) {
        PngLayout s;
        s.width = c.width;
        s.height = c.height;
        s.depth = c.depth;
        s.interlace = c.interlace;
        s.zdata = ZlibWithTail(c.raw);
        s.split = 8192;
        for (bool crcOk : {true, false}) {
            s.badCrcIdat = crcOk ? -1 : int(s.zdata.size() / 8192);
            const Bytes png = Build(s);
            const Outcome o = RunAll(png);
            EXPECT_TRUE(o.bounded.stopped) << c.what;
            EXPECT_EQ(o.own.frame, crcOk) << c.what;
            EXPECT_TRUE(ktfuzz::SamePngRun(o.own, o.bounded)) << c.what;
            EXPECT_TRUE(ktfuzz::SamePngRun(o.bounded, o.full)) << c.what;
            EXPECT_EQ(o.own.pixels, c.want) << c.what;
        }
    }
}

// Every bundled PNG: the three readers agree.
TEST(PngOwnPath, BundledFilesMatchLibpng) {
    int files = 0;
    for (const auto& e : kttest::LoadIndex("png")) {
        const Bytes png = kttest::ReadFile(kttest::DataPath(e.path));
        ASSERT_FALSE(png.empty()) << e.path;
        const Outcome o = RunAll(png);
        EXPECT_TRUE(ktfuzz::SamePngRun(o.own, o.bounded)) << e.path;
        EXPECT_TRUE(ktfuzz::SamePngRun(o.bounded, o.full)) << e.path;
        ++files;
    }
    EXPECT_GT(files, 100);
}

// Every input the differential fuzz target found, through its check.
TEST(PngOwnPath, FuzzFindingsStayFixed) {
    namespace fs = std::filesystem;
    const fs::path dir = kttest::DataPath("regressions/fuzz_png_diff");
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(dir))
        if (entry.is_regular_file()) files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    EXPECT_FALSE(files.empty());
    for (const fs::path& file : files) {
        SCOPED_TRACE(file.string());
        const Bytes bytes = kttest::ReadFile(file.string());
        ktfuzz::CheckPngPaths(bytes.data(), bytes.size());
    }
}

// ---------------------------------------------------------------- chunks

struct MemoryStream {
    ktfuzz::PngMemory memory;
    ImageStream stream;
    explicit MemoryStream(const Bytes& b)
        : memory{b.data(), int32_t(b.size()), 0},
          stream{ktfuzz::PngMemRead, ktfuzz::PngMemWrite, ktfuzz::PngMemTell,
                 ktfuzz::PngMemSeek, ktfuzz::PngMemExtra, &memory} {}
};

// Bytes handed back are read again, from the position they were read at,
// before the stream goes on.
TEST(PngChunks, ReplayServesTheSameBytes) {
    PngLayout s;
    s.zdata = Zlib(Scanlines(4, 3, 8, 2, 1));
    const Bytes png = Build(s);
    MemoryStream ms(png);
    kt::png::ChunkInput input;
    input.Reset(&ms.stream);
    Bytes head(8 + 25 + 8);
    ASSERT_TRUE(input.Read(head.data(), head.size()));
    EXPECT_EQ(input.Position().name, kt::png::kIdat);
    const kt::png::ChunkPosition mark = input.Position();
    auto* taken = static_cast<uint8_t*>(std::malloc(10));
    ASSERT_TRUE(input.Read(taken, 10));
    input.Replay(taken, 10, mark);
    Bytes rest(png.size() - head.size());
    ASSERT_TRUE(input.Read(rest.data(), rest.size()));
    EXPECT_EQ(Bytes(png.begin() + long(head.size()), png.end()), rest);
    EXPECT_EQ(input.Position().lastName, kt::png::kIend);
    EXPECT_TRUE(input.Position().lastCrcOk);
}

// The read after the image data, from the chunk after the IDAT chunks.
TEST(PngChunks, ReadToEndRules) {
    struct Case {
        std::string what;
        std::vector<std::pair<std::string, Bytes>> chunks;
        bool iend, havePlte, want;
        int badCrc;  // index into chunks, -1 none
    };
    const std::vector<Case> cases = {
        {"IEND only", {}, true, false, true, -1},
        {"text", {{"tEXt", {'k', 0}}}, true, false, true, -1},
        {"text with a bad CRC", {{"tEXt", {'k', 0}}}, true, false, true, 0},
        {"IDAT with a bad CRC", {{"IDAT", {1}}}, true, false, false, 0},
        {"unknown ancillary", {{"abCd", {1}}}, true, false, true, -1},
        {"unknown critical", {{"AbCd", {1}}}, true, false, false, -1},
        {"IHDR", {{"IHDR", Bytes(13, 0)}}, true, false, false, -1},
        {"PLTE, none before", {{"PLTE", Palette(1)}}, true, false, true, -1},
        {"PLTE, one before", {{"PLTE", Palette(1)}}, true, true, false, -1},
        {"letters", {{"a@cd", {}}}, true, false, false, -1},
        {"no IEND", {}, false, false, false, -1},
    };
    for (const Case& c : cases) {
        Bytes tail;
        for (size_t i = 0; i < c.chunks.size(); ++i)
            AddChunk(tail, c.chunks[i].first.c_str(), c.chunks[i].second, int(i) == c.badCrc);
        if (c.iend) AddChunk(tail, "IEND", {});
        Bytes file = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
        file.insert(file.end(), tail.begin(), tail.end());
        MemoryStream ms(file);
        kt::png::ChunkInput input;
        input.Reset(&ms.stream);
        uint8_t sig[8];
        ASSERT_TRUE(input.Read(sig, 8));
        kt::png::EndRules rules;
        rules.havePlte = c.havePlte;
        EXPECT_EQ(kt::png::ReadToEnd(input, rules), c.want) << c.what;
    }
}

}  // namespace
