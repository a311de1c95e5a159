// Small valid files of every format, and containers around them, decoded
// through streams that break: reads that stop at byte k (every k), reads
// that deliver one byte at a time from byte k on (every k), seeks that do
// not move. Encoding likewise into streams whose writes stop at byte k.
//
// Every run must end in a plain result: 1 or 0 as the format allows, the
// record Spent after a failure, nothing written outside the exactly sized
// buffer (guard bytes, checked by the decode helper of the fuzz harness),
// and, under the sanitizers, no leak.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fixtures.h"
#include "fuzz/harness.h"
#include "gif_writer.h"
#include "test_support.h"

using kttest::FaultyStream;

namespace {

// What a fault may do to a format's outcome.
enum Outcome : unsigned {
    kExactWhenCut = 1,      // a cut file either fails or decodes exactly (no partial success)
    kCutFails = 2,          // every cut before the end fails somewhere
    kExactWhenChunked = 4,  // a success under one-byte reads is the exact picture
};

struct Fixture {
    std::string name;
    std::vector<uint8_t> bytes;
    unsigned outcome;
    size_t headerBytes;  // any cut before this fails the header read
};

void PrintTo(const Fixture& f, std::ostream* os) { *os << f.name; }

// --- Bitmaps of every kind, 5 x 3 pixels ------------------------------------

struct BmpKind {
    const char* name;
    int bpp;
    int compression;  // 0 plain, 1 RLE8, 2 RLE4, 3 bit fields
    bool topDown;
};

using kttest::Put16;
using kttest::Put32;

std::vector<uint8_t> BuildBmp(const BmpKind& k) {
    const int w = 5, h = 3;
    std::vector<uint8_t> data;
    if (k.compression == 1) {
        for (int y = 0; y < h; ++y) {
            const uint8_t run[] = {2, uint8_t(y + 1), 0, 3, 4, 5, uint8_t(6 + y), 0, 0, 0};
            data.insert(data.end(), run, run + sizeof run);
        }
        data.push_back(0);
        data.push_back(1);
    } else if (k.compression == 2) {
        for (int y = 0; y < h; ++y) {
            const uint8_t run[] = {2, uint8_t(0x12 + y), 0, 3, 0x34, 0x50, 0, 0};
            data.insert(data.end(), run, run + sizeof run);
        }
        data.push_back(0);
        data.push_back(1);
    } else {
        const int rowBytes = ((k.bpp * w + 31) / 32) * 4;
        for (int i = 0; i < rowBytes * h; ++i) data.push_back(uint8_t(i * 29 + 7));
    }
    const int entries = k.bpp <= 8 ? (k.bpp == 8 ? 16 : 1 << k.bpp) : 0;
    const int masks = k.compression == 3 ? 12 : 0;
    const uint32_t offset = 54 + masks + 4 * entries;

    std::vector<uint8_t> f = {'B', 'M'};
    Put32(f, offset + uint32_t(data.size()));
    Put32(f, 0);
    Put32(f, offset);
    Put32(f, 40);
    Put32(f, w);
    Put32(f, k.topDown ? uint32_t(-h) : uint32_t(h));
    Put16(f, 1);
    Put16(f, uint16_t(k.bpp));
    Put32(f, uint32_t(k.compression));
    Put32(f, uint32_t(data.size()));
    Put32(f, 2835);
    Put32(f, 2835);
    Put32(f, k.bpp == 8 ? 16 : 0);
    Put32(f, 0);
    if (k.compression == 3) {
        if (k.bpp == 16) {
            Put32(f, 0xF800);
            Put32(f, 0x07E0);
            Put32(f, 0x001F);
        } else {
            Put32(f, 0x3FF00000);
            Put32(f, 0x000FFC00);
            Put32(f, 0x000003FF);
        }
    }
    for (int i = 0; i < entries; ++i) {
        f.push_back(uint8_t(i * 40));
        f.push_back(uint8_t(255 - i * 15));
        f.push_back(uint8_t(i * 7 + 3));
        f.push_back(0);
    }
    f.insert(f.end(), data.begin(), data.end());
    return f;
}

// --- GIFs -------------------------------------------------------------------

std::vector<uint8_t> StillGif() {
    kttest::GifWriter g(4, 3, {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {10, 20, 30}});
    g.Image(0, 0, 4, 3, {0, 1, 2, 3, 3, 2, 1, 0, 0, 0, 1, 1});
    return g.Trailer().bytes;
}

std::vector<uint8_t> AnimatedGif() {
    kttest::GifWriter g(4, 4, {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {10, 20, 30}});
    g.Control(1, 5).Image(0, 0, 4, 4, std::vector<uint8_t>(16, 1));
    g.Control(2, 7, 0).Image(1, 1, 2, 2, {0, 2, 2, 0});
    g.Comment("between frames");
    g.Control(3, 3).Image(0, 0, 2, 4, {3, 3, 3, 3, 3, 3, 3, 3}, true);
    g.Control(0, 4).Image(2, 0, 2, 2, {2, 1, 1, 2});
    return g.Trailer().bytes;
}

// --- Containers -------------------------------------------------------------

std::vector<uint8_t> Wrap(const std::vector<uint8_t>& image) {
    WrzRect rects[2] = {{0, 0, 2, 2}, {1, 1, 3, 3}};
    uint8_t extra[10] = {'X', 'T', 'R', 'A', 10, 0, 0, 0, 1, 2};
    WrzInfo info{};
    info.headerWord0 = 3;
    info.ninePatch = WrzRect{1, 1, 1, 1};
    std::memcpy(info.key, "kkey", 4);
    info.rectCount = 2;
    info.rects = rects;
    // Rectangles without an interval: no timeline, so frame 0 is the only
    // frame, as for the image alone.
    info.clrzFlag = 1;
    info.extraChunks = extra;
    info.extraSize = sizeof extra;
    kthost::MemoryStream out;
    EXPECT_EQ(kttest::EncodeRaw(out.stream(), image, &info), 1);
    return out.data();
}

std::vector<Fixture> Fixtures() {
    static const BmpKind kBmps[] = {
        {"bmp1", 1, 0, false},      {"bmp4", 4, 0, false},     {"bmp4rle", 4, 2, false},
        {"bmp8", 8, 0, false},      {"bmp8rle", 8, 1, false},  {"bmp16", 16, 0, false},
        {"bmp16fields", 16, 3, false}, {"bmp24", 24, 0, false}, {"bmp24topdown", 24, 0, true},
        {"bmp32", 32, 0, false},    {"bmp32fields", 32, 3, false},
    };
    std::vector<Fixture> plain;
    for (const BmpKind& k : kBmps) plain.push_back({k.name, BuildBmp(k), kExactWhenChunked, 54});
    const unsigned strict = kExactWhenCut | kCutFails | kExactWhenChunked;
    plain.push_back({"png", kttest::ReadFile(kttest::DataPath("png/pngsuite/basn2c08.png")),
                     strict, 33});
    plain.push_back({"png_interlaced",
                     kttest::ReadFile(kttest::DataPath("png/pngsuite/basi6a08.png")), strict, 33});
    plain.push_back({"jpeg_baseline",
                     kttest::ReadFile(kttest::DataPath("jpeg/generated/cjpeg-16x16-420.jpg")),
                     strict, 8});
    plain.push_back({"jpeg_progressive",
                     kttest::ReadFile(kttest::DataPath("jpeg/generated/cjpeg-1x1-prog-420.jpg")),
                     strict, 8});
    const std::pair<const char*, const char*> webps[] = {{"webp_lossy", "lossy-basn2c08"},
                                                         {"webp_lossy_alpha", "lossy-alpha-basn6a08"},
                                                         {"webp_lossless", "ll-basn6a08"},
                                                         {"webp_animated", "anim-gen-dispose2-subrect-transparent"}};
    for (const auto& webp : webps)
        plain.push_back({webp.first,
                         kttest::ReadFile(kttest::DataPath(std::string("webp/") + webp.second + ".webp")),
                         strict, 12});
    plain.push_back({"gif_still", StillGif(), 0, 13});
    plain.push_back({"gif_animated", AnimatedGif(), 0, 13});
    // Sub-rectangles, blending over, disposal to previous.
    plain.push_back({"apng_animated", kttest::ReadFile(kttest::DataPath("apng/philip-taylor/016.png")),
                     0, 33});

    std::vector<Fixture> all = plain;
    for (const Fixture& f : plain) {
        std::vector<uint8_t> wrapped = Wrap(f.bytes);
        const size_t front = wrapped.size() - f.bytes.size();
        all.push_back({"wrz_" + f.name, wrapped, f.outcome, front + f.headerBytes});
    }
    return all;
}

class FaultInjection : public ::testing::TestWithParam<Fixture> {
protected:
    static ktfuzz::Decoded Decode(FaultyStream& source) {
        return ktfuzz::DecodeStream(source.stream(), 16);
    }
    static bool Succeeded(const ktfuzz::Decoded& d) {
        if (!d.info || d.frameOk.empty()) return false;
        for (int ok : d.frameOk)
            if (!ok) return false;
        return true;
    }
    static void ExpectSame(const ktfuzz::Decoded& a, const ktfuzz::Decoded& b) {
        EXPECT_EQ(a.info, b.info);
        EXPECT_EQ(a.width, b.width);
        EXPECT_EQ(a.height, b.height);
        EXPECT_EQ(a.frameCount, b.frameCount);
        EXPECT_EQ(a.length, b.length);
        EXPECT_EQ(a.frameOk, b.frameOk);
        EXPECT_TRUE(a.frames == b.frames);
    }
    void SetUp() override {
        ASSERT_FALSE(GetParam().bytes.empty());
        FaultyStream clean(GetParam().bytes);
        reference = Decode(clean);
        ASSERT_TRUE(Succeeded(reference)) << "fixture does not decode";
    }
    ktfuzz::Decoded reference;
};

TEST_P(FaultInjection, ReadsFailingAtEveryByte) {
    const Fixture& f = GetParam();
    for (size_t k = 0; k <= f.bytes.size(); ++k) {
        SCOPED_TRACE("fail at " + std::to_string(k));
        FaultyStream source(f.bytes);
        source.failAt = int64_t(k);
        const ktfuzz::Decoded got = Decode(source);
        if (k == f.bytes.size()) {
            ExpectSame(got, reference);
            continue;
        }
        if (k < f.headerBytes) {
            EXPECT_EQ(got.info, 0);
        }
        if (f.outcome & kCutFails) {
            EXPECT_FALSE(Succeeded(got));
        }
        if ((f.outcome & kExactWhenCut) && Succeeded(got)) ExpectSame(got, reference);
        if (::testing::Test::HasFailure()) return;
    }
}

TEST_P(FaultInjection, OneByteReadsFromEveryByte) {
    const Fixture& f = GetParam();
    for (size_t k = 0; k <= f.bytes.size(); ++k) {
        SCOPED_TRACE("one byte per read from " + std::to_string(k));
        FaultyStream source(f.bytes);
        source.chunk = 1;
        source.chunkFrom = int64_t(k);
        const ktfuzz::Decoded got = Decode(source);
        // The format test asks for eight bytes at once and takes no fewer.
        if (k == 0) {
            EXPECT_EQ(got.info, 0);
        }
        if (k == f.bytes.size()) ExpectSame(got, reference);
        if ((f.outcome & kExactWhenChunked) && Succeeded(got)) ExpectSame(got, reference);
        if (::testing::Test::HasFailure()) return;
    }
}

TEST_P(FaultInjection, SeeksThatDoNotMove) {
    FaultyStream source(GetParam().bytes);
    source.refuseSeek = true;
    // The peek's seek back stays where it is, so the codec starts at byte 8:
    // any result will do, as long as it is a clean one.
    Decode(source);
    FaultyStream cut(GetParam().bytes);
    cut.refuseSeek = true;
    cut.failAt = int64_t(GetParam().bytes.size() / 2);
    Decode(cut);
}

INSTANTIATE_TEST_SUITE_P(Formats, FaultInjection, ::testing::ValuesIn(Fixtures()),
                         [](const ::testing::TestParamInfo<Fixture>& info) {
                             return info.param.name;
                         });

// --- Encoding into writes that stop at byte k --------------------------------

struct EncodeCase {
    const char* name;
    int32_t format;
    bool wrapped;
};

void PrintTo(const EncodeCase& c, std::ostream* os) { *os << c.name; }

class FaultyWrites : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(FaultyWrites, WritesFailingAtEveryByte) {
    const EncodeCase& c = GetParam();
    const int32_t w = 7, h = 5;
    std::vector<uint8_t> pixels = ktfuzz::MakePixels(w, h, nullptr, 0);
    std::vector<uint8_t> raw(300);
    for (size_t i = 0; i < raw.size(); ++i) raw[i] = uint8_t(i * 7);
    WrzRect rects[1] = {{1, 2, 3, 4}};
    WrzInfo info{};
    info.ninePatch = WrzRect{1, 0, 1, 0};
    info.rectCount = 1;
    info.rects = rects;
    info.frameInterval = 100;

    auto write = [&](FaultyStream& out) {
        ImageEncoder e;
        ktCreateEncoder(&e);
        e.stream = out.stream();
        e.format = c.format;
        e.width = w;
        e.height = h;
        e.pixels = pixels.data();
        e.stride = w * 4;
        e.rawData = raw.data();
        e.rawSize = int32_t(raw.size());
        e.wrzInfo = c.wrapped ? &info : nullptr;
        const int result = ktWriteImageFrame(&e);
        EXPECT_EQ(e.stream, out.stream());
        return result;
    };

    FaultyStream clean{std::vector<uint8_t>()};
    ASSERT_EQ(write(clean), 1);
    const std::vector<uint8_t> full = clean.written;
    ASSERT_FALSE(full.empty());

    for (size_t k = 0; k <= full.size(); ++k) {
        SCOPED_TRACE("writes fail at " + std::to_string(k));
        FaultyStream out{std::vector<uint8_t>()};
        out.failWriteAt = int64_t(k);
        const int result = write(out);
        // Only the PNG and WebP writers look at write results; the others,
        // and the container's front, go on regardless.
        const bool complete = k >= full.size();
        const bool checksWrites = c.format == FormatPng || c.format == FormatWebp;
        EXPECT_EQ(result, (checksWrites && !complete) ? 0 : 1);
        EXPECT_LE(out.written.size(), full.size());
        // Unwrapped output is a prefix of the full file. (The container's
        // header records where the stream stood, which a refusing stream
        // changes.)
        if (!c.wrapped) {
            EXPECT_TRUE(std::equal(out.written.begin(), out.written.end(), full.begin()));
        }
        if (complete) {
            EXPECT_EQ(out.written, full);
        }
        if (::testing::Test::HasFailure()) return;
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, FaultyWrites,
                         ::testing::Values(EncodeCase{"jpeg", FormatJpeg, false},
                                           EncodeCase{"png", FormatPng, false},
                                           EncodeCase{"bmp", FormatBmp, false},
                                           EncodeCase{"webp", FormatWebp, false},
                                           EncodeCase{"raw", FormatRaw, false},
                                           EncodeCase{"wrz_jpeg", FormatJpeg, true},
                                           EncodeCase{"wrz_png", FormatPng, true},
                                           EncodeCase{"wrz_bmp", FormatBmp, true},
                                           EncodeCase{"wrz_webp", FormatWebp, true},
                                           EncodeCase{"wrz_raw", FormatRaw, true},
                                           EncodeCase{"wrz_none", 7, true}),
                         [](const ::testing::TestParamInfo<EncodeCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
