// The decoder front end: state machine, format test, peek and seek back.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "test_support.h"

using kttest::FaultyStream;

namespace {

// A 2 x 1 bottom-up 24-bit bitmap.
std::vector<uint8_t> TinyBmp() {
    return {'B', 'M', 62, 0, 0, 0, 0, 0, 0, 0, 54, 0, 0, 0,
            40, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 1, 0, 24, 0, 0, 0, 0, 0,
            8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
            255, 0, 0, 0, 0, 255, 0, 0};
}

bool AllZeroExceptState(const ImageDecoder& d) {
    ImageDecoder z;
    std::memset(&z, 0, sizeof z);
    z.state = d.state;
    return std::memcmp(&z, &d, sizeof z) == 0;
}

}  // namespace

TEST(DecoderFrontEnd, NullRecordsGiveZero) {
    EXPECT_EQ(ktCreateDecoder(nullptr), 0);
    EXPECT_EQ(ktReadImageInfo(nullptr), 0);
    EXPECT_EQ(ktReadImageFrame(nullptr, 0), 0);
    ktDestroyDecoder(nullptr);
}

TEST(DecoderFrontEnd, NullStreamLeavesRecordFresh) {
    ImageDecoder d;
    ktCreateDecoder(&d);
    EXPECT_EQ(ktReadImageInfo(&d), 0);
    EXPECT_EQ(d.state, Fresh);
    ktDestroyDecoder(&d);
    EXPECT_EQ(d.state, Spent);
    EXPECT_TRUE(AllZeroExceptState(d));
}

// Short peeks and unknown magics: Spent, no codec, stream back where it was.
TEST(DecoderFrontEnd, NoFormatMatched) {
    const std::vector<std::vector<uint8_t>> cases = {
        {},
        {'G', 'I', 'F', '8', '9', 'a'},                  // magic matches, only 6 bytes
        {'X', 'Y', 'Z', 'W', 0, 0, 0, 0, 0, 0},          // nothing matches
        {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0B},   // PNG signature off by one byte
        {0xFF, 0xD8, 0xFE, 0, 0, 0, 0, 0},               // no marker after SOI
        {'W', 'R', 'Z', 1, 0, 0, 0, 0},                  // container magic wants a zero byte
    };
    for (const auto& bytes : cases) {
        FaultyStream s(bytes);
        ImageDecoder d;
        ktCreateDecoder(&d);
        d.stream = s.stream();
        EXPECT_EQ(ktReadImageInfo(&d), 0);
        EXPECT_EQ(d.state, Spent);
        EXPECT_EQ(d.codec, nullptr);
        EXPECT_EQ(s.pos, 0u);
        ktDestroyDecoder(&d);
    }
}

TEST(DecoderFrontEnd, PeekReadsEightAndSeeksBackByWhatItGot) {
    FaultyStream s({'Q', 'Q', 'Q'});
    s.logging = true;
    ImageDecoder d;
    ktCreateDecoder(&d);
    d.stream = s.stream();
    EXPECT_EQ(ktReadImageInfo(&d), 0);
    ASSERT_GE(s.log.size(), 2u);
    EXPECT_EQ(s.log[0], "read 8");
    EXPECT_EQ(s.log[1], "seek -3 1");
    ktDestroyDecoder(&d);
}

// A callback that reports more than it was asked for, or a negative count,
// must not move the seek back beyond the bytes really taken.
TEST(DecoderFrontEnd, HostileReadResultsAreClamped) {
    for (int variant = 0; variant < 2; ++variant) {
        FaultyStream s(TinyBmp());
        s.logging = true;
        (variant == 0 ? s.lieLarge : s.lieNegative) = true;
        ImageDecoder d;
        ktCreateDecoder(&d);
        d.stream = s.stream();
        ktReadImageInfo(&d);
        ASSERT_GE(s.log.size(), 2u);
        EXPECT_EQ(s.log[1], variant == 0 ? "seek -8 1" : "seek 0 1");
        ktDestroyDecoder(&d);
    }
}

TEST(DecoderFrontEnd, BmMagicChoosesBitmapCodecEvenForGarbage) {
    FaultyStream s({'B', 'M', 1, 2, 3, 4, 5, 6, 7, 8});
    ImageDecoder d;
    ktCreateDecoder(&d);
    d.stream = s.stream();
    EXPECT_EQ(ktReadImageInfo(&d), 0);
    EXPECT_EQ(d.state, Spent);
    EXPECT_NE(d.codec, nullptr);  // kept until destroyed
    ktDestroyDecoder(&d);
    EXPECT_TRUE(AllZeroExceptState(d));
}

TEST(DecoderFrontEnd, StateMachineOnAStillImage) {
    FaultyStream s(TinyBmp());
    ImageDecoder d;
    ktCreateDecoder(&d);
    d.stream = s.stream();
    ASSERT_EQ(ktReadImageInfo(&d), 1);
    EXPECT_EQ(d.state, Ready);
    EXPECT_EQ(d.length, 0);
    EXPECT_EQ(d.frameCount, 0);
    EXPECT_EQ(d.frameTimes, nullptr);
    // A second header read is refused and changes nothing.
    EXPECT_EQ(ktReadImageInfo(&d), 0);
    EXPECT_EQ(d.state, Ready);
    // No buffer yet: refused, still Ready.
    EXPECT_EQ(ktReadImageFrame(&d, 0), 0);
    EXPECT_EQ(d.state, Ready);
    uint8_t pixels[8] = {};
    d.pixels = pixels;
    d.stride = 8;
    EXPECT_EQ(ktReadImageFrame(&d, 0), 1);
    EXPECT_EQ(d.state, Ready);
    // A still image has only frame 0.
    EXPECT_EQ(ktReadImageFrame(&d, 1), 0);
    EXPECT_EQ(d.state, Spent);
    EXPECT_EQ(ktReadImageFrame(&d, 0), 0);
    ktDestroyDecoder(&d);
    EXPECT_EQ(d.state, Spent);
    EXPECT_TRUE(AllZeroExceptState(d));
    // Created anew, the record works again.
    ktCreateDecoder(&d);
    EXPECT_EQ(d.state, Fresh);
}

TEST(DecoderFrontEnd, FrameReadBeforeInfoIsRefused) {
    ImageDecoder d;
    ktCreateDecoder(&d);
    uint8_t pixels[8];
    d.pixels = pixels;
    EXPECT_EQ(ktReadImageFrame(&d, 0), 0);
    EXPECT_EQ(d.state, Fresh);
}

// The host sizes its buffer from the reported size. A record whose width or
// height was changed after the header read must not make any codec write
// more than that: the frame read fails and the buffer stays as it was.
TEST(DecoderFrontEnd, FrameReadRefusesARecordResizedAfterTheHeader) {
    // The bundled samples: one file of every format, and two containers.
    const char* files[] = {"rgb24.bmp",     "basn6a08.png", "testorig.jpg",
                           "muybridge.gif", "sprites.wrz",  "walk.wrz"};
    for (const char* name : files) {
        SCOPED_TRACE(name);
        std::vector<uint8_t> bytes = kttest::ReadFile(kttest::DataDir() + "/../../samples/" + name);
        ASSERT_FALSE(bytes.empty());
        for (int shrink = 0; shrink < 2; ++shrink) {
            FaultyStream s(bytes);
            ImageDecoder d;
            ktCreateDecoder(&d);
            d.stream = s.stream();
            ASSERT_EQ(ktReadImageInfo(&d), 1);
            const int32_t stride = d.width * 4;
            if (shrink == 0) {
                d.height -= 1;
            } else {
                d.width -= 1;
            }
            // Exactly what the changed record describes, so that ASan sees
            // any write beyond it.
            std::vector<uint8_t> pixels(size_t(d.height - 1) * stride + size_t(d.width) * 4, 0x5A);
            d.pixels = pixels.data();
            d.stride = stride;
            EXPECT_EQ(ktReadImageFrame(&d, 0), 0);
            EXPECT_EQ(d.state, Spent);
            EXPECT_TRUE(std::all_of(pixels.begin(), pixels.end(), [](uint8_t b) { return b == 0x5A; }));
            ktDestroyDecoder(&d);
        }
    }
}
