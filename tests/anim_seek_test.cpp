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

namespace {

// Sixteen frames over a 1024 x 1024 canvas that each hold a few bytes but
// must be drawn over the frame before: blended at alpha 128.
std::vector<uint8_t> BlendedWebp() {
    std::vector<uint8_t> chunks, vp8x = {0x12, 0, 0, 0};
    ktfuzz::PutLe(vp8x, 1023, 3);
    ktfuzz::PutLe(vp8x, 1023, 3);
    ktfuzz::PutChunk(chunks, "VP8X", vp8x);
    ktfuzz::PutChunk(chunks, "ANIM", {0, 0, 0, 0, 0, 0});
    for (int k = 0; k < 16; ++k) {
        const uint8_t colour[4] = {uint8_t(k * 16), uint8_t(255 - k * 16), uint8_t(k * 5), 128};
        std::vector<uint8_t> anmf(6, 0);
        ktfuzz::PutLe(anmf, 1023, 3);
        ktfuzz::PutLe(anmf, 1023, 3);
        ktfuzz::PutLe(anmf, 40, 3);
        anmf.push_back(0);  // blend, keep
        ktfuzz::PutChunk(anmf, "VP8L", ktfuzz::SolidLossless(1024, 1024, colour));
        ktfuzz::PutChunk(chunks, "ANMF", anmf);
    }
    std::vector<uint8_t> file = {'R', 'I', 'F', 'F'};
    ktfuzz::PutLe(file, uint32_t(4 + chunks.size()), 4);
    file.insert(file.end(), {'W', 'E', 'B', 'P'});
    file.insert(file.end(), chunks.begin(), chunks.end());
    return file;
}

}  // namespace

// A seek that would draw many such frames stops at the work budget and
// fails; the frame shown stays current, and a redraw, steps forward and
// frame 0 still deliver forward play's pictures.
TEST(AnimSeek, WorkBudgetRefusesWithoutHarm) {
    const std::vector<uint8_t> bytes = BlendedWebp();
    kthost::MemoryStream s(bytes.data(), bytes.size());
    std::vector<uint8_t> px(size_t(1024) * 1024 * 4);
    auto hash = [](const std::vector<uint8_t>& b) { return ktfuzz::PictureHash(b.data(), b.size()); };
    std::vector<uint64_t> played;
    {
        ImageAnim* anim = ktCreateAnim(s.stream(), 1);
        ASSERT_NE(anim, nullptr);
        ASSERT_EQ(ktGetAnimFrameCount(anim), 16);
        for (int k = 0; k < 16; ++k) {
            ASSERT_EQ(SetAnimCurrFrame(anim, k, px.data(), 4096), 1);
            played.push_back(hash(px));
        }
        ktReleaseAnim(anim);
    }
    for (bool byTime : {false, true}) {
        SCOPED_TRACE(byTime ? "by time" : "by frame");
        s.Rewind();
        ImageAnim* anim = ktCreateAnim(s.stream(), 1);
        ASSERT_EQ(SetAnimCurrFrame(anim, 1, px.data(), 4096), 1);
        if (byTime) EXPECT_EQ(ktUpdateAnim(anim, 15 * 4, px.data(), 4096), 0);
        else EXPECT_EQ(SetAnimCurrFrame(anim, 15, px.data(), 4096), 0);
        // The player stands where it stopped; the buffer was not written.
        const int32_t at = GetAnimCurrFrame(anim);
        EXPECT_GT(at, 1);
        EXPECT_LT(at, 14);
        EXPECT_EQ(hash(px), played[1]);
        // The current frame into a fresh buffer, then steps forward.
        std::vector<uint8_t> fresh(px.size(), 0xCD);
        ASSERT_EQ(SetAnimCurrFrame(anim, at, fresh.data(), 4096), 1);
        EXPECT_EQ(hash(fresh), played[size_t(at)]);
        for (int k = at + 1; k < at + 4; ++k) {
            ASSERT_EQ(SetAnimCurrFrame(anim, k, px.data(), 4096), 1) << k;
            EXPECT_EQ(hash(px), played[size_t(k)]) << k;
        }
        ASSERT_EQ(SetAnimCurrFrame(anim, 0, px.data(), 4096), 1);
        EXPECT_EQ(hash(px), played[0]);
        ktReleaseAnim(anim);
    }
}

// A walk backward whose first step stops at the work budget keeps the undo
// of what it drew: the steps back from where it stopped, and the steps
// forward again, deliver forward play's pictures.
TEST(AnimSeek, WalkStoppedByTheWorkBudgetUndoesWhatItDrew) {
    const std::vector<uint8_t> bytes = BlendedWebp();
    kthost::MemoryStream s(bytes.data(), bytes.size());
    std::vector<uint8_t> px(size_t(1024) * 1024 * 4);
    auto hash = [](const std::vector<uint8_t>& b) { return ktfuzz::PictureHash(b.data(), b.size()); };
    ImageAnim* anim = ktCreateAnim(s.stream(), 1);
    ASSERT_NE(anim, nullptr);
    std::vector<uint64_t> played;
    for (int k = 0; k < 16; ++k) {
        ASSERT_EQ(SetAnimCurrFrame(anim, k, px.data(), 4096), 1);
        played.push_back(hash(px));
    }
    EXPECT_EQ(SetAnimCurrFrame(anim, 14, px.data(), 4096), 0);
    const int32_t at = GetAnimCurrFrame(anim);
    ASSERT_GE(at, 2);
    ASSERT_LT(at, 14);
    for (int k = at - 1; k >= 0; --k) {
        ASSERT_EQ(SetAnimCurrFrame(anim, k, px.data(), 4096), 1) << k;
        EXPECT_EQ(hash(px), played[size_t(k)]) << k;
    }
    for (int k = 1; k < 16; ++k) {
        ASSERT_EQ(SetAnimCurrFrame(anim, k, px.data(), 4096), 1) << k;
        EXPECT_EQ(hash(px), played[size_t(k)]) << k;
    }
    ktReleaseAnim(anim);
}
