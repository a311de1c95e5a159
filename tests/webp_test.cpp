// WebP reading and writing through the exports: every WebP of the test
// images against references made without this library, the RIFF test,
// strides and limits, the bounded read of the file, and lossless round trips
// through the writer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include <webp/demux.h>

#include "fixtures.h"
#include "stderr_capture.h"
#include "test_support.h"

using kttest::Bytes;
using kttest::DataPath;
using kttest::FaultyStream;
using kttest::ReadFile;
using kttest::TestPixels;

namespace {

// Every test runs with stderr captured and fails when anything was printed.
class Webp : public ::testing::Test {
protected:
    void TearDown() override { EXPECT_EQ(capture_.Finish(), ""); }
    kttest::StderrCapture capture_;
};

Bytes Riff(const char* form, const Bytes& chunks) {
    Bytes b = kttest::Tag("RIFF");
    kttest::Put32(b, uint32_t(4 + chunks.size()));
    b.insert(b.end(), form, form + 4);
    kttest::Append(b, chunks);
    return b;
}

Bytes Chunk(const char (&tag)[5], const Bytes& payload) {
    Bytes b = kttest::Tag(tag);
    kttest::Put32(b, uint32_t(payload.size()));
    kttest::Append(b, payload);
    if (payload.size() % 2) b.push_back(0);
    return b;
}

// A lossless header (and no image data) claiming width x height.
Bytes LosslessHeaderOnly(uint32_t width, uint32_t height) {
    const uint32_t bits = (width - 1) | ((height - 1) << 14);  // no alpha, version 0
    Bytes payload = {0x2F};
    kttest::Put32(payload, bits);
    payload.insert(payload.end(), 8, 0);
    return Riff("WEBP", Chunk("VP8L", payload));
}

// The rows a writer reads at the given stride, packed.
Bytes PackedRows(const Bytes& pixels, int width, int height, int stride) {
    Bytes out;
    for (int y = 0; y < height; ++y)
        out.insert(out.end(), pixels.begin() + size_t(y) * stride,
                   pixels.begin() + size_t(y) * stride + size_t(width) * 4);
    return out;
}

int Encode(FaultyStream& s, int width, int height, uint8_t* pixels, int stride,
           WrzInfo* info = nullptr) {
    return kttest::EncodeImage(s.stream(), FormatWebp, width, height, pixels, stride, info);
}

}  // namespace

// Every still WebP of index.tsv, with what the library must give for it: the
// lossless ones their PNG sources' pixels, the lossy ones dwebp's output.
TEST_F(Webp, EveryIndexedStillGivesItsExpectedOutcome) {
    int stills = 0;
    for (const auto& e : kttest::LoadIndex("webp")) {
        if (e.frames > 1 || e.notes.find("animat") != std::string::npos) continue;
        SCOPED_TRACE(e.path + " (" + e.expect + ")");
        ++stills;
        Bytes file = ReadFile(DataPath(e.path));
        ASSERT_FALSE(file.empty());
        auto r = kttest::DecodeBytes(file);
        if (e.width < 0) {
            EXPECT_EQ(r.info, 0);
            continue;
        }
        ASSERT_EQ(r.info, 1);
        EXPECT_EQ(r.width, e.width);
        EXPECT_EQ(r.height, e.height);
        EXPECT_EQ(r.frameCount, 0);
        EXPECT_EQ(r.length, 0);
        EXPECT_EQ(r.hasAlpha, e.notes.find("alpha") != std::string::npos ? 1 : 0);
        ASSERT_EQ(r.frameOk.size(), 1u);
        if (e.expect == "decode") {
            EXPECT_EQ(r.frameOk[0], 1);
            Bytes ref = kttest::ReadMaybeGz(DataPath(e.ref));
            ASSERT_EQ(ref.size(), size_t(e.width) * e.height * 4);
            EXPECT_TRUE(r.frames[0] == ref);
        } else {
            EXPECT_EQ(r.frameOk[0], 0);
        }
    }
    EXPECT_GE(stills, 20);
}

// Every animated WebP of index.tsv: frame k composited equals frame k of
// its reference (the GIF's frames for files converted from GIF, the source
// pictures for the one made from PNGs).
TEST_F(Webp, EveryIndexedAnimationGivesItsFrames) {
    int animations = 0;
    for (const auto& e : kttest::LoadIndex("webp")) {
        if (e.notes.find("animated") == std::string::npos || e.expect != "decode") continue;
        SCOPED_TRACE(e.path);
        ++animations;
        const Bytes file = ReadFile(DataPath(e.path));
        auto r = kttest::DecodeBytes(file, e.frames);
        ASSERT_EQ(r.info, 1);
        EXPECT_EQ(r.width, e.width);
        EXPECT_EQ(r.height, e.height);
        EXPECT_EQ(r.frameCount, e.frames);
        EXPECT_EQ(r.hasAlpha, e.notes.find("no alpha") == std::string::npos ? 1 : 0);
        const Bytes ref = kttest::ReadMaybeGz(DataPath(e.ref));
        const size_t frameBytes = size_t(e.width) * e.height * 4;
        ASSERT_EQ(ref.size(), frameBytes * size_t(e.refFrames));
        ASSERT_EQ(r.frameOk, std::vector<int>(size_t(e.frames), 1));
        // An encoder that keeps no colour under alpha 0 leaves only the
        // alpha of those pixels to compare.
        const bool colourUnderZero =
            e.notes.find("keeps no colour under alpha 0") == std::string::npos;
        for (int k = 0; k < e.refFrames; ++k) {
            Bytes want(ref.begin() + k * frameBytes, ref.begin() + (k + 1) * frameBytes);
            Bytes got = r.frames[size_t(k)];
            if (!colourUnderZero)
                for (size_t i = 0; i < frameBytes; i += 4)
                    if (want[i + 3] == 0 && got[i + 3] == 0) std::copy_n(&want[i], 3, &got[i]);
            EXPECT_TRUE(got == want) << "frame " << k;
        }
    }
    EXPECT_GE(animations, 10);
}

// "RIFF" picks the WebP codec; its header read refuses any other RIFF form,
// and a peek of fewer than eight bytes chooses nothing.
TEST_F(Webp, RiffFilesOfOtherKindsAreRefused) {
    const Bytes good = ReadFile(DataPath("webp/ll-basn2c08.webp"));
    ASSERT_FALSE(good.empty());
    struct Case {
        const char* name;
        Bytes file;
        bool codec;
    };
    Bytes wave = good;
    std::memcpy(&wave[8], "WAVE", 4);
    Bytes riffLower = good;
    riffLower[0] = 'r';
    const std::vector<Case> cases = {
        {"WAVE form", wave, true},
        {"lower-case riff", riffLower, false},
        {"RIFF header only", Bytes(good.begin(), good.begin() + 12), true},
        {"seven bytes", Bytes(good.begin(), good.begin() + 7), false},
        {"RIFF size below the form", [&] {
             Bytes b = good;
             kttest::Bytes size;
             kttest::Put32(size, 3);
             std::copy(size.begin(), size.end(), b.begin() + 4);
             return b;
         }(), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = kttest::DecodeIntoBuffer(c.file, 128, 4096);
        EXPECT_EQ(r.info, 0);
        EXPECT_EQ(r.codec != nullptr, c.codec);
    }
    auto r = kttest::DecodeIntoBuffer(good, 128, 4096);
    EXPECT_EQ(r.info, 1);
}

// The RIFF size decides how much is read: bytes behind it are left in the
// stream, and a size the stream does not back (any size: the file is never
// held whole) makes the frame read fail.
TEST_F(Webp, RiffSizeBoundsTheRead) {
    const Bytes file = ReadFile(DataPath("webp/ll-basn6a08.webp"));
    ASSERT_FALSE(file.empty());
    const Bytes ref = ReadFile(DataPath("refs/png/pngsuite/basn6a08.png.bgra"));
    Bytes trailing = file;
    trailing.insert(trailing.end(), {1, 2, 3, 4});
    auto r = kttest::DecodeIntoBuffer(trailing, 128, ref.size());
    ASSERT_EQ(r.info, 1);
    EXPECT_EQ(r.frame, 1);
    EXPECT_TRUE(r.pixels == ref);
    for (uint32_t claim : {uint32_t(file.size() - 6), (64u << 20) - 8, (64u << 20) - 7, 0xFFFFFFF0u}) {
        SCOPED_TRACE(claim);
        Bytes b = file;
        Bytes size;
        kttest::Put32(size, claim);
        std::copy(size.begin(), size.end(), b.begin() + 4);
        auto cut = kttest::DecodeIntoBuffer(b, 128, ref.size());
        ASSERT_EQ(cut.info, 1);
        EXPECT_EQ(cut.frame, 0);
    }
}

// Strides from 0 to 65532; rows land at y x stride, the bytes between them
// stay as they were, overlapping rows end as a row-by-row decode leaves them.
TEST_F(Webp, StrideLimitsAndRowPlacement) {
    for (const char* name : {"webp/ll-s09n3p02.webp", "webp/lossy-s09n3p02.webp"}) {
        const Bytes file = ReadFile(DataPath(name));
        const std::string refName = std::string(name).find("ll-") != std::string::npos
                                        ? "refs/png/pngsuite/s09n3p02.png.bgra"
                                        : "refs/webp/lossy-s09n3p02.webp.bgra";
        const Bytes ref = ReadFile(DataPath(refName));
        ASSERT_EQ(ref.size(), 9u * 9 * 4);
        for (int32_t stride : {-4, 0, 20, 36, 37, 40, 65532, 65533}) {
            SCOPED_TRACE(std::string(name) + " stride " + std::to_string(stride));
            const size_t size = 8 * 65533 + 64;
            auto r = kttest::DecodeIntoBuffer(file, stride, size);
            ASSERT_EQ(r.info, 1);
            const bool accepted = stride >= 0 && stride <= 65532;
            EXPECT_EQ(r.frame, accepted ? 1 : 0);
            Bytes expected(size, 0xAB);
            if (accepted)
                for (size_t y = 0; y < 9; ++y)
                    std::copy(ref.begin() + y * 36, ref.begin() + y * 36 + 36,
                              expected.begin() + y * size_t(stride));
            EXPECT_TRUE(r.pixels == expected);
        }
    }
}

// Sizes above 16383 are reported by the header read and refused by the frame
// read; a record resized after the header read and frame indices other than
// 0 are refused too, with the buffer untouched.
TEST_F(Webp, LimitsRefuseTheFrameRead) {
    auto wide = kttest::DecodeIntoBuffer(LosslessHeaderOnly(16384, 2), 65532, 4096);
    ASSERT_EQ(wide.info, 1);
    EXPECT_EQ(wide.width, 16384);
    EXPECT_EQ(wide.height, 2);
    EXPECT_EQ(wide.frame, 0);
    EXPECT_EQ(wide.pixels, Bytes(4096, 0xAB));

    const Bytes file = ReadFile(DataPath("webp/ll-basn2c08.webp"));
    const size_t size = 32 * 32 * 4 + 64;
    auto resized = kttest::DecodeIntoBuffer(file, 128, size, 0, 31);
    ASSERT_EQ(resized.info, 1);
    EXPECT_EQ(resized.frame, 0);
    EXPECT_EQ(resized.pixels, Bytes(size, 0xAB));
    for (int32_t index : {1, -1}) {
        auto other = kttest::DecodeIntoBuffer(file, 128, size, index);
        ASSERT_EQ(other.info, 1);
        EXPECT_EQ(other.frame, 0) << index;
        EXPECT_EQ(other.pixels, Bytes(size, 0xAB));
    }
}

// A stream that delivers a few bytes per read still gives the whole file.
TEST_F(Webp, ShortReadsStillDeliverTheWholeFile) {
    const Bytes file = ReadFile(DataPath("webp/lossy-alpha-basn6a08.webp"));
    const Bytes ref = ReadFile(DataPath("refs/webp/lossy-alpha-basn6a08.webp.bgra"));
    for (int32_t chunk : {1, 3, 64}) {
        FaultyStream s(file);
        s.chunk = chunk;
        s.chunkFrom = 8;  // the format test's peek takes eight bytes at once
        ImageDecoder d;
        ktCreateDecoder(&d);
        d.stream = s.stream();
        ASSERT_EQ(ktReadImageInfo(&d), 1) << chunk;
        Bytes pixels(ref.size());
        d.pixels = pixels.data();
        d.stride = 128;
        EXPECT_EQ(ktReadImageFrame(&d, 0), 1) << chunk;
        EXPECT_TRUE(pixels == ref) << chunk;
        ktDestroyDecoder(&d);
    }
}

// What the writer makes decodes to every pixel it was given, fully
// transparent ones with their colour included, at any source stride; the
// host's pixels are left as they were.
TEST_F(Webp, LosslessRoundTripKeepsEveryPixel) {
    struct Case {
        int width, height, stride;
        size_t offset;  // of the first pixel in the host's buffer
    };
    for (const Case& c : {Case{1, 1, 4, 0}, Case{61, 47, 61 * 4, 0}, Case{61, 47, 61 * 4 + 12, 0},
                          Case{13, 7, 13 * 4 + 3, 0}, Case{13, 7, 13 * 4, 1},
                          Case{13, 7, 8, 0}}) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " stride " +
                     std::to_string(c.stride) + " offset " + std::to_string(c.offset));
        // Room for the last row the writer reads, whatever the stride.
        const size_t bytes = size_t(c.height - 1) * c.stride + size_t(c.width) * 4;
        Bytes buffer = TestPixels(int(bytes + 15) / 16, 4, int(bytes + 15) / 16 * 4, uint32_t(c.stride));
        buffer.insert(buffer.begin(), c.offset, 0);
        // Every third pixel fully transparent, with a colour of its own.
        for (size_t i = c.offset + 3; i < buffer.size(); i += 12) buffer[i] = 0;
        uint8_t* pixels = buffer.data() + c.offset;
        const Bytes before = buffer;
        FaultyStream out{Bytes()};
        ASSERT_EQ(Encode(out, c.width, c.height, pixels, c.stride), 1);
        EXPECT_TRUE(buffer == before);
        auto r = kttest::DecodeBytes(out.written);
        ASSERT_EQ(r.info, 1);
        EXPECT_EQ(r.width, c.width);
        EXPECT_EQ(r.height, c.height);
        ASSERT_EQ(r.frameOk, std::vector<int>{1});
        EXPECT_TRUE(r.frames[0] ==
                    PackedRows(Bytes(pixels, pixels + buffer.size() - c.offset), c.width,
                               c.height, c.stride));
    }
}

// hasAlpha tells whether any pixel written was not opaque.
TEST_F(Webp, WrittenFilesReportAlphaOnlyWhenUsed) {
    Bytes pixels = TestPixels(5, 4, 20, 9);
    for (size_t i = 3; i < pixels.size(); i += 4) pixels[i] = 255;
    for (int alpha : {255, 254, 0}) {
        pixels[7 * 4 + 3] = uint8_t(alpha);
        FaultyStream out{Bytes()};
        ASSERT_EQ(Encode(out, 5, 4, pixels.data(), 20), 1);
        auto r = kttest::DecodeBytes(out.written);
        ASSERT_EQ(r.info, 1);
        EXPECT_EQ(r.hasAlpha, alpha == 255 ? 0 : 1) << alpha;
        EXPECT_TRUE(r.frames[0] == pixels);
    }
}

// The writer's refusals: nothing is written.
TEST_F(Webp, RefusedRecordsWriteNothing) {
    Bytes pixels(16384 * 4 * 2, 1);
    struct Case {
        const char* name;
        int width, height, stride;
        bool pixels, stream;
    };
    for (const Case& c : {Case{"width 0", 0, 2, 8, true, true},
                          Case{"width 16384", 16384, 1, 65532, true, true},
                          Case{"height 0", 2, 0, 8, true, true},
                          Case{"height 16384", 1, 16384, 4, true, true},
                          Case{"stride 0", 2, 2, 0, true, true},
                          Case{"stride 65533", 2, 2, 65533, true, true},
                          Case{"stride -8", 2, 2, -8, true, true},
                          Case{"no pixels", 2, 2, 8, false, true},
                          Case{"no stream", 2, 2, 8, true, false}}) {
        SCOPED_TRACE(c.name);
        FaultyStream out{Bytes()};
        ImageEncoder e;
        ktCreateEncoder(&e);
        e.stream = c.stream ? out.stream() : nullptr;
        e.format = FormatWebp;
        e.width = c.width;
        e.height = c.height;
        e.pixels = c.pixels ? pixels.data() : nullptr;
        e.stride = c.stride;
        EXPECT_EQ(ktWriteImageFrame(&e), 0);
        EXPECT_TRUE(out.written.empty());
    }
}

// A stream that stops accepting bytes fails the write.
TEST_F(Webp, RefusedWritesFailTheCall) {
    Bytes pixels = TestPixels(9, 9, 36, 3);
    FaultyStream full{Bytes()};
    ASSERT_EQ(Encode(full, 9, 9, pixels.data(), 36), 1);
    for (int64_t k : {int64_t(0), int64_t(11), int64_t(full.written.size() - 1)}) {
        FaultyStream out{Bytes()};
        out.failWriteAt = k;
        EXPECT_EQ(Encode(out, 9, 9, pixels.data(), 36), 0) << k;
    }
}

// Wrapped in the container, the written WebP reads back through the
// container with the metadata and every pixel.
TEST_F(Webp, WrappedWriteReadsBackThroughTheContainer) {
    Bytes pixels = TestPixels(10, 6, 40, 5);
    WrzRect rects[1] = {{1, 1, 5, 5}};
    WrzInfo info{};
    info.ninePatch = WrzRect{2, 1, 2, 1};
    info.rectCount = 1;
    info.rects = rects;
    FaultyStream out{Bytes()};
    ASSERT_EQ(Encode(out, 10, 6, pixels.data(), 40, &info), 1);
    ASSERT_GT(out.written.size(), 20u);
    EXPECT_EQ(Bytes(out.written.begin(), out.written.begin() + 4), Bytes({'W', 'R', 'Z', 0}));
    auto r = kttest::DecodeBytes(out.written);
    ASSERT_EQ(r.info, 1);
    EXPECT_EQ(r.width, 10);
    ASSERT_EQ(r.frameOk, std::vector<int>{1});
    EXPECT_TRUE(r.frames[0] == pixels);
}

// --- Animations ---------------------------------------------------------------

namespace {

void Put24(Bytes& b, uint32_t v) {
    b.push_back(uint8_t(v));
    b.push_back(uint8_t(v >> 8));
    b.push_back(uint8_t(v >> 16));
}

// One frame of a hand-made animation: rectangle (even offsets), duration,
// blending and disposal, and its B,G,R,A pixels (packed rows).
struct AnimFrame {
    int x, y, w, h;
    uint32_t ms;
    bool blend, dispose;
    Bytes pixels;
};

// The VP8L chunk of the library's own lossless file for the pixels.
Bytes LosslessChunk(Bytes pixels, int w, int h) {
    FaultyStream out{Bytes()};
    EXPECT_EQ(Encode(out, w, h, pixels.data(), w * 4), 1);
    EXPECT_EQ(Bytes(out.written.begin() + 12, out.written.begin() + 16), kttest::Tag("VP8L"));
    return Bytes(out.written.begin() + 12, out.written.end());
}

// The ANMF chunk of a frame: its header, the bitstream's chunks, then any
// chunks that follow them inside the frame.
Bytes AnmfChunk(const AnimFrame& f, const Bytes& bitstream, const Bytes& after = {}) {
    Bytes anmf;
    Put24(anmf, uint32_t(f.x / 2));
    Put24(anmf, uint32_t(f.y / 2));
    Put24(anmf, uint32_t(f.w - 1));
    Put24(anmf, uint32_t(f.h - 1));
    Put24(anmf, f.ms);
    anmf.push_back(uint8_t((f.blend ? 0 : 2) | (f.dispose ? 1 : 0)));
    kttest::Append(anmf, bitstream);
    kttest::Append(anmf, after);
    return Chunk("ANMF", anmf);
}

Bytes AnmfChunk(const AnimFrame& f) { return AnmfChunk(f, LosslessChunk(f.pixels, f.w, f.h)); }

Bytes Vp8xChunk(int width, int height, uint8_t flags) {
    Bytes vp8x = {flags, 0, 0, 0};
    Put24(vp8x, uint32_t(width - 1));
    Put24(vp8x, uint32_t(height - 1));
    return Chunk("VP8X", vp8x);
}

// flags: the VP8X flags, animation and alpha unless told otherwise.
Bytes MakeAnimation(int width, int height, const std::vector<AnimFrame>& frames,
                    uint8_t flags = 0x12) {
    Bytes chunks = Vp8xChunk(width, height, flags);
    // A background colour that must not show, and loop count 0.
    kttest::Append(chunks, Chunk("ANIM", {0x10, 0x20, 0x30, 0xFF, 0, 0}));
    for (const AnimFrame& f : frames) kttest::Append(chunks, AnmfChunk(f));
    return Riff("WEBP", chunks);
}

// The pictures the frames make by the container's rules, in floating point:
// disposal of the frame before, then blending by alpha or replacing.
std::vector<Bytes> Composite(int width, int height, const std::vector<AnimFrame>& frames) {
    std::vector<Bytes> out;
    Bytes canvas(size_t(width) * height * 4, 0);
    const AnimFrame* previous = nullptr;
    for (const AnimFrame& f : frames) {
        if (previous != nullptr && previous->dispose)
            for (int y = 0; y < previous->h; ++y)
                std::fill_n(&canvas[(size_t(previous->y + y) * width + previous->x) * 4],
                            size_t(previous->w) * 4, 0);
        for (int y = 0; y < f.h; ++y)
            for (int x = 0; x < f.w; ++x) {
                const uint8_t* s = &f.pixels[(size_t(y) * f.w + x) * 4];
                uint8_t* d = &canvas[(size_t(f.y + y) * width + f.x + x) * 4];
                if (!f.blend) {
                    std::copy_n(s, 4, d);
                    continue;
                }
                const double sa = s[3] / 255.0, da = d[3] / 255.0;
                const double a = sa + da * (1 - sa);
                for (int c = 0; c < 3; ++c)
                    d[c] = a == 0 ? 0 : uint8_t(std::lround((s[c] * sa + d[c] * da * (1 - sa)) / a));
                d[3] = uint8_t(std::lround(a * 255));
            }
        out.push_back(canvas);
        previous = &f;
    }
    return out;
}

Bytes Fill(int w, int h, std::initializer_list<uint8_t> bgra) {
    Bytes b;
    for (int i = 0; i < w * h; ++i) b.insert(b.end(), bgra);
    return b;
}

// Four frames on 6 x 4: an opaque start, a half-transparent blend, a frame
// that replaces its rectangle with transparent pixels and is disposed, and a
// blend over what the disposal left.
std::vector<AnimFrame> MixedFrames() {
    Bytes gradient;
    for (int i = 0; i < 4 * 2; ++i)
        gradient.insert(gradient.end(), {uint8_t(i * 30), 200, uint8_t(255 - i * 20), uint8_t(i * 36)});
    return {
        {0, 0, 6, 4, 40, true, false, Fill(6, 4, {10, 20, 30, 255})},
        {2, 0, 4, 2, 0, true, false, gradient},
        {0, 2, 2, 2, 15, false, true, Fill(2, 2, {99, 98, 97, 0})},
        {0, 2, 4, 2, 1000, true, false, Fill(4, 2, {200, 100, 50, 128})},
    };
}

using Player = kttest::AnimPlayer;

}  // namespace

// Blending by alpha, replacing, and disposal to transparent black, through
// the decoder record and through the player.
TEST_F(Webp, AnimationCompositesByTheContainerRules) {
    const auto frames = MixedFrames();
    const Bytes file = MakeAnimation(6, 4, frames);
    const auto want = Composite(6, 4, frames);
    auto r = kttest::DecodeBytes(file, 4);
    ASSERT_EQ(r.info, 1);
    EXPECT_EQ(r.frameCount, 4);
    ASSERT_EQ(r.frameOk, std::vector<int>(4, 1));
    Player p(file);
    ASSERT_NE(p.anim, nullptr);
    for (size_t k = 0; k < 4; ++k) {
        EXPECT_TRUE(r.frames[k] == want[k]) << "decoder, frame " << k;
        EXPECT_TRUE(p.Frame(int(k)) == want[k]) << "player, frame " << k;
    }
}

// Durations in milliseconds become hundredths: 0 counts as 10, the rest
// round to the nearest hundredth and are at least 1; key times are when
// each frame ends.
TEST_F(Webp, DurationsBecomeKeyTimesInHundredths) {
    struct Case {
        uint32_t ms;
        int32_t hundredths;
    };
    const std::vector<Case> cases = {{0, 10}, {1, 1}, {4, 1}, {5, 1}, {14, 1}, {15, 2},
                                     {99, 10}, {1000, 100}, {0xFFFFFF, 1677722}};
    std::vector<AnimFrame> frames;
    for (const Case& c : cases) frames.push_back({0, 0, 1, 1, c.ms, false, false, Fill(1, 1, {1, 2, 3, 4})});
    const Bytes file = MakeAnimation(1, 1, frames);
    std::vector<int32_t> keys;
    int32_t t = 0;
    for (const Case& c : cases) keys.push_back(t += c.hundredths);

    FaultyStream s(file);
    ImageDecoder d;
    ktCreateDecoder(&d);
    d.stream = s.stream();
    ASSERT_EQ(ktReadImageInfo(&d), 1);
    EXPECT_EQ(d.frameCount, int32_t(cases.size()));
    EXPECT_EQ(d.length, t);
    ASSERT_NE(d.frameTimes, nullptr);
    EXPECT_EQ(std::vector<int32_t>(d.frameTimes, d.frameTimes + d.frameCount), keys);
    ktDestroyDecoder(&d);

    Player p(file);
    ASSERT_NE(p.anim, nullptr);
    EXPECT_EQ(ktGetAnimLength(p.anim), t);
    std::vector<int32_t> got(cases.size());
    ASSERT_EQ(ktGetAnimKeyFrameTime(p.anim, got.data(), 0, int32_t(got.size())), 1);
    EXPECT_EQ(got, keys);
}

// Seeks by frame and by time give the picture of the frame whatever it was
// reached from; the loop flag decides what times past the end show.
TEST_F(Webp, PlayerSeeksAreDeterministic) {
    const Bytes file = ReadFile(DataPath("webp/anim-dispose_bgnd_transparency.webp"));
    std::vector<Bytes> direct;
    for (int k = 0; k < 10; ++k) {
        Player fresh(file);
        ASSERT_NE(fresh.anim, nullptr);
        direct.push_back(fresh.Frame(k));
        ASSERT_FALSE(direct.back().empty());
    }
    Player p(file);
    ASSERT_EQ(ktGetAnimFrameCount(p.anim), 10);
    for (int k : {9, 3, 0, 7, 7, 2, 8, 1, 19, 5}) EXPECT_TRUE(p.Frame(k) == direct[size_t(k % 10)]) << k;
    // Blind steps, then a draw.
    ASSERT_EQ(SetAnimCurrFrame(p.anim, 6, nullptr, 0), 1);
    EXPECT_EQ(GetAnimCurrFrame(p.anim), 6);
    EXPECT_TRUE(p.Frame(4) == direct[4]);
    // A stride below a row fails before drawing.
    Bytes px(size_t(p.width) * p.height * 4);
    EXPECT_EQ(SetAnimCurrFrame(p.anim, 2, px.data(), p.width * 4 - 4), 0);

    std::vector<int32_t> keys(10);
    ASSERT_EQ(ktGetAnimKeyFrameTime(p.anim, keys.data(), 0, 10), 1);
    const int32_t length = ktGetAnimLength(p.anim);
    ASSERT_EQ(length, keys[9]);
    for (bool loop : {true, false}) {
        ktSetAnimLoop(p.anim, loop ? 1 : 0);
        for (int32_t k = 0; k < 10; ++k) {
            // One length on: looping wraps back to frame k, else the last
            // frame stays.
            const uint32_t time = uint32_t(keys[size_t(k)] - 1) + uint32_t(length);
            ASSERT_EQ(ktUpdateAnim(p.anim, time, px.data(), p.width * 4), 1);
            EXPECT_TRUE(px == direct[size_t(loop ? k : 9)]) << loop << " " << k;
        }
    }
}

// A still WebP plays as one frame of no duration; canvases above 4096 are
// refused by the player (the decoder record reads such stills as images).
TEST_F(Webp, StillsAsPlayersAndCanvasLimit) {
    Player still(ReadFile(DataPath("webp/lossy-alpha-basn6a08.webp")));
    ASSERT_NE(still.anim, nullptr);
    EXPECT_EQ(ktGetAnimFrameCount(still.anim), 1);
    EXPECT_EQ(ktGetAnimLength(still.anim), 0);
    EXPECT_TRUE(still.Frame(0) == ReadFile(DataPath("refs/webp/lossy-alpha-basn6a08.webp.bgra")));
    EXPECT_TRUE(still.Frame(3) == ReadFile(DataPath("refs/webp/lossy-alpha-basn6a08.webp.bgra")));

    for (uint32_t w : {4096u, 4097u}) {
        Player wide(LosslessHeaderOnly(w, 1));
        EXPECT_EQ(wide.anim != nullptr, w == 4096) << w;
    }
    auto r = kttest::DecodeIntoBuffer(LosslessHeaderOnly(4097, 1), 0, 16);
    EXPECT_EQ(r.info, 1);
    EXPECT_EQ(r.width, 4097);
}

// The player reads from where the stream stands at creation and leaves it
// there; inside a container (chunk area, or dataOffset 0) an animated WebP
// decodes as it does alone.
TEST_F(Webp, AnimationsFromTheStreamPositionAndInContainers) {
    const Bytes file = ReadFile(DataPath("webp/anim-gen-dispose2-subrect-transparent.webp"));
    const auto alone = kttest::DecodeBytes(file, 5);
    ASSERT_EQ(alone.frameOk, std::vector<int>(5, 1));

    Bytes shifted(7, 'x');
    kttest::Append(shifted, file);
    FaultyStream s(shifted);
    s.pos = 7;
    ImageAnim* anim = ktCreateAnim(s.stream(), 1);
    ASSERT_NE(anim, nullptr);
    EXPECT_EQ(s.pos, 7u);
    Bytes px(alone.frames[0].size());
    for (int k : {4, 1, 3}) {
        ASSERT_EQ(SetAnimCurrFrame(anim, k, px.data(), 40 * 4), 1);
        EXPECT_TRUE(px == alone.frames[size_t(k)]) << k;
    }
    ktReleaseAnim(anim);

    Bytes offsetZero = {'W', 'R', 'Z', 0};
    offsetZero.resize(20, 0);
    kttest::Append(offsetZero, file);
    kthost::MemoryStream wrapped;
    WrzInfo info{};
    std::memcpy(info.key, "anim", 4);
    ASSERT_EQ(kttest::EncodeRaw(wrapped.stream(), file, &info), 1);
    for (const Bytes* container : std::vector<const Bytes*>{&offsetZero, &wrapped.data()}) {
        auto r = kttest::DecodeBytes(*container, 5);
        ASSERT_EQ(r.info, 1);
        // The container has no timeline of its own.
        EXPECT_EQ(r.frameCount, 0);
        ASSERT_EQ(r.frameOk, std::vector<int>{1});
        EXPECT_TRUE(r.frames[0] == alone.frames[0]);
    }
}

// A frame whose data is damaged is skipped: the others still come out as
// they would, and the frame reads succeed.
TEST_F(Webp, DamagedFrameDataLeavesTheOtherFrames) {
    auto frames = MixedFrames();
    Bytes file = MakeAnimation(6, 4, frames);
    const auto want = Composite(6, 4, frames);
    // The second frame's lossless data, behind its VP8L chunk header and
    // its five-byte image header, overwritten.
    size_t pos = 12, anmf = 0;
    while (pos + 8 <= file.size()) {
        const uint32_t size = uint32_t(file[pos + 4]) | uint32_t(file[pos + 5]) << 8 |
                              uint32_t(file[pos + 6]) << 16 | uint32_t(file[pos + 7]) << 24;
        if (Bytes(file.begin() + pos, file.begin() + pos + 4) == kttest::Tag("ANMF") && ++anmf == 2) {
            const size_t data = pos + 8 + 16 + 8 + 5;
            std::fill(file.begin() + data, file.begin() + pos + 8 + size, 0xFF);
            break;
        }
        pos += 8 + size + (size & 1);
    }
    ASSERT_EQ(anmf, 2u);
    Player p(file);
    ASSERT_NE(p.anim, nullptr);
    EXPECT_TRUE(p.Frame(0) == want[0]);
    EXPECT_FALSE(p.Frame(1).empty());
    // Frame 3 blends over whatever frame 1 left; frame 2's own rectangle is
    // what it replaced.
    const Bytes third = p.Frame(2);
    ASSERT_FALSE(third.empty());
    for (int y = 2; y < 4; ++y)
        EXPECT_TRUE(Bytes(third.begin() + y * 24, third.begin() + y * 24 + 8) ==
                    Bytes(want[2].begin() + y * 24, want[2].begin() + y * 24 + 8));
}

// --- The frame index ------------------------------------------------------------

namespace {

uint32_t LoadU32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Where each ANMF chunk of a file starts.
std::vector<size_t> AnmfOffsets(const Bytes& file) {
    std::vector<size_t> out;
    for (size_t pos = 12; pos + 8 <= file.size();) {
        const uint32_t size = LoadU32(&file[pos + 4]);
        if (Bytes(file.begin() + pos, file.begin() + pos + 4) == kttest::Tag("ANMF")) out.push_back(pos);
        pos += 8 + size + (size & 1);
    }
    return out;
}

// A VP8L image header whose version field is 7, which no decoder accepts.
Bytes BadVersionChunk(const AnimFrame& f) {
    Bytes c = LosslessChunk(f.pixels, f.w, f.h);
    c[8 + 4] |= 0xE0;
    return c;
}

// The chunks of a lossy picture with an ALPH chunk, from the test images.
Bytes AlphaAndVp8(const char* name) {
    const Bytes file = ReadFile(DataPath(name));
    size_t pos = 12;
    Bytes out;
    while (pos + 8 <= file.size()) {
        const uint32_t size = LoadU32(&file[pos + 4]);
        const size_t end = pos + 8 + size + (size & 1);
        if (Bytes(file.begin() + pos, file.begin() + pos + 4) != kttest::Tag("VP8X"))
            out.insert(out.end(), file.begin() + pos, file.begin() + end);
        pos = end;
    }
    return out;
}

}  // namespace

// The index walks the chunks itself; it accepts and refuses what libwebp's
// demuxer does, and the files it accepts play as the plain one does (a
// frame without a bitstream is not one of the frames).
TEST_F(Webp, IndexAcceptsAndRefusesAsTheDemuxerDoes) {
    const auto frames = MixedFrames();
    const Bytes plain = MakeAnimation(6, 4, frames);
    const auto want = Composite(6, 4, frames);
    const Bytes vp8x = Vp8xChunk(6, 4, 0x12);
    const Bytes anim = Chunk("ANIM", {0, 0, 0, 0, 0, 0});
    Bytes anmf;
    for (const AnimFrame& f : frames) kttest::Append(anmf, AnmfChunk(f));
    auto file = [](std::initializer_list<Bytes> parts) {
        Bytes chunks;
        for (const Bytes& p : parts) kttest::Append(chunks, p);
        return Riff("WEBP", chunks);
    };
    const Bytes first = AnmfChunk(frames[0]);
    Bytes rest;
    for (size_t k = 1; k < frames.size(); ++k) kttest::Append(rest, AnmfChunk(frames[k]));
    auto cut = [](Bytes b, size_t drop) {
        b.resize(b.size() - drop);
        return b;
    };
    AnimFrame wide = frames[1];
    wide.x = 4;  // 4 + 4 > 6
    AnimFrame lossy = {0, 0, 32, 32, 10, true, false, {}};
    const Bytes alphAndVp8 = AlphaAndVp8("webp/lossy-alpha-basn6a08.webp");
    ASSERT_EQ(Bytes(alphAndVp8.begin(), alphAndVp8.begin() + 4), kttest::Tag("ALPH"));
    const size_t alphEnd = 8 + LoadU32(&alphAndVp8[4]) + (alphAndVp8[4] & 1);
    const Bytes alph(alphAndVp8.begin(), alphAndVp8.begin() + long(alphEnd));
    const Bytes vp8(alphAndVp8.begin() + long(alphEnd), alphAndVp8.end());
    struct Case {
        const char* name;
        Bytes file;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {"plain", plain, true},
        {"unknown chunks, odd sizes, inside a frame after its bitstream, EXIF and XMP",
         file({vp8x, Chunk("ICCP", {1, 2, 3}), anim, Chunk("ZZZ1", {7}),
               AnmfChunk(frames[0], LosslessChunk(frames[0].pixels, 6, 4), Chunk("XTRA", {1, 2, 3, 4, 5})),
               rest, Chunk("EXIF", {1, 2, 3}), Chunk("XMP ", {4}), Chunk("ZZZ2", {})}),
         true},
        {"a lossy frame with an ALPH chunk",
         Riff("WEBP", [&] {
             Bytes c = Vp8xChunk(32, 32, 0x12);
             kttest::Append(c, anim);
             kttest::Append(c, AnmfChunk(lossy, AlphaAndVp8("webp/lossy-alpha-basn6a08.webp")));
             return c;
         }()),
         true},
        {"a frame's size past the RIFF end", [&] {
             Bytes b = plain;
             b[AnmfOffsets(b).back() + 5] = 0x7F;
             return b;
         }(), false},
        {"cut inside the last frame's data", cut(plain, 3), false},
        {"cut inside a chunk after the frames", cut(file({vp8x, anim, anmf, Chunk("EXIF", Bytes(40, 1))}), 10),
         false},
        {"an ANIM chunk of five bytes and its pad", file({vp8x, Chunk("ANIM", {0, 0, 0, 0, 0}), anmf}), true},
        {"a frame header claiming 2^32 pixels", [&] {
             Bytes b = plain;
             const size_t at = AnmfOffsets(b)[1] + 8 + 6;
             std::fill_n(b.begin() + long(at), 6, 0xFF);
             return b;
         }(), false},
        {"a second VP8X", file({vp8x, anim, vp8x, anmf}), false},
        {"frames before ANIM", file({vp8x, anmf, anim}), false},
        {"frames without the animation flag", file({Vp8xChunk(6, 4, 0x10), anim, anmf}), false},
        {"reserved VP8X flags", file({Vp8xChunk(6, 4, 0x13), anim, anmf}), false},
        {"no frames", file({vp8x, anim}), false},
        {"a frame without a bitstream, passed over",
         file({vp8x, anim, first, AnmfChunk(frames[1], Chunk("VP9L", {1, 2, 3})), rest}), true},
        {"no frame with a bitstream", file({vp8x, anim, Chunk("ANMF", Bytes(16, 0))}), false},
        {"a frame header cut short", file({vp8x, anim, first, Chunk("ANMF", Bytes(12, 0))}), false},
        {"ALPH before VP8L",
         file({vp8x, anim, AnmfChunk(frames[0], [&] {
                   Bytes c = Chunk("ALPH", {0, 1, 2, 3});
                   kttest::Append(c, LosslessChunk(frames[0].pixels, 6, 4));
                   return c;
               }())}),
         false},
        {"a bitstream of an unknown version", file({vp8x, anim, first, AnmfChunk(frames[1], BadVersionChunk(frames[1]))}),
         false},
        {"a frame past the canvas", file({vp8x, anim, first, AnmfChunk(wide)}), false},
        {"an image outside the frames", file({vp8x, anim, LosslessChunk(frames[0].pixels, 6, 4), anmf}), false},
        // Stills, as the player takes them.
        {"a still's ALPH chunk after its image", file({Vp8xChunk(32, 32, 0x10), vp8, alph}), false},
        {"the same without the alpha flag (the ALPH chunk is not used)",
         file({Vp8xChunk(32, 32, 0x00), vp8, alph}), true},
        {"a simple file starting with ALPH", file({alph, vp8}), false},
        {"a simple file, a chunk past the RIFF end after its image",
         file({LosslessChunk(frames[0].pixels, 6, 4), Bytes{'X', 'Y', 'Z', 'W', 0xE8, 3, 0, 0}}), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const WebPData data = {c.file.data(), c.file.size()};
        WebPDemuxer* demux = WebPDemux(&data);
        EXPECT_EQ(demux != nullptr, c.accepted) << "the demuxer disagrees with the case";
        WebPDemuxDelete(demux);
        Player p(c.file);
        EXPECT_EQ(p.anim != nullptr, c.accepted);
        // Without the animation flag the decoder reads a still image.
        const bool animated = Bytes(c.file.begin() + 12, c.file.begin() + 16) == kttest::Tag("VP8X") &&
                              (c.file[20] & 0x02) != 0;
        auto r = kttest::DecodeBytes(c.file, 4);
        if (animated) {
            EXPECT_EQ(r.info, c.accepted ? 1 : 0);
        }
        if (!c.accepted || p.anim == nullptr || c.file.size() < 200 || r.width != 6) continue;
        ASSERT_EQ(r.frameOk, std::vector<int>(4, 1));
        for (size_t k = 0; k < 4; ++k) {
            EXPECT_TRUE(r.frames[k] == want[k]) << "decoder, frame " << k;
            EXPECT_TRUE(p.Frame(int(k)) == want[k]) << "player, frame " << k;
        }
    }
}

// Opening reads chunk headers and the first bytes of each bitstream; a
// frame's data is read when it is drawn, and a stream that no longer gives
// it leaves that frame undrawn and the others as they are.
TEST_F(Webp, FramesAreReadFromTheStreamWhenDrawn) {
    std::vector<AnimFrame> frames;
    for (int k = 0; k < 6; ++k) {
        Bytes noise = TestPixels(40, 30, 160, uint32_t(k + 1));
        frames.push_back({0, 0, 40, 30, 10, false, false, noise});
    }
    const Bytes file = MakeAnimation(40, 30, frames);
    const auto want = Composite(40, 30, frames);
    FaultyStream s(file);
    s.logging = true;
    ImageAnim* anim = ktCreateAnim(s.stream(), 1);
    ASSERT_NE(anim, nullptr);
    size_t opened = 0;
    for (const std::string& line : s.log)
        if (line.rfind("read ", 0) == 0) opened += size_t(std::stoul(line.substr(5)));
    // The format peek, the RIFF header and VP8X, the ANIM chunk's header,
    // per frame its chunk headers and 16 bytes of bitstream, the last byte.
    EXPECT_LE(opened, 12 + 30 + 8 + 6 * (8 + 16 + 8 + 16) + 1u) << "of " << file.size();
    Bytes px(40 * 30 * 4);
    ASSERT_EQ(SetAnimCurrFrame(anim, 2, px.data(), 160), 1);
    EXPECT_TRUE(px == want[2]);
    // Cut inside frame 4's data.
    s.failAt = int64_t(AnmfOffsets(file)[4] + 8 + 16 + 20);
    for (int k : {3, 4, 5}) {
        ASSERT_EQ(SetAnimCurrFrame(anim, k, px.data(), 160), 1) << k;
        EXPECT_TRUE(px == want[size_t(std::min(k, 3))]) << k;
    }
    s.failAt = -1;
    ASSERT_EQ(SetAnimCurrFrame(anim, 0, px.data(), 160), 1);
    ASSERT_EQ(SetAnimCurrFrame(anim, 5, px.data(), 160), 1);
    EXPECT_TRUE(px == want[5]);
    ktReleaseAnim(anim);
}

// hasAlpha is 1 whenever a delivered pixel can be below alpha 255: for an
// animation, when the VP8X flag says so or the frames may leave part of the
// canvas transparent; a lossless image whose header says it uses no alpha
// is delivered opaque, as libwebp's tools show it.
TEST_F(Webp, HasAlphaAgreesWithThePixels) {
    const Bytes opaque = Fill(6, 4, {10, 20, 30, 255});
    const Bytes half = Fill(2, 2, {1, 2, 3, 100});
    struct Case {
        const char* name;
        std::vector<AnimFrame> frames;
        int hasAlpha;
    };
    const std::vector<Case> cases = {
        {"opaque frames covering the canvas", {{0, 0, 6, 4, 10, true, false, opaque}, {2, 2, 2, 2, 10, false, false, Fill(2, 2, {5, 5, 5, 255})}}, 0},
        {"a blended frame with alpha over an opaque canvas", {{0, 0, 6, 4, 10, false, false, opaque}, {2, 2, 2, 2, 10, true, false, half}}, 0},
        {"a first frame leaving the canvas uncovered", {{0, 0, 2, 2, 10, true, false, Fill(2, 2, {5, 5, 5, 255})}}, 1},
        {"a replacing frame with alpha", {{0, 0, 6, 4, 10, true, false, opaque}, {2, 2, 2, 2, 10, false, false, half}}, 1},
        {"disposal to background, the hole not covered again",
         {{0, 0, 6, 4, 10, true, true, opaque}, {0, 0, 2, 2, 10, true, false, Fill(2, 2, {5, 5, 5, 255})}}, 1},
        {"disposal to background, covered again", {{0, 0, 6, 4, 10, true, true, opaque}, {0, 0, 6, 4, 10, true, false, opaque}}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes file = MakeAnimation(6, 4, c.frames, 0x02);
        auto r = kttest::DecodeBytes(file, int(c.frames.size()));
        ASSERT_EQ(r.info, 1);
        EXPECT_EQ(r.hasAlpha, c.hasAlpha);
        ASSERT_EQ(r.frameOk, std::vector<int>(c.frames.size(), 1));
        const auto want = Composite(6, 4, c.frames);
        bool transparent = false;
        for (size_t k = 0; k < want.size(); ++k) {
            EXPECT_TRUE(r.frames[k] == want[k]) << k;
            for (size_t i = 3; i < want[k].size(); i += 4) transparent = transparent || want[k][i] < 255;
        }
        EXPECT_EQ(transparent, c.hasAlpha == 1);
        // With the flag set, hasAlpha is 1 whatever the frames do.
        EXPECT_EQ(kttest::DecodeBytes(MakeAnimation(6, 4, c.frames, 0x12)).hasAlpha, 1);
    }

    // A lossless still and a lossless frame whose headers clear the alpha
    // bit over pixels that decode with alpha below 255.
    const Bytes ref = ReadFile(DataPath("refs/png/pngsuite/basn6a08.png.bgra"));
    Bytes still = ReadFile(DataPath("webp/ll-basn6a08.webp"));
    ASSERT_EQ(Bytes(still.begin() + 12, still.begin() + 16), kttest::Tag("VP8L"));
    still[21 + 3] &= uint8_t(~0x10);
    Bytes opaqueRef = ref;
    for (size_t i = 3; i < opaqueRef.size(); i += 4) opaqueRef[i] = 255;
    auto r = kttest::DecodeBytes(still);
    ASSERT_EQ(r.info, 1);
    EXPECT_EQ(r.hasAlpha, 0);
    ASSERT_EQ(r.frameOk, std::vector<int>{1});
    EXPECT_TRUE(r.frames[0] == opaqueRef);
    // Rows that overlap go through a buffer of libwebp's own.
    auto narrow = kttest::DecodeIntoBuffer(still, 8, 32 * 8 + 128);
    ASSERT_EQ(narrow.frame, 1);
    for (int y = 0; y < 32; ++y) EXPECT_EQ(narrow.pixels[size_t(y) * 8 + 3], 255) << y;
    Player stillPlayer(still);
    EXPECT_TRUE(stillPlayer.Frame(0) == opaqueRef);

    Bytes chunk(still.begin() + 12, still.end());
    const Bytes anim = Riff("WEBP", [&] {
        Bytes c = Vp8xChunk(32, 32, 0x02);
        kttest::Append(c, Chunk("ANIM", {0, 0, 0, 0, 0, 0}));
        kttest::Append(c, AnmfChunk({0, 0, 32, 32, 10, true, false, {}}, chunk));
        return c;
    }());
    auto a = kttest::DecodeBytes(anim);
    ASSERT_EQ(a.info, 1);
    EXPECT_EQ(a.hasAlpha, 0);
    ASSERT_EQ(a.frameOk, std::vector<int>{1});
    EXPECT_TRUE(a.frames[0] == opaqueRef);
}
