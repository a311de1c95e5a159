// JPEG internals: the writer's direct BGRA input against the plain RGB
// repacking path, and the CMYK conversion.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "codecs/jpeg_codec.h"
#include "fixtures.h"
#include "test_support.h"

using kttest::DataPath;
using kttest::ReadFile;

namespace {

// The writer as first designed: the host's rows repacked one at a time into
// a 3-component R, G, B row, same parameters, written to memory.
std::vector<uint8_t> RepackingWrite(const uint8_t* pixels, int width, int height, int stride) {
    jpeg_compress_struct c;
    jpeg_error_mgr errors;
    c.err = jpeg_std_error(&errors);
    jpeg_create_compress(&c);
    // With a null pointer and zero size, jpeg_mem_dest allocates the buffer itself and grows it as
    // needed. It comes from malloc and belongs to this function, so it is released with free
    // below.
    unsigned char* out = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&c, &out, &size);
    c.image_width = JDIMENSION(width);
    c.image_height = JDIMENSION(height);
    c.input_components = 3;
    c.in_color_space = JCS_RGB;
    // The input colour space must be set before this call, which derives the other parameters from
    // it. The settings below must follow it, or the defaults would overwrite them.
    jpeg_set_defaults(&c);
    c.optimize_coding = TRUE;
    c.smoothing_factor = 0;
    // Quality 50 scales the standard quantisation tables by 200 - 2 * 50 = 100 percent, so they
    // are used unchanged.
    jpeg_set_quality(&c, 50, FALSE);
    c.density_unit = 1;
    c.X_density = 96;
    c.Y_density = 96;
    jpeg_start_compress(&c, TRUE);
    // One row buffer serves every scanline. It lives in the image pool, which the library releases
    // when compression finishes, so there is no free for it here.
    JSAMPARRAY row = (*c.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&c), JPOOL_IMAGE,
                                            JDIMENSION(width * 3 + 8), 1);
    const uint8_t* source = pixels;
    while (c.next_scanline < c.image_height) {
        for (int x = 0; x < width; ++x) {
            // Source pixels are B, G, R, A, so byte 2 goes first and byte 0 last; byte 3, the
            // alpha, is never read.
            row[0][3 * x] = source[4 * x + 2];
            row[0][3 * x + 1] = source[4 * x + 1];
            row[0][3 * x + 2] = source[4 * x];
        }
        jpeg_write_scanlines(&c, row, 1);
        // The stride is in bytes and includes any padding after the last pixel, so it can exceed
        // width * 4.
        source += stride;
    }
    // The final buffer pointer and size reach out and size only here, so they must not be read
    // earlier. Destroying the compressor leaves the buffer alone.
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    std::vector<uint8_t> file(out, out + size);
    std::free(out);
    return file;
}

std::vector<uint8_t> LibraryWrite(uint8_t* pixels, int width, int height, int stride) {
    kthost::MemoryStream out;
    // EXPECT rather than ASSERT, because the fatal form needs a function returning void. After a
    // failure the caller still compares whatever was written.
    EXPECT_EQ(kttest::EncodeImage(out.stream(), FormatJpeg, width, height, pixels, stride), 1);
    return out.data();
}

}  // namespace

TEST(JpegWriterInternal, BgraInputGivesTheRepackedFileByteForByte) {
    struct Case {
        // The pad is extra bytes after each row: width 7 with pad 4 gives a stride of 32. With the
        // default 2x2 chroma subsampling a coding unit is 16 x 16 pixels, so 16 x 16 fills one
        // exactly while 17 x 33 leaves partly filled units at the right and bottom edges.
        int width, height, pad;
        int content;  // 0 noise, 1 smooth, 2 hard edges and extremes
    } cases[] = {
        {1, 1, 0, 0},    {2, 1, 0, 2},    {7, 5, 4, 0},     {16, 16, 0, 1},  {17, 33, 12, 2},
        {63, 9, 0, 0},   {333, 177, 4, 1}, {333, 177, 0, 0}, {1001, 3, 8, 2}, {3, 700, 0, 1},
        {640, 480, 64, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " content " +
                     std::to_string(c.content));
        const int stride = c.width * 4 + c.pad;
        std::vector<uint8_t> pixels(size_t(stride) * c.height);
        uint32_t seed = 777u + uint32_t(c.width);
        for (size_t i = 0; i < pixels.size(); ++i) {
            // The unsigned arithmetic wraps, so the sequence is the same on each run. The top byte
            // is taken because the low bits of such a generator repeat after short periods.
            seed = seed * 1664525u + 1013904223u;
            pixels[i] = uint8_t(seed >> 24);  // alpha and padding stay noise
        }
        if (c.content != 0) {
            for (int y = 0; y < c.height; ++y)
                for (int x = 0; x < c.width; ++x) {
                    uint8_t* p = &pixels[size_t(y) * stride + x * 4];
                    if (c.content == 1) {
                        // Values wrap at 256, so wide pictures get a jump among the gradients: in
                        // row 1, x = 84 gives 253 and x = 85 gives 0.
                        p[0] = uint8_t(x * 3 + y);
                        p[1] = uint8_t(y * 2);
                        p[2] = uint8_t(255 - x);
                    } else {
                        // A checkerboard of cells 3 pixels wide and 2 rows high: (3, 0) gives 1
                        // and so 255, (3, 2) gives 2 and so 0. Green is its opposite, and red
                        // switches every 4 columns, out of step with the cells.
                        uint8_t v = ((x / 3 + y / 2) & 1) ? 255 : 0;
                        p[0] = v;
                        p[1] = uint8_t(255 - v);
                        p[2] = uint8_t((x & 4) ? 255 : 0);
                    }
                }
        }
        std::vector<uint8_t> want = RepackingWrite(pixels.data(), c.width, c.height, stride);
        std::vector<uint8_t> got = LibraryWrite(pixels.data(), c.width, c.height, stride);
        // Two empty results would compare equal, so the reference must hold data first.
        ASSERT_FALSE(want.empty());
        EXPECT_TRUE(got == want) << "sizes " << got.size() << " and " << want.size();
    }
}

// The conversion against the references: libjpeg's raw C, M, Y, K samples
// (.cmyk) in, the reference pixels out.
TEST(JpegCmykInternal, ConversionMatchesTheReferences) {
    int checked = 0;
    for (const auto& e : kttest::LoadIndex("jpeg")) {
        if (e.notes.find("4-component") == std::string::npos) continue;
        SCOPED_TRACE(e.path);
        bool adobe = e.notes.find("with Adobe marker") != std::string::npos;
        std::vector<uint8_t> cmyk = ReadFile(DataPath("refs/" + e.path + ".cmyk"));
        std::vector<uint8_t> bgra = kttest::ReadMaybeGz(DataPath(e.ref));
        const size_t count = size_t(e.width) * e.height;
        // Both files hold 4 bytes per pixel. The sizes are checked before the conversion, which is
        // told to handle count pixels whatever the file held.
        ASSERT_EQ(cmyk.size(), count * 4);
        ASSERT_EQ(bgra.size(), count * 4);
        std::vector<uint8_t> out(count * 4);
        // The samples are contiguous, so the whole picture is converted as a single row of count
        // pixels.
        ConvertCmykRow(cmyk.data(), out.data(), int32_t(count), adobe);
        EXPECT_TRUE(out == bgra);
        ++checked;
    }
    // Without a minimum, an index with no matching entries would pass having compared nothing.
    EXPECT_GE(checked, 8);
}

namespace {

// A flat 16 x 16 CMYK file of the given samples, with or without the Adobe
// marker.
std::vector<uint8_t> FlatCmykJpeg(const uint8_t samples[4], bool adobe) {
    jpeg_compress_struct c;
    jpeg_error_mgr errors;
    c.err = jpeg_std_error(&errors);
    jpeg_create_compress(&c);
    unsigned char* out = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&c, &out, &size);
    c.image_width = 16;
    c.image_height = 16;
    c.input_components = 4;
    c.in_color_space = JCS_CMYK;
    jpeg_set_defaults(&c);
    // At quality 100 each quantiser step is 1, and a flat block has only its DC coefficient:
    // sample 255 gives 8 * (255 - 128) = 1016, which decodes to exactly 255. That is why the test
    // can demand exact values.
    jpeg_set_quality(&c, 100, TRUE);
    // The defaults for CMYK turn the marker on, so this has to come after them. It changes only
    // the marker; the samples are stored as given either way.
    c.write_Adobe_marker = adobe ? TRUE : FALSE;
    jpeg_start_compress(&c, TRUE);
    uint8_t row[16 * 4];
    for (int x = 0; x < 16; ++x) std::memcpy(row + 4 * x, samples, 4);
    JSAMPROW rows[1] = {row};
    while (c.next_scanline < c.image_height) jpeg_write_scanlines(&c, rows, 1);
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    std::vector<uint8_t> file(out, out + size);
    std::free(out);
    return file;
}

}  // namespace

// Without the marker samples are ink (0 = none); with it they are inverted.
TEST(JpegCmykInternal, BothMeaningsOfTheSamples) {
    struct Case {
        bool adobe;
        uint8_t samples[4];
        uint8_t grey;
    } cases[] = {
        {false, {0, 0, 0, 0}, 255},
        {false, {255, 255, 255, 255}, 0},
        {true, {255, 255, 255, 255}, 255},
        {true, {0, 0, 0, 0}, 0},
        {true, {255, 255, 255, 0}, 0},  // black sample 0 alone is black
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.adobe ? "adobe " : "plain ") + std::to_string(c.samples[0]) +
                     "," + std::to_string(c.samples[3]));
        std::vector<uint8_t> file = FlatCmykJpeg(c.samples, c.adobe);
        kttest::DecodeResult r = kttest::DecodeBytes(file);
        ASSERT_EQ(r.info, 1);
        // Exactly one good frame is required before frames[0] is indexed.
        ASSERT_EQ(r.frameOk, std::vector<int>{1});
        for (size_t i = 0; i < r.frames[0].size(); i += 4) {
            ASSERT_EQ(r.frames[0][i], c.grey) << i;
            ASSERT_EQ(r.frames[0][i + 1], c.grey) << i;
            ASSERT_EQ(r.frames[0][i + 2], c.grey) << i;
            ASSERT_EQ(r.frames[0][i + 3], 255) << i;
        }
        uint8_t px[4];
        // The same samples go straight through the conversion, without compression between, which
        // tells a conversion error from a decoding one.
        ConvertCmykRow(c.samples, px, 1, c.adobe);
        EXPECT_EQ(px[0], c.grey);
        EXPECT_EQ(px[3], 255);
    }
}
