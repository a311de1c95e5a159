// The BMP reader and writer through the exports: every depth and compression
// on small bitmaps built here, run-length details, buffers with gaps between
// rows, repeated frame reads, the bundled test images, and the writer's bytes.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fixtures.h"
#include "test_support.h"

using kttest::FaultyStream;

namespace {

using Bytes = std::vector<uint8_t>;

// Little-endian values at a position (kttest::Put16/Put32 append).
void Put16(Bytes& b, size_t at, uint32_t v) {
    b[at] = uint8_t(v);
    b[at + 1] = uint8_t(v >> 8);
}
void Put32(Bytes& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
}
uint32_t Get32(const Bytes& b, size_t at) {
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 |
           uint32_t(b[at + 3]) << 24;
}

// A bitmap file: headers, then `between` (palette or masks), then `data`.
// An information header larger than 40 bytes is written at its full size,
// its bytes beyond the first 40 taken from `headerTail`.
struct Bmp {
    int32_t width = 1;
    int32_t height = 1;
    uint16_t bpp = 24;
    uint32_t compression = 0;
    uint32_t coloursUsed = 0;
    uint32_t headerSize = 40;
    Bytes headerTail;
    Bytes between;
    Bytes data;
    int64_t dataOffset = -1;  // -1: right behind `between`

    Bytes Build() const {
        size_t info = headerSize > 40 ? headerSize : 40;
        Bytes b(14 + info, 0);
        b[0] = 'B';
        b[1] = 'M';
        Put32(b, 14, headerSize);
        Put32(b, 18, uint32_t(width));
        Put32(b, 22, uint32_t(height));
        Put16(b, 26, 1);
        Put16(b, 28, bpp);
        Put32(b, 30, compression);
        Put32(b, 46, coloursUsed);
        for (size_t i = 0; i < headerTail.size() && 54 + i < b.size(); ++i) b[54 + i] = headerTail[i];
        b.insert(b.end(), between.begin(), between.end());
        Put32(b, 10, dataOffset >= 0 ? uint32_t(dataOffset) : uint32_t(b.size()));
        b.insert(b.end(), data.begin(), data.end());
        Put32(b, 2, uint32_t(b.size()));
        return b;
    }
};

uint32_t Px(uint8_t b, uint8_t g, uint8_t r) {
    return 0xFF000000u | uint32_t(r) << 16 | uint32_t(g) << 8 | b;
}

// A palette of count entries B, G, R, reserved: entry i = (i, 2i, 3i) with
// a reserved byte the reader must ignore.
Bytes Palette(int count) {
    Bytes p;
    for (int i = 0; i < count; ++i) {
        p.push_back(uint8_t(i + 1));
        p.push_back(uint8_t(2 * i + 1));
        p.push_back(uint8_t(3 * i + 1));
        p.push_back(0x5A);
    }
    return p;
}
uint32_t Pal(int i) { return Px(uint8_t(i + 1), uint8_t(2 * i + 1), uint8_t(3 * i + 1)); }

struct Decoded {
    int info = 0;
    int frame = 0;
    int width = 0;
    int height = 0;
    std::vector<uint32_t> pixels;  // top-down, width per row
};

// Decodes frame 0 into a zeroed buffer of rows of 4 x width bytes.
Decoded Decode(const Bytes& file, int32_t chunk = 0, int64_t chunkFrom = 0) {
    Decoded out;
    FaultyStream s(file);
    s.chunk = chunk;
    s.chunkFrom = chunkFrom;
    ImageDecoder d;
    ktCreateDecoder(&d);
    d.stream = s.stream();
    out.info = ktReadImageInfo(&d);
    out.width = d.width;
    out.height = d.height;
    if (out.info && d.width > 0 && d.width <= 16383 && d.height > 0 && d.height <= 16383) {
        out.pixels.assign(size_t(d.width) * d.height, 0);
        d.pixels = reinterpret_cast<uint8_t*>(out.pixels.data());
        d.stride = d.width * 4;
        out.frame = ktReadImageFrame(&d, 0);
    }
    ktDestroyDecoder(&d);
    return out;
}

// ---------------------------------------------------------------------------
// Every depth and compression.

struct DecodeCase {
    const char* name;
    Bmp bmp;
    std::vector<uint32_t> expected;  // top-down
};

Bytes Masks(uint32_t r, uint32_t g, uint32_t b) {
    Bytes m;
    kttest::Put32(m, r);
    kttest::Put32(m, g);
    kttest::Put32(m, b);
    return m;
}

std::vector<DecodeCase> DecodeCases() {
    std::vector<DecodeCase> cases;
    {
        // 3 x 2 bottom-up: rows of 9 pixel bytes and 3 fill bytes; the second
        // stored row is the top row.
        Bmp b;
        b.width = 3;
        b.height = 2;
        b.data = {1, 2, 3, 4, 5, 6, 7, 8, 9, 0xEE, 0xEE, 0xEE,
                  11, 12, 13, 14, 15, 16, 17, 18, 19, 0xEE, 0xEE, 0xEE};
        cases.push_back({"rgb24_bottom_up", b,
                         {Px(11, 12, 13), Px(14, 15, 16), Px(17, 18, 19),
                          Px(1, 2, 3), Px(4, 5, 6), Px(7, 8, 9)}});
        b.height = -2;
        cases.push_back({"rgb24_top_down", b,
                         {Px(1, 2, 3), Px(4, 5, 6), Px(7, 8, 9),
                          Px(11, 12, 13), Px(14, 15, 16), Px(17, 18, 19)}});
        b.compression = 1;  // not consulted at 24 bits
        cases.push_back({"rgb24_compression_ignored", b, cases.back().expected});
    }
    {
        // Wide enough for the vector paths and their scalar tails.
        Bmp b;
        b.width = 37;
        b.height = -1;
        std::vector<uint32_t> want;
        for (int x = 0; x < 37; ++x) {
            b.data.insert(b.data.end(), {uint8_t(x), uint8_t(x + 100), uint8_t(255 - x)});
            want.push_back(Px(uint8_t(x), uint8_t(x + 100), uint8_t(255 - x)));
        }
        b.data.resize(b.data.size() + 1);  // 111 bytes of pixels, 1 of fill
        cases.push_back({"rgb24_wide_row", b, want});
        Bmp c = b;
        c.bpp = 32;
        c.data.clear();
        for (int x = 0; x < 37; ++x)
            c.data.insert(c.data.end(), {uint8_t(x), uint8_t(x + 100), uint8_t(255 - x), uint8_t(x * 7)});
        cases.push_back({"rgb32_wide_row", c, want});
    }
    {
        // The fourth byte is ignored and alpha is 255.
        Bmp b;
        b.bpp = 32;
        b.width = 2;
        b.height = 1;
        b.data = {10, 20, 30, 0, 40, 50, 60, 0x80};
        cases.push_back({"rgb32", b, {Px(10, 20, 30), Px(40, 50, 60)}});
        b.compression = 3;
        b.between = Masks(0xFF0000, 0xFF00, 0xFF);
        cases.push_back({"rgb32_standard_masks", b, {Px(10, 20, 30), Px(40, 50, 60)}});
        b.between = Masks(0xFF, 0xFF00, 0xFF0000);  // x, B, G, R
        cases.push_back({"rgb32_masks_xbgr", b, {Px(30, 20, 10), Px(60, 50, 40)}});
        // 10-10-10: each channel keeps its top 8 bits.
        b.between = Masks(0x3FF00000, 0x000FFC00, 0x000003FF);
        b.data.clear();
        kttest::Put32(b.data, (0x3FFu << 20) | (0x200u << 10) | 0x0FFu);
        kttest::Put32(b.data, 0xC0000000u | (0x004u << 20) | (0x3FCu << 10) | 0x001u);
        cases.push_back({"rgb32_masks_10bit", b, {Px(0x3F, 0x80, 0xFF), Px(0x00, 0xFF, 0x01)}});
        // A 3-bit channel moves to the top of its byte, zeros below.
        b.between = Masks(0x7, 0x38, 0);
        b.data = {0x3F, 0, 0, 0, 0x05, 0, 0, 0};
        cases.push_back({"rgb32_masks_narrow", b, {Px(0, 0xE0, 0xE0), Px(0, 0, 0xA0)}});
    }
    {
        Bmp b;
        b.bpp = 16;
        b.width = 3;
        b.height = 1;
        b.data = {0xFF, 0x7F, 0x01, 0x00, 0x00, 0x7C, 0, 0};  // 2 fill bytes
        cases.push_back({"rgb16_555", b, {Px(0xF8, 0xF8, 0xF8), Px(0x08, 0, 0), Px(0, 0, 0xF8)}});
        b.compression = 3;
        b.between = Masks(0xF800, 0x07E0, 0x001F);
        b.data = {0xFF, 0xFF, 0xE0, 0x07, 0x00, 0x08, 0, 0};
        cases.push_back({"rgb16_565", b, {Px(0xF8, 0xFC, 0xF8), Px(0, 0xFC, 0), Px(0, 0, 0x08)}});
        // 4-4-4 with the alpha bits ignored; a 10-bit red keeps its top 8.
        b.between = Masks(0x0F00, 0x00F0, 0x000F);
        b.data = {0x21, 0xF3, 0xFF, 0xFF, 0, 0, 0, 0};
        cases.push_back({"rgb16_444", b, {Px(0x10, 0x20, 0x30), Px(0xF0, 0xF0, 0xF0), Px(0, 0, 0)}});
        b.between = Masks(0xFFC0, 0x0038, 0x0007);
        b.data = {0x7F, 0x80, 0xC5, 0xFF, 0, 0, 0, 0};
        cases.push_back({"rgb16_wide_red", b, {Px(0xE0, 0xE0, 0x80), Px(0xA0, 0, 0xFF), Px(0, 0, 0)}});
        Bmp z = b;
        z.compression = 5;  // unknown: all masks 0
        z.between.clear();
        cases.push_back({"rgb16_unknown_compression_black", z, {Px(0, 0, 0), Px(0, 0, 0), Px(0, 0, 0)}});
    }
    {
        // 3 pixels of 1 bit in a 4-byte row: the 5 low bits are ignored.
        Bmp b;
        b.bpp = 1;
        b.width = 3;
        b.height = 2;
        b.between = Palette(2);
        b.data = {0xBF, 0xFF, 0xFF, 0xFF, 0x5F, 0, 0, 0};
        cases.push_back({"pal1", b, {Pal(0), Pal(1), Pal(0), Pal(1), Pal(0), Pal(1)}});
        b.coloursUsed = 1;
        b.between = Palette(1);
        cases.push_back({"pal1_one_colour", b, {Pal(0), Px(0, 0, 0), Pal(0), Px(0, 0, 0), Pal(0), Px(0, 0, 0)}});
        Bmp w;
        w.bpp = 1;
        w.width = 11;
        w.height = 1;
        w.between = Palette(2);
        w.data = {0xA5, 0x40, 0, 0};
        cases.push_back({"pal1_wide", w,
                         {Pal(1), Pal(0), Pal(1), Pal(0), Pal(0), Pal(1), Pal(0), Pal(1),
                          Pal(0), Pal(1), Pal(0)}});
    }
    {
        Bmp b;
        b.bpp = 4;
        b.width = 3;
        b.height = 1;
        b.between = Palette(16);
        b.data = {0x1F, 0x2F, 0, 0};
        cases.push_back({"pal4", b, {Pal(1), Pal(15), Pal(2)}});
        b.coloursUsed = 2;  // index 15 and 2 beyond the palette: black
        b.between = Palette(2);
        cases.push_back({"pal4_short_palette", b, {Pal(1), Px(0, 0, 0), Px(0, 0, 0)}});
    }
    {
        Bmp b;
        b.bpp = 8;
        b.width = 2;
        b.height = 2;
        b.coloursUsed = 3;
        b.between = Palette(3);
        b.data = {2, 5, 0, 0, 0, 1, 0, 0};
        cases.push_back({"pal8", b, {Pal(0), Pal(1), Pal(2), Px(0, 0, 0)}});
        // Colours used above 256 means a full palette.
        b.coloursUsed = 300;
        b.between = Palette(256);
        cases.push_back({"pal8_colours_used_too_big", b, {Pal(0), Pal(1), Pal(2), Pal(5)}});
        // Room for a larger palette than needed: only n entries are read.
        b.coloursUsed = 2;
        b.between = Palette(256);
        cases.push_back({"pal8_gap_before_data", b, {Pal(0), Pal(1), Px(0, 0, 0), Px(0, 0, 0)}});
    }
    {
        // Larger information headers: the palette follows the real header,
        // masks stay at byte 54 (inside the header).
        Bmp b;
        b.bpp = 8;
        b.width = 2;
        b.height = -1;
        b.headerSize = 108;
        b.headerTail = Bytes(68, 0x77);  // a decoy where a 40-byte header's palette would be
        b.coloursUsed = 4;
        b.between = Palette(4);
        b.data = {3, 1, 0, 0};
        cases.push_back({"pal8_v4_header", b, {Pal(3), Pal(1)}});
        b.headerSize = 124;
        b.headerTail = Bytes(84, 0x77);
        cases.push_back({"pal8_v5_header", b, {Pal(3), Pal(1)}});
        Bmp m;
        m.bpp = 16;
        m.compression = 3;
        m.width = 1;
        m.height = 1;
        m.headerSize = 124;
        m.headerTail = Masks(0xF800, 0x07E0, 0x001F);
        m.headerTail.resize(84, 0);
        m.data = {0xE0, 0x07, 0, 0};
        cases.push_back({"rgb16_masks_in_v5_header", m, {Px(0, 0xFC, 0)}});
        Bmp small = b;  // a size field below 40 still puts the palette at 54
        small.headerSize = 16;
        small.headerTail.clear();
        cases.push_back({"pal8_small_header_field", small, {Pal(3), Pal(1)}});
    }
    {
        // RLE8: a run, an odd absolute run with its pad byte, end of line, a
        // delta, end of bitmap. Unreached pixels stay as they were (zero).
        Bmp b;
        b.bpp = 8;
        b.compression = 1;
        b.width = 4;
        b.height = 3;
        b.coloursUsed = 8;
        b.between = Palette(8);
        b.data = {2, 5,  0, 3, 1, 2, 3, 0xEE,  0, 0,
                  0, 2, 1, 1,  1, 7,  0, 1};
        // Row 0 draws 5 5 then takes 2 of the 3 indices (1 2), pads after an
        // even count taken (none), and resumes at the third index: 3, 0xEE is
        // an encoded run clipped to nothing (x = 4). Then end of line, delta
        // (1, 1) to x 1 of row 2, one pixel of 7, end of bitmap.
        const uint32_t z = 0;
        cases.push_back({"rle8", b,
                         {z, Pal(7), z, z,  // stored row 2
                          z, z, z, z,        // stored row 1
                          Pal(5), Pal(5), Pal(1), Pal(2)}});
        b.height = -3;
        cases.push_back({"rle8_top_down", b,
                         {Pal(5), Pal(5), Pal(1), Pal(2), z, z, z, z, z, Pal(7), z, z}});
    }
    {
        // RLE4: alternating nibbles of a run; an absolute run of 5 with three
        // nibbles of padding.
        Bmp b;
        b.bpp = 4;
        b.compression = 2;
        b.width = 8;
        b.height = -2;
        b.between = Palette(16);
        b.data = {3, 0x12,  0, 0,  0, 5, 0x34, 0x56, 0x7F, 0xFF,  2, 0x89,  0, 1};
        const uint32_t z = 0;
        cases.push_back({"rle4", b,
                         {Pal(1), Pal(2), Pal(1), z, z, z, z, z,
                          Pal(3), Pal(4), Pal(5), Pal(6), Pal(7), Pal(8), Pal(9), z}});
    }
    {
        // Run-length edge cases on a 3-pixel-wide image of 3 rows, top-down.
        Bmp b;
        b.bpp = 8;
        b.compression = 1;
        b.width = 3;
        b.height = -3;
        b.between = Palette(256);
        const uint32_t z = 0;
        // An encoded run past the row's end draws up to it; an absolute run
        // that starts there takes nothing, so its "indices" are the next
        // commands: end of line, then a pixel of 9.
        b.data = {5, 4,  0, 4, 0, 0, 1, 9,  0, 1};
        cases.push_back({"rle8_runs_clipped_at_row_end", b,
                         {Pal(4), Pal(4), Pal(4), Pal(9), z, z, z, z, z}});
        // An absolute run cut at the row's end takes 2 of 4 indices, skips
        // no padding (even count taken) and resumes at the third index.
        b.data = {1, 1,  0, 4, 2, 3, 0, 0,  1, 7,  0, 1};
        cases.push_back({"rle8_absolute_run_cut", b,
                         {Pal(1), Pal(2), Pal(3), Pal(7), z, z, z, z, z}});
        // Three taken of an odd run: one pad byte skipped.
        b.data = {0, 3, 5, 6, 7, 0xAA,  0, 0,  1, 8,  0, 1};
        cases.push_back({"rle8_odd_absolute_run_padding", b,
                         {Pal(5), Pal(6), Pal(7), Pal(8), z, z, z, z, z}});
        // A delta that moves x past the row's end wraps to the next row
        // before dy is added: from (2, 0) by (2, 1) to (0, 2).
        b.data = {2, 1,  0, 2, 2, 1,  1, 3,  0, 1};
        cases.push_back({"rle8_delta_wraps_before_dy", b,
                         {Pal(1), Pal(1), z, z, z, z, Pal(3), z, z}});
        // End of line after the last row ends decoding; what follows is
        // ignored.
        b.data = {3, 1,  0, 0,  3, 2,  0, 0,  3, 3,  0, 0,  3, 4};
        cases.push_back({"rle8_end_of_line_after_last_row", b,
                         {Pal(1), Pal(1), Pal(1), Pal(2), Pal(2), Pal(2), Pal(3), Pal(3), Pal(3)}});
        // A delta below the last row ends decoding.
        b.data = {1, 1,  0, 2, 0, 3,  1, 2};
        cases.push_back({"rle8_delta_past_last_row", b, {Pal(1), z, z, z, z, z, z, z, z}});
        // Data that runs out inside a command keeps what was drawn.
        b.data = {2, 6,  0, 5, 1};
        cases.push_back({"rle8_data_ends_in_absolute_run", b, {Pal(6), Pal(6), Pal(1), z, z, z, z, z, z}});
        b.data = {2, 6,  0, 2, 1};
        cases.push_back({"rle8_data_ends_in_delta", b, {Pal(6), Pal(6), z, z, z, z, z, z, z}});
        b.data = {1, 6,  3};
        cases.push_back({"rle8_data_ends_in_pair", b, {Pal(6), z, z, z, z, z, z, z, z}});
    }
    {
        // Runs that straddle the end of the first 1024-byte chunk: 255
        // deltas of (0, 0) fill bytes 0 to 1019; the absolute run's command
        // sits at 1020, its third index byte (whose low nibble is padding
        // for RLE4) and the padding after it in the next chunk.
        Bmp b;
        b.bpp = 4;
        b.compression = 2;
        b.width = 6;
        b.height = -1;
        b.between = Palette(16);
        for (int i = 0; i < 255; ++i) b.data.insert(b.data.end(), {0, 2, 0, 0});
        b.data.insert(b.data.end(), {0, 5, 0x12, 0x34, 0x5F, 0xFF,  1, 0x60,  0, 1});
        cases.push_back({"rle4_padding_in_next_chunk", b,
                         {Pal(1), Pal(2), Pal(3), Pal(4), Pal(5), Pal(6)}});
        Bmp e = b;
        e.bpp = 8;
        e.compression = 1;
        e.width = 4;
        e.between = Palette(256);
        e.data.resize(1020);
        e.data.insert(e.data.end(), {0, 3, 7, 8, 9, 0xFF,  1, 10,  0, 1});
        cases.push_back({"rle8_padding_in_next_chunk", e, {Pal(7), Pal(8), Pal(9), Pal(10)}});
    }
    return cases;
}

class BmpDecode : public testing::TestWithParam<DecodeCase> {};

TEST_P(BmpDecode, MatchesExpectedPixels) {
    const DecodeCase& c = GetParam();
    Decoded got = Decode(c.bmp.Build());
    ASSERT_EQ(got.info, 1);
    ASSERT_EQ(got.frame, 1);
    EXPECT_EQ(got.width, c.bmp.width);
    EXPECT_EQ(got.height, c.bmp.height < 0 ? -c.bmp.height : c.bmp.height);
    EXPECT_EQ(got.pixels, c.expected);
}

// The same through a stream that hands over the pixel data a few bytes at a
// time.
TEST_P(BmpDecode, PixelDataInSmallPieces) {
    const DecodeCase& c = GetParam();
    Bytes file = c.bmp.Build();
    for (int32_t chunk : {1, 3, 7}) {
        Decoded got = Decode(file, chunk, Get32(file, 10));
        ASSERT_EQ(got.frame, 1) << chunk;
        EXPECT_EQ(got.pixels, c.expected) << chunk;
    }
}

// A buffer whose stride leaves a gap after every row, allocated to exactly
// (height - 1) x stride + 4 x width bytes: the gaps are never touched and
// nothing is written past the end (the sanitizer build checks the latter).
TEST_P(BmpDecode, MinimumBufferWithGapsBetweenRows) {
    const DecodeCase& c = GetParam();
    FaultyStream s(c.bmp.Build());
    ImageDecoder d;
    ktCreateDecoder(&d);
    d.stream = s.stream();
    ASSERT_EQ(ktReadImageInfo(&d), 1);
    const int32_t stride = d.width * 4 + 12;
    const size_t size = size_t(d.height - 1) * stride + size_t(d.width) * 4;
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[size]);
    std::memset(buffer.get(), 0xAB, size);
    d.pixels = buffer.get();
    d.stride = stride;
    ASSERT_EQ(ktReadImageFrame(&d, 0), 1);
    for (int32_t y = 0; y < d.height; ++y) {
        const uint8_t* row = buffer.get() + size_t(y) * stride;
        for (int32_t x = 0; x < d.width; ++x) {
            uint32_t want = c.expected[size_t(y) * d.width + x];
            uint32_t have;
            std::memcpy(&have, row + 4 * x, 4);
            if (want == 0) want = 0xABABABABu;  // unreached RLE pixel: buffer kept
            EXPECT_EQ(have, want) << "row " << y << " x " << x;
        }
        if (y + 1 < d.height) {
            for (int32_t i = d.width * 4; i < stride; ++i) ASSERT_EQ(row[i], 0xAB) << "gap of row " << y;
        }
    }
    ktDestroyDecoder(&d);
}

// A second frame read decodes again: palette and masks come from their fixed
// place, not from where the first read left the stream.
TEST_P(BmpDecode, SecondFrameReadDecodesAgain) {
    const DecodeCase& c = GetParam();
    FaultyStream s(c.bmp.Build());
    ImageDecoder d;
    ktCreateDecoder(&d);
    d.stream = s.stream();
    ASSERT_EQ(ktReadImageInfo(&d), 1);
    std::vector<uint32_t> first(c.expected.size(), 0), second(c.expected.size(), 0);
    d.stride = d.width * 4;
    d.pixels = reinterpret_cast<uint8_t*>(first.data());
    ASSERT_EQ(ktReadImageFrame(&d, 0), 1);
    d.pixels = reinterpret_cast<uint8_t*>(second.data());
    ASSERT_EQ(ktReadImageFrame(&d, 0), 1);
    EXPECT_EQ(first, c.expected);
    EXPECT_EQ(second, c.expected);
    ktDestroyDecoder(&d);
}

// A file cut after any byte: the header and the palette or masks must be
// whole; after that the decode succeeds with the stored rows that arrived
// whole, and the rest of the buffer as it was.
TEST_P(BmpDecode, CutAnywhere) {
    const DecodeCase& c = GetParam();
    if (c.bmp.bpp <= 8 && c.bmp.compression != 0) return;  // run-length: own cases
    const Bytes file = c.bmp.Build();
    const size_t offset = Get32(file, 10);
    const int32_t rows = c.bmp.height < 0 ? -c.bmp.height : c.bmp.height;
    const size_t rowBytes = ((size_t(c.bmp.bpp) * c.bmp.width + 31) & ~size_t(31)) / 8;
    // The end of the palette or masks that the frame read needs whole.
    size_t needed = 54;
    if (c.bmp.bpp <= 8) {
        size_t n = size_t(1) << c.bmp.bpp;
        if (c.bmp.coloursUsed != 0 && c.bmp.coloursUsed < n) n = c.bmp.coloursUsed;
        needed = (c.bmp.headerSize > 40 ? 14 + c.bmp.headerSize : 54) + 4 * n;
    } else if (c.bmp.compression == 3) {
        needed = 66;
    }
    for (size_t cut = 0; cut < file.size(); ++cut) {
        Decoded got = Decode(Bytes(file.begin(), file.begin() + cut));
        if (cut < 54) {
            EXPECT_EQ(got.info, 0) << cut;
            continue;
        }
        ASSERT_EQ(got.info, 1) << cut;
        if (cut < needed) {
            EXPECT_EQ(got.frame, 0) << cut;
            continue;
        }
        ASSERT_EQ(got.frame, 1) << cut;
        const size_t whole = cut < offset ? 0 : (cut - offset) / rowBytes;
        for (int32_t r = 0; r < rows; ++r) {
            const int32_t y = c.bmp.height < 0 ? r : rows - 1 - r;  // stored row r
            for (int32_t x = 0; x < c.bmp.width; ++x) {
                const size_t i = size_t(y) * c.bmp.width + x;
                ASSERT_EQ(got.pixels[i], size_t(r) < whole ? c.expected[i] : 0u)
                    << "cut " << cut << " stored row " << r << " x " << x;
            }
        }
    }
}

// Callbacks that report more than they were asked for, or a negative count,
// are never trusted to size a copy: no crash, no access outside the buffers.
TEST_P(BmpDecode, HostileReadResults) {
    const DecodeCase& c = GetParam();
    for (int variant = 0; variant < 2; ++variant) {
        FaultyStream s(c.bmp.Build());
        (variant == 0 ? s.lieLarge : s.lieNegative) = true;
        ImageDecoder d;
        ktCreateDecoder(&d);
        d.stream = s.stream();
        if (ktReadImageInfo(&d)) {
            std::vector<uint32_t> pixels(size_t(d.width) * d.height);
            d.pixels = reinterpret_cast<uint8_t*>(pixels.data());
            d.stride = d.width * 4;
            ktReadImageFrame(&d, 0);
        }
        ktDestroyDecoder(&d);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, BmpDecode, testing::ValuesIn(DecodeCases()),
                         [](const testing::TestParamInfo<DecodeCase>& i) { return std::string(i.param.name); });

// ---------------------------------------------------------------------------
// Refusals.

struct RefusalCase {
    const char* name;
    Bytes file;
    bool headerOk;  // false: the header read fails; true: the frame read does
};

std::vector<RefusalCase> RefusalCases() {
    std::vector<RefusalCase> cases;
    auto add = [&](const char* name, const Bmp& b, bool headerOk) {
        cases.push_back({name, b.Build(), headerOk});
    };
    // The file of b pointing its pixel data at dataOffset, cut to size bytes.
    auto addCut = [&](const char* name, const Bmp& b, uint32_t dataOffset, size_t size) {
        Bytes cut = b.Build();
        Put32(cut, 10, dataOffset);
        cut.resize(size);
        cases.push_back({name, cut, true});
    };
    Bmp rgb;
    rgb.width = 2;
    rgb.height = 2;
    rgb.data = Bytes(16, 1);
    {
        Bmp b = rgb;
        b.width = 0;
        add("width_0", b, false);
        b.width = -2;
        add("width_negative", b, false);
        b = rgb;
        b.height = 16384;
        add("height_16384", b, false);
        b.height = -16384;
        add("height_minus_16384", b, false);
        for (uint16_t bpp : {0, 2, 3, 64}) {
            b = rgb;
            b.bpp = bpp;
            cases.push_back({"", b.Build(), false});
            cases.back().name = bpp == 0 ? "bpp_0" : bpp == 2 ? "bpp_2" : bpp == 3 ? "bpp_3" : "bpp_64";
        }
        Bytes shortInfo = rgb.Build();
        shortInfo.resize(14 + 39);
        cases.push_back({"info_header_short", shortInfo, false});
        Bytes shortFile = rgb.Build();
        shortFile.resize(13);
        cases.push_back({"file_header_short", shortFile, false});
    }
    {
        Bmp b = rgb;
        b.width = 16384;
        add("width_16384", b, true);
        b = rgb;
        b.height = 0;
        add("height_0", b, true);
    }
    {
        Bmp p;
        p.width = 2;
        p.height = 1;
        p.data = Bytes(4, 0);
        struct { const char* name; uint16_t bpp; uint32_t compression; } bad[] = {
            {"pal8_compression_2", 8, 2}, {"pal4_compression_1", 4, 1},
            {"pal1_compression_1", 1, 1}, {"pal8_compression_3", 8, 3},
            {"pal4_compression_4", 4, 4}};
        for (const auto& k : bad) {
            Bmp b = p;
            b.bpp = k.bpp;
            b.compression = k.compression;
            b.between = Palette(1 << k.bpp);
            add(k.name, b, true);
        }
        // The palette must fit in front of the pixel data ...
        Bmp b = p;
        b.bpp = 8;
        b.coloursUsed = 4;
        b.between = Palette(4);
        b.dataOffset = 54 + 15;
        add("palette_does_not_fit", b, true);
        b.dataOffset = 40;  // data offset inside the headers: no room at all
        add("data_offset_inside_header", b, true);
        // ... also behind a larger information header ...
        Bmp v = b;
        v.headerSize = 108;
        v.headerTail = Bytes(68, 0);
        v.dataOffset = 14 + 108 + 15;
        add("palette_behind_v4_header_does_not_fit", v, true);
        // ... and be in the file.
        addCut("palette_cut_short", b, 54 + 16, 54 + 10);
    }
    {
        Bmp m;
        m.bpp = 16;
        m.compression = 3;
        m.width = 2;
        m.height = 1;
        m.between = Masks(0xF800, 0x07E0, 0x001F);
        m.data = Bytes(4, 0);
        m.dataOffset = 54 + 11;
        add("rgb16_masks_do_not_fit", m, true);
        m.bpp = 32;
        m.data = Bytes(8, 0);
        add("rgb32_masks_do_not_fit", m, true);
        addCut("masks_cut_short", m, 54 + 12, 54 + 8);
    }
    return cases;
}

class BmpRefusal : public testing::TestWithParam<RefusalCase> {};

TEST_P(BmpRefusal, RefusedWithoutDecoding) {
    const RefusalCase& c = GetParam();
    FaultyStream s(c.file);
    ImageDecoder d;
    ktCreateDecoder(&d);
    d.stream = s.stream();
    ASSERT_EQ(ktReadImageInfo(&d), c.headerOk ? 1 : 0);
    if (c.headerOk) {
        // Whatever size the header claimed, a small guarded buffer stays
        // untouched.
        std::vector<uint8_t> pixels(64, 0xAB);
        d.pixels = pixels.data();
        d.stride = 8;
        EXPECT_EQ(ktReadImageFrame(&d, 0), 0);
        EXPECT_EQ(d.state, Spent);
        EXPECT_EQ(pixels, std::vector<uint8_t>(64, 0xAB));
    } else {
        EXPECT_EQ(d.state, Spent);
    }
    ktDestroyDecoder(&d);
}

INSTANTIATE_TEST_SUITE_P(Cases, BmpRefusal, testing::ValuesIn(RefusalCases()),
                         [](const testing::TestParamInfo<RefusalCase>& i) { return std::string(i.param.name); });

// The reader goes to the palette and the pixel data by absolute seeks and
// reads the palette in one call.
TEST(BmpStreamCalls, PaletteAndDataByAbsoluteSeeks) {
    Bmp b;
    b.bpp = 8;
    b.width = 2;
    b.height = 1;
    b.coloursUsed = 2;
    b.between = Palette(2);
    b.data = {1, 0, 0, 0};
    FaultyStream s(b.Build());
    s.logging = true;
    ImageDecoder d;
    ktCreateDecoder(&d);
    d.stream = s.stream();
    ASSERT_EQ(ktReadImageInfo(&d), 1);
    EXPECT_EQ(s.log, (std::vector<std::string>{"read 8", "seek -8 1", "read 14", "read 40"}));
    s.log.clear();
    uint32_t pixels[2] = {};
    d.pixels = reinterpret_cast<uint8_t*>(pixels);
    d.stride = 8;
    ASSERT_EQ(ktReadImageFrame(&d, 0), 1);
    // The first frame read learns where the information header ends.
    ASSERT_GE(s.log.size(), 5u);
    EXPECT_EQ(s.log[0], "tell");
    EXPECT_EQ(s.log[1], "seek 54 0");
    EXPECT_EQ(s.log[2], "read 8");
    EXPECT_EQ(s.log[3], "seek 62 0");
    EXPECT_EQ(pixels[0], Pal(1));
    EXPECT_EQ(pixels[1], Pal(0));
    // A second read goes to the same places without asking again.
    s.log.clear();
    pixels[0] = pixels[1] = 0;
    ASSERT_EQ(ktReadImageFrame(&d, 0), 1);
    ASSERT_GE(s.log.size(), 4u);
    EXPECT_EQ(s.log[0], "seek 54 0");
    EXPECT_EQ(s.log[1], "read 8");
    EXPECT_EQ(s.log[2], "seek 62 0");
    EXPECT_EQ(pixels[0], Pal(1));
    EXPECT_EQ(pixels[1], Pal(0));
    ktDestroyDecoder(&d);
}

// ---------------------------------------------------------------------------
// The bundled test images.

std::vector<kttest::IndexEntry> BmpIndex() {
    auto rows = kttest::LoadIndex("bmp");
    // Without the data the suite must not pass silently.
    if (rows.empty()) ADD_FAILURE() << "no BMP rows in " << kttest::DataPath("index.tsv");
    return rows;
}

class BmpSuite : public testing::TestWithParam<kttest::IndexEntry> {};

// Checks one decode of a suite file against what the index expects.
void CheckSuiteRow(const kttest::IndexEntry& e, const Decoded& got) {
    if (e.expect == "reject" && e.width < 0) {
        EXPECT_EQ(got.info, 0);
        return;
    }
    ASSERT_EQ(got.info, 1);
    EXPECT_EQ(got.width, e.width);
    EXPECT_EQ(got.height, e.height);
    if (e.expect == "decode") {
        ASSERT_EQ(got.frame, 1);
        Bytes ref = kttest::ReadMaybeGz(kttest::DataPath(e.ref));
        ASSERT_EQ(ref.size(), got.pixels.size() * 4);
        EXPECT_EQ(std::memcmp(ref.data(), got.pixels.data(), ref.size()), 0);
    } else if (e.expect == "reject" || e.expect == "fail-frame") {
        EXPECT_EQ(got.frame, 0);
    }  // "any": no crash is all
}

TEST_P(BmpSuite, AsTheIndexSays) {
    const auto& e = GetParam();
    Bytes file = kttest::ReadFile(kttest::DataPath(e.path));
    ASSERT_FALSE(file.empty());
    CheckSuiteRow(e, Decode(file));
}

// Pixel data handed over a few bytes per read call decodes the same.
TEST_P(BmpSuite, PixelDataInSmallPieces) {
    const auto& e = GetParam();
    Bytes file = kttest::ReadFile(kttest::DataPath(e.path));
    ASSERT_GE(file.size(), 14u);
    CheckSuiteRow(e, Decode(file, 5, Get32(file, 10)));
}

INSTANTIATE_TEST_SUITE_P(Index, BmpSuite, testing::ValuesIn(BmpIndex()),
                         [](const testing::TestParamInfo<kttest::IndexEntry>& i) {
                             return kttest::SafeName(i.param.path);
                         });

// ---------------------------------------------------------------------------
// The writer.

struct Written {
    int result = 0;
    Bytes bytes;
    std::vector<std::string> log;
};

Written Write(int32_t width, int32_t height, const uint8_t* pixels, int32_t stride) {
    FaultyStream out({});
    out.logging = true;
    Written w;
    w.result = kttest::EncodeImage(out.stream(), FormatBmp, width, height,
                                   const_cast<uint8_t*>(pixels), stride);
    w.bytes = out.written;
    w.log = out.log;
    return w;
}

// Pixels whose every byte differs, alpha included.
Bytes Pattern(int32_t width, int32_t height, int32_t stride) {
    Bytes p(size_t(height) * stride, 0xEE);
    for (int32_t y = 0; y < height; ++y)
        for (int32_t i = 0; i < 4 * width; ++i) p[size_t(y) * stride + i] = uint8_t(16 * y + i + 1);
    return p;
}

TEST(BmpWriter, ThreeByTwoTopDown32Bit) {
    const Bytes pixels = Pattern(3, 2, 12);
    Written w = Write(3, 2, pixels.data(), 12);
    EXPECT_EQ(w.result, 1);
    ASSERT_EQ(w.bytes.size(), 78u);
    EXPECT_EQ(w.bytes[0], 'B');
    EXPECT_EQ(w.bytes[1], 'M');
    EXPECT_EQ(Get32(w.bytes, 2), 78u);   // file size
    EXPECT_EQ(Get32(w.bytes, 6), 0u);    // reserved
    EXPECT_EQ(Get32(w.bytes, 10), 54u);  // pixel data offset
    EXPECT_EQ(Get32(w.bytes, 14), 40u);  // header size
    EXPECT_EQ(Get32(w.bytes, 18), 3u);
    EXPECT_EQ(int32_t(Get32(w.bytes, 22)), -2);  // top row first
    EXPECT_EQ(Get32(w.bytes, 26), 1u | (32u << 16));  // planes 1, 32 bits
    for (size_t at = 30; at < 54; at += 4) EXPECT_EQ(Get32(w.bytes, at), 0u) << at;
    // The rows as they are, alpha included, top row first.
    EXPECT_EQ(Bytes(w.bytes.begin() + 54, w.bytes.end()), pixels);
    // One write per header and one per row; no seek.
    EXPECT_EQ(w.log, (std::vector<std::string>{"write 14", "write 40", "write 12", "write 12"}));
}

TEST(BmpWriter, StrideWiderThanRowWritesOnlyThePixels) {
    const Bytes pixels = Pattern(2, 3, 20);
    Written w = Write(2, 3, pixels.data(), 20);
    ASSERT_EQ(w.bytes.size(), 54u + 3 * 8);
    for (int y = 0; y < 3; ++y)
        EXPECT_EQ(Bytes(w.bytes.begin() + 54 + 8 * y, w.bytes.begin() + 62 + 8 * y),
                  Bytes(pixels.begin() + 20 * y, pixels.begin() + 20 * y + 8));
    EXPECT_EQ(w.log.size(), 5u);
}

TEST(BmpWriter, EmptyImagesGetTheHeadersOnly) {
    const Bytes pixels = Pattern(2, 2, 8);
    struct { int32_t width, height; const uint8_t* pixels; } cases[] = {
        {3, 0, pixels.data()}, {0, 2, pixels.data()}, {2, 2, nullptr}};
    for (const auto& c : cases) {
        Written w = Write(c.width, c.height, c.pixels, 8);
        EXPECT_EQ(w.result, 1);
        ASSERT_EQ(w.bytes.size(), 54u);
        EXPECT_EQ(Get32(w.bytes, 2), uint32_t(c.height) * 4 * uint32_t(c.width) + 54);
        EXPECT_EQ(int32_t(Get32(w.bytes, 22)), -c.height);
        EXPECT_EQ(w.log, (std::vector<std::string>{"write 14", "write 40"}));
    }
}

// A stream that keeps the two headers and the size of every later write,
// without reading the pixels it is handed: rows of a record too large to
// allocate all point into one small buffer (stride 0).
struct SizeLog {
    Bytes headers;
    std::vector<int32_t> rows;
    int64_t total = 0;
    static int32_t Write(void* user, void* buffer, int32_t count) {
        SizeLog& log = *static_cast<SizeLog*>(user);
        if (log.headers.size() < 54) {
            const uint8_t* bytes = static_cast<const uint8_t*>(buffer);
            log.headers.insert(log.headers.end(), bytes, bytes + count);
        } else {
            log.rows.push_back(count);
        }
        log.total += count;
        return count;
    }
    static int32_t Other(void*) { return 0; }
    static int32_t Read(void*, void*, int32_t) { return 0; }
    static int32_t Seek(void*, int32_t, int32_t) { return 0; }
};

// Sizes up to the 32-bit fields are written whole; one step beyond refuses
// the record before anything is written. 4 x 107374181 x 10 + 54 is the
// largest file size below 2^32 that a width of ten rows reaches.
TEST(BmpWriter, SizesUpToTheThirtyTwoBitFields) {
    struct Case {
        int32_t width, height;
        bool written;
    } cases[] = {
        {536870911, 1, true},       // a row of 2^31 - 4 bytes
        {536870912, 1, false},      // a row of 2^31 bytes
        {107374181, 10, true},      // file size 2^32 - 2
        {107374182, 10, false},     // file size beyond 2^32 - 1
        {0, INT32_MAX, true},       // headers only, height -(2^31 - 1)
        {INT32_MAX, 0, false},      // a row of 2^33 bytes, even with no rows
        {-1, 1, false},
        {1, -1, false},
        {INT32_MIN, INT32_MIN, false},
    };
    uint8_t pixels[16] = {};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height));
        SizeLog log;
        ImageStream stream{&SizeLog::Read, &SizeLog::Write, &SizeLog::Other, &SizeLog::Seek,
                           &SizeLog::Other, &log};
        const int result = kttest::EncodeImage(&stream, FormatBmp, c.width, c.height, pixels, 0);
        if (!c.written) {
            EXPECT_EQ(result, 0);
            EXPECT_EQ(log.total, 0);
            continue;
        }
        EXPECT_EQ(result, 1);
        ASSERT_EQ(log.headers.size(), 54u);
        const uint64_t rowBytes = 4 * uint64_t(c.width);
        const int64_t rows = c.width > 0 ? c.height : 0;
        EXPECT_EQ(Get32(log.headers, 2), uint32_t(uint64_t(c.height) * rowBytes + 54));
        EXPECT_EQ(Get32(log.headers, 18), uint32_t(c.width));
        EXPECT_EQ(int32_t(Get32(log.headers, 22)), -c.height);
        EXPECT_EQ(log.rows, std::vector<int32_t>(size_t(rows), int32_t(rowBytes)));
        EXPECT_EQ(uint64_t(log.total), uint64_t(c.height) * rowBytes + 54);
    }
}

// Written and read back: the same B, G, R in the same row order, alpha 255.
TEST(BmpWriter, RoundTripThroughTheReader) {
    const int32_t width = 21, height = 5, stride = 4 * width + 4;
    const Bytes pixels = Pattern(width, height, stride);
    Written w = Write(width, height, pixels.data(), stride);
    Decoded back = Decode(w.bytes);
    ASSERT_EQ(back.info, 1);
    ASSERT_EQ(back.frame, 1);
    ASSERT_EQ(back.width, width);
    ASSERT_EQ(back.height, height);
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x) {
            const uint8_t* p = pixels.data() + size_t(y) * stride + 4 * x;
            EXPECT_EQ(back.pixels[size_t(y) * width + x], Px(p[0], p[1], p[2])) << y << " " << x;
        }
}

}  // namespace
