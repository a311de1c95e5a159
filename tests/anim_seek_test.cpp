// Seeks against forward play on large screens, through the body of the
// fuzz_anim_seek target: seeded random call sequences over generated GIFs
// and WebPs whose canvases reach the snapshot budget.
#include <gtest/gtest.h>

#include <random>

#include "fuzz/seek_harness.h"

namespace {

// Input i: GIF or WebP, looping or not, random calls and frames.
std::vector<uint8_t> Input(int i, int calls) {
    std::mt19937 rng(uint32_t(1000 + i));
    const uint8_t mode = uint8_t((i % 2) | (i & 2 ? 4 : 0));
    std::vector<uint8_t> in = {mode, uint8_t(calls)};
    for (int i = 0; i < 2 * calls + 400; ++i) in.push_back(uint8_t(rng()));
    return in;
}

// The first pixel of frame k as B, G, R, A.
std::array<uint8_t, 4> FirstPixel(const std::vector<uint8_t>& file, int k) {
    kthost::MemoryStream s(file.data(), file.size());
    ImageAnim* anim = ktCreateAnim(s.stream(), 0);
    EXPECT_NE(anim, nullptr);
    int32_t w = 0, h = 0;
    ktGetAnimSize(anim, &w, &h);
    std::vector<uint8_t> px(size_t(w) * size_t(h) * 4, 0xCD);
    EXPECT_EQ(SetAnimCurrFrame(anim, k, px.data(), w * 4), 1);
    ktReleaseAnim(anim);
    return {px[0], px[1], px[2], px[3]};
}

}  // namespace

// The generators make what they say: a complete solid GIF frame and a
// solid lossless WebP frame over the whole screen.
TEST(AnimSeek, GeneratedFilesDecode) {
    // 1000 x 1000, two frames: a solid frame (colour 1, split at row 0),
    // then a small rectangle.
    const std::vector<uint8_t> gifBytes = {0, 0, 0, 0, 0,  2, 1 << 5, 0, 0, 0, 0,
                                           0, 0, 0, 0, 0, 0, 0};
    ktfuzz::Bytes g(gifBytes.data(), gifBytes.size());
    const auto gif = ktfuzz::MakeSeekGif(g);
    EXPECT_EQ(FirstPixel(gif, 0), (std::array<uint8_t, 4>{0, 255, 0, 255}));
    const std::vector<uint8_t> webpBytes = {0, 0, 0, 0, 0, 0, 1};
    ktfuzz::Bytes wb(webpBytes.data(), webpBytes.size());
    const auto webp = ktfuzz::MakeSeekWebp(wb);
    EXPECT_EQ(FirstPixel(webp, 0), (std::array<uint8_t, 4>{37, 91, 13, 255}));
}

TEST(AnimSeek, SeededSequencesMatchForwardPlay) {
    int refused = 0, calls = 0;
    // Input 14 broke the snapshot budget's bookkeeping once.
    for (int i = 0; i < 16; ++i) {
        const auto in = Input(i, 40);
        SCOPED_TRACE("input " + std::to_string(i));
        const ktfuzz::SeekStats stats = ktfuzz::RunAnimSeek(in.data(), in.size());
        EXPECT_GE(stats.frames, 2);
        EXPECT_GT(stats.calls, 20);
        refused += stats.refused;
        calls += stats.calls;
    }
    // Cheap frames stay far within the work a seek may do.
    EXPECT_EQ(refused, 0) << calls << " calls";
}
