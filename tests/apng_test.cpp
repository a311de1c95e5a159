// Animated PNG through the exports: the APNG test suite against references
// made by an independent decoder, the timeline, damaged files as browsers
// play them (on files built here), the player and the container.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "apng_writer.h"
#include "fixtures.h"
#include "stderr_capture.h"
#include "test_support.h"

using kttest::ApngWriter;
using kttest::Bytes;
using kttest::DataPath;
using kttest::FaultyStream;
using kttest::ReadFile;

namespace {

class Apng : public ::testing::Test {
protected:
    void TearDown() override { EXPECT_EQ(capture_.Finish(), ""); }
    kttest::StderrCapture capture_;
};

// w x h pixels of one B,G,R,A colour.
Bytes Fill(uint32_t w, uint32_t h, std::array<uint8_t, 4> c) {
    Bytes b(size_t(w) * h * 4);
    for (size_t i = 0; i < b.size(); i += 4) std::memcpy(b.data() + i, c.data(), 4);
    return b;
}

// A picture with a rectangle of another picture's pixels put in.
Bytes Put(Bytes canvas, uint32_t cw, const Bytes& part, uint32_t x, uint32_t y, uint32_t w,
          uint32_t h) {
    for (uint32_t r = 0; r < h; ++r)
        std::memcpy(canvas.data() + ((size_t(y) + r) * cw + x) * 4, part.data() + size_t(r) * w * 4,
                    size_t(w) * 4);
    return canvas;
}

std::string ReadText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// num/den lines as the timeline's end times, in hundredths.
std::vector<int> KeyTimes(const std::string& delays) {
    std::vector<int> keys;
    std::istringstream in(delays);
    std::string line;
    int t = 0;
    while (std::getline(in, line)) {
        const int num = std::atoi(line.c_str());
        int den = std::atoi(line.c_str() + line.find('/') + 1);
        if (den == 0) den = 100;
        t += num == 0 ? 10 : std::max(1, (num * 200 + den) / (2 * den));
        keys.push_back(t);
    }
    return keys;
}

const std::array<uint8_t, 4> kRed = {0, 0, 255, 255}, kGreen = {0, 255, 0, 255},
                             kBlue = {255, 0, 0, 255}, kClear = {0, 0, 0, 0},
                             kHalfBlue = {255, 0, 0, 128};

}  // namespace

// The animations of the APNG test suite, every frame against apngdis's
// pictures (tests/data/apng/make-refs.sh). apngdis blends by truncating
// where the blend here rounds, so a blended pixel may differ by 1.
TEST_F(Apng, TestSuiteAnimationsMatchTheIndependentDecoder) {
    int compared = 0;
    for (int n = 0; n <= 38; ++n) {
        char name[32];
        std::snprintf(name, sizeof name, "philip-taylor-%03d.png", n);
        SCOPED_TRACE(name);
        const Bytes file = ReadFile(DataPath(std::string("apng/philip-taylor/") + (name + 14)));
        ASSERT_FALSE(file.empty());
        const std::string delays = ReadText(DataPath(std::string("refs/apng/") + name + ".delays"));
        const Bytes ref = kttest::ReadMaybeGz(DataPath(std::string("refs/apng/") + name + ".frames.bgra.gz"));
        ASSERT_FALSE(ref.empty());
        const auto r = kttest::DecodeBytes(file, 1000);
        ASSERT_EQ(r.info, 1);
        const size_t frameBytes = size_t(r.width) * size_t(r.height) * 4;
        const size_t refFrames = ref.size() / frameBytes;
        // A still (no acTL, or one apngdis ignores) has no timeline.
        if (r.frameCount == 0) {
            EXPECT_EQ(refFrames, 1u);
        } else {
            EXPECT_EQ(size_t(r.frameCount), refFrames);
            const std::vector<int> keys = KeyTimes(delays);
            EXPECT_EQ(r.length, keys.back());
        }
        ASSERT_EQ(r.frames.size(), std::max<size_t>(1, size_t(r.frameCount)));
        for (size_t k = 0; k < r.frames.size() && k < refFrames; ++k) {
            int worst = 0;
            for (size_t i = 0; i < frameBytes; ++i)
                worst = std::max(worst, std::abs(int(r.frames[k][i]) - int(ref[k * frameBytes + i])));
            EXPECT_LE(worst, 1) << "frame " << k;
            ++compared;
        }
    }
    EXPECT_GE(compared, 235);
}

// The test suite's damaged files: an animation whose chunks break the rules
// is not played, the default image is shown as a still (frameCount 0), as
// the suite asks; a frame whose data is cut short or runs long is drawn as
// far as it decodes. Every picture the suite expects is green; the suite
// would have those two frames refused too, which takes inflating every
// frame at open.
TEST_F(Apng, TestSuiteDamagedFilesPlayWhatIsSound) {
    struct Case {
        int file;
        int frames;  // 0: a still, -1: refused
        const char* what;
        bool frameFails = false;  // the default image itself is damaged
        // The frame's data is not checked at open: its own (red) rows show,
        // this many of them, and the cleared canvas below.
        uint32_t redRows = 0;
    };
    const Case cases[] = {
        {39, 0, "no acTL: fcTL and fdAT ignored"},
        {40, 0, "two acTL"},
        {41, 0, "acTL after IDAT"},
        {42, 0, "fdAT without fcTL"},
        {43, 0, "fcTL without data"},
        {44, 0, "first fcTL without data"},
        {45, -1, "no image data"},
        {46, 0, "acTL of no frames"},
        {47, 0, "more frames than acTL counts"},
        {48, 0, "fewer frames than acTL counts"},
        {49, 0, "fewer frames than acTL counts, by two"},
        {50, 0, "acTL count above 2^31"},
        {51, 0, "first sequence number 1"},
        {52, 0, "second frame's fdAT number skips"},
        {53, 0, "second frame's fdAT number repeats the fcTL's"},
        {54, 0, "an fdAT number twice"},
        {55, 0, "fdAT numbers swapped"},
        {56, 0, "fdAT numbers swapped, other sizes"},
        {57, 0, "first fdAT number 0"},
        {58, 0, "default image's fcTL not the whole image, its data the fcTL's size", true},
        {59, 1, "frame data of half the rows", false, 32},
        {60, 1, "frame data of twice the rows", false, 64},
    };
    for (const Case& c : cases) {
        char path[40];
        std::snprintf(path, sizeof path, "apng/philip-taylor/%03d.png", c.file);
        SCOPED_TRACE(std::string(path) + ": " + c.what);
        const auto r = kttest::DecodeBytes(ReadFile(DataPath(path)), 10);
        if (c.frames < 0) {
            EXPECT_EQ(r.info, 0);
            continue;
        }
        ASSERT_EQ(r.info, 1);
        EXPECT_EQ(r.frameCount, c.frames);
        if (c.frameFails) {
            EXPECT_EQ(r.frameOk, std::vector<int>{0});
            continue;
        }
        ASSERT_EQ(r.frameOk, std::vector<int>(size_t(std::max(c.frames, 1)), 1));
        const Bytes want = c.redRows == 0 ? Fill(128, 64, kGreen)
                                          : Put(Fill(128, 64, kClear), 128,
                                                Fill(128, c.redRows, kRed), 0, 0, 128, c.redRows);
        for (size_t k = 0; k < r.frames.size(); ++k)
            EXPECT_TRUE(r.frames[k] == want) << "frame " << k;
    }
}

namespace {

// Four frames on a 6 x 4 image, the default image the first: a
// sub-rectangle blended over, one disposed to background, one to previous,
// one replacing its rectangle.
struct Built {
    Bytes file;
    std::vector<Bytes> pictures;  // what each frame shows
};

Built Mixed() {
    const uint32_t W = 6, H = 4;
    ApngWriter w(W, H);
    w.Actl(4, 3);
    Built b;
    const Bytes f0 = Fill(W, H, kRed);
    w.Fctl(W, H, 0, 0, 1, 10, 0, 1).Idat(f0);
    b.pictures.push_back(f0);
    // Over red: half-transparent blue blends, clear pixels leave red.
    Bytes f1 = Fill(3, 2, kHalfBlue);
    std::memcpy(f1.data(), kClear.data(), 4);
    w.Fctl(3, 2, 1, 1, 2, 10, 1, 1).Fdat(f1, 3, 2);
    const uint8_t blended[4] = {uint8_t((255 * 128 + 127) / 255), 0,
                                uint8_t((255 * 127 + 127) / 255), 255};
    Bytes p1 = b.pictures.back();
    for (uint32_t y = 1; y < 3; ++y)
        for (uint32_t x = 1; x < 4; ++x)
            if (!(x == 1 && y == 1)) std::memcpy(p1.data() + (y * W + x) * 4, blended, 4);
    b.pictures.push_back(p1);
    // Frame 1's rectangle is cleared; green replaces a 2 x 2 block, then goes
    // back to the red below it.
    Bytes p2 = Put(p1, W, Fill(3, 2, kClear), 1, 1, 3, 2);
    p2 = Put(p2, W, Fill(2, 2, kGreen), 4, 2, 2, 2);
    w.Fctl(2, 2, 4, 2, 3, 100, 2, 0).Fdat(Fill(2, 2, kGreen), 2, 2, 7);
    b.pictures.push_back(p2);
    const Bytes p3 = Put(Put(p2, W, Fill(2, 2, kRed), 4, 2, 2, 2),
                         W, Fill(1, 4, kBlue), 0, 0, 1, 4);
    w.Fctl(1, 4, 0, 0, 0, 0, 0, 0).Fdat(Fill(1, 4, kBlue), 1, 4);
    b.pictures.push_back(p3);
    b.file = w.End();
    return b;
}

}  // namespace

// Blend ops and dispose ops by the rules: over blends by alpha, source
// replaces, background clears the rectangle, previous restores it; the
// timeline from num/den; loop is the host's whatever acTL's play count.
TEST_F(Apng, FramesCompositeAndTimeAsTheChunksSay) {
    const Built b = Mixed();
    const auto r = kttest::DecodeBytes(b.file, 10);
    ASSERT_EQ(r.info, 1);
    EXPECT_EQ(r.width, 6);
    EXPECT_EQ(r.hasAlpha, 1);
    ASSERT_EQ(r.frameCount, 4);
    // 1/10 s, 2/10, 3/100, no delay.
    EXPECT_EQ(r.length, 10 + 20 + 3 + 10);
    ASSERT_EQ(r.frameOk, std::vector<int>(4, 1));
    for (size_t k = 0; k < 4; ++k) EXPECT_TRUE(r.frames[k] == b.pictures[k]) << "frame " << k;

    for (bool loop : {false, true}) {
        kttest::AnimPlayer p(b.file, loop);
        ASSERT_NE(p.anim, nullptr);
        ASSERT_EQ(ktUpdateAnim(p.anim, 43 + 5, nullptr, 0), 1);
        EXPECT_EQ(GetAnimCurrFrame(p.anim), loop ? 0 : 3);
    }
}

// Delays as hundredths: no delay counts 10, den 0 means 100, nearest
// hundredth, at least 1.
TEST_F(Apng, DelaysBecomeHundredths) {
    struct Case {
        uint16_t num, den;
        int hundredths;
    } cases[] = {{0, 0, 10},    {0, 100, 10},   {1, 0, 1},       {7, 0, 7},      {1, 3, 33},
                 {2, 3, 67},    {1, 200, 1},    {3, 200, 2},     {1, 1000, 1},   {5, 1000, 1},
                 {15, 1000, 2}, {65535, 1, 6553500}, {65535, 65535, 100}};
    ApngWriter w(2, 2);
    w.Actl(uint32_t(std::size(cases)));
    for (size_t k = 0; k < std::size(cases); ++k) {
        w.Fctl(2, 2, 0, 0, cases[k].num, cases[k].den);
        if (k == 0) w.Idat(Fill(2, 2, kRed));
        else w.Fdat(Fill(2, 2, kRed), 2, 2);
    }
    kttest::AnimPlayer p(w.End());
    ASSERT_NE(p.anim, nullptr);
    ASSERT_EQ(ktGetAnimFrameCount(p.anim), int32_t(std::size(cases)));
    std::vector<int32_t> keys(std::size(cases));
    ASSERT_EQ(ktGetAnimKeyFrameTime(p.anim, keys.data(), 0, int32_t(keys.size())), 1);
    int32_t before = 0;
    for (size_t k = 0; k < std::size(cases); ++k) {
        EXPECT_EQ(keys[k] - before, cases[k].hundredths) << cases[k].num << "/" << cases[k].den;
        before = keys[k];
    }
}

namespace {

// Three 4 x 2 frames (red default image, green, blue), with one chunk
// changed by a test.
enum class Break { None, SequenceSwapped, RectOutside, FdatBeforeFctl, CountLow, CountHigh,
                   FctlCrc, SecondActl, ZeroDelayDen };

Bytes ThreeFrames(Break how) {
    ApngWriter w(4, 2);
    w.Actl(how == Break::CountLow ? 2 : how == Break::CountHigh ? 4 : 3);
    if (how == Break::SecondActl) w.Actl(3);
    w.Fctl(4, 2, 0, 0, 1, 10).Idat(Fill(4, 2, kRed));
    if (how == Break::FdatBeforeFctl) {
        const uint32_t at = w.seq;
        w.seq = at + 1;
        w.Fdat(Fill(4, 2, kGreen), 4, 2);
        w.seq = at;
        w.Fctl(4, 2, 0, 0, 1, 10);
        w.seq = at + 2;
    } else if (how == Break::SequenceSwapped) {
        const uint32_t at = w.seq;
        w.seq = at + 1;
        w.Fctl(4, 2, 0, 0, 1, 10);
        w.seq = at;
        w.Fdat(Fill(4, 2, kGreen), 4, 2);
        w.seq = at + 2;
    } else {
        w.Fctl(4, 2, 0, 0, 1, 10).Fdat(Fill(4, 2, kGreen), 4, 2);
    }
    if (how == Break::RectOutside) w.Fctl(4, 2, 1, 0, 1, 10);
    else w.Fctl(2, 2, 2, 0, 1, 10);
    if (how == Break::FctlCrc) w.bytes[w.bytes.size() - 1] ^= 1;
    w.Fdat(Fill(2, 2, kBlue), 2, 2);
    return w.End();
}

}  // namespace

// Damage in the animation's chunks: the default image is shown as a still,
// as the APNG test suite asks.
TEST_F(Apng, BrokenChunkRulesShowTheDefaultImage) {
    const Bytes red = Fill(4, 2, kRed);
    const auto sound = kttest::DecodeBytes(ThreeFrames(Break::None), 3);
    ASSERT_EQ(sound.frameCount, 3);
    for (Break how : {Break::SequenceSwapped, Break::RectOutside, Break::FdatBeforeFctl,
                      Break::CountLow, Break::CountHigh, Break::FctlCrc, Break::SecondActl}) {
        SCOPED_TRACE(int(how));
        const Bytes file = ThreeFrames(how);
        const auto r = kttest::DecodeBytes(file, 3);
        ASSERT_EQ(r.info, 1);
        EXPECT_EQ(r.frameCount, 0);
        EXPECT_EQ(r.length, 0);
        ASSERT_EQ(r.frameOk, std::vector<int>{1});
        EXPECT_TRUE(r.frames[0] == red);
        // The player plays the same still, as one frame of no duration.
        kttest::AnimPlayer p(file);
        ASSERT_NE(p.anim, nullptr);
        EXPECT_EQ(ktGetAnimFrameCount(p.anim), 1);
        EXPECT_EQ(ktGetAnimLength(p.anim), 0);
        EXPECT_TRUE(p.Frame(0) == red);
    }
}

// A file that ends early plays the frames it holds: a frame whose data is
// cut short is drawn as far as it decodes (here: not at all, over the
// canvas below), a frame with no data at all is not counted. Nothing is
// read beyond the bytes there are.
TEST_F(Apng, CutFilesPlayTheFramesTheyHold) {
    const Bytes file = ThreeFrames(Break::None);
    const auto whole = kttest::DecodeBytes(file, 3);
    ASSERT_EQ(whole.frameOk, std::vector<int>(3, 1));
    // The chunks' offsets: the last fdAT and the fcTL before it.
    size_t lastFdat = 0, lastFctl = 0;
    for (size_t p = 8; p + 8 <= file.size();) {
        const uint32_t len = (uint32_t(file[p]) << 24) | (file[p + 1] << 16) | (file[p + 2] << 8) | file[p + 3];
        if (std::memcmp(&file[p + 4], "fdAT", 4) == 0) lastFdat = p;
        if (std::memcmp(&file[p + 4], "fcTL", 4) == 0) lastFctl = p;
        p += 12 + len;
    }
    struct Case {
        size_t size;
        int frames;
    } cases[] = {{lastFdat + 20, 3}, {lastFdat + 8, 2}, {lastFctl + 38, 2}, {lastFctl + 10, 2},
                 {file.size() - 12, 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        const Bytes cut(file.begin(), file.begin() + long(c.size));
        const auto r = kttest::DecodeBytes(cut, 3);
        ASSERT_EQ(r.info, 1);
        ASSERT_EQ(r.frameCount, c.frames);
        ASSERT_EQ(r.frameOk, std::vector<int>(size_t(c.frames), 1));
        EXPECT_TRUE(r.frames[0] == whole.frames[0]);
        EXPECT_TRUE(r.frames[1] == whole.frames[1]);
        if (c.frames == 3) {
            // Without IEND the last frame is whole; cut inside its data, none
            // of its rows decode and frame 1's picture stays.
            const bool whole3 = c.size == file.size() - 12;
            EXPECT_TRUE(r.frames[2] == whole.frames[whole3 ? 2 : 1]);
        }
    }
}

// Opening reads chunk headers, not image data: the bytes asked for stay
// a small multiple of the chunk count however large the frames are.
TEST_F(Apng, OpenReadsChunkHeadersOnly) {
    const uint32_t W = 64, H = 64;
    ApngWriter w(W, H);
    w.Actl(20);
    std::mt19937 noise(7);
    auto picture = [&] {
        Bytes b(size_t(W) * H * 4);
        for (auto& v : b) v = uint8_t(noise());
        return b;
    };
    w.Fctl(W, H, 0, 0, 1, 10).Idat(picture());
    for (int k = 1; k < 20; ++k) w.Fctl(W, H, 0, 0, 1, 10).Fdat(picture(), W, H, 4000);
    const Bytes file = w.End();
    ASSERT_GT(file.size(), 300000u);
    FaultyStream s(file);
    s.logging = true;
    ImageDecoder d;
    ktCreateDecoder(&d);
    d.stream = s.stream();
    ASSERT_EQ(ktReadImageInfo(&d), 1);
    EXPECT_EQ(d.frameCount, 20);
    size_t asked = 0, reads = 0;
    for (const std::string& line : s.log)
        if (line.rfind("read ", 0) == 0) {
            asked += size_t(std::atol(line.c_str() + 5));
            ++reads;
        }
    size_t chunks = 0;
    for (size_t p = 8; p + 8 <= file.size(); ++chunks)
        p += 12 + ((size_t(file[p]) << 24) | (size_t(file[p + 1]) << 16) | (size_t(file[p + 2]) << 8) | file[p + 3]);
    EXPECT_LE(asked, 8 + 40 * chunks);
    EXPECT_LE(reads, 2 * chunks + 2);
    ktDestroyDecoder(&d);
}

// The player: seeks in any order give the frames played in order, from
// wherever the stream stood at creation; a wrapped APNG decodes through the
// container as it does alone; a still PNG plays as one frame.
TEST_F(Apng, PlayerSeeksContainersAndStills) {
    const Built b = Mixed();
    Bytes shifted(5, 'x');
    kttest::Append(shifted, b.file);
    FaultyStream s(shifted);
    s.pos = 5;
    ImageAnim* anim = ktCreateAnim(s.stream(), 1);
    ASSERT_NE(anim, nullptr);
    Bytes px(6 * 4 * 4);
    std::mt19937 order(3);
    for (int i = 0; i < 40; ++i) {
        const int k = int(order() % 4);
        ASSERT_EQ(SetAnimCurrFrame(anim, k, px.data(), 6 * 4), 1);
        EXPECT_TRUE(px == b.pictures[size_t(k)]) << k;
    }
    ktReleaseAnim(anim);

    kthost::MemoryStream wrapped;
    WrzInfo info{};
    std::memcpy(info.key, "apng", 4);
    ASSERT_EQ(kttest::EncodeRaw(wrapped.stream(), b.file, &info), 1);
    const auto r = kttest::DecodeBytes(wrapped.data(), 4);
    ASSERT_EQ(r.info, 1);
    ASSERT_EQ(r.frameOk, std::vector<int>{1});
    EXPECT_TRUE(r.frames[0] == b.pictures[0]);

    const Bytes still = ReadFile(DataPath("png/pngsuite/basn6a08.png"));
    const auto decoded = kttest::DecodeBytes(still);
    kttest::AnimPlayer p(still);
    ASSERT_NE(p.anim, nullptr);
    EXPECT_EQ(ktGetAnimFrameCount(p.anim), 1);
    EXPECT_EQ(ktGetAnimLength(p.anim), 0);
    EXPECT_TRUE(p.Frame(0) == decoded.frames[0]);
}

// Start points are the player's, shared with GIF and WebP: a seek draws
// from the nearest frame that replaces the whole image (blend op source),
// or that is drawn over a canvas cleared by the frame before, and the
// frames in front of it are not read at all.
TEST_F(Apng, SeeksStartAtFramesThatHideTheCanvas) {
    const uint32_t W = 32, H = 32;
    std::mt19937 noise(11);
    auto picture = [&] {
        Bytes b(size_t(W) * H * 4);
        for (auto& v : b) v = uint8_t(noise() | 1);  // never fully transparent
        return b;
    };
    // 10 frames blended over the whole image; frame 4 replaces it, frame 6
    // clears it when it goes, so frame 7 is drawn over a clear canvas.
    ApngWriter w(W, H);
    w.Actl(10);
    std::vector<size_t> starts;
    for (int k = 0; k < 10; ++k) {
        starts.push_back(w.bytes.size());
        w.Fctl(W, H, 0, 0, 1, 10, k == 6 ? 1 : 0, k == 4 ? 0 : 1);
        if (k == 0) w.Idat(picture());
        else w.Fdat(picture(), W, H);
    }
    const Bytes file = w.End();
    const auto all = kttest::DecodeBytes(file, 10);
    ASSERT_EQ(all.frameOk, std::vector<int>(10, 1));
    struct Case {
        int target, start;
    } cases[] = {{3, 0}, {5, 4}, {6, 4}, {7, 7}, {9, 7}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        FaultyStream s(file);
        ImageAnim* anim = ktCreateAnim(s.stream(), 0);
        ASSERT_NE(anim, nullptr);
        // Reading the stream only from the start frame on, it draws the
        // picture played from frame 0.
        size_t lowest = file.size();
        s.logging = true;
        Bytes px(size_t(W) * H * 4);
        ASSERT_EQ(SetAnimCurrFrame(anim, c.target, px.data(), int32_t(W * 4)), 1);
        EXPECT_TRUE(px == all.frames[size_t(c.target)]);
        for (const std::string& line : s.log)
            if (line.rfind("seek ", 0) == 0) lowest = std::min(lowest, size_t(std::atol(line.c_str() + 5)));
        EXPECT_GE(lowest, starts[size_t(c.start)]);
        EXPECT_LT(lowest, c.start + 1 < 10 ? starts[size_t(c.start) + 1] : file.size());
        ktReleaseAnim(anim);
    }
}

// Frames of every colour type and depth, interlaced or not, with the
// file's PLTE and tRNS: PngSuite pictures as an APNG of two frames, the
// picture as the default image, then again as fdAT blended over itself.
// Frame 0 is libpng's reference picture; frame 1 that picture over itself.
TEST_F(Apng, FramesOfEveryLayoutDecodeAsTheStillPicture) {
    for (const char* name : {"basi0g04", "basi3p08", "basi4a08", "basi6a16", "tbbn3p08",
                             "tbrn2c08", "tbwn0g16", "basn2c16"}) {
        SCOPED_TRACE(name);
        const Bytes png = ReadFile(DataPath(std::string("png/pngsuite/") + name + ".png"));
        const Bytes ref = ReadFile(DataPath(std::string("refs/png/pngsuite/") + name + ".png.bgra"));
        ASSERT_FALSE(png.empty());
        ASSERT_FALSE(ref.empty());
        // The source's chunks: IHDR, PLTE and tRNS kept, the image data joined.
        ApngWriter w(1, 1);
        w.bytes.resize(8);
        Bytes data;
        uint32_t width = 0, height = 0;
        for (size_t p = 8; p + 12 <= png.size();) {
            const uint32_t n = (uint32_t(png[p]) << 24) | (png[p + 1] << 16) | (png[p + 2] << 8) | png[p + 3];
            const std::string type(png.begin() + long(p + 4), png.begin() + long(p + 8));
            const Bytes body(png.begin() + long(p + 8), png.begin() + long(p + 8 + n));
            if (type == "IHDR") {
                w.Chunk("IHDR", body).Actl(2);
                width = (uint32_t(body[0]) << 24) | (body[1] << 16) | (body[2] << 8) | body[3];
                height = (uint32_t(body[4]) << 24) | (body[5] << 16) | (body[6] << 8) | body[7];
            }
            if (type == "PLTE" || type == "tRNS") w.Chunk(type.c_str(), body);
            if (type == "IDAT") kttest::Append(data, body);
            p += 12 + n;
        }
        w.Fctl(width, height, 0, 0, 1, 10).Chunk("IDAT", data);
        w.Fctl(width, height, 0, 0, 1, 10, 0, 1);
        Bytes fdat;
        kttest::PutBe32(fdat, w.seq++);
        kttest::Append(fdat, data);
        const Bytes file = w.Chunk("fdAT", fdat).End();

        const auto r = kttest::DecodeBytes(file, 2);
        ASSERT_EQ(r.info, 1);
        ASSERT_EQ(r.frameCount, 2);
        ASSERT_EQ(r.frameOk, std::vector<int>(2, 1));
        EXPECT_TRUE(r.frames[0] == ref);
        Bytes over = ref;
        for (size_t i = 0; i < over.size(); i += 4) {
            const double a = ref[i + 3];
            if (a == 0) std::memset(&over[i], 0, 4);
            else over[i + 3] = uint8_t(std::lround(a + a * (1 - a / 255)));
        }
        EXPECT_TRUE(r.frames[1] == over);
    }
}
