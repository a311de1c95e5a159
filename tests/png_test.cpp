// PNG reading and writing through the exports: every PNG of the test images,
// the conversions per colour type, the record limits, damaged and cut
// streams, and the shape of the files the writer makes.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fixtures.h"
#include "stderr_capture.h"
#include "test_support.h"

using kttest::DataPath;
using kttest::FaultyStream;
using kttest::ReadFile;
using kttest::TestPixels;
using Bytes = std::vector<uint8_t>;

namespace {

using kttest::StderrCapture;

// Every test runs with stderr captured and fails when anything was printed.
class Png : public ::testing::Test {
protected:
    void TearDown() override { EXPECT_EQ(capture_.Finish(), ""); }
    StderrCapture capture_;
};

void PutU32(Bytes& out, uint32_t v) {
    out.push_back(uint8_t(v >> 24));
    out.push_back(uint8_t(v >> 16));
    out.push_back(uint8_t(v >> 8));
    out.push_back(uint8_t(v));
}
uint32_t GetU32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

void AddChunk(Bytes& png, const char* type, const Bytes& data) {
    PutU32(png, uint32_t(data.size()));
    size_t start = png.size();
    png.insert(png.end(), type, type + 4);
    png.insert(png.end(), data.begin(), data.end());
    PutU32(png, uint32_t(crc32(0, png.data() + start, uInt(png.size() - start))));
}

struct Chunk {
    std::string type;
    Bytes data;
    size_t offset;  // of the length field
};

std::vector<Chunk> ParseChunks(const Bytes& png) {
    std::vector<Chunk> chunks;
    size_t pos = 8;
    while (pos + 12 <= png.size()) {
        uint32_t length = GetU32(&png[pos]);
        if (pos + 12 + length > png.size()) break;
        chunks.push_back({std::string(png.begin() + pos + 4, png.begin() + pos + 8),
                          Bytes(png.begin() + pos + 8, png.begin() + pos + 8 + length), pos});
        pos += 12 + length;
    }
    return chunks;
}

// A non-interlaced PNG from filtered scanlines (each starting with its filter
// byte); extra chunks (PLTE, tRNS) go between IHDR and IDAT.
Bytes MakePng(uint32_t width, uint32_t height, int depth, int colorType, const Bytes& scanlines,
              const std::vector<std::pair<const char*, Bytes>>& extra = {}) {
    Bytes png = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    Bytes ihdr;
    PutU32(ihdr, width);
    PutU32(ihdr, height);
    ihdr.insert(ihdr.end(), {uint8_t(depth), uint8_t(colorType), 0, 0, 0});
    AddChunk(png, "IHDR", ihdr);
    for (const auto& chunk : extra) AddChunk(png, chunk.first, chunk.second);
    uLongf size = compressBound(uLong(scanlines.size()));
    Bytes idat(size);
    EXPECT_EQ(compress2(idat.data(), &size, scanlines.data(), uLong(scanlines.size()), 9), Z_OK);
    idat.resize(size);
    AddChunk(png, "IDAT", idat);
    AddChunk(png, "IEND", {});
    return png;
}

// Grey 8-bit, every sample 0.
Bytes FlatGrey(uint32_t width, uint32_t height) {
    return MakePng(width, height, 8, 0, Bytes(size_t(height) * (width + 1), 0));
}

Bytes Ref(const kttest::IndexEntry& e) { return kttest::ReadMaybeGz(DataPath(e.ref)); }

// Encodes through ktWriteImageFrame; the stream's bytes end up in s.written.
int Encode(FaultyStream& s, int width, int height, uint8_t* pixels, int stride) {
    return kttest::EncodeImage(s.stream(), FormatPng, width, height, pixels, stride);
}

}  // namespace

// Every PNG row of index.tsv, with what the library must give for it.
TEST_F(Png, EveryIndexedFileGivesItsExpectedOutcome) {
    auto rows = kttest::LoadIndex("png");
    ASSERT_GT(rows.size(), 200u);
    for (const auto& e : rows) {
        SCOPED_TRACE(e.path + " (" + e.expect + ")");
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
        ASSERT_EQ(r.frameOk.size(), 1u);
        if (e.expect == "decode") {
            EXPECT_EQ(r.frameOk[0], 1);
            Bytes ref = Ref(e);
            ASSERT_EQ(ref.size(), size_t(e.width) * e.height * 4);
            EXPECT_TRUE(r.frames[0] == ref);
        } else {
            EXPECT_EQ(r.frameOk[0], 0);
        }
    }
}

TEST_F(Png, SignatureChoosesTheCodecOnlyWhenExact) {
    Bytes good = FlatGrey(1, 1);
    for (int i = 0; i < 8; ++i) {
        for (uint8_t flip : {0x01, 0x80}) {
            Bytes bad = good;
            bad[i] ^= flip;
            FaultyStream s(bad);
            ImageDecoder d;
            ktCreateDecoder(&d);
            d.stream = s.stream();
            EXPECT_EQ(ktReadImageInfo(&d), 0) << "byte " << i;
            EXPECT_EQ(d.codec, nullptr) << "byte " << i;
            ktDestroyDecoder(&d);
        }
    }
    auto r = kttest::DecodeBytes(good);
    EXPECT_EQ(r.info, 1);
}

// The conversion of each colour type and bit depth, with and without tRNS,
// and the hasAlpha flag, which only an alpha channel of the file's own sets.
TEST_F(Png, ColourTypesConvertToBgra) {
    struct Case {
        const char* name;
        int depth, colorType;
        Bytes row;  // one scanline after its filter byte
        std::vector<std::pair<const char*, Bytes>> extra;
        Bytes expected;
        int hasAlpha;
    };
    const Bytes plte = {10, 20, 30, 40, 50, 60, 70, 80, 90, 1, 2, 3, 4, 5, 6};  // 5 entries
    const std::vector<Case> cases = {
        {"grey 1-bit", 1, 0, {0x40}, {}, {0, 0, 0, 255, 255, 255, 255, 255}, 0},
        {"grey 2-bit", 2, 0, {0x1B}, {},
         {0, 0, 0, 255, 0x55, 0x55, 0x55, 255, 0xAA, 0xAA, 0xAA, 255, 255, 255, 255, 255}, 0},
        {"grey 8-bit tRNS", 8, 0, {0x40, 0x41}, {{"tRNS", {0, 0x40}}},
         {0x40, 0x40, 0x40, 0, 0x41, 0x41, 0x41, 255}, 0},
        // The tRNS level is matched on all 16 bits, before the reduction.
        {"grey 16-bit tRNS", 16, 0, {0x12, 0x34, 0x12, 0x35}, {{"tRNS", {0x12, 0x34}}},
         {0x12, 0x12, 0x12, 0, 0x12, 0x12, 0x12, 255}, 0},
        {"rgb 8-bit", 8, 2, {1, 2, 3}, {}, {3, 2, 1, 255}, 0},
        {"rgb 8-bit tRNS", 8, 2, {10, 20, 30, 10, 20, 31}, {{"tRNS", {0, 10, 0, 20, 0, 30}}},
         {30, 20, 10, 0, 31, 20, 10, 255}, 0},
        {"rgb 16-bit", 16, 2, {0x11, 0x99, 0x22, 0x99, 0x33, 0x99}, {}, {0x33, 0x22, 0x11, 255}, 0},
        // Entries past the tRNS list are opaque; an index past the palette
        // is opaque black.
        {"palette 8-bit tRNS", 8, 3, {0, 1, 2, 3, 4, 7}, {{"PLTE", plte}, {"tRNS", {0, 0x80, 0xFE}}},
         {30, 20, 10, 0, 60, 50, 40, 0x80, 90, 80, 70, 0xFE, 3, 2, 1, 255, 6, 5, 4, 255, 0, 0, 0, 255},
         0},
        {"palette 2-bit", 2, 3, {0x1B}, {{"PLTE", plte}},
         {30, 20, 10, 255, 60, 50, 40, 255, 90, 80, 70, 255, 3, 2, 1, 255}, 0},
        {"grey+alpha 8-bit", 8, 4, {0x55, 0x80}, {}, {0x55, 0x55, 0x55, 0x80}, 1},
        {"grey+alpha 16-bit", 16, 4, {0x55, 1, 0x80, 2}, {}, {0x55, 0x55, 0x55, 0x80}, 1},
        {"rgba 8-bit", 8, 6, {1, 2, 3, 4}, {}, {3, 2, 1, 4}, 1},
        {"rgba 16-bit", 16, 6, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}, {},
         {0x55, 0x33, 0x11, 0x77}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const uint32_t width = uint32_t(c.expected.size() / 4);
        Bytes scanline = {0};
        scanline.insert(scanline.end(), c.row.begin(), c.row.end());
        auto r = kttest::DecodeBytes(MakePng(width, 1, c.depth, c.colorType, scanline, c.extra));
        ASSERT_EQ(r.info, 1);
        EXPECT_EQ(r.hasAlpha, c.hasAlpha);
        ASSERT_EQ(r.frameOk, std::vector<int>{1});
        EXPECT_EQ(r.frames[0], c.expected);
    }
}

// Adam7 files decode to the same pixels as their non-interlaced twins, also
// the tiny ones whose first passes are empty.
TEST_F(Png, InterlacedTwinsDecodeLikeTheirPlainFiles) {
    int pairs = 0;
    for (const auto& e : kttest::LoadIndex("png")) {
        const std::string prefix = "png/pngsuite/";
        if (e.path.compare(0, prefix.size(), prefix) != 0) continue;
        std::string name = e.path.substr(prefix.size());
        if (name.size() < 4 || name[3] != 'i') continue;
        std::string twin = name;
        twin[3] = 'n';
        Bytes plain = ReadFile(DataPath(prefix + twin));
        if (plain.empty()) continue;
        SCOPED_TRACE(name);
        ++pairs;
        auto a = kttest::DecodeBytes(ReadFile(DataPath(e.path)));
        auto b = kttest::DecodeBytes(plain);
        ASSERT_EQ(a.info, 1);
        ASSERT_EQ(b.info, 1);
        ASSERT_EQ(a.frameOk, std::vector<int>{1});
        ASSERT_EQ(b.frameOk, std::vector<int>{1});
        EXPECT_EQ(a.hasAlpha, b.hasAlpha);
        EXPECT_TRUE(a.frames[0] == b.frames[0]);
    }
    EXPECT_GE(pairs, 20);
}

// Sizes beyond 16383 are reported by the header read and refused by the frame
// read before any row reaches the buffer.
TEST_F(Png, OversizeImagesAreReportedButNotDecoded) {
    struct Case {
        uint32_t width, height;
        int frame;
    };
    for (const Case& c : {Case{16384, 1, 0}, Case{1, 16384, 0}, Case{16383, 2, 1}}) {
        SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height));
        size_t size = size_t(c.width) * c.height * 4;
        auto r = kttest::DecodeIntoBuffer(FlatGrey(c.width, c.height),
                                          int32_t(c.width * 4 > 65532 ? 65532 : c.width * 4), size);
        ASSERT_EQ(r.info, 1);
        EXPECT_EQ(uint32_t(r.width), c.width);
        EXPECT_EQ(uint32_t(r.height), c.height);
        EXPECT_EQ(r.frame, c.frame);
        if (!c.frame) {
            EXPECT_EQ(r.pixels, Bytes(size, 0xAB));
        }
    }
}

// Strides 0..65532 are accepted; outside that the frame read touches nothing.
// Bytes between rows stay as the host left them.
TEST_F(Png, StrideLimitsAndRowPlacement) {
    // 2 x 3 RGB: row y holds the colours (y, 1, 2) and (y, 3, 4).
    Bytes scanlines;
    for (uint8_t y = 0; y < 3; ++y) scanlines.insert(scanlines.end(), {0, y, 1, 2, y, 3, 4});
    const Bytes file = MakePng(2, 3, 8, 2, scanlines);
    auto rowBytes = [](uint8_t y) { return Bytes{2, 1, y, 255, 4, 3, y, 255}; };

    struct Case {
        int32_t stride;
        int frame;
    };
    for (const Case& c : {Case{-4, 0}, Case{0, 1}, Case{8, 1}, Case{13, 1}, Case{65532, 1},
                          Case{65533, 0}}) {
        SCOPED_TRACE(c.stride);
        const size_t size = 2 * 65533 + 16;
        auto r = kttest::DecodeIntoBuffer(file, c.stride, size);
        ASSERT_EQ(r.info, 1);
        EXPECT_EQ(r.frame, c.frame);
        Bytes expected(size, 0xAB);
        if (c.frame) {
            // With stride 0 every row lands on the first; the last one stays.
            for (uint8_t y = 0; y < 3; ++y) {
                Bytes row = rowBytes(y);
                std::copy(row.begin(), row.end(), expected.begin() + size_t(y) * c.stride);
            }
        }
        EXPECT_TRUE(r.pixels == expected);
    }
}

// A file that ends right after its image data: every row is in the buffer,
// and the frame read still fails for the missing IEND.
TEST_F(Png, FileCutAfterLastImageDataFillsTheBufferAndFails) {
    for (const char* name : {"png/pngsuite/basn6a08.png", "png/pngsuite/basi6a08.png",
                             "png/pngsuite/basn3p04.png"}) {
        SCOPED_TRACE(name);
        Bytes file = ReadFile(DataPath(name));
        auto chunks = ParseChunks(file);
        ASSERT_FALSE(chunks.empty());
        ASSERT_EQ(chunks.back().type, "IEND");
        Bytes cut(file.begin(), file.begin() + chunks.back().offset);
        std::string stem = std::string(name);
        Bytes ref = ReadFile(DataPath("refs/" + stem + ".bgra"));
        ASSERT_FALSE(ref.empty());
        auto r = kttest::DecodeBytes(cut);
        ASSERT_EQ(r.info, 1);
        ASSERT_EQ(r.frameOk, std::vector<int>{0});
        EXPECT_TRUE(r.frames[0] == ref);
    }
}

// Forwards to a FaultyStream and, once switched, falsifies read results.
struct LyingStream {
    enum Mode { Honest, Negative, Large };
    explicit LyingStream(Bytes bytes) : inner(std::move(bytes)) {
        table.read = &Read;
        table.tell = [](void* user) {
            ImageStream* in = static_cast<LyingStream*>(user)->inner.stream();
            return in->tell(in->user);
        };
        table.seek = [](void* user, int32_t offset, int32_t whence) {
            ImageStream* in = static_cast<LyingStream*>(user)->inner.stream();
            return in->seek(in->user, offset, whence);
        };
        table.user = this;
    }
    static int32_t Read(void* user, void* buffer, int32_t count) {
        auto* self = static_cast<LyingStream*>(user);
        ImageStream* in = self->inner.stream();
        int32_t got = in->read(in->user, buffer, count);
        if (self->mode == Negative) return -1;
        if (self->mode == Large) return got + 1000;
        return got;
    }
    FaultyStream inner;
    Mode mode = Honest;
    ImageStream table{};
};

// A read that delivers fewer bytes than asked ends the call that made it, as
// does a negative result; a result above the count asked counts as the
// count asked.
TEST_F(Png, ShortAndHostileReads) {
    Bytes file = ReadFile(DataPath("png/pngsuite/basn2c08.png"));
    auto chunks = ParseChunks(file);
    ASSERT_GE(chunks.size(), 3u);
    const size_t idat = chunks[chunks.size() - 2].offset;
    struct Case {
        const char* name;
        int64_t failAt;
        int32_t chunk;
        LyingStream::Mode header, frame;  // from the header read / the frame read on
        int info, frame_ok;
    };
    const LyingStream::Mode H = LyingStream::Honest, N = LyingStream::Negative,
                            L = LyingStream::Large;
    const Case cases[] = {
        {"ends inside IHDR", 20, 0, H, H, 0, 0},
        {"ends inside IDAT", int64_t(idat + 40), 0, H, H, 1, 0},
        {"8 bytes per read", -1, 8, H, H, 0, 0},
        {"negative results in the header", -1, 0, N, N, 0, 0},
        {"negative results in the rows", -1, 0, H, N, 1, 0},
        {"results above the count", -1, 0, L, L, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LyingStream s(file);
        s.inner.failAt = c.failAt;
        s.inner.chunk = c.chunk;
        ImageDecoder d;
        ktCreateDecoder(&d);
        d.stream = &s.table;
        // The front end's peek goes through honestly; the mode applies to
        // the codec's reads.
        struct PeekThenLie {
            static int32_t Read(void* user, void* buffer, int32_t count) {
                auto* self = static_cast<LyingStream*>(user);
                ImageStream* in = self->inner.stream();
                int32_t got = in->read(in->user, buffer, count);
                self->table.read = &LyingStream::Read;
                return got;
            }
        };
        s.table.read = &PeekThenLie::Read;
        s.mode = c.header;
        int info = ktReadImageInfo(&d);
        EXPECT_EQ(info, c.info);
        if (info) {
            s.mode = c.frame;
            Bytes pixels(32 * 32 * 4);
            d.pixels = pixels.data();
            d.stride = 32 * 4;
            EXPECT_EQ(ktReadImageFrame(&d, 0), c.frame_ok);
        }
        ktDestroyDecoder(&d);
    }
}

// libpng is asked for rows past the image data: an error, not a crash.
TEST_F(Png, SecondFrameReadFails) {
    FaultyStream s(ReadFile(DataPath("png/pngsuite/basn0g08.png")));
    ImageDecoder d;
    ktCreateDecoder(&d);
    d.stream = s.stream();
    ASSERT_EQ(ktReadImageInfo(&d), 1);
    Bytes pixels(32 * 32 * 4);
    d.pixels = pixels.data();
    d.stride = 32 * 4;
    EXPECT_EQ(ktReadImageFrame(&d, 0), 1);
    EXPECT_EQ(ktReadImageFrame(&d, 0), 0);
    ktDestroyDecoder(&d);
}

// A large image whose data inflates a thousandfold is no bomb: it decodes.
TEST_F(Png, LargeHighlyCompressedImageDecodes) {
    const uint32_t width = 4000, height = 3000;
    Bytes file = FlatGrey(width, height);
    EXPECT_LT(file.size(), 100000u);
    auto r = kttest::DecodeBytes(file);
    ASSERT_EQ(r.info, 1);
    ASSERT_EQ(r.frameOk, std::vector<int>{1});
    const Bytes& p = r.frames[0];
    for (size_t i : {size_t(0), p.size() / 2, p.size() - 4})
        EXPECT_EQ(Bytes(p.begin() + i, p.begin() + i + 4), (Bytes{0, 0, 0, 255}));
}

// The writer's file: signature, IHDR (8-bit RGBA, no interlace), IDAT, IEND
// and nothing else; the zlib stream holds only stored blocks, and every row
// has filter type 0 followed by the host's pixels as R, G, B, A.
TEST_F(Png, WriterStoresUnfilteredRgbaRows) {
    const int width = 300, height = 120, stride = width * 4 + 12;
    Bytes pixels = TestPixels(width, height, stride, 7);
    FaultyStream s({});
    ASSERT_EQ(Encode(s, width, height, pixels.data(), stride), 1);
    const Bytes& png = s.written;
    ASSERT_GE(png.size(), 8u);
    EXPECT_EQ(Bytes(png.begin(), png.begin() + 8),
              (Bytes{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A}));
    auto chunks = ParseChunks(png);
    ASSERT_GE(chunks.size(), 3u);
    EXPECT_EQ(chunks.back().offset + 12, png.size());
    EXPECT_EQ(chunks.front().type, "IHDR");
    EXPECT_EQ(chunks.back().type, "IEND");
    Bytes zlib;
    for (size_t i = 1; i + 1 < chunks.size(); ++i) {
        EXPECT_EQ(chunks[i].type, "IDAT");
        zlib.insert(zlib.end(), chunks[i].data.begin(), chunks[i].data.end());
    }
    const Bytes& ihdr = chunks.front().data;
    ASSERT_EQ(ihdr.size(), 13u);
    EXPECT_EQ(GetU32(&ihdr[0]), uint32_t(width));
    EXPECT_EQ(GetU32(&ihdr[4]), uint32_t(height));
    EXPECT_EQ(ihdr[8], 8);   // bit depth
    EXPECT_EQ(ihdr[9], 6);   // RGB with alpha
    EXPECT_EQ(ihdr[10], 0);  // compression
    EXPECT_EQ(ihdr[11], 0);  // filter method
    EXPECT_EQ(ihdr[12], 0);  // no interlace

    // zlib header, stored blocks (BTYPE 00) only, Adler-32 of the rows.
    ASSERT_GE(zlib.size(), 6u);
    EXPECT_EQ(zlib[0] & 0x0F, 8);
    EXPECT_EQ(((zlib[0] << 8) | zlib[1]) % 31, 0);
    Bytes raw;
    size_t pos = 2;
    bool last = false;
    while (!last) {
        ASSERT_LE(pos + 5, zlib.size());
        ASSERT_EQ(zlib[pos] & 0x06, 0) << "block at " << pos << " is compressed";
        last = (zlib[pos] & 1) != 0;
        uint16_t len = uint16_t(zlib[pos + 1] | (zlib[pos + 2] << 8));
        uint16_t nlen = uint16_t(zlib[pos + 3] | (zlib[pos + 4] << 8));
        ASSERT_EQ(uint16_t(~nlen), len);
        pos += 5;
        ASSERT_LE(pos + len, zlib.size());
        raw.insert(raw.end(), zlib.begin() + pos, zlib.begin() + pos + len);
        pos += len;
    }
    ASSERT_EQ(pos + 4, zlib.size());
    EXPECT_EQ(GetU32(&zlib[pos]), uint32_t(adler32(1, raw.data(), uInt(raw.size()))));

    ASSERT_EQ(raw.size(), size_t(height) * (1 + 4 * width));
    for (int y = 0; y < height; ++y) {
        const uint8_t* row = &raw[size_t(y) * (1 + 4 * width)];
        ASSERT_EQ(row[0], 0) << "row " << y;
        const uint8_t* host = &pixels[size_t(y) * stride];
        for (int x = 0; x < width; ++x) {
            const uint8_t* p = row + 1 + 4 * x;
            const uint8_t* h = host + 4 * x;
            ASSERT_TRUE(p[0] == h[2] && p[1] == h[1] && p[2] == h[0] && p[3] == h[3])
                << "pixel " << x << "," << y;
        }
    }
}

// Written and read back: the same B, G, R, A bytes, with hasAlpha 1.
TEST_F(Png, WriterRoundTrip) {
    struct Case {
        int width, height, stride;
    };
    for (const Case& c : {Case{1, 1, 4}, Case{5, 3, 20}, Case{640, 480, 2600}, Case{16383, 1, 65532}}) {
        SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height));
        Bytes pixels = TestPixels(c.width, c.height, c.stride, uint32_t(c.width));
        FaultyStream s({});
        ASSERT_EQ(Encode(s, c.width, c.height, pixels.data(), c.stride), 1);
        auto r = kttest::DecodeBytes(s.written);
        ASSERT_EQ(r.info, 1);
        EXPECT_EQ(r.width, c.width);
        EXPECT_EQ(r.height, c.height);
        EXPECT_EQ(r.hasAlpha, 1);
        ASSERT_EQ(r.frameOk, std::vector<int>{1});
        Bytes packed;
        for (int y = 0; y < c.height; ++y)
            packed.insert(packed.end(), pixels.begin() + size_t(y) * c.stride,
                          pixels.begin() + size_t(y) * c.stride + 4 * c.width);
        EXPECT_TRUE(r.frames[0] == packed);
    }
}

// A write that takes fewer bytes than offered fails the encode, wherever it
// happens; nothing is retried.
TEST_F(Png, ShortWritesFail) {
    Bytes pixels = TestPixels(64, 64, 256, 3);
    FaultyStream whole({});
    ASSERT_EQ(Encode(whole, 64, 64, pixels.data(), 256), 1);
    const int64_t size = int64_t(whole.written.size());
    for (int64_t at : {int64_t(0), int64_t(5), int64_t(33), size / 2, size - 1}) {
        SCOPED_TRACE(at);
        FaultyStream s({});
        s.failWriteAt = at;
        s.logging = true;
        EXPECT_EQ(Encode(s, 64, 64, pixels.data(), 256), 0);
        EXPECT_LE(int64_t(s.written.size()), at);
        // The write that came back short is the last one made.
        int64_t total = 0;
        size_t writes = 0, shortAt = 0;
        for (const auto& entry : s.log) {
            if (entry.compare(0, 6, "write ") != 0) continue;
            ++writes;
            total += std::stoll(entry.substr(6));
            if (shortAt == 0 && total > at) shortAt = writes;
        }
        EXPECT_EQ(shortAt, writes);
    }
}

// A write callback reporting a negative count has failed.
TEST_F(Png, NegativeWriteResultFails) {
    struct Sink {
        static int32_t Write(void*, void*, int32_t) { return -1; }
        static int32_t Tell(void*) { return 0; }
        static int32_t Seek(void*, int32_t, int32_t) { return 0; }
    };
    ImageStream stream{nullptr, &Sink::Write, &Sink::Tell, &Sink::Seek, nullptr, nullptr};
    Bytes pixels = TestPixels(4, 4, 16, 1);
    EXPECT_EQ(kttest::EncodeImage(&stream, FormatPng, 4, 4, pixels.data(), 16), 0);
}

// Records outside the writer's limits are refused before anything is written.
TEST_F(Png, WriterRefusesBadRecordsWritingNothing) {
    Bytes pixels(65533 * 2, 0);
    struct Case {
        const char* name;
        int width, height, stride;
        bool nullStream, nullPixels;
    };
    const Case cases[] = {
        {"width 0", 0, 1, 4, false, false},         {"width 16384", 16384, 1, 65532, false, false},
        {"width -1", -1, 1, 4, false, false},       {"height 0", 1, 0, 4, false, false},
        {"height 16384", 1, 16384, 0, false, false}, {"stride 0", 1, 1, 0, false, false},
        {"stride 65533", 1, 1, 65533, false, false}, {"stride -4", 1, 1, -4, false, false},
        {"null stream", 1, 1, 4, true, false},      {"null pixels", 1, 1, 4, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FaultyStream s({});
        s.logging = true;
        EXPECT_EQ(kttest::EncodeImage(c.nullStream ? nullptr : s.stream(), FormatPng, c.width,
                                      c.height, c.nullPixels ? nullptr : pixels.data(), c.stride),
                  0);
        EXPECT_TRUE(s.log.empty());
        EXPECT_TRUE(s.written.empty());
    }
}

// A PNG inside the container: the writer's file follows the container's
// chunks unchanged, and reading goes through the container to the same
// pixels. The container reports no alpha flag of its own.
TEST_F(Png, WrappedInTheContainer) {
    const int width = 37, height = 11, stride = width * 4;
    Bytes pixels = TestPixels(width, height, stride, 99);
    WrzInfo info;
    std::memset(&info, 0, sizeof info);
    info.ninePatch = WrzRect{1, 2, 3, 4};
    info.frameInterval = 40;

    FaultyStream alone({});
    ASSERT_EQ(Encode(alone, width, height, pixels.data(), stride), 1);

    FaultyStream wrapped({});
    ASSERT_EQ(kttest::EncodeImage(wrapped.stream(), FormatPng, width, height, pixels.data(),
                                  stride, &info),
              1);
    const Bytes& file = wrapped.written;
    ASSERT_GT(file.size(), alone.written.size());
    EXPECT_TRUE(Bytes(file.end() - alone.written.size(), file.end()) == alone.written);

    auto r = kttest::DecodeBytes(file);
    ASSERT_EQ(r.info, 1);
    EXPECT_EQ(r.width, width);
    EXPECT_EQ(r.height, height);
    EXPECT_EQ(r.hasAlpha, 0);
    ASSERT_EQ(r.frameOk, std::vector<int>{1});
    EXPECT_TRUE(r.frames[0] == pixels);

    // A file of the test images passed through as raw bytes reads the same
    // inside the container as alone.
    const Bytes png = ReadFile(DataPath("png/pngsuite/basi3p02.png"));
    FaultyStream raw({});
    ASSERT_EQ(kttest::EncodeRaw(raw.stream(), png, &info), 1);
    auto inner = kttest::DecodeBytes(raw.written);
    auto plain = kttest::DecodeBytes(png);
    ASSERT_EQ(inner.frameOk, std::vector<int>{1});
    ASSERT_EQ(plain.frameOk, std::vector<int>{1});
    EXPECT_TRUE(inner.frames[0] == plain.frames[0]);

    // A short write inside the wrapped image fails the call.
    FaultyStream failing({});
    failing.failWriteAt = int64_t(file.size()) - 20;
    ImageEncoder e;
    ktCreateEncoder(&e);
    e.stream = failing.stream();
    e.format = FormatPng;
    e.width = width;
    e.height = height;
    e.pixels = pixels.data();
    e.stride = stride;
    e.wrzInfo = &info;
    EXPECT_EQ(ktWriteImageFrame(&e), 0);
    EXPECT_EQ(e.stream, failing.stream());
}
