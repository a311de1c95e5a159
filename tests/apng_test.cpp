// Animated PNG through the exports: the APNG test suite against references
// made by an independent decoder, the timeline, damaged files as browsers
// play them (on files built here), the player and the container.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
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

class Apng : public ::testing::Test {
protected:
    void TearDown() override { EXPECT_EQ(capture_.Finish(), ""); }
    kttest::StderrCapture capture_;
};

void PutBe32(Bytes& b, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) b.push_back(uint8_t(v >> s));
}
void PutBe16(Bytes& b, uint32_t v) {
    b.push_back(uint8_t(v >> 8));
    b.push_back(uint8_t(v));
}

// An APNG written chunk by chunk, every CRC right unless a test breaks it.
// Pixels are B,G,R,A and go out as 8-bit RGBA rows without filtering.
struct ApngWriter {
    Bytes bytes = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    uint32_t width, height;
    uint32_t seq = 0;

    ApngWriter(uint32_t w, uint32_t h, uint8_t colorType = 6) : width(w), height(h) {
        Bytes ihdr;
        PutBe32(ihdr, w);
        PutBe32(ihdr, h);
        ihdr.insert(ihdr.end(), {8, colorType, 0, 0, 0});
        Chunk("IHDR", ihdr);
    }
    ApngWriter& Chunk(const char* type, const Bytes& data) {
        PutBe32(bytes, uint32_t(data.size()));
        const size_t at = bytes.size();
        bytes.insert(bytes.end(), type, type + 4);
        kttest::Append(bytes, data);
        PutBe32(bytes, uint32_t(crc32(0, bytes.data() + at, uInt(4 + data.size()))));
        return *this;
    }
    ApngWriter& Actl(uint32_t frames, uint32_t plays = 0) {
        Bytes b;
        PutBe32(b, frames);
        PutBe32(b, plays);
        return Chunk("acTL", b);
    }
    ApngWriter& Fctl(uint32_t w, uint32_t h, uint32_t x, uint32_t y, uint16_t num, uint16_t den,
                     uint8_t dispose = 0, uint8_t blend = 0) {
        Bytes b;
        PutBe32(b, seq++);
        PutBe32(b, w);
        PutBe32(b, h);
        PutBe32(b, x);
        PutBe32(b, y);
        PutBe16(b, num);
        PutBe16(b, den);
        b.push_back(dispose);
        b.push_back(blend);
        return Chunk("fcTL", b);
    }
    // The image data of w x h B,G,R,A pixels, zlib-compressed RGBA rows.
    static Bytes Data(const Bytes& bgra, uint32_t w, uint32_t h) {
        Bytes raw;
        for (uint32_t y = 0; y < h; ++y) {
            raw.push_back(0);
            for (uint32_t x = 0; x < w; ++x) {
                const uint8_t* p = bgra.data() + (size_t(y) * w + x) * 4;
                raw.insert(raw.end(), {p[2], p[1], p[0], p[3]});
            }
        }
        uLongf size = compressBound(uLong(raw.size()));
        Bytes z(size);
        EXPECT_EQ(compress(z.data(), &size, raw.data(), uLong(raw.size())), Z_OK);
        z.resize(size);
        return z;
    }
    ApngWriter& Idat(const Bytes& bgra) { return Chunk("IDAT", Data(bgra, width, height)); }
    // fdAT chunks of at most split bytes of data each.
    ApngWriter& Fdat(const Bytes& bgra, uint32_t w, uint32_t h, size_t split = 1 << 20) {
        const Bytes z = Data(bgra, w, h);
        for (size_t at = 0; at < z.size(); at += split) {
            Bytes b;
            PutBe32(b, seq++);
            b.insert(b.end(), z.begin() + long(at), z.begin() + long(std::min(z.size(), at + split)));
            Chunk("fdAT", b);
        }
        return *this;
    }
    Bytes End() {
        Chunk("IEND", {});
        return bytes;
    }
};

// w x h pixels of one B,G,R,A colour.
Bytes Fill(uint32_t w, uint32_t h, std::array<uint8_t, 4> c) {
    Bytes b;
    for (uint32_t i = 0; i < w * h; ++i) b.insert(b.end(), c.begin(), c.end());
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
