// The animation exports: timeline, time to frame, seeking, compositing and
// disposal, limits, damaged files and host buffers, on GIFs built in code.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>

#include "gif_writer.h"
#include "test_support.h"

using kttest::FaultyStream;
using kttest::GifWriter;
using kttest::Rgb;

namespace {

const std::vector<Rgb> kPalette = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {10, 20, 30}};

// Pixels as B, G, R, A bytes.
using Px = std::array<uint8_t, 4>;
const Px R = {0, 0, 255, 255}, G = {0, 255, 0, 255}, B = {255, 0, 0, 255}, Z = {0, 0, 0, 0};

std::vector<uint8_t> Picture(const std::vector<Px>& pixels) {
    std::vector<uint8_t> out;
    for (const Px& p : pixels) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A player over bytes of its own.
struct Anim : kttest::AnimPlayer {
    using kttest::AnimPlayer::AnimPlayer;
    std::vector<int32_t> Keys() {
        std::vector<int32_t> keys(size_t(ktGetAnimFrameCount(anim)), -1);
        if (!keys.empty()) {
            EXPECT_EQ(ktGetAnimKeyFrameTime(anim, keys.data(), 0, int32_t(keys.size())), 1);
        }
        return keys;
    }
};

// Six frames over a 6 x 5 screen: sub-rectangles, transparency, every
// disposal method, an interlaced image, a local table and frames without a
// control extension.
std::vector<uint8_t> MixedAnimation() {
    GifWriter w(6, 5, kPalette);
    // The first frame leaves the bottom row to the cleared canvas.
    std::vector<uint8_t> top(24);
    for (int i = 0; i < 24; ++i) top[size_t(i)] = uint8_t(i % 3);
    w.Control(1, 10).Image(0, 0, 6, 4, top);
    w.Control(3, 10, 2).Image(1, 1, 3, 3, {0, 2, 1, 2, 3, 2, 1, 2, 0});
    w.Control(2, 10, 0).Image(2, 0, 4, 2, {3, 0, 3, 0, 1, 1, 0, 0});
    w.Image(0, 3, 6, 2, {2, 2, 2, 1, 1, 1, 3, 3, 3, 0, 0, 0});
    std::vector<uint8_t> tall(5 * 3);
    for (int i = 0; i < 15; ++i) tall[size_t(i)] = uint8_t(i % 4);
    w.Control(3, 10, 3).Image(3, 0, 3, 5, tall, true, {{9, 9, 9}, {50, 60, 70}, {1, 2, 3}, {4, 5, 6}});
    w.Control(0, 10).Image(0, 0, 2, 2, {1, 3, 3, 1});
    return w.Trailer().bytes;
}

}  // namespace

TEST(Anim, NullHandles) {
    int32_t w = 5, h = 5, times[2] = {7, 7};
    uint8_t px[4] = {1, 2, 3, 4};
    EXPECT_EQ(ktCreateAnim(nullptr, 1), nullptr);
    EXPECT_EQ(ktReleaseAnim(nullptr), 0);
    EXPECT_EQ(ktGetAnimSize(nullptr, &w, &h), 0);
    EXPECT_EQ(ktGetAnimLength(nullptr), 0);
    EXPECT_EQ(ktSetAnimLoop(nullptr, 1), 0);
    EXPECT_EQ(ktGetAnimFrameCount(nullptr), 0);
    EXPECT_EQ(ktGetAnimKeyFrameTime(nullptr, times, 0, 2), 0);
    EXPECT_EQ(ktUpdateAnim(nullptr, 0, px, 4), 0);
    EXPECT_EQ(SetAnimCurrFrame(nullptr, 0, px, 4), 0);
    EXPECT_EQ(GetAnimCurrFrame(nullptr), 0);
    EXPECT_EQ(w, 5);
    EXPECT_EQ(h, 5);
    EXPECT_EQ(times[0], 7);
    EXPECT_EQ(px[0], 1);
}

TEST(Anim, OpenLeavesStreamAfterHeader) {
    GifWriter w(3, 2, kPalette);
    w.Control(0, 4).Image(0, 0, 1, 1, {0}).Trailer();
    Anim a(w.bytes, false);
    ASSERT_NE(a.anim, nullptr);
    EXPECT_EQ(a.source.pos, size_t(6 + 7 + 4 * 3));
    EXPECT_EQ(GetAnimCurrFrame(a.anim), -1);
    EXPECT_EQ(a.width, 3);
    EXPECT_EQ(a.height, 2);
    EXPECT_EQ(ktGetAnimSize(a.anim, nullptr, nullptr), 1);
    EXPECT_EQ(ktSetAnimLoop(a.anim, 1), 1);
}

// The GIF starts where the stream stood when the player was created;
// rewinds go back there.
TEST(Anim, PlaysFromTheStreamPositionAtCreation) {
    GifWriter w(2, 1, kPalette);
    w.Control(0, 5).Image(0, 0, 2, 1, {0, 1}).Control(0, 5).Image(0, 0, 1, 1, {2});
    w.Trailer();
    std::vector<uint8_t> bytes(9, 'x');
    bytes.insert(bytes.end(), w.bytes.begin(), w.bytes.end());
    FaultyStream s(bytes);
    s.pos = 9;
    ImageAnim* anim = ktCreateAnim(s.stream(), 1);
    ASSERT_NE(anim, nullptr);
    EXPECT_EQ(ktGetAnimFrameCount(anim), 2);
    std::vector<uint8_t> px(8);
    for (int k : {1, 0, 1, 0}) {
        ASSERT_EQ(SetAnimCurrFrame(anim, k, px.data(), 8), 1);
        EXPECT_EQ(px, k == 0 ? Picture({R, G}) : Picture({B, G})) << k;
    }
    ktReleaseAnim(anim);
}

TEST(Anim, Timeline) {
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        std::vector<int32_t> keys;
        int32_t length;
    };
    std::vector<Case> cases;
    auto frames = [](std::vector<int> delays, bool trailingControl = false) {
        GifWriter w(2, 2, kPalette);
        for (int d : delays) {
            if (d >= 0) w.Control(0, d);
            w.Image(0, 0, 1, 1, {0});
        }
        if (trailingControl) w.Control(0, 7);
        return w.Trailer().bytes;
    };
    cases.push_back({"delays 5 7 3", frames({5, 7, 3}), {5, 12, 15}, 15});
    cases.push_back({"zero delays count 10", frames({0, 0}), {10, 20}, 20});
    cases.push_back({"image without control", frames({4, -1, 6}), {4, 4, 10}, 10});
    cases.push_back({"no control at all", frames({-1, -1}), {0, 0}, 0});
    cases.push_back({"control after last image", frames({5}, true), {5}, 12});
    {
        GifWriter w(2, 2, kPalette);
        w.Extension(0xFF, {{'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0'}, {1, 3, 0}});
        w.Control(0, 5).Image(0, 0, 1, 1, {0});
        w.Comment("between").Extension(0x01, {{12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}});
        w.Control(0, 7).Image(0, 0, 1, 1, {0});
        cases.push_back({"other extensions", w.Trailer().bytes, {5, 12}, 12});
    }
    {
        GifWriter w(2, 2, kPalette);
        w.Extension(0xF9, {{0, 50, 0}}).Image(0, 0, 1, 1, {0});
        cases.push_back({"control block of 3 bytes", w.Trailer().bytes, {0}, 0});
    }
    cases.push_back({"no images", GifWriter(2, 2, kPalette).Trailer().bytes, {}, 0});
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        Anim a(c.bytes);
        ASSERT_NE(a.anim, nullptr);
        EXPECT_EQ(a.Keys(), c.keys);
        EXPECT_EQ(ktGetAnimLength(a.anim), c.length);
    }
}

TEST(Anim, KeyFrameTimeRanges) {
    GifWriter w(2, 2, kPalette);
    w.Control(0, 5).Image(0, 0, 1, 1, {0}).Control(0, 7).Image(0, 0, 1, 1, {0});
    w.Control(0, 3).Image(0, 0, 1, 1, {0});
    Anim a(w.Trailer().bytes);
    ASSERT_NE(a.anim, nullptr);
    int32_t out[5] = {-1, -1, -1, -1, -1};
    EXPECT_EQ(ktGetAnimKeyFrameTime(a.anim, out, -1, 1), 0);
    EXPECT_EQ(ktGetAnimKeyFrameTime(a.anim, out, 3, 5), 1);
    EXPECT_EQ(out[0], -1);
    EXPECT_EQ(ktGetAnimKeyFrameTime(a.anim, out, 2, 5), 1);
    EXPECT_EQ(out[0], 15);
    EXPECT_EQ(out[1], -1);
    EXPECT_EQ(ktGetAnimKeyFrameTime(a.anim, out, 1, 0), 1);
    EXPECT_EQ(ktGetAnimKeyFrameTime(a.anim, out, 0, 0x7FFFFFFF), 1);
    EXPECT_EQ(out[0], 5);
    EXPECT_EQ(out[2], 15);
    EXPECT_EQ(out[3], -1);
    EXPECT_EQ(ktGetAnimKeyFrameTime(a.anim, nullptr, 0, 2), 0);
}

TEST(Anim, TimeToFrame) {
    struct Case {
        std::vector<int> delays;  // -1: image without control extension
        bool loop;
        std::map<uint32_t, int> frameAt;
    };
    const std::vector<Case> cases = {
        {{5, 7, 3}, true, {{0, 0}, {4, 0}, {5, 1}, {11, 1}, {12, 2}, {14, 2}, {15, 0}, {27, 2}, {30, 0}}},
        {{5, 7, 3}, false, {{0, 0}, {4, 0}, {5, 1}, {14, 2}, {15, 2}, {1000, 2}, {0xFFFFFFFFu, 2}}},
        {{10, 10}, true, {{0, 0}, {9, 0}, {10, 1}, {19, 1}, {20, 0}, {35, 1}}},
        {{10}, true, {{0, 0}, {9, 0}, {10, 0}, {1000, 0}}},
        {{-1, -1}, true, {{0, 0}, {5, 0}, {100, 0}}},
        {{-1, -1}, false, {{0, 0}, {100, 0}}},
    };
    for (const auto& c : cases) {
        GifWriter w(2, 1, kPalette);
        for (int d : c.delays) {
            if (d >= 0) w.Control(0, d);
            w.Image(0, 0, 1, 1, {0});
        }
        Anim a(w.Trailer().bytes, c.loop);
        ASSERT_NE(a.anim, nullptr);
        for (const auto& [time, frame] : c.frameAt) {
            SCOPED_TRACE("time " + std::to_string(time) + (c.loop ? " loop" : " no loop"));
            ASSERT_EQ(ktUpdateAnim(a.anim, time, nullptr, 0), 1);
            EXPECT_EQ(GetAnimCurrFrame(a.anim), frame);
        }
    }
}

TEST(Anim, SetLoopChangesLaterMapping) {
    GifWriter w(2, 1, kPalette);
    w.Control(0, 5).Image(0, 0, 1, 1, {0}).Control(0, 7).Image(0, 0, 1, 1, {1});
    w.Control(0, 3).Image(0, 0, 1, 1, {2});
    Anim a(w.Trailer().bytes, false);
    ASSERT_NE(a.anim, nullptr);
    ASSERT_EQ(ktUpdateAnim(a.anim, 20, nullptr, 0), 1);
    EXPECT_EQ(GetAnimCurrFrame(a.anim), 2);
    ktSetAnimLoop(a.anim, 1);
    ASSERT_EQ(ktUpdateAnim(a.anim, 20, nullptr, 0), 1);  // wraps to 5
    EXPECT_EQ(GetAnimCurrFrame(a.anim), 1);
}

TEST(Anim, FrameIndexWraps) {
    for (int n : {3, 4}) {
        GifWriter w(1, 1, kPalette);
        for (int i = 0; i < n; ++i) w.Image(0, 0, 1, 1, {uint8_t(i % 3)});
        Anim a(w.Trailer().bytes);
        ASSERT_NE(a.anim, nullptr);
        ASSERT_EQ(SetAnimCurrFrame(a.anim, n, nullptr, 0), 1);
        EXPECT_EQ(GetAnimCurrFrame(a.anim), 0);
        ASSERT_EQ(SetAnimCurrFrame(a.anim, -1, nullptr, 0), 1);
        EXPECT_EQ(GetAnimCurrFrame(a.anim), n == 3 ? 0 : 3);
    }
}

// The picture of frame k is the same however it is reached.
TEST(Anim, FramesAreDeterministic) {
    const auto bytes = MixedAnimation();
    std::vector<std::vector<uint8_t>> direct;
    for (int k = 0; k < 6; ++k) {
        Anim fresh(bytes);
        ASSERT_NE(fresh.anim, nullptr);
        direct.push_back(fresh.Frame(k));
        ASSERT_FALSE(direct.back().empty());
    }
    Anim a(bytes);
    ASSERT_EQ(ktGetAnimFrameCount(a.anim), 6);
    // In order into one buffer, as a host playing it would.
    std::vector<uint8_t> one(6 * 5 * 4, 0xCD);
    for (int k = 0; k < 6; ++k) {
        ASSERT_EQ(SetAnimCurrFrame(a.anim, k, one.data(), 24), 1);
        EXPECT_EQ(one, direct[size_t(k)]) << "in order, frame " << k;
    }
    for (int k = 5; k >= 0; --k) EXPECT_EQ(a.Frame(k), direct[size_t(k)]) << "backwards " << k;
    for (int k : {3, 1, 5, 0, 4, 2, 2, 5}) EXPECT_EQ(a.Frame(k), direct[size_t(k)]) << "jump " << k;
    // Steps without a buffer in between.
    for (int k = 0; k < 6; ++k) {
        ASSERT_EQ(SetAnimCurrFrame(a.anim, 0, nullptr, 0), 1);
        for (int j = 1; j < k; ++j) ASSERT_EQ(SetAnimCurrFrame(a.anim, j, one.data(), 0), 1);
        EXPECT_EQ(a.Frame(k), direct[size_t(k)]) << "after blind steps, frame " << k;
    }
}

// Seeks that start from keyframes and snapshots: every frame of a longer
// animation (all disposals, transparency, frames covering the screen,
// frames restoring to previous) reached backward, shuffled and in short
// steps back equals the frame played from frame 0.
TEST(Anim, SeeksMatchPlayingFromTheStart) {
    const int n = 48;
    GifWriter w(8, 6, kPalette);
    std::vector<uint8_t> full(48);
    for (int i = 0; i < n; ++i) {
        const int disposal = i % 4;
        if (i % 11 == 3) {
            // Opaque over the whole screen: a keyframe once drawn.
            for (int p = 0; p < 48; ++p) full[size_t(p)] = uint8_t((p + i) % 4);
            w.Control(disposal, 3).Image(0, 0, 8, 6, full);
        } else if (i % 13 == 7) {
            // Covers the screen and goes back to background: the next frame
            // is drawn over a clear canvas.
            w.Control(2, 3, 1).Image(0, 0, 8, 6, std::vector<uint8_t>(48, uint8_t(i % 3)));
        } else {
            const int fw = 1 + i % 5, fh = 1 + (i * 3) % 4;
            std::vector<uint8_t> px(size_t(fw * fh));
            for (size_t p = 0; p < px.size(); ++p) px[p] = uint8_t((p * 7 + size_t(i)) % 4);
            w.Control(disposal, 3, i % 2 ? 2 : -1).Image(i % (8 - fw + 1), (i / 2) % (6 - fh + 1), fw, fh, px);
        }
    }
    const auto bytes = w.Trailer().bytes;
    std::vector<std::vector<uint8_t>> played;
    {
        Anim a(bytes);
        ASSERT_EQ(ktGetAnimFrameCount(a.anim), n);
        for (int k = 0; k < n; ++k) played.push_back(a.Frame(k));
    }
    std::vector<int> order;
    for (int k = n - 1; k >= 0; --k) order.push_back(k);
    std::mt19937 rng(77);
    for (int i = 0; i < 3 * n; ++i) order.push_back(int(rng() % unsigned(n)));
    for (int k = n - 1; k >= 0; k -= 3) order.insert(order.end(), {k, k - 1 < 0 ? 0 : k - 1});
    // Walking backward with a step forward after frames that restore to
    // previous: the step goes on from the picture the walk reached.
    for (int k = n - 1; k >= 0; --k) {
        order.push_back(k);
        if (k % 4 == 3 && k + 1 < n) order.insert(order.end(), {k + 1, k});
    }
    Anim a(bytes);
    for (size_t i = 0; i < order.size(); ++i) {
        const int k = order[i];
        ASSERT_EQ(a.Frame(k), played[size_t(k)]) << "seek " << i << " to frame " << k;
    }
}

TEST(Anim, DisposalToBackgroundClearsRectangle) {
    GifWriter w(4, 2, kPalette);
    w.Control(0, 10).Image(0, 0, 4, 2, std::vector<uint8_t>(8, 0));
    w.Control(2, 10, 3).Image(1, 0, 2, 2, {1, 3, 3, 1});
    w.Image(0, 0, 2, 1, {2, 2});
    Anim a(w.Trailer().bytes);
    ASSERT_NE(a.anim, nullptr);
    EXPECT_EQ(a.Frame(0), Picture({R, R, R, R, R, R, R, R}));
    EXPECT_EQ(a.Frame(1), Picture({R, G, R, R, R, R, G, R}));
    EXPECT_EQ(a.Frame(2), Picture({B, B, Z, R, R, Z, Z, R}));
}

TEST(Anim, DisposalToPreviousRestoresRectangle) {
    GifWriter w(4, 2, kPalette);
    w.Control(0, 10).Image(0, 0, 4, 2, std::vector<uint8_t>(8, 0));
    w.Control(3, 10, 3).Image(1, 0, 2, 2, {1, 3, 3, 1});
    w.Control(3, 10).Image(0, 1, 4, 1, {2, 2, 2, 2});
    w.Image(3, 0, 1, 1, {1});
    const auto bytes = w.Trailer().bytes;
    const std::vector<std::vector<uint8_t>> expected = {
        Picture({R, R, R, R, R, R, R, R}), Picture({R, G, R, R, R, R, G, R}),
        Picture({R, R, R, R, B, B, B, B}), Picture({R, R, R, G, R, R, R, R})};
    Anim a(bytes);
    ASSERT_NE(a.anim, nullptr);
    // One buffer for every call, as a plain host does.
    std::vector<uint8_t> one(32, 0xCD);
    for (int k = 0; k < 4; ++k) {
        ASSERT_EQ(SetAnimCurrFrame(a.anim, k, one.data(), 16), 1);
        EXPECT_EQ(one, expected[size_t(k)]) << "frame " << k;
    }
    EXPECT_EQ(a.Frame(2), expected[2]);
}

TEST(Anim, FirstFrameStartsFromTransparentBlack) {
    GifWriter w(3, 2, kPalette);
    w.Control(3, 10, 1).Image(1, 0, 2, 1, {0, 1});
    w.Image(0, 1, 1, 1, {2});
    Anim a(w.Trailer().bytes);
    ASSERT_NE(a.anim, nullptr);
    EXPECT_EQ(a.Frame(0), Picture({Z, R, Z, Z, Z, Z}));
    // Restore to previous on the first frame gives transparent black back.
    EXPECT_EQ(a.Frame(1), Picture({Z, Z, Z, B, Z, Z}));
}

TEST(Anim, ControlExtensionAppliesToNextImageOnly) {
    GifWriter w(2, 1, kPalette);
    w.Control(2, 10, 1).Image(0, 0, 2, 1, {0, 1});
    w.Image(0, 0, 1, 1, {1});  // index 1 is opaque here; no disposal carried over
    w.Image(1, 0, 1, 1, {2});
    Anim a(w.Trailer().bytes);
    ASSERT_NE(a.anim, nullptr);
    EXPECT_EQ(a.Frame(0), Picture({R, Z}));
    EXPECT_EQ(a.Frame(1), Picture({G, Z}));
    EXPECT_EQ(a.Frame(2), Picture({G, B}));
}

TEST(Anim, ShortControlBlockIsIgnored) {
    GifWriter w(2, 1, kPalette);
    w.Extension(0xF9, {{1, 0, 0}}).Image(0, 0, 2, 1, {0, 0});
    Anim a(w.Trailer().bytes);
    ASSERT_NE(a.anim, nullptr);
    EXPECT_EQ(a.Frame(0), Picture({R, R}));
}

TEST(Anim, InterlacedRowsLandInPlace) {
    std::vector<Rgb> palette;
    for (int i = 0; i < 16; ++i) palette.push_back({uint8_t(i * 10), uint8_t(i), 0});
    std::vector<uint8_t> rows;
    for (int y = 0; y < 10; ++y) rows.insert(rows.end(), {uint8_t(y), uint8_t(9 - y)});
    GifWriter w(2, 11, palette);
    w.Image(0, 1, 2, 10, rows, true);
    Anim a(w.Trailer().bytes);
    ASSERT_NE(a.anim, nullptr);
    const auto px = a.Frame(0);
    ASSERT_EQ(px.size(), size_t(2 * 11 * 4));
    EXPECT_EQ(Px({px[0], px[1], px[2], px[3]}), Z);
    for (int y = 0; y < 10; ++y) {
        const uint8_t* p = px.data() + (y + 1) * 8;
        EXPECT_EQ(Px({p[0], p[1], p[2], p[3]}), Px({0, uint8_t(y), uint8_t(y * 10), 255})) << y;
        EXPECT_EQ(p[5], uint8_t(9 - y)) << y;
    }
}

TEST(Anim, IndexBeyondTableStopsTheImage) {
    GifWriter w(4, 3, kPalette);
    // 7 is transparent, 5 beyond the table; the rows after it are not drawn.
    w.Control(0, 10, 7).Image(0, 0, 4, 3, {7, 1, 5, 2, 0, 0, 0, 0, 0, 0, 0, 0});
    w.Image(0, 2, 4, 1, {2, 2, 2, 2});
    Anim a(w.Trailer().bytes);
    ASSERT_NE(a.anim, nullptr);
    EXPECT_EQ(a.Frame(0), Picture({Z, G, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z}));
    // The damaged image was read to its end: playback goes on.
    EXPECT_EQ(a.Frame(1), Picture({Z, G, Z, Z, Z, Z, Z, Z, B, B, B, B}));

    GifWriter none(2, 1);  // no colour table anywhere
    none.Image(0, 0, 2, 1, {0, 1});
    Anim b(none.Trailer().bytes);
    ASSERT_NE(b.anim, nullptr);
    EXPECT_EQ(b.Frame(0), Picture({Z, Z}));
}

TEST(Anim, ScreenAndRectangleLimits) {
    struct Case {
        int sw, sh, left, top, w, h;
        bool drawable;
    };
    const std::vector<Case> cases = {
        {4096, 1, 0, 0, 4096, 1, true},  {1, 4096, 0, 0, 1, 4096, true},
        {4097, 1, 0, 0, 1, 1, false},    {1, 4097, 0, 0, 1, 1, false},
        {65535, 65535, 0, 0, 1, 1, false}, {4, 4, 2, 1, 2, 3, true},
        {4, 4, 3, 0, 2, 1, false},       {4, 4, 0, 3, 1, 2, false},
        {4, 4, 4, 0, 0, 1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.sw) + "x" + std::to_string(c.sh) + " rect " +
                     std::to_string(c.left) + "," + std::to_string(c.top) + " " +
                     std::to_string(c.w) + "x" + std::to_string(c.h));
        GifWriter w(c.sw, c.sh, kPalette);
        w.Control(0, 5).Image(c.left, c.top, c.w, c.h, std::vector<uint8_t>(size_t(c.w) * c.h, 1));
        w.Control(0, 5).Image(0, 0, 1, 1, {2});
        Anim a(w.Trailer().bytes);
        // An image that cannot be drawn is not counted; with nothing before
        // it the file does not open.
        if (!c.drawable) {
            EXPECT_EQ(a.anim, nullptr);
            continue;
        }
        ASSERT_NE(a.anim, nullptr);
        EXPECT_EQ(ktGetAnimFrameCount(a.anim), 2);
        EXPECT_EQ(ktGetAnimLength(a.anim), 10);
        uint8_t one[4];
        // Stride 0: the frame is decoded and checked, nothing is drawn.
        EXPECT_EQ(SetAnimCurrFrame(a.anim, 0, one, 0), 1);
        if (size_t(c.sw) * c.sh <= 4096 * 4) {
            const auto px = a.Frame(0);
            ASSERT_FALSE(px.empty());
            const size_t at = (size_t(c.top) * c.sw + c.left) * 4;
            if (c.w > 0) {
                EXPECT_EQ(Px({px[at], px[at + 1], px[at + 2], px[at + 3]}), G);
            }
        }
    }
}

// The scan stops at an image it refuses: the frames before it, their key
// times and length agree with what can be drawn, and the loop flag stays
// the host's.
TEST(Anim, RefusedImageEndsTheTimeline) {
    GifWriter w(4, 2, kPalette);
    w.Control(0, 10).Image(0, 0, 4, 2, std::vector<uint8_t>(8, 0));
    w.Control(0, 20).Image(1, 0, 2, 1, {1, 1});
    w.Control(0, 40).Image(0, 0, 5, 1, std::vector<uint8_t>(5, 2));  // wider than the screen
    w.Control(0, 80).Image(0, 0, 1, 1, {2});
    Anim a(w.Trailer().bytes, false);
    ASSERT_NE(a.anim, nullptr);
    EXPECT_EQ(a.Keys(), (std::vector<int32_t>{10, 30}));
    EXPECT_EQ(ktGetAnimLength(a.anim), 30);
    const auto frame1 = Picture({R, G, G, R, R, R, R, R});
    EXPECT_EQ(a.Frame(1), frame1);
    EXPECT_EQ(a.Frame(2), Picture(std::vector<Px>(8, R)));  // index 2 wraps to frame 0
    // Not looping: a time past the end rests on the last frame.
    std::vector<uint8_t> px(32, 0xCD);
    ASSERT_EQ(ktUpdateAnim(a.anim, 35, px.data(), 16), 1);
    EXPECT_EQ(GetAnimCurrFrame(a.anim), 1);
    EXPECT_EQ(px, frame1);

    // The second of two images wider than the screen: one frame remains.
    GifWriter two(4, 2, kPalette);
    two.Control(0, 10).Image(0, 0, 4, 2, std::vector<uint8_t>(8, 1));
    two.Control(0, 20).Image(0, 0, 6, 1, std::vector<uint8_t>(6, 2));
    Anim b(two.Trailer().bytes, false);
    ASSERT_NE(b.anim, nullptr);
    EXPECT_EQ(b.Keys(), (std::vector<int32_t>{10}));
    EXPECT_EQ(ktGetAnimLength(b.anim), 10);
    for (uint32_t time : {0u, 15u, 40u}) {
        ASSERT_EQ(ktUpdateAnim(b.anim, time, px.data(), 16), 1) << time;
        EXPECT_EQ(px, Picture(std::vector<Px>(8, G))) << time;
    }
}

TEST(Anim, TruncatedFiles) {
    GifWriter w(4, 4, kPalette);
    w.Control(1, 5).Image(0, 0, 4, 4, std::vector<uint8_t>(16, 0));
    w.Control(1, 7).Image(0, 0, 2, 2, {1, 1, 1, 1});
    w.Control(1, 3).Image(0, 0, 4, 4, std::vector<uint8_t>(16, 2));
    w.Trailer();
    const auto& full = w.bytes;
    auto cut = [&](size_t n) { return std::vector<uint8_t>(full.begin(), full.begin() + long(n)); };
    const std::vector<uint8_t> frame1 = Picture({G, G, R, R, G, G, R, R, R, R, R, R, R, R, R, R});
    {
        SCOPED_TRACE("inside the third image's pixel data");
        Anim a(cut(w.imageStarts[2] + 10 + 1 + 3));
        ASSERT_NE(a.anim, nullptr);
        EXPECT_EQ(a.Keys(), (std::vector<int32_t>{5, 12, 15}));
        EXPECT_EQ(ktGetAnimLength(a.anim), 15);
        EXPECT_EQ(a.Frame(1), frame1);
        // Shown as far as it decodes: nothing of it here.
        EXPECT_EQ(a.Frame(2), frame1);
        EXPECT_EQ(a.Frame(0), Picture(std::vector<Px>(16, R)));
    }
    {
        SCOPED_TRACE("inside the third image descriptor");
        // The image cannot be read: the two before it play, and the
        // timeline ends with them.
        Anim a(cut(w.imageStarts[2] + 5));
        ASSERT_NE(a.anim, nullptr);
        EXPECT_EQ(a.Keys(), (std::vector<int32_t>{5, 12}));
        EXPECT_EQ(ktGetAnimLength(a.anim), 12);
        EXPECT_EQ(a.Frame(1), frame1);
        EXPECT_EQ(a.Frame(2), Picture(std::vector<Px>(16, R)));
        EXPECT_EQ(a.Frame(1), frame1);
        EXPECT_EQ(ktGetAnimSize(a.anim, nullptr, nullptr), 1);
    }
    {
        SCOPED_TRACE("stream failing inside the second image while playing");
        FaultyStream s(full);
        ImageAnim* anim = ktCreateAnim(s.stream(), 1);
        ASSERT_NE(anim, nullptr);
        std::vector<uint8_t> px(64, 0xCD);
        ASSERT_EQ(SetAnimCurrFrame(anim, 0, px.data(), 16), 1);
        s.failAt = int64_t(w.imageStarts[1]) + 5;
        EXPECT_EQ(SetAnimCurrFrame(anim, 1, px.data(), 16), 0);
        // The failure closed the reader: the timeline stays, the size waits
        // for the next seek, which reopens the reader.
        EXPECT_EQ(ktGetAnimFrameCount(anim), 3);
        EXPECT_EQ(ktGetAnimLength(anim), 15);
        EXPECT_EQ(ktGetAnimSize(anim, nullptr, nullptr), 0);
        EXPECT_EQ(GetAnimCurrFrame(anim), -1);
        s.failAt = -1;
        ASSERT_EQ(SetAnimCurrFrame(anim, 1, px.data(), 16), 1);
        EXPECT_EQ(px, frame1);
        EXPECT_EQ(ktGetAnimSize(anim, nullptr, nullptr), 1);
        ktReleaseAnim(anim);
    }
    for (size_t n : {w.imageStarts[0], w.imageStarts[0] - 3, size_t(13 + 12), size_t(13 + 5), size_t(9)}) {
        SCOPED_TRACE("before the first image, at byte " + std::to_string(n));
        Anim a(cut(n));
        EXPECT_EQ(a.anim, nullptr);
        FaultyStream s(cut(n));
        ImageDecoder d;
        ktCreateDecoder(&d);
        d.stream = s.stream();
        EXPECT_EQ(ktReadImageInfo(&d), 0);
        ktDestroyDecoder(&d);
    }
}

TEST(Anim, HostStride) {
    GifWriter w(2, 2, kPalette);
    w.Image(0, 0, 2, 2, {0, 1, 2, 3}).Image(0, 0, 1, 1, {2});
    Anim a(w.Trailer().bytes);
    ASSERT_NE(a.anim, nullptr);
    // A pitch wider than a row: rows land at the pitch, padding untouched.
    std::vector<uint8_t> wide(2 * 12, 0xCD);
    ASSERT_EQ(SetAnimCurrFrame(a.anim, 0, wide.data(), 12), 1);
    std::vector<uint8_t> expected = Picture({R, G});
    expected.resize(12, 0xCD);
    auto row1 = Picture({B, {30, 20, 10, 255}});
    expected.insert(expected.end(), row1.begin(), row1.end());
    expected.resize(24, 0xCD);
    EXPECT_EQ(wide, expected);
    // A pitch shorter than a row fails before anything is read or written.
    std::vector<uint8_t> narrow(16, 0xCD);
    EXPECT_EQ(SetAnimCurrFrame(a.anim, 1, narrow.data(), 7), 0);
    EXPECT_EQ(ktUpdateAnim(a.anim, 0, narrow.data(), 1), 0);
    EXPECT_EQ(narrow, std::vector<uint8_t>(16, 0xCD));
    EXPECT_EQ(GetAnimCurrFrame(a.anim), 0);
    EXPECT_EQ(ktGetAnimSize(a.anim, nullptr, nullptr), 1);
    // No buffer, a zero or negative pitch: advance without drawing.
    EXPECT_EQ(SetAnimCurrFrame(a.anim, 1, nullptr, 8), 1);
    EXPECT_EQ(GetAnimCurrFrame(a.anim), 1);
    EXPECT_EQ(SetAnimCurrFrame(a.anim, 0, narrow.data(), 0), 1);
    EXPECT_EQ(SetAnimCurrFrame(a.anim, 1, narrow.data(), -8), 1);
    EXPECT_EQ(narrow, std::vector<uint8_t>(16, 0xCD));
    EXPECT_EQ(a.Frame(1), Picture({B, G, B, {30, 20, 10, 255}}));
}

TEST(Anim, NoImagesPlaysWithoutDrawing) {
    Anim a(GifWriter(2, 1, kPalette).Trailer().bytes);
    ASSERT_NE(a.anim, nullptr);
    std::vector<uint8_t> px(8, 0xCD);
    EXPECT_EQ(SetAnimCurrFrame(a.anim, 7, px.data(), 8), 1);
    EXPECT_EQ(GetAnimCurrFrame(a.anim), 0);
    EXPECT_EQ(ktUpdateAnim(a.anim, 50, px.data(), 8), 1);
    EXPECT_EQ(px, std::vector<uint8_t>(8, 0xCD));
}

TEST(Anim, DamagedPixelDataShowsAsFarAsDecoded) {
    // Six of eight pixels, then the end code: the rows before stay.
    GifWriter w(4, 2, kPalette);
    w.Control(1, 5).Image(0, 0, 4, 2, std::vector<uint8_t>(8, 0));
    w.Control(1, 5).Image(0, 0, 4, 2, {1, 1, 1, 1, 2, 2});
    Anim a(w.Trailer().bytes);
    ASSERT_NE(a.anim, nullptr);
    ASSERT_EQ(ktGetAnimFrameCount(a.anim), 2);
    EXPECT_EQ(a.Frame(1), Picture({G, G, G, G, R, R, R, R}));
    EXPECT_EQ(a.Frame(0), Picture(std::vector<Px>(8, R)));
}

// A frame whose codes end early, its sub-blocks intact, shows as far as it
// decodes, and the frames after it play.
TEST(Anim, ShortFrameDoesNotStopPlayback) {
    GifWriter w(4, 2, kPalette);
    w.Control(1, 5).Image(0, 0, 4, 2, std::vector<uint8_t>(8, 0));
    w.Control(1, 5).Image(0, 0, 4, 2, {1, 1, 1, 1, 2, 2});
    w.Control(1, 5).Image(3, 1, 1, 1, {2});
    Anim a(w.Trailer().bytes);
    ASSERT_NE(a.anim, nullptr);
    ASSERT_EQ(ktGetAnimFrameCount(a.anim), 3);
    const auto frame1 = Picture({G, G, G, G, R, R, R, R});
    const auto frame2 = Picture({G, G, G, G, R, R, R, B});
    EXPECT_EQ(a.Frame(2), frame2);
    EXPECT_EQ(a.Frame(1), frame1);
    std::vector<uint8_t> px(32);
    for (uint32_t time : {0u, 5u, 10u, 14u}) {
        ASSERT_EQ(ktUpdateAnim(a.anim, time, px.data(), 16), 1) << time;
        EXPECT_EQ(px, time < 5 ? Picture(std::vector<Px>(8, R)) : time < 10 ? frame1 : frame2) << time;
    }
}

TEST(Anim, HostileStreamResults) {
    GifWriter w(2, 1, kPalette);
    w.Image(0, 0, 2, 1, {0, 1}).Trailer();
    // Results above the count asked for, or below 0, are failed reads.
    for (int mode = 0; mode < 2; ++mode) {
        FaultyStream s(w.bytes);
        s.lieLarge = mode == 0;
        s.lieNegative = mode == 1;
        ImageAnim* anim = ktCreateAnim(s.stream(), 1);
        EXPECT_EQ(anim, nullptr) << mode;
        ktReleaseAnim(anim);
    }
}

TEST(Anim, SizeStaysTheDrawnSize) {
    // The file is rewritten with a smaller screen while it plays; a rewind
    // reads the new bytes. The size reported must stay the one the frames
    // are drawn at, or a host sizing its buffer by it is overrun.
    GifWriter tall(4, 100, kPalette), flat(4, 1, kPalette);
    tall.Image(0, 0, 1, 1, {1});
    flat.Image(0, 0, 1, 1, {1});
    FaultyStream s(tall.Trailer().bytes);
    ImageAnim* anim = ktCreateAnim(s.stream(), 1);
    ASSERT_NE(anim, nullptr);
    s.data = flat.Trailer().bytes;
    ASSERT_EQ(SetAnimCurrFrame(anim, 0, nullptr, 0), 1);
    int32_t w = 0, h = 0;
    ASSERT_EQ(ktGetAnimSize(anim, &w, &h), 1);
    EXPECT_EQ(w, 4);
    EXPECT_EQ(h, 100);
    std::vector<uint8_t> px(size_t(w) * size_t(h) * 4, 0xCD);
    EXPECT_EQ(SetAnimCurrFrame(anim, 0, px.data(), w * 4), 1);
    EXPECT_EQ(Px({px[0], px[1], px[2], px[3]}), G);
    ktReleaseAnim(anim);
}

namespace {

uint64_t Hash(const std::vector<uint8_t>& bytes) {
    uint64_t h = 1469598103934665603ull;
    for (uint8_t b : bytes) h = (h ^ b) * 1099511628211ull;
    return h;
}

// A 1500 x 1500 screen of 21 one-pixel frames, frame 15 restoring to
// previous over the whole screen (its data breaks off after one pixel):
// one canvas is over half the snapshot budget, a canvas and frame 15's
// saved rectangle together are over it.
std::vector<uint8_t> LargeScreenRestoringFrame() {
    GifWriter w(1500, 1500, kPalette);
    for (int k = 0; k < 21; ++k) {
        if (k == 15) w.Control(3, 5).Image(0, 0, 1500, 1500, {1});
        else w.Control(1, 5).Image(k * 7, k * 3, 1, 1, {uint8_t(k % 3)});
    }
    return w.Trailer().bytes;
}

}  // namespace

// Backward steps after a jump reuse the snapshot at the target and keep its
// buffers for the next one; they must stay within the snapshot budget.
TEST(Anim, SnapshotsNearTheBudgetOnALargeScreen) {
    const auto bytes = LargeScreenRestoringFrame();
    EXPECT_LT(bytes.size(), 600u);
    std::vector<uint64_t> played;
    {
        Anim a(bytes);
        ASSERT_EQ(ktGetAnimFrameCount(a.anim), 21);
        for (int k = 0; k < 21; ++k) played.push_back(Hash(a.Frame(k)));
    }
    Anim a(bytes);
    std::vector<int> order = {20, 10};
    for (int k = 9; k >= 1; --k) order.push_back(k);
    for (int k : {20, 16, 15, 14, 15, 16, 0, 19, 18, 17}) order.push_back(k);
    for (size_t i = 0; i < order.size(); ++i) {
        const auto px = a.Frame(order[i]);
        ASSERT_FALSE(px.empty()) << "seek " << i << " to frame " << order[i];
        EXPECT_EQ(Hash(px), played[size_t(order[i])]) << "seek " << i << " to frame " << order[i];
    }
}

// The clock-driven call writes nothing while the frame it maps to is the
// one last delivered into that buffer at that stride; any other delivery in
// between, and every SetAnimCurrFrame, writes.
TEST(Anim, UpdateSkipsTheFrameTheBufferHolds) {
    GifWriter w(2, 1, kPalette);
    w.Control(0, 10).Image(0, 0, 2, 1, {0, 1}).Control(0, 10).Image(0, 0, 1, 1, {2});
    Anim a(w.Trailer().bytes);
    ASSERT_NE(a.anim, nullptr);
    enum Call { kUpdate, kSet };
    struct Step {
        Call call;
        int buffer;       // 0 or 1; -1 for none
        int32_t stride;
        uint32_t arg;     // time or frame
        bool written;     // into the buffer
    };
    const std::vector<Step> steps = {
        {kUpdate, 0, 8, 0, true},     // first delivery
        {kUpdate, 0, 8, 5, false},    // same frame, same buffer
        {kUpdate, 0, 12, 5, true},    // another stride
        {kUpdate, 0, 12, 9, false},
        {kUpdate, 1, 12, 9, true},    // another buffer
        {kUpdate, 0, 12, 9, true},    // ... was delivered in between
        {kSet, 0, 12, 0, true},       // always delivers
        {kUpdate, 0, 12, 3, false},
        {kSet, -1, 0, 1, false},      // frame 1 without a buffer
        {kUpdate, 0, 12, 2, true},    // back to frame 0
        {kUpdate, 0, 12, 12, true},   // frame 1
        {kUpdate, 0, 12, 15, false},
        {kSet, 1, 12, 1, true},
        {kUpdate, 0, 12, 15, true},
    };
    std::vector<uint8_t> buffers[2] = {std::vector<uint8_t>(24), std::vector<uint8_t>(24)};
    for (size_t i = 0; i < steps.size(); ++i) {
        const Step& s = steps[i];
        SCOPED_TRACE("step " + std::to_string(i));
        for (auto& b : buffers) std::fill(b.begin(), b.end(), 0xCD);
        uint8_t* px = s.buffer >= 0 ? buffers[s.buffer].data() : nullptr;
        const int ok = s.call == kUpdate ? ktUpdateAnim(a.anim, s.arg, px, s.stride)
                                         : SetAnimCurrFrame(a.anim, int32_t(s.arg), px, s.stride);
        ASSERT_EQ(ok, 1);
        const int32_t frame = GetAnimCurrFrame(a.anim);
        for (int b = 0; b < 2; ++b) {
            const bool wrote = buffers[b] != std::vector<uint8_t>(24, 0xCD);
            EXPECT_EQ(wrote, s.written && b == s.buffer) << "buffer " << b;
            if (wrote) {
                const auto row = std::vector<uint8_t>(buffers[b].begin(), buffers[b].begin() + 8);
                EXPECT_EQ(row, frame == 0 ? Picture({R, G}) : Picture({B, G}));
            }
        }
    }
}

namespace {

// A frame for the reference compositor below and for GifWriter.
struct ModelFrame {
    int left, top, w, h, disposal, transparent;
    bool interlaced;
    std::vector<uint8_t> indices;  // may be fewer than w * h: the data breaks off
};

// GIF compositing written plainly: the previous frame's disposal over its
// rectangle, then the rows the data holds in full (interlaced rows in pass
// order), transparent indices left alone.
std::vector<std::vector<uint8_t>> Composite(int sw, int sh, const std::vector<ModelFrame>& frames) {
    std::vector<std::vector<uint8_t>> out;
    std::vector<uint8_t> canvas(size_t(sw) * sh * 4, 0), before;
    const ModelFrame* last = nullptr;
    for (const ModelFrame& f : frames) {
        if (last != nullptr && last->disposal == 2)
            for (int y = last->top; y < last->top + last->h; ++y)
                std::fill_n(&canvas[(size_t(y) * sw + last->left) * 4], size_t(last->w) * 4, 0);
        if (last != nullptr && last->disposal == 3) canvas = before;
        before = canvas;
        std::vector<int> order;
        static const int start[4] = {0, 4, 2, 1}, step[4] = {8, 8, 4, 2};
        for (int p = 0; p < (f.interlaced ? 4 : 1); ++p)
            for (int y = f.interlaced ? start[p] : 0; y < f.h; y += f.interlaced ? step[p] : 1)
                order.push_back(y);
        const size_t rows = f.w > 0 ? std::min(f.indices.size() / size_t(f.w), size_t(f.h)) : 0;
        for (size_t r = 0; r < rows; ++r)
            for (int x = 0; x < f.w; ++x) {
                const uint8_t i = f.indices[r * size_t(f.w) + size_t(x)];
                if (i == f.transparent) continue;
                const Rgb c = kPalette[i];
                uint8_t* d = &canvas[(size_t(f.top + order[r]) * sw + size_t(f.left + x)) * 4];
                d[0] = c.b;
                d[1] = c.g;
                d[2] = c.r;
                d[3] = 255;
            }
        out.push_back(canvas);
        last = &f;
    }
    return out;
}

}  // namespace

// Frames that break off, restore to previous or to background over parts of
// what earlier frames drew, interlaced or not: every frame, reached forward,
// backward and at random, equals the plain compositor's picture.
TEST(Anim, FramesMatchAPlainCompositor) {
    for (uint32_t seed : {1u, 2u, 3u, 4u}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 rng(seed);
        const int sw = 13, sh = 11;
        std::vector<ModelFrame> frames;
        for (int k = 0; k < 40; ++k) {
            ModelFrame f;
            const bool whole = rng() % 5 == 0;
            f.w = whole ? sw : 1 + int(rng() % sw);
            f.h = whole ? sh : 1 + int(rng() % sh);
            f.left = int(rng() % unsigned(sw - f.w + 1));
            f.top = int(rng() % unsigned(sh - f.h + 1));
            f.disposal = int(rng() % 4);
            f.transparent = rng() % 3 == 0 ? int(rng() % 4) : -1;
            f.interlaced = rng() % 4 == 0;
            size_t n = size_t(f.w * f.h);
            if (rng() % 3 == 0) n = rng() % (n + 1);  // breaks off
            for (size_t i = 0; i < n; ++i) f.indices.push_back(uint8_t(rng() % 4));
            frames.push_back(f);
        }
        GifWriter w(sw, sh, kPalette);
        for (const ModelFrame& f : frames) {
            w.Control(f.disposal, 2, f.transparent);
            // Indices in pass order already: GifWriter reorders only a full image.
            std::vector<uint8_t> stored = f.indices;
            w.Image(f.left, f.top, f.w, f.h, stored, f.interlaced && stored.size() < size_t(f.w * f.h));
            if (f.interlaced && stored.size() == size_t(f.w * f.h)) {
                // Written in file order above; mark the descriptor interlaced.
                w.bytes[w.imageStarts.back() + 9] |= 0x40;
            }
        }
        const auto expected = Composite(sw, sh, frames);
        Anim a(w.Trailer().bytes);
        ASSERT_EQ(ktGetAnimFrameCount(a.anim), 40);
        std::vector<int> order;
        for (int k = 0; k < 40; ++k) order.push_back(k);
        for (int k = 38; k >= 0; --k) order.push_back(k);
        for (int i = 0; i < 60; ++i) order.push_back(int(rng() % 40));
        for (size_t i = 0; i < order.size(); ++i)
            ASSERT_EQ(a.Frame(order[i]), expected[size_t(order[i])]) << "call " << i << ", frame " << order[i];
    }
}

namespace {

// Bytes a logged stream delivered, not those asked for: the reader asks for
// a buffer's worth where it does not know where a frame ends.
size_t Delivered(const std::vector<std::string>& log, size_t size) {
    size_t read = 0, pos = 0;
    for (const std::string& entry : log) {
        if (entry.rfind("seek ", 0) == 0) {
            const long offset = std::stol(entry.substr(5));
            const bool fromStart = entry.compare(entry.size() - 2, 2, " 0") == 0;
            pos = size_t(std::max<long>(0, (fromStart ? 0 : long(pos)) + offset));
        } else if (entry.rfind("read ", 0) == 0) {
            const size_t got = std::min(size_t(std::stoul(entry.substr(5))), size - std::min(pos, size));
            read += got;
            pos += got;
        }
    }
    return read;
}

}  // namespace

// Opaque frames over the whole screen that each break off one pixel short
// are keyframe candidates that fail: a seek tries one of them at most, then
// draws from frame 0, so it reads each frame about once, not twice.
TEST(Anim, BrokenKeyframeCandidatesAreTriedOnce) {
    const int n = 30;
    GifWriter w(8, 8, kPalette);
    for (int k = 0; k < n; ++k) w.Control(1, 5).Image(0, 0, 8, 8, std::vector<uint8_t>(63, uint8_t(k % 3)));
    const auto bytes = w.Trailer().bytes;
    const size_t frameBytes = w.imageStarts[1] - w.imageStarts[0];
    Anim a(bytes);
    ASSERT_EQ(ktGetAnimFrameCount(a.anim), n);
    a.source.logging = true;
    std::vector<uint8_t> px(8 * 8 * 4);
    ASSERT_EQ(SetAnimCurrFrame(a.anim, n - 1, px.data(), 32), 1);
    EXPECT_LE(Delivered(a.source.log, bytes.size()), (n + 2) * frameBytes + 64);
    // Rows are drawn whole: seven rows of the last frame's colour, and the
    // eighth row, which no frame completes, transparent black.
    const Px colours[3] = {R, G, B};
    std::vector<Px> expected(56, colours[(n - 1) % 3]);
    expected.resize(64, Z);
    EXPECT_EQ(px, Picture(expected));
}

// A host stepping backward a frame at a time through frames that each
// depend on the one before (transparent pixels, every disposal) gets the
// pictures of forward play, and the player keeps its snapshots where the
// next steps need them: the whole walk draws each frame about twice (the
// first step draws them all), not once per step in a longer gap.
TEST(Anim, WalkBackwardDrawsEachFrameAboutTwice) {
    const int n = 100;
    GifWriter w(64, 64, kPalette);
    std::mt19937 rng(24u);
    for (int k = 0; k < n; ++k) {
        const int side = k == 0 ? 64 : 24 + int(rng() % 24);
        const int left = k == 0 ? 0 : int(rng() % unsigned(64 - side + 1));
        const int top = k == 0 ? 0 : int(rng() % unsigned(64 - side + 1));
        std::vector<uint8_t> indices(size_t(side) * size_t(side));
        for (auto& i : indices) i = uint8_t(rng() % 4);
        w.Control(k == 0 ? 1 : 1 + k % 3, 5, k == 0 ? -1 : 3).Image(left, top, side, side, indices);
    }
    const auto bytes = w.Trailer().bytes;
    std::vector<uint64_t> played;
    {
        Anim forward(bytes);
        ASSERT_EQ(ktGetAnimFrameCount(forward.anim), n);
        for (int k = 0; k < n; ++k) played.push_back(Hash(forward.Frame(k)));
    }
    const size_t frameBytes = bytes.size() - w.imageStarts[0];
    Anim a(bytes);
    ASSERT_FALSE(a.Frame(n - 1).empty());
    a.source.logging = true;
    for (int k = n - 2; k >= 0; --k) ASSERT_EQ(Hash(a.Frame(k)), played[size_t(k)]) << k;
    EXPECT_LE(Delivered(a.source.log, bytes.size()), frameBytes * 21 / 10);
    // Back up again, and the steps still match.
    a.source.logging = false;
    for (int k : {40, 39, 38, 60, 59, 58, 57, 3, 2, 1, 0})
        EXPECT_EQ(Hash(a.Frame(k)), played[size_t(k)]) << k;
}

// Frames read through the reader's buffer: a host delivering a few bytes
// per read gives the same pictures, and playing forward reads on from where
// the last frame ended, with no seek and no byte read twice.
TEST(Anim, ForwardPlayReadsOnWithoutSeeking) {
    constexpr int kFrames = 6;
    GifWriter w(40, 30, kPalette);
    std::vector<size_t> starts;
    std::mt19937 rng(7u);
    for (int k = 0; k < kFrames; ++k) {
        starts.push_back(w.bytes.size());
        if (k == 2) w.Comment(std::string(200, 'c'));
        std::vector<uint8_t> indices(size_t(40 - k) * size_t(30 - k));
        for (auto& i : indices) i = uint8_t(rng() % 4);
        w.Control(k % 3, 5, k % 2 ? 1 : -1).Image(k, k, 40 - k, 30 - k, indices, k == 4);
    }
    w.Trailer();
    std::vector<std::vector<uint8_t>> want;
    {
        Anim whole(w.bytes);
        ASSERT_EQ(ktGetAnimFrameCount(whole.anim), kFrames);
        for (int k = 0; k < kFrames; ++k) want.push_back(whole.Frame(k));
    }
    for (int32_t chunk : {0, 1, 7, 300}) {
        SCOPED_TRACE(chunk);
        Anim a(w.bytes);
        a.source.chunk = chunk;
        ASSERT_EQ(ktGetAnimFrameCount(a.anim), kFrames);
        std::vector<uint8_t> px(size_t(40) * 30 * 4);
        ASSERT_EQ(SetAnimCurrFrame(a.anim, 0, px.data(), 160), 1);
        EXPECT_EQ(px, want[0]);
        a.source.logging = true;
        for (int k = 1; k < kFrames; ++k) {
            a.source.log.clear();
            ASSERT_EQ(SetAnimCurrFrame(a.anim, k, px.data(), 160), 1) << k;
            EXPECT_EQ(px, want[size_t(k)]) << k;
            EXPECT_EQ(std::count_if(a.source.log.begin(), a.source.log.end(),
                                    [](const std::string& e) { return e.rfind("seek", 0) == 0; }),
                      0)
                << k;
            // Reading ahead stops where the next frame starts.
            if (k + 1 < kFrames) {
                EXPECT_EQ(a.source.pos, starts[size_t(k) + 1]) << k;
            }
        }
    }
}

// Frames coded as tightly as LZW allows (flat 4096 x 4096 images, about
// 1300 pixels a byte) that depend on the canvas below: a seek across all of
// them stays within the work a seek may do, as every valid GIF does, and
// reaches forward play's picture.
TEST(Anim, TightlyCodedFramesSeekInOneCall) {
    const int side = 4096, frames = 14;
    const size_t pixels = size_t(side) * side;
    // One image record, coded once and used for several frames.
    auto image = [&](const std::vector<uint8_t>& indices) {
        GifWriter one(side, side);
        one.compress = true;
        one.Image(0, 0, side, side, indices);
        return std::vector<uint8_t>(one.bytes.begin() + long(one.imageStarts[0]), one.bytes.end());
    };
    std::vector<std::vector<uint8_t>> flat;
    for (uint8_t colour = 0; colour < 3; ++colour) flat.push_back(image(std::vector<uint8_t>(pixels, colour)));
    // The last frame has a transparent pixel, where the frame before shows.
    const size_t hole = 977;
    std::vector<uint8_t> last(pixels, uint8_t((frames - 1) % 3));
    last[hole] = 3;
    GifWriter w(side, side, kPalette);
    w.Control(1, 5);
    w.bytes.insert(w.bytes.end(), flat[0].begin(), flat[0].end());
    for (int k = 1; k < frames; ++k) {
        // Transparent index 3 keeps each frame from hiding the canvas below.
        w.Control(1, 5, 3);
        const std::vector<uint8_t>& record = k + 1 < frames ? flat[size_t(k % 3)] : image(last);
        w.bytes.insert(w.bytes.end(), record.begin(), record.end());
    }
    const auto bytes = w.Trailer().bytes;
    EXPECT_GT(double(pixels) * frames / double(bytes.size()), 1024.0);
    std::vector<uint8_t> px(pixels * 4);
    Anim a(bytes);
    ASSERT_EQ(ktGetAnimFrameCount(a.anim), frames);
    ASSERT_EQ(SetAnimCurrFrame(a.anim, frames - 1, px.data(), side * 4), 1);
    const auto* p = reinterpret_cast<const uint32_t*>(px.data());
    auto word = [](const Rgb& c) { return 0xFF000000u | uint32_t(c.r) << 16 | uint32_t(c.g) << 8 | c.b; };
    EXPECT_EQ(p[0], word(kPalette[size_t((frames - 1) % 3)]));
    EXPECT_EQ(p[pixels - 1], p[0]);
    EXPECT_EQ(p[hole], word(kPalette[size_t((frames - 2) % 3)]));
}

namespace {

// Forward play's pictures of every frame, hashed.
std::vector<uint64_t> PlayedForward(const std::vector<uint8_t>& bytes) {
    Anim forward(bytes);
    std::vector<uint64_t> played;
    for (int k = 0; k < ktGetAnimFrameCount(forward.anim); ++k) played.push_back(Hash(forward.Frame(k)));
    return played;
}

// Frames over a 16 x 12 screen of one kind of step, after a first frame
// covering it: each walk backward undoes them one by one.
struct StepCase {
    const char* name;
    std::vector<uint8_t> bytes;
};

std::vector<StepCase> StepCases() {
    std::mt19937 rng(5u);
    auto indices = [&](int w, int h) {
        std::vector<uint8_t> v(size_t(w) * size_t(h));
        for (auto& i : v) i = uint8_t(rng() % 4);
        return v;
    };
    auto start = [&] {
        GifWriter w(16, 12, kPalette);
        w.Control(1, 5).Image(0, 0, 16, 12, indices(16, 12));
        return w;
    };
    std::vector<StepCase> cases;
    {
        GifWriter w = start();
        for (int k = 0; k < 8; ++k) w.Control(3, 5, 3).Image(k, k / 2, 7, 6, indices(7, 6));
        cases.push_back({"restoring to previous, one after another", w.Trailer().bytes});
    }
    {
        GifWriter w = start();
        w.Control(2, 5).Image(0, 0, 16, 12, indices(16, 12));
        for (int k = 0; k < 6; ++k) w.Control(2, 5, 3).Image(2 * k, k, 5, 4, indices(5, 4));
        w.Control(1, 5).Image(0, 4, 16, 3, indices(16, 3));
        cases.push_back({"disposal to background, the dirty box shrinking", w.Trailer().bytes});
    }
    {
        GifWriter w = start();
        for (int k = 0; k < 6; ++k) w.Control(1 + k % 3, 5, 3).Image(k, 0, 9, 12, indices(9, 12), true);
        cases.push_back({"interlaced frames", w.Trailer().bytes});
    }
    {
        GifWriter w = start();
        for (int k = 0; k < 6; ++k) {
            // Data that ends after a row and a half, or holds no pixels.
            std::vector<uint8_t> part = indices(10, 8);
            part.resize(k % 2 ? 15 : 0);
            w.Control(1 + k % 3, 5, 3).Image(k, 2, 10, 8, part);
        }
        cases.push_back({"frames whose data breaks off", w.Trailer().bytes});
    }
    return cases;
}

}  // namespace

// A host walking backward gets forward play's pictures through every kind
// of step (each undone from what the step changed), reads each frame about
// once where the undo fits, and the frames around stay right after the walk.
TEST(Anim, WalkBackwardUndoesEveryKindOfStep) {
    for (const StepCase& c : StepCases()) {
        SCOPED_TRACE(c.name);
        const std::vector<uint64_t> played = PlayedForward(c.bytes);
        const int n = int(played.size());
        ASSERT_GE(n, 7);
        for (int by : {1, 2}) {
            Anim a(c.bytes);
            ASSERT_EQ(Hash(a.Frame(n - 1)), played[size_t(n - 1)]);
            a.source.logging = true;
            for (int k = n - 1 - by; k >= 0; k -= by) ASSERT_EQ(Hash(a.Frame(k)), played[size_t(k)]) << by << " " << k;
            // Two steps of two make a walk: the first one is drawn again.
            EXPECT_LE(Delivered(a.source.log, c.bytes.size()), c.bytes.size() * (by == 1 ? 1.0 : 1.5) + 64) << by;
            a.source.logging = false;
            for (int k : {1, 2, 1, 0, n - 1, n - 3, n - 4, n - 2})
                EXPECT_EQ(Hash(a.Frame(k)), played[size_t(k)]) << by << " then " << k;
        }
    }
}

// A walk over a screen too large for the undo of every step: only the last
// steps keep theirs, and the frames below are split into stretches (longer
// near the start, where fewer snapshots lie below) that are drawn again
// with their undo once the walk gets there. Every picture matches forward
// play, and each frame is read at most twice: the first step back reads
// them all, a stretch's frames once more, the last steps are undone.
TEST(Anim, LongWalkOverALargeScreenRedrawsEachStretchOnce) {
    const int n = 24, width = 800, height = 700;
    GifWriter w(width, height, kPalette);
    for (int k = 0; k < n; ++k) {
        const int fw = k == 0 ? width : 560 + (k * 37) % 120, fh = k == 0 ? height : 460 + (k * 53) % 100;
        const int left = (k * 71) % (width - fw + 1), top = (k * 43) % (height - fh + 1);
        std::vector<uint8_t> indices(size_t(fw) * size_t(fh));
        for (int y = 0; y < fh; ++y)
            for (int x = 0; x < fw; ++x) indices[size_t(y) * size_t(fw) + size_t(x)] = uint8_t((x / 9 + y / 7 + k) % 4);
        w.Control(k == 0 ? 1 : 1 + k % 3, 5, k == 0 ? -1 : 3).Image(left, top, fw, fh, indices);
    }
    const auto bytes = w.Trailer().bytes;
    const std::vector<uint64_t> played = PlayedForward(bytes);
    ASSERT_EQ(played.size(), size_t(n));
    const size_t frameBytes = bytes.size() - w.imageStarts[0], lastThree = bytes.size() - w.imageStarts[n - 3];
    Anim a(bytes);
    ASSERT_EQ(Hash(a.Frame(n - 1)), played[size_t(n - 1)]);
    a.source.logging = true;
    for (int k = n - 2; k >= 0; --k) ASSERT_EQ(Hash(a.Frame(k)), played[size_t(k)]) << k;
    EXPECT_LE(Delivered(a.source.log, bytes.size()), frameBytes * 2 - lastThree);
    a.source.logging = false;
    for (int k : {5, 4, 3, 20, 19, 18, 12, 11, 0, 23, 22})
        EXPECT_EQ(Hash(a.Frame(k)), played[size_t(k)]) << "then " << k;
}

// Once the host seeks backward, frames decoded in full are drawn again from
// the indices kept of them: local tables, transparency, interlacing and the
// records between frames come out as decoding gives them, in any order.
TEST(Anim, KeptFramesDrawAsDecoded) {
    GifWriter w(20, 14, kPalette);
    std::mt19937 rng(11u);
    const std::vector<Rgb> local = {{9, 9, 9}, {50, 60, 70}, {1, 2, 3}, {4, 5, 6}};
    for (int k = 0; k < 24; ++k) {
        const int side = k == 0 ? 14 : 5 + int(rng() % 9);
        std::vector<uint8_t> indices(size_t(side + 6) * size_t(side));
        for (auto& i : indices) i = uint8_t(rng() % 4);
        if (k % 5 == 2) w.Comment("between frames");
        w.Control(k == 0 ? 1 : 1 + k % 3, 5, k == 0 ? -1 : int(k % 4))
            .Image(k == 0 ? 0 : int(rng() % unsigned(15 - side)), k == 0 ? 0 : int(rng() % unsigned(15 - side)),
                   side + 6, side, indices, k % 4 == 1, k % 3 == 2 ? local : std::vector<Rgb>{});
    }
    const auto bytes = w.Trailer().bytes;
    const std::vector<uint64_t> played = PlayedForward(bytes);
    ASSERT_EQ(played.size(), 24u);
    Anim a(bytes);
    std::vector<int> order = {23, 22};
    for (int i = 0; i < 120; ++i) order.push_back(int(rng() % 24));
    for (size_t i = 0; i < order.size(); ++i)
        ASSERT_EQ(Hash(a.Frame(order[i])), played[size_t(order[i])]) << "seek " << i << " to frame " << order[i];
}
