// WebP reading and writing through the exports: every WebP of the test
// images against references made without this library, the RIFF test,
// strides and limits, the bounded read of the file, and lossless round trips
// through the writer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "fixtures.h"
#include "stderr_capture.h"
#include "test_support.h"

using kttest::Bytes;
using kttest::DataPath;
using kttest::FaultyStream;
using kttest::ReadFile;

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

struct Decoded {
    int info = 0, frame = 0, width = 0, height = 0, hasAlpha = 0;
    void* codec = nullptr;
    Bytes pixels;
};

// Header read, then one frame read into a buffer of bufferSize bytes filled
// with 0xAB, at the given stride (or after resizing the record).
Decoded DecodeWith(const Bytes& file, int32_t stride, size_t bufferSize, int32_t index = 0,
                   int32_t resizeWidth = 0) {
    Decoded r;
    FaultyStream s(file);
    ImageDecoder d;
    ktCreateDecoder(&d);
    d.stream = s.stream();
    r.info = ktReadImageInfo(&d);
    r.width = d.width;
    r.height = d.height;
    r.hasAlpha = d.hasAlpha;
    r.codec = d.codec;
    r.pixels.assign(bufferSize, 0xAB);
    if (r.info) {
        if (resizeWidth) d.width = resizeWidth;
        d.pixels = r.pixels.data();
        d.stride = stride;
        r.frame = ktReadImageFrame(&d, index);
    }
    ktDestroyDecoder(&d);
    return r;
}

Bytes TestPixels(int width, int height, int stride, uint32_t seed) {
    Bytes pixels(size_t(stride) * height, 0xEE);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width * 4; ++x) {
            seed = seed * 1103515245u + 12345u;
            pixels[size_t(y) * stride + x] = uint8_t(seed >> 16);
        }
    return pixels;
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
        EXPECT_EQ(r.hasAlpha, 1);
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
    EXPECT_GE(animations, 8);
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
        {"RIFF size above the limit", [&] {
             Bytes b = good;
             Bytes size;
             kttest::Put32(size, (64u << 20) - 7);
             std::copy(size.begin(), size.end(), b.begin() + 4);
             return b;
         }(), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = DecodeWith(c.file, 128, 4096);
        EXPECT_EQ(r.info, 0);
        EXPECT_EQ(r.codec != nullptr, c.codec);
    }
    auto r = DecodeWith(good, 128, 4096);
    EXPECT_EQ(r.info, 1);
}

// The RIFF size decides how much is read: bytes behind it are left in the
// stream, and a size the stream does not back (up to the limit, which costs
// only the bytes that arrive) makes libwebp refuse the frame.
TEST_F(Webp, RiffSizeBoundsTheRead) {
    const Bytes file = ReadFile(DataPath("webp/ll-basn6a08.webp"));
    ASSERT_FALSE(file.empty());
    const Bytes ref = ReadFile(DataPath("refs/png/pngsuite/basn6a08.png.bgra"));
    Bytes trailing = file;
    trailing.insert(trailing.end(), {1, 2, 3, 4});
    auto r = DecodeWith(trailing, 128, ref.size());
    ASSERT_EQ(r.info, 1);
    EXPECT_EQ(r.frame, 1);
    EXPECT_TRUE(r.pixels == ref);
    for (uint32_t claim : {uint32_t(file.size() - 6), (64u << 20) - 8}) {
        SCOPED_TRACE(claim);
        Bytes b = file;
        Bytes size;
        kttest::Put32(size, claim);
        std::copy(size.begin(), size.end(), b.begin() + 4);
        auto cut = DecodeWith(b, 128, ref.size());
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
            auto r = DecodeWith(file, stride, size);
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
    auto wide = DecodeWith(LosslessHeaderOnly(16384, 2), 65532, 4096);
    ASSERT_EQ(wide.info, 1);
    EXPECT_EQ(wide.width, 16384);
    EXPECT_EQ(wide.height, 2);
    EXPECT_EQ(wide.frame, 0);
    EXPECT_EQ(wide.pixels, Bytes(4096, 0xAB));

    const Bytes file = ReadFile(DataPath("webp/ll-basn2c08.webp"));
    const size_t size = 32 * 32 * 4 + 64;
    auto resized = DecodeWith(file, 128, size, 0, 31);
    ASSERT_EQ(resized.info, 1);
    EXPECT_EQ(resized.frame, 0);
    EXPECT_EQ(resized.pixels, Bytes(size, 0xAB));
    for (int32_t index : {1, -1}) {
        auto other = DecodeWith(file, 128, size, index);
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
