// The container reader through the decoder exports: header and chunk rules,
// timeline, clamping, nesting, damaged and hostile input, and round trips
// through the encoder.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fixtures.h"
#include "test_support.h"

using kttest::FaultyStream;
using Bytes = std::vector<uint8_t>;

namespace {

using kttest::Append;
using kttest::Put16;
using kttest::Put32;

// The colour of pixel (x, y) in the test bitmaps, as B, G, R.
uint8_t Blue(int x, int y) { return uint8_t(x * 7 + y); }
uint8_t Green(int x, int y) { return uint8_t(y * 5 + x * 3 + 3); }
uint8_t Red(int x, int y) { return uint8_t(x ^ y); }

// A bottom-up 24-bit bitmap, pixel data right behind the headers. Its file
// header names the pixel data `shift` bytes further on, for a bitmap whose
// reader counts positions from `shift` bytes before its first byte.
Bytes MakeBmp(int width, int height, uint32_t shift = 0) {
    const uint32_t rowSize = (uint32_t(width) * 3 + 3) & ~3u;
    Bytes b = {'B', 'M'};
    Put32(b, 54 + rowSize * height);
    Put32(b, 0);
    Put32(b, 54 + shift);
    Put32(b, 40);
    Put32(b, uint32_t(width));
    Put32(b, uint32_t(height));
    Put16(b, 1);
    Put16(b, 24);
    Put32(b, 0);
    Put32(b, rowSize * height);
    Put32(b, 2835);
    Put32(b, 2835);
    Put32(b, 0);
    Put32(b, 0);
    for (int y = height - 1; y >= 0; --y) {
        for (int x = 0; x < width; ++x) {
            b.push_back(Blue(x, y));
            b.push_back(Green(x, y));
            b.push_back(Red(x, y));
        }
        b.resize(b.size() + (rowSize - uint32_t(width) * 3), 0);
    }
    return b;
}

Bytes ExpectedPixels(int width, int height) {
    Bytes p;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            p.push_back(Blue(x, y));
            p.push_back(Green(x, y));
            p.push_back(Red(x, y));
            p.push_back(255);
        }
    return p;
}

Bytes Header(uint32_t dataOffset, uint16_t word0 = 0, uint16_t word1 = 0) {
    Bytes b = {'W', 'R', 'Z', 0};
    Put16(b, 0);
    Put16(b, 0);
    Put32(b, 0);
    Put16(b, word0);
    Put16(b, word1);
    Put32(b, dataOffset);
    return b;
}

// A chunk: tag, size (the real one unless given), payload.
Bytes Chunk(const char* tag, const Bytes& payload, int64_t size = -1) {
    Bytes b(tag, tag + 4);
    Put32(b, size < 0 ? uint32_t(payload.size() + 8) : uint32_t(size));
    Append(b, payload);
    return b;
}
Bytes Words(std::initializer_list<uint32_t> words) {
    Bytes b;
    for (uint32_t w : words) Put16(b, w);
    return b;
}
const char kKey[] = {'K', 'E', 'Y', 0};
const char kUv[] = {'U', 'V', 0, 0};
const char kAc[] = {'A', 'C', 0, 0};

Bytes Container(const Bytes& chunks, const Bytes& image, uint16_t word0 = 0,
                uint16_t word1 = 0) {
    Bytes b = Header(uint32_t(20 + chunks.size()), word0, word1);
    Append(b, chunks);
    Append(b, image);
    return b;
}

// A decoder record over bytes, destroyed with the fixture.
struct Decoded {
    explicit Decoded(Bytes bytes) : source(std::move(bytes)) {
        ktCreateDecoder(&d);
        d.stream = source.stream();
    }
    ~Decoded() { ktDestroyDecoder(&d); }
    int Info() { return ktReadImageInfo(&d); }
    int Frame(Bytes& pixels, int index = 0) {
        pixels.assign(size_t(d.width) * d.height * 4, 0);
        d.pixels = pixels.data();
        d.stride = d.width * 4;
        return ktReadImageFrame(&d, index);
    }
    FaultyStream source;
    ImageDecoder d;
};

bool IsAllZero(const WrzInfo& info, bool exceptHeaderWords) {
    WrzInfo z;
    std::memset(&z, 0, sizeof z);
    if (exceptHeaderWords) {
        z.headerWord0 = info.headerWord0;
        z.headerWord1 = info.headerWord1;
    }
    return std::memcmp(&z, &info, sizeof z) == 0;
}

}  // namespace

TEST(ContainerReader, NoChunksDecodesLikeTheImageAlone) {
    Decoded c(Container({}, MakeBmp(5, 3), 0x1234, 0xBEEF));
    ASSERT_EQ(c.Info(), 1);
    EXPECT_EQ(c.d.width, 5);
    EXPECT_EQ(c.d.height, 3);
    ASSERT_NE(c.d.wrzInfo, nullptr);
    EXPECT_EQ(c.d.wrzInfo->headerWord0, 0x1234);
    EXPECT_EQ(c.d.wrzInfo->headerWord1, 0xBEEF);
    EXPECT_TRUE(IsAllZero(*c.d.wrzInfo, true));
    EXPECT_EQ(c.d.frameCount, 0);
    EXPECT_EQ(c.d.length, 0);
    EXPECT_EQ(c.d.frameTimes, nullptr);
    EXPECT_EQ(c.d.hasAlpha, 0);
    Bytes pixels;
    ASSERT_EQ(c.Frame(pixels), 1);
    EXPECT_EQ(pixels, ExpectedPixels(5, 3));
}

// dataOffset 0: no chunk area, and the wrapped image sees the container's
// positions, so its own pixel offset counts the 20 header bytes.
TEST(ContainerReader, DataOffsetZeroCountsFromTheContainerStart) {
    Bytes file = Header(0);
    Append(file, MakeBmp(4, 2, 20));
    Decoded c(file);
    ASSERT_EQ(c.Info(), 1);
    ASSERT_NE(c.d.wrzInfo, nullptr);
    EXPECT_TRUE(IsAllZero(*c.d.wrzInfo, false));
    Bytes pixels;
    ASSERT_EQ(c.Frame(pixels), 1);
    EXPECT_EQ(pixels, ExpectedPixels(4, 2));
}

// A WebP reads its RIFF file from where the stream stands, so it decodes the
// same behind a chunk area and with dataOffset 0. The host's record keeps
// hasAlpha 0: nothing but the size comes out of the wrapped image's record.
TEST(ContainerReader, WrappedWebpWithAndWithoutChunkArea) {
    const Bytes webp = kttest::ReadFile(kttest::DataPath("webp/lossy-alpha-basn6a08.webp"));
    const Bytes ref = kttest::ReadFile(kttest::DataPath("refs/webp/lossy-alpha-basn6a08.webp.bgra"));
    ASSERT_FALSE(webp.empty());
    Bytes offsetZero = Header(0);
    Append(offsetZero, webp);
    const Bytes withChunks = Container(Chunk(kKey, {1, 2, 3, 4}), webp);
    for (const Bytes* file : std::vector<const Bytes*>{&offsetZero, &withChunks}) {
        Decoded c(*file);
        ASSERT_EQ(c.Info(), 1);
        EXPECT_EQ(c.d.width, 32);
        EXPECT_EQ(c.d.height, 32);
        EXPECT_EQ(c.d.hasAlpha, 0);
        Bytes pixels;
        ASSERT_EQ(c.Frame(pixels), 1);
        EXPECT_EQ(pixels, ref);
        EXPECT_EQ(c.Frame(pixels, 1), 0);
    }
}

// The same positions hold for what sits behind the bitmap's information
// header: palette and masks are found there (20 bytes on), on every frame
// read, and not at the places a bitmap starting at position 0 has them.
TEST(ContainerReader, DataOffsetZeroPaletteAndMasksBehindTheHeader) {
    struct Case {
        const char* name;
        uint16_t bpp;
        uint32_t compression;
        uint32_t headerSize;
        Bytes between;  // palette or masks
        Bytes data;     // one row of one pixel
        uint32_t expected;
    };
    Bytes masks;
    Put32(masks, 0xF800);
    Put32(masks, 0x07E0);
    Put32(masks, 0x001F);
    const Case cases[] = {
        {"palette", 8, 0, 40, {10, 20, 30, 0, 40, 50, 60, 0}, {1, 0, 0, 0}, 0xFF3C3228u},
        {"palette_behind_v4_header", 8, 0, 108, {10, 20, 30, 0, 40, 50, 60, 0}, {1, 0, 0, 0},
         0xFF3C3228u},
        {"masks", 16, 3, 40, masks, {0xE0, 0x07, 0, 0}, 0xFF00FC00u},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const uint32_t info = k.headerSize > 40 ? k.headerSize : 40;
        Bytes bmp = {'B', 'M'};
        Put32(bmp, uint32_t(14 + info + k.between.size() + k.data.size()));
        Put32(bmp, 0);
        Put32(bmp, uint32_t(20 + 14 + info + k.between.size()));  // counts the container header
        Put32(bmp, k.headerSize);
        Put32(bmp, 1);  // width
        Put32(bmp, 1);  // height
        Put16(bmp, 1);
        Put16(bmp, k.bpp);
        Put32(bmp, k.compression);
        Put32(bmp, 0);
        Put32(bmp, 0);
        Put32(bmp, 0);
        Put32(bmp, k.bpp == 8 ? 2 : 0);  // colours used
        Put32(bmp, 0);
        bmp.resize(14 + info, 0x77);  // the rest of a larger header: a decoy
        Append(bmp, k.between);
        Append(bmp, k.data);
        Bytes file = Header(0);
        Append(file, bmp);
        Decoded c(file);
        ASSERT_EQ(c.Info(), 1);
        for (int read = 0; read < 2; ++read) {
            Bytes pixels;
            ASSERT_EQ(c.Frame(pixels), 1);
            uint32_t got;
            std::memcpy(&got, pixels.data(), 4);
            EXPECT_EQ(got, k.expected) << "frame read " << read;
        }
    }
}

TEST(ContainerReader, EveryKnownChunk) {
    Bytes chunks;
    Append(chunks, Chunk("NINE", Words({1, 2, 3, 4})));
    Append(chunks, Chunk(kKey, {9, 8, 7, 6}));
    Append(chunks, Chunk(kUv, Words({2, 0, 0, 0, 5, 3, 1, 1, 4, 2})));
    Append(chunks, Chunk(kAc, Words({150, 0})));
    Append(chunks, Chunk("CLRZ", {7, 0, 0, 0}));
    Decoded c(Container(chunks, MakeBmp(5, 3)));
    ASSERT_EQ(c.Info(), 1);
    const WrzInfo& w = *c.d.wrzInfo;
    EXPECT_EQ(w.ninePatch.left, 1);
    EXPECT_EQ(w.ninePatch.top, 2);
    EXPECT_EQ(w.ninePatch.right, 3);
    EXPECT_EQ(w.ninePatch.bottom, 0);  // taller than the image
    EXPECT_EQ(Bytes(w.key, w.key + 4), (Bytes{9, 8, 7, 6}));
    ASSERT_EQ(w.rectCount, 2);
    EXPECT_EQ(w.rects[0].left, 0);
    EXPECT_EQ(w.rects[0].right, 5);
    EXPECT_EQ(w.rects[0].bottom, 3);
    EXPECT_EQ(w.rects[1].left, 1);
    EXPECT_EQ(w.rects[1].top, 1);
    EXPECT_EQ(w.rects[1].right, 4);
    EXPECT_EQ(w.rects[1].bottom, 2);
    EXPECT_EQ(w.frameInterval, 150);
    EXPECT_EQ(w.clrzFlag, 7);
    EXPECT_EQ(w.extraChunks, nullptr);
    EXPECT_EQ(w.extraSize, 0);
    EXPECT_EQ(c.d.frameCount, 2);
    EXPECT_EQ(c.d.length, 300);
    ASSERT_NE(c.d.frameTimes, nullptr);
    EXPECT_EQ(c.d.frameTimes[0], 0);
    EXPECT_EQ(c.d.frameTimes[1], 150);
}

TEST(ContainerReader, IntervalRule) {
    struct Case {
        std::vector<uint32_t> intervals;  // AC chunks in file order
        uint16_t expect;
    };
    const Case cases[] = {
        {{50}, 100}, {{1}, 100}, {{100}, 100}, {{101}, 101},
        {{65535}, 65535}, {{0}, 0}, {{120, 0}, 120}, {{120, 7}, 100},
    };
    for (const Case& k : cases) {
        Bytes chunks;
        for (uint32_t v : k.intervals) Append(chunks, Chunk(kAc, Words({v, 0})));
        Decoded c(Container(chunks, MakeBmp(2, 2)));
        ASSERT_EQ(c.Info(), 1);
        EXPECT_EQ(c.d.wrzInfo->frameInterval, k.expect) << k.intervals[0];
    }
}

// The AC chunk's size is not compared with anything, but its interval must
// lie inside the area.
TEST(ContainerReader, IntervalChunkOfAnySize) {
    {
        Decoded c(Container(Chunk(kAc, Words({300, 0, 0, 0, 0, 0})), MakeBmp(2, 2)));
        ASSERT_EQ(c.Info(), 1);
        EXPECT_EQ(c.d.wrzInfo->frameInterval, 300);
    }
    {
        // Size 8: the interval would be read from beyond the area's end.
        Decoded c(Container(Chunk(kAc, {}), MakeBmp(2, 2)));
        ASSERT_EQ(c.Info(), 1);
        EXPECT_EQ(c.d.wrzInfo->frameInterval, 0);
    }
    {
        // A size far beyond the area, with the interval inside it: taken,
        // and the walk ends.
        Bytes chunks = Chunk(kAc, Words({200, 0}), 0xFFFFFFF0u);
        Append(chunks, Chunk("CLRZ", {1, 0, 0, 0}));
        Decoded c(Container(chunks, MakeBmp(2, 2)));
        ASSERT_EQ(c.Info(), 1);
        EXPECT_EQ(c.d.wrzInfo->frameInterval, 200);
        EXPECT_EQ(c.d.wrzInfo->clrzFlag, 0);
    }
}

TEST(ContainerReader, RectangleChunkSizes) {
    const Bytes three = Words({3, 0, 1, 1, 2, 2, 0, 0, 1, 1, 1, 1, 2, 2});
    {
        Decoded c(Container(Chunk(kUv, three), MakeBmp(4, 4)));
        ASSERT_EQ(c.Info(), 1);
        EXPECT_EQ(c.d.wrzInfo->rectCount, 3);
    }
    {
        // Size 37 does not match 3 entries: skipped, and the next chunk is
        // looked for 37 bytes further on.
        Bytes uv = Chunk(kUv, three, 37);
        uv.push_back(0);
        Append(uv, Chunk(kKey, {1, 2, 3, 4}));
        Decoded c(Container(uv, MakeBmp(4, 4)));
        ASSERT_EQ(c.Info(), 1);
        EXPECT_EQ(c.d.wrzInfo->rectCount, 0);
        EXPECT_EQ(c.d.wrzInfo->rects, nullptr);
        EXPECT_EQ(c.d.wrzInfo->key[3], 4);
    }
    {
        // n = 0 with size 12 is no list.
        Decoded c(Container(Chunk(kUv, Words({0, 0})), MakeBmp(4, 4)));
        ASSERT_EQ(c.Info(), 1);
        EXPECT_EQ(c.d.wrzInfo->rectCount, 0);
        EXPECT_EQ(c.d.wrzInfo->rects, nullptr);
    }
    {
        // A second list replaces the first.
        Bytes chunks = Chunk(kUv, three);
        Append(chunks, Chunk(kUv, Words({1, 0, 3, 3, 3, 3})));
        Decoded c(Container(chunks, MakeBmp(4, 4)));
        ASSERT_EQ(c.Info(), 1);
        ASSERT_EQ(c.d.wrzInfo->rectCount, 1);
        EXPECT_EQ(c.d.wrzInfo->rects[0].left, 3);
    }
    {
        // The count claims entries that the area does not hold.
        Bytes chunks = Chunk(kUv, Words({2000, 0, 1, 1, 1, 1}), 8 * 2000 + 12);
        Decoded c(Container(chunks, MakeBmp(4, 4)));
        ASSERT_EQ(c.Info(), 1);
        EXPECT_EQ(c.d.wrzInfo->rectCount, 0);
    }
}

TEST(ContainerReader, ExactSizesForFixedChunks) {
    Bytes chunks;
    Append(chunks, Chunk("NINE", Words({1, 1, 1, 1, 0})));  // 18 bytes
    Append(chunks, Chunk(kKey, {1, 2, 3, 4, 5}));            // 13 bytes
    Append(chunks, Chunk("CLRZ", {1, 0, 0}));                // 11 bytes
    Decoded c(Container(chunks, MakeBmp(4, 4)));
    ASSERT_EQ(c.Info(), 1);
    EXPECT_TRUE(IsAllZero(*c.d.wrzInfo, false));
}

TEST(ContainerReader, TimelineNeedsRectanglesAndInterval) {
    const Bytes rects = Chunk(kUv, Words({4, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4}));
    const Bytes ac = Chunk(kAc, Words({100, 0}));
    {
        Decoded c(Container(rects, MakeBmp(4, 4)));
        ASSERT_EQ(c.Info(), 1);
        EXPECT_EQ(c.d.frameCount, 0);
        EXPECT_EQ(c.d.length, 0);
        EXPECT_EQ(c.d.frameTimes, nullptr);
    }
    {
        Decoded c(Container(ac, MakeBmp(4, 4)));
        ASSERT_EQ(c.Info(), 1);
        EXPECT_EQ(c.d.frameCount, 0);
        EXPECT_EQ(c.d.frameTimes, nullptr);
    }
    Bytes both = rects;
    Append(both, ac);
    Decoded c(Container(both, MakeBmp(4, 4)));
    ASSERT_EQ(c.Info(), 1);
    EXPECT_EQ(c.d.frameCount, 4);
    EXPECT_EQ(c.d.length, 400);
    ASSERT_NE(c.d.frameTimes, nullptr);
    EXPECT_EQ(std::vector<int>(c.d.frameTimes, c.d.frameTimes + 4),
              (std::vector<int>{0, 100, 200, 300}));
    // Only the whole picture decodes, as frame 0.
    Bytes pixels;
    EXPECT_EQ(c.Frame(pixels, 0), 1);
    EXPECT_EQ(pixels, ExpectedPixels(4, 4));
    EXPECT_EQ(c.Frame(pixels, 1), 0);
    EXPECT_EQ(c.d.state, Spent);
}

TEST(ContainerReader, ClampsInsetsAndRectanglesToTheImage) {
    struct Case {
        int width, height;
        std::vector<uint32_t> nine;   // left, top, right, bottom
        std::vector<uint32_t> rect;   // left, top, right, bottom
        std::vector<int> nineExpect, rectExpect;
    };
    const Case cases[] = {
        {50, 60, {30, 40, 30, 40}, {0, 0, 1, 1}, {30, 40, 20, 20}, {0, 0, 1, 1}},
        {50, 60, {70, 0, 10, 61}, {200, 61, 65535, 65535}, {0, 0, 10, 0}, {0, 0, 50, 60}},
        {50, 60, {50, 60, 50, 60}, {50, 60, 50, 60}, {50, 60, 0, 0}, {50, 60, 50, 60}},
        // Nothing orders the edges: left may stay right of right.
        {100, 10, {0, 0, 0, 1}, {90, 9, 10, 1}, {0, 0, 0, 1}, {90, 9, 10, 1}},
    };
    for (const Case& k : cases) {
        Bytes chunks = Chunk("NINE", Words({k.nine[0], k.nine[1], k.nine[2], k.nine[3]}));
        Append(chunks, Chunk(kUv, Words({1, 0, k.rect[0], k.rect[1], k.rect[2], k.rect[3]})));
        Decoded c(Container(chunks, MakeBmp(k.width, k.height)));
        ASSERT_EQ(c.Info(), 1);
        const WrzInfo& w = *c.d.wrzInfo;
        EXPECT_EQ((std::vector<int>{w.ninePatch.left, w.ninePatch.top, w.ninePatch.right,
                                    w.ninePatch.bottom}),
                  k.nineExpect);
        EXPECT_EQ((std::vector<int>{w.rects[0].left, w.rects[0].top, w.rects[0].right,
                                    w.rects[0].bottom}),
                  k.rectExpect);
    }
}

TEST(ContainerReader, UnknownChunksTravelWholeInFileOrder) {
    const Bytes first = Chunk("abcd", {1, 2});
    const Bytes second = Chunk("NIN ", {});
    Bytes chunks = first;
    Append(chunks, Chunk(kKey, {5, 5, 5, 5}));
    Append(chunks, second);
    Decoded c(Container(chunks, MakeBmp(2, 2)));
    ASSERT_EQ(c.Info(), 1);
    ASSERT_EQ(c.d.wrzInfo->extraSize, 18);
    Bytes expect = first;
    Append(expect, second);
    EXPECT_EQ(Bytes(c.d.wrzInfo->extraChunks, c.d.wrzInfo->extraChunks + 18), expect);
    EXPECT_EQ(c.d.wrzInfo->key[0], 5);
}

// Sizes below 8 end the walk; sizes past the area skip the chunk and end it;
// sizes that would wrap 32-bit arithmetic must not look as if they fit.
TEST(ContainerReader, ChunkSizesThatEndTheWalk) {
    const Bytes key = Chunk(kKey, {1, 2, 3, 4});
    struct Case {
        const char* name;
        Bytes chunks;
    };
    std::vector<Case> cases;
    {
        Bytes b = Chunk("junk", {}, 4);
        Append(b, key);
        cases.push_back({"size 4", b});
    }
    {
        Bytes b = Chunk("junk", {0, 0, 0, 0}, 0);
        Append(b, key);
        cases.push_back({"size 0", b});
    }
    {
        // The first unknown chunk is taken; the second one's size brings
        // 12 + size back to 4 in 32 bits.
        Bytes b = Chunk("junk", {0, 0, 0, 0});
        Append(b, Chunk("wrap", {}, 0xFFFFFFF8u));
        Append(b, key);
        cases.push_back({"wrapping size", b});
    }
    {
        Bytes b = Chunk("NINE", Words({1, 1, 1, 1}), 0xFFFFFFFCu);
        Append(b, key);
        cases.push_back({"overrunning NINE", b});
    }
    {
        Bytes b = Chunk(kUv, Words({1, 0, 1, 1, 1, 1}), 0x7FFFFFFFu);
        Append(b, key);
        cases.push_back({"overrunning UV", b});
    }
    for (const Case& k : cases) {
        Decoded c(Container(k.chunks, MakeBmp(2, 2)));
        ASSERT_EQ(c.Info(), 1) << k.name;
        const WrzInfo& w = *c.d.wrzInfo;
        EXPECT_EQ(w.key[0], 0) << k.name;
        EXPECT_EQ(w.ninePatch.left, 0) << k.name;
        EXPECT_EQ(w.rectCount, 0) << k.name;
        EXPECT_EQ(w.extraSize, std::string(k.name) == "wrapping size" ? 12 : 0) << k.name;
    }
}

// Bytes left at the end of the area that cannot hold a chunk head are
// ignored, as is a chunk head whose payload is cut off.
TEST(ContainerReader, TrailingBytesInTheArea) {
    for (size_t tail = 1; tail <= 15; ++tail) {
        Bytes chunks = Chunk(kKey, {1, 2, 3, 4});
        Bytes nine = Chunk("NINE", Words({1, 1, 1, 1}));
        nine.resize(tail);
        Append(chunks, nine);
        Decoded c(Container(chunks, MakeBmp(2, 2)));
        ASSERT_EQ(c.Info(), 1) << tail;
        EXPECT_EQ(c.d.wrzInfo->key[0], 1);
        EXPECT_EQ(c.d.wrzInfo->ninePatch.left, 0);
        EXPECT_EQ(c.d.wrzInfo->extraSize, 0);
    }
}

TEST(ContainerReader, ChunkAreaLimit) {
    // 16383 bytes of chunk area are read; one more is refused.
    for (uint32_t area : {16383u, 16384u}) {
        Decoded c(Container(Chunk("big ", Bytes(area - 8, 0xAB)), MakeBmp(2, 2)));
        if (area == 16383u) {
            ASSERT_EQ(c.Info(), 1);
            EXPECT_EQ(c.d.wrzInfo->extraSize, 16383);
        } else {
            EXPECT_EQ(c.Info(), 0);
            EXPECT_EQ(c.d.wrzInfo, nullptr);
            EXPECT_EQ(c.d.state, Spent);
        }
    }
}

TEST(ContainerReader, BadHeadersFailWithNothingAllocated) {
    struct Case {
        const char* name;
        Bytes file;
    };
    std::vector<Case> cases;
    for (size_t n = 8; n < 20; ++n) {
        Bytes b = Header(20);
        b.resize(n);
        cases.push_back({"truncated header", b});
    }
    for (uint32_t off : {1u, 10u, 19u}) {
        Bytes b = Header(off);
        Append(b, MakeBmp(2, 2));
        cases.push_back({"data offset inside the header", b});
    }
    {
        Bytes b = Header(0xFFFFFFFFu);
        Append(b, MakeBmp(2, 2));
        cases.push_back({"data offset far beyond", b});
    }
    {
        Bytes b = Header(20 + 16);
        Append(b, Chunk("NINE", Words({1, 1})));
        cases.push_back({"chunk area cut short", b});
    }
    for (const Case& k : cases) {
        Decoded c(k.file);
        EXPECT_EQ(c.Info(), 0) << k.name;
        EXPECT_EQ(c.d.state, Spent) << k.name;
        EXPECT_EQ(c.d.wrzInfo, nullptr) << k.name;
        EXPECT_NE(c.d.codec, nullptr) << k.name;
    }
}

// Reads that report more than asked, or a negative count, are not taken for
// a header.
TEST(ContainerReader, HostileReadResults) {
    for (int variant = 0; variant < 2; ++variant) {
        Decoded c(Container({}, MakeBmp(2, 2)));
        (variant == 0 ? c.source.lieLarge : c.source.lieNegative) = true;
        EXPECT_EQ(c.Info(), 0);
        EXPECT_EQ(c.d.wrzInfo, nullptr);
    }
}

// A stream that stops at any byte, and one that delivers the chunk area in
// pieces: no crash, no leak.
TEST(ContainerReader, StreamFailingAtEveryByte) {
    Bytes chunks = Chunk("NINE", Words({1, 1, 1, 1}));
    Append(chunks, Chunk(kUv, Words({1, 0, 0, 0, 1, 1})));
    Append(chunks, Chunk(kAc, Words({100, 0})));
    Append(chunks, Chunk("xtra", {1, 2, 3}));
    const Bytes file = Container(chunks, MakeBmp(3, 2));
    for (size_t k = 0; k < file.size(); ++k) {
        Decoded c(file);
        c.source.failAt = int64_t(k);
        if (c.Info() == 1) {
            Bytes pixels;
            c.Frame(pixels);
        }
    }
    // The chunk area is read with one read of its full size.
    Decoded c(file);
    c.source.chunk = 20;
    EXPECT_EQ(c.Info(), 0);
    EXPECT_EQ(c.d.wrzInfo, nullptr);
}

TEST(ContainerReader, DamagedWrappedImageKeepsMetadataUntilDestroyed) {
    Bytes chunks = Chunk(kUv, Words({2, 0, 1, 1, 2, 2, 3, 3, 4, 4}));
    Append(chunks, Chunk(kAc, Words({100, 0})));
    Append(chunks, Chunk("xtra", {1, 2, 3}));
    Bytes broken = MakeBmp(3, 3);
    broken.resize(20);  // "BM" and a cut-off header
    Decoded c(Container(chunks, broken));
    EXPECT_EQ(c.Info(), 0);
    EXPECT_EQ(c.d.state, Spent);
    ASSERT_NE(c.d.wrzInfo, nullptr);
    EXPECT_EQ(c.d.wrzInfo->rectCount, 2);
    EXPECT_EQ(c.d.wrzInfo->extraSize, 11);
    EXPECT_EQ(c.d.frameCount, 2);
    EXPECT_NE(c.d.frameTimes, nullptr);
    // Clamped to the failed image's size, 0 x 0.
    EXPECT_EQ(c.d.wrzInfo->rects[1].right, 0);
    ktDestroyDecoder(&c.d);  // releases everything; the leak checker watches
    EXPECT_EQ(c.d.wrzInfo, nullptr);
    EXPECT_EQ(c.d.frameTimes, nullptr);
    EXPECT_EQ(c.d.state, Spent);
}

TEST(ContainerReader, UnknownWrappedFormatFails) {
    Decoded c(Container(Chunk(kKey, {1, 1, 1, 1}), Bytes(40, 'x')));
    EXPECT_EQ(c.Info(), 0);
    ASSERT_NE(c.d.wrzInfo, nullptr);
    EXPECT_EQ(c.d.wrzInfo->key[0], 1);
    EXPECT_EQ(c.d.width, 0);
}

TEST(ContainerReader, ContainerInsideAContainer) {
    const Bytes inner = Container(Chunk(kKey, {4, 3, 2, 1}), MakeBmp(6, 5), 7, 8);
    Bytes outerChunks = Chunk("NINE", Words({1, 2, 3, 4}));
    Append(outerChunks, Chunk("xtra", {}));
    Decoded c(Container(outerChunks, inner, 1, 2));
    ASSERT_EQ(c.Info(), 1);
    EXPECT_EQ(c.d.width, 6);
    EXPECT_EQ(c.d.height, 5);
    const WrzInfo& w = *c.d.wrzInfo;
    EXPECT_EQ(w.headerWord0, 1);
    EXPECT_EQ(w.headerWord1, 2);
    EXPECT_EQ(w.ninePatch.bottom, 3);  // top 2 + bottom 4 > height 5
    EXPECT_EQ(w.key[0], 0);  // the inner container's key stays inside
    EXPECT_EQ(w.extraSize, 8);
    Bytes pixels;
    ASSERT_EQ(c.Frame(pixels), 1);
    EXPECT_EQ(pixels, ExpectedPixels(6, 5));
}

// Levels of containers, each with a chunk area (bases adding up) or with
// dataOffset 0 (every level seeing the outermost positions).
Bytes Nest(int levels, bool withChunks, const Bytes& image) {
    Bytes file = image;
    for (int i = 0; i < levels; ++i) {
        Bytes chunks = withChunks ? Chunk("lvl ", {uint8_t(i)}) : Bytes{};
        file = withChunks ? Container(chunks, file) : [&] {
            Bytes b = Header(0);
            Append(b, file);
            return b;
        }();
    }
    return file;
}

TEST(ContainerReader, NestingBound) {
    for (bool withChunks : {true, false}) {
        // Without chunk areas every level sees the outermost positions, so the
        // bitmap's pixel offset counts all the headers in front of it.
        auto image = [&](int levels) {
            return MakeBmp(3, 2, withChunks ? 0 : 20 * uint32_t(levels));
        };
        {
            Decoded c(Nest(8, withChunks, image(8)));
            ASSERT_EQ(c.Info(), 1) << withChunks;
            Bytes pixels;
            ASSERT_EQ(c.Frame(pixels), 1);
            EXPECT_EQ(pixels, ExpectedPixels(3, 2));
        }
        {
            Decoded c(Nest(9, withChunks, image(9)));
            EXPECT_EQ(c.Info(), 0) << withChunks;
            EXPECT_EQ(c.d.state, Spent);
            EXPECT_NE(c.d.wrzInfo, nullptr);
        }
    }
}

// Deep nesting is refused at the ninth level: the reader stops there instead
// of descending (and recursing) through the whole file.
TEST(ContainerReader, ThousandsOfNestedHeaders) {
    for (uint32_t dataOffset : {0u, 20u}) {
        Bytes file;
        for (int i = 0; i < 20000; ++i) Append(file, Header(dataOffset));
        Decoded c(file);
        EXPECT_EQ(c.Info(), 0);
        EXPECT_EQ(c.d.state, Spent);
        EXPECT_LE(c.source.pos, 9u * 20u) << dataOffset;
    }
}

// Encoding a container and reading it back gives the metadata after the
// reader's rules.
TEST(ContainerRoundTrip, RawBytesAndBitmapWriter) {
    WrzRect rects[3] = {{0, 0, 4, 3}, {1, 1, 70000, 2}, {-5, 2, 3, 3}};
    const uint8_t extra[] = {'u', 's', 'e', 'r', 11, 0, 0, 0, 1, 2, 3};
    WrzInfo info;
    std::memset(&info, 0, sizeof info);
    info.headerWord0 = 0xABCD;
    info.headerWord1 = 0x0102;
    info.ninePatch = WrzRect{1, 2, 3, 2};
    std::memcpy(info.key, "k\0y!", 4);
    info.rectCount = 3;
    info.rects = rects;
    info.extraChunks = const_cast<uint8_t*>(extra);
    info.extraSize = sizeof extra;
    info.frameInterval = 40;
    info.clrzFlag = 0x80;

    const int width = 4, height = 3;
    std::vector<uint8_t> source(width * height * 4);
    for (size_t i = 0; i < source.size(); ++i) source[i] = uint8_t(i * 13 + 1);
    const Bytes bmp = MakeBmp(width, height);

    for (int format : {FormatRaw, FormatBmp}) {
        kthost::MemoryStream out;
        ImageEncoder e;
        ktCreateEncoder(&e);
        e.stream = out.stream();
        e.format = format;
        e.width = width;
        e.height = height;
        e.pixels = source.data();
        e.stride = width * 4;
        e.rawData = const_cast<uint8_t*>(bmp.data());
        e.rawSize = int32_t(bmp.size());
        e.wrzInfo = &info;
        ASSERT_EQ(ktWriteImageFrame(&e), 1) << format;
        EXPECT_EQ(e.stream, out.stream());

        Decoded c(out.data());
        ASSERT_EQ(c.Info(), 1) << format;
        ASSERT_EQ(c.d.width, width);
        ASSERT_EQ(c.d.height, height);
        const WrzInfo& w = *c.d.wrzInfo;
        EXPECT_EQ(w.headerWord0, 0xABCD);
        EXPECT_EQ(w.headerWord1, 0x0102);
        EXPECT_EQ(w.ninePatch.left, 1);
        EXPECT_EQ(w.ninePatch.top, 2);
        EXPECT_EQ(w.ninePatch.right, 3);
        EXPECT_EQ(w.ninePatch.bottom, 1);  // top 2 + bottom 2 > height 3
        EXPECT_EQ(Bytes(w.key, w.key + 4), Bytes({'k', 0, 'y', '!'}));
        ASSERT_EQ(w.rectCount, 3);
        const std::vector<std::vector<int>> rectsExpect = {
            {0, 0, 4, 3}, {1, 1, 4, 2},  // 70000 keeps its low 16 bits, 4464 > 4
            {0, 2, 3, 3},                // -5 is written as 65531, then clamped
        };
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ((std::vector<int>{w.rects[i].left, w.rects[i].top, w.rects[i].right,
                                        w.rects[i].bottom}),
                      rectsExpect[i])
                << i;
        EXPECT_EQ(w.frameInterval, 100);
        EXPECT_EQ(w.clrzFlag, 0x80);
        ASSERT_EQ(w.extraSize, int32_t(sizeof extra));
        EXPECT_EQ(Bytes(w.extraChunks, w.extraChunks + w.extraSize),
                  Bytes(extra, extra + sizeof extra));
        EXPECT_EQ(c.d.frameCount, 3);
        EXPECT_EQ(c.d.length, 300);

        Bytes pixels;
        ASSERT_EQ(c.Frame(pixels), 1);
        if (format == FormatRaw) {
            EXPECT_EQ(pixels, ExpectedPixels(width, height));
        } else {
            // Colour as given; the bitmap reader makes every alpha 255.
            Bytes expect = source;
            for (size_t i = 3; i < expect.size(); i += 4) expect[i] = 255;
            EXPECT_EQ(pixels, expect);
        }
    }
}

// The encoder wraps an already wrapped file: the reader goes two levels
// down and the outer metadata is what the host sees.
TEST(ContainerRoundTrip, WrappingAContainer) {
    WrzInfo innerInfo;
    std::memset(&innerInfo, 0, sizeof innerInfo);
    innerInfo.key[0] = 9;
    WrzInfo outerInfo;
    std::memset(&outerInfo, 0, sizeof outerInfo);
    outerInfo.clrzFlag = 3;
    const Bytes bmp = MakeBmp(2, 3);

    auto wrap = [](const Bytes& payload, WrzInfo* info) {
        kthost::MemoryStream out;
        EXPECT_EQ(kttest::EncodeRaw(out.stream(), payload, info), 1);
        return out.data();
    };
    Decoded c(wrap(wrap(bmp, &innerInfo), &outerInfo));
    ASSERT_EQ(c.Info(), 1);
    EXPECT_EQ(c.d.wrzInfo->clrzFlag, 3);
    EXPECT_EQ(c.d.wrzInfo->key[0], 0);
    Bytes pixels;
    ASSERT_EQ(c.Frame(pixels), 1);
    EXPECT_EQ(pixels, ExpectedPixels(2, 3));
}
