// The APNG frame source behind the exports: the index the open scan leaves
// for the player's start-point rules, and the PNG one frame's chunks make.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "anim/apng_anim.h"
#include "apng_writer.h"
#include "test_support.h"
#include "tools/host_streams.h"

using kttest::ApngWriter;
using Bytes = std::vector<uint8_t>;

namespace {

Bytes Fill(uint32_t w, uint32_t h, std::array<uint8_t, 4> c) {
    Bytes b(size_t(w) * h * 4);
    for (size_t i = 0; i < b.size(); i += 4) std::memcpy(b.data() + i, c.data(), 4);
    return b;
}

const std::array<uint8_t, 4> kRed = {0, 0, 255, 255}, kHalf = {255, 0, 0, 128};

}  // namespace

// Per frame: a frame replacing the whole image, or opaque over it, may be a
// start point; one blended over its rectangle may not; dataBytes counts the
// image data without sequence numbers, over every chunk of the frame.
TEST(ApngInternal, IndexGivesThePlayerItsStartPoints) {
    ApngWriter w(4, 4);
    w.Actl(5);
    w.Fctl(4, 4, 0, 0, 1, 10, 2, 1).Idat(Fill(4, 4, kHalf));         // first: over is source
    w.Fctl(4, 4, 0, 0, 1, 10, 1, 0).Fdat(Fill(4, 4, kHalf), 4, 4, 5);  // source, whole
    w.Fctl(4, 4, 0, 0, 1, 10, 0, 1).Fdat(Fill(4, 4, kHalf), 4, 4);     // over, whole
    w.Fctl(2, 2, 1, 1, 1, 10, 2, 0).Fdat(Fill(2, 2, kRed), 2, 2);      // source, part
    w.Fctl(4, 4, 0, 0, 1, 10, 0, 1).Fdat(Fill(4, 4, kRed), 4, 4);      // over, whole
    const Bytes file = w.End();
    kthost::MemoryStream stream(file);
    ApngFrames frames;
    AnimIndex index;
    ASSERT_TRUE(frames.Open(stream.stream(), index));
    EXPECT_TRUE(frames.animated());
    ASSERT_EQ(index.frames.size(), 5u);
    struct Want {
        Dispose dispose;
        bool covers, opaque;
    } const want[] = {{Dispose::Background, true, true},  // previous on the first frame clears
                      {Dispose::Background, true, true},
                      {Dispose::Keep, true, false},
                      {Dispose::Previous, false, true},
                      {Dispose::Keep, true, false}};
    for (size_t k = 0; k < 5; ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(index.frames[k].dispose, want[k].dispose);
        EXPECT_EQ(index.frames[k].coversScreen, want[k].covers);
        EXPECT_EQ(index.frames[k].opaque, want[k].opaque);
    }
    const uint32_t data16 = uint32_t(ApngWriter::Data(Fill(4, 4, kHalf), 4, 4).size());
    EXPECT_EQ(index.frames[0].dataBytes, data16);
    EXPECT_EQ(index.frames[1].dataBytes, data16);  // split over several fdAT chunks
    EXPECT_EQ(index.frames[3].dataBytes, uint32_t(ApngWriter::Data(Fill(2, 2, kRed), 2, 2).size()));
}

// The bytes a frame's decode reads are a PNG of their own: a still decoder
// gives the frame's pixels from them, fdAT chunks joined as IDAT chunks with
// their CRCs made anew. A data chunk whose CRC is wrong keeps a wrong one.
TEST(ApngInternal, FrameBytesAreAPngOfTheFrameAlone) {
    Bytes pixels = Fill(3, 2, kHalf);
    pixels[5] = 77;
    for (bool damage : {false, true}) {
        ApngWriter w(5, 5);
        w.Actl(2);
        w.Fctl(5, 5, 0, 0, 1, 10).Idat(Fill(5, 5, kRed));
        w.Fctl(3, 2, 1, 2, 1, 10);
        const size_t at = w.bytes.size();
        w.Fdat(pixels, 3, 2, 4);
        if (damage) w.bytes[at + 13] ^= 0x40;  // a byte of the first fdAT's data
        const Bytes file = w.End();
        kthost::MemoryStream stream(file);
        stream.stream()->seek(stream.stream()->user, int32_t(at), 0);
        PngLayout layout;
        layout.depth = 8;
        layout.colorType = 6;
        FramePngBytes bytes(stream.stream(), layout, 3, 2, true);
        Bytes png;
        uint8_t b;
        while (bytes.Read(&b, 1)) png.push_back(b);
        const auto r = kttest::DecodeBytes(png);
        ASSERT_EQ(r.info, 1);
        EXPECT_EQ(r.width, 3);
        EXPECT_EQ(r.height, 2);
        if (damage) {
            EXPECT_EQ(r.frameOk, std::vector<int>{0});
        } else {
            ASSERT_EQ(r.frameOk, std::vector<int>{1});
            EXPECT_TRUE(r.frames[0] == pixels);
        }
    }
}
