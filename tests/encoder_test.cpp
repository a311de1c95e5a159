// The encoder exports: dispatch, raw pass-through, the container front and
// the offset stream the wrapped image is written through.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fixtures.h"
#include "test_support.h"

using kttest::FaultyStream;
using Bytes = std::vector<uint8_t>;
using Log = std::vector<std::string>;

namespace {

using kttest::Append;
using kttest::Put16;
using kttest::Put32;
using kttest::Tag;

Bytes Header(uint32_t dataOffset, uint16_t word0 = 0, uint16_t word1 = 0) {
    Bytes b = Tag("WRZ\0");
    Put32(b, 0);
    Put32(b, 0);
    Put16(b, word0);
    Put16(b, word1);
    Put32(b, dataOffset);
    return b;
}

WrzInfo ZeroInfo() {
    WrzInfo info;
    std::memset(&info, 0, sizeof info);
    return info;
}

// An encoder record over a logging stream.
struct Encoded {
    Encoded() : sink(Bytes{}) {
        sink.logging = true;
        ktCreateEncoder(&e);
        e.stream = sink.stream();
    }
    int Write() { return ktWriteImageFrame(&e); }
    FaultyStream sink;
    ImageEncoder e;
};

// The calls a header-only container front makes, for a chunk area of the
// given write sizes.
Log FrontCalls(const std::vector<int>& chunkWrites) {
    Log log = {"write 20"};
    int end = 20;
    for (int n : chunkWrites) {
        log.push_back("write " + std::to_string(n));
        end += n;
    }
    Log tail = {"tell", "seek 0 0", "write 20", "seek " + std::to_string(end) + " 0"};
    log.insert(log.end(), tail.begin(), tail.end());
    return log;
}

}  // namespace

TEST(Encoder, NullRecordsAndStreams) {
    EXPECT_EQ(ktCreateEncoder(nullptr), 0);
    EXPECT_EQ(ktWriteImageFrame(nullptr), 0);
    ktDestroyEncoder(nullptr);

    WrzInfo info = ZeroInfo();
    uint8_t raw[3] = {1, 2, 3};
    ImageEncoder e;
    ktCreateEncoder(&e);
    e.rawData = raw;
    e.rawSize = 3;
    e.wrzInfo = &info;
    EXPECT_EQ(ktWriteImageFrame(&e), 0);

    // Destroying clears the record and releases nothing of the host's.
    FaultyStream sink(Bytes{});
    e.stream = sink.stream();
    ktDestroyEncoder(&e);
    ImageEncoder zero;
    std::memset(&zero, 0, sizeof zero);
    EXPECT_EQ(std::memcmp(&e, &zero, sizeof e), 0);
    EXPECT_EQ(info.rects, nullptr);
}

// Destroy touches nothing the record points to: the host may already have
// freed its stream, or the record may never have been created.
TEST(Encoder, DestroyFollowsNoPointer) {
    ImageEncoder freedStream;
    ktCreateEncoder(&freedStream);
    auto* stream = new ImageStream{};
    freedStream.stream = stream;
    delete stream;
    ktDestroyEncoder(&freedStream);
    ImageEncoder zero;
    std::memset(&zero, 0, sizeof zero);
    EXPECT_EQ(std::memcmp(&freedStream, &zero, sizeof zero), 0);

    for (unsigned char fill : {0x00, 0x5A, 0xFF}) {
        ImageEncoder garbage;
        std::memset(&garbage, fill, sizeof garbage);
        ktDestroyEncoder(&garbage);
        EXPECT_EQ(std::memcmp(&garbage, &zero, sizeof zero), 0) << int(fill);
    }
}

TEST(Encoder, RawPassThroughIsOneWrite) {
    Encoded w;
    uint8_t raw[5] = {9, 8, 7, 6, 5};
    w.e.format = FormatRaw;
    w.e.rawData = raw;
    w.e.rawSize = 5;
    EXPECT_EQ(w.Write(), 1);
    EXPECT_EQ(w.sink.log, (Log{"write 5"}));
    EXPECT_EQ(w.sink.written, Bytes(raw, raw + 5));
}

// A refused write does not make the pass-through fail: write results are
// not consulted.
TEST(Encoder, RawPassThroughIgnoresWriteResults) {
    Encoded w;
    w.sink.failWriteAt = 0;
    uint8_t raw[4] = {1, 2, 3, 4};
    w.e.rawData = raw;
    w.e.rawSize = 4;
    WrzInfo info = ZeroInfo();
    info.clrzFlag = 1;
    w.e.wrzInfo = &info;
    EXPECT_EQ(w.Write(), 1);
    EXPECT_TRUE(w.sink.written.empty());
}

TEST(Encoder, UnknownFormatWritesNothing) {
    {
        Encoded w;
        w.e.format = 7;
        EXPECT_EQ(w.Write(), 1);
        EXPECT_TRUE(w.sink.log.empty());
    }
    // Wrapped: only the container's header, here without chunks.
    Encoded w;
    w.e.format = 7;
    WrzInfo info = ZeroInfo();
    w.e.wrzInfo = &info;
    EXPECT_EQ(w.Write(), 1);
    Log expect = FrontCalls({});
    expect.push_back("tell");  // the offset stream's base
    EXPECT_EQ(w.sink.log, expect);
    EXPECT_EQ(w.sink.written, Header(20));
    EXPECT_EQ(w.sink.pos, 20u);
    EXPECT_EQ(w.e.stream, w.sink.stream());
}

// Every chunk the writer knows, byte for byte, with the raw bytes behind
// them written through the offset stream.
TEST(Encoder, WrappedRawBytesByteForByte) {
    WrzRect rects[2] = {{1, 2, 3, 4}, {0x10005, -1, 65535, 0}};
    uint8_t extra[18] = {'a', 'b', 'c', 'd', 10, 0, 0, 0, 0xEE, 0xFF,
                         'e', 'f', 'g', 'h', 8, 0, 0, 0};
    WrzInfo info = ZeroInfo();
    info.headerWord0 = 0x0201;
    info.headerWord1 = 0x0403;
    info.ninePatch = WrzRect{5, -1, 0x12345, 0};
    std::memcpy(info.key, "\x01\x00\x02\x00", 4);
    info.rectCount = 2;
    info.rects = rects;
    info.extraChunks = extra;
    info.extraSize = 18;
    info.frameInterval = 50;
    info.clrzFlag = 7;
    uint8_t raw[3] = {0xA1, 0xA2, 0xA3};

    Encoded w;
    w.e.format = FormatRaw;
    w.e.rawData = raw;
    w.e.rawSize = 3;
    w.e.wrzInfo = &info;
    EXPECT_EQ(w.Write(), 1);

    Bytes chunks = Tag("NINE");
    Put32(chunks, 16);
    for (uint32_t v : {5u, 0xFFFFu, 0x2345u, 0u}) Put16(chunks, v);
    Append(chunks, Bytes{'K', 'E', 'Y', 0, 12, 0, 0, 0, 1, 0, 2, 0});
    Append(chunks, Tag("UV\0\0"));
    Put32(chunks, 8 * 2 + 12);
    Put16(chunks, 2);
    Put16(chunks, 0);
    for (uint32_t v : {1u, 2u, 3u, 4u, 5u, 0xFFFFu, 0xFFFFu, 0u}) Put16(chunks, v);
    Append(chunks, Bytes{'A', 'C', 0, 0, 12, 0, 0, 0, 50, 0, 0, 0});
    Append(chunks, Bytes{'C', 'L', 'R', 'Z', 12, 0, 0, 0, 7, 0, 0, 0});
    Append(chunks, Bytes(extra, extra + 18));
    const uint32_t dataOffset = uint32_t(20 + chunks.size());
    Bytes expect = Header(dataOffset, 0x0201, 0x0403);
    Append(expect, chunks);
    Append(expect, Bytes(raw, raw + 3));
    EXPECT_EQ(w.sink.written, expect);

    // One write per group, in the stated order; then the base, and the raw
    // bytes through the offset stream (which asks where the stream stands).
    Log log = FrontCalls({16, 12, 12, 8, 8, 12, 12, 18});
    for (const char* call : {"tell", "tell", "write 3"}) log.push_back(call);
    EXPECT_EQ(w.sink.log, log);
    EXPECT_EQ(w.e.stream, w.sink.stream());
}

TEST(Encoder, IntervalOnly) {
    Encoded w;
    w.e.format = 7;
    WrzInfo info = ZeroInfo();
    info.frameInterval = 120;
    w.e.wrzInfo = &info;
    EXPECT_EQ(w.Write(), 1);
    Bytes expect = Header(32);
    Append(expect, Bytes{'A', 'C', 0, 0, 12, 0, 0, 0, 120, 0, 0, 0});
    EXPECT_EQ(w.sink.written, expect);
    EXPECT_EQ(w.sink.pos, 32u);
}

// Metadata that writes no chunk.
TEST(Encoder, FieldsThatWriteNoChunk) {
    WrzRect rect{1, 1, 1, 1};
    uint8_t extra[8] = {'x', 'x', 'x', 'x', 8, 0, 0, 0};
    struct Case {
        const char* name;
        void (*set)(WrzInfo&, WrzRect*, uint8_t*);
    };
    const Case cases[] = {
        {"count without rectangles", [](WrzInfo& i, WrzRect*, uint8_t*) { i.rectCount = 2; }},
        {"rectangles without count", [](WrzInfo& i, WrzRect* r, uint8_t*) { i.rects = r; }},
        {"extra bytes without size",
         [](WrzInfo& i, WrzRect*, uint8_t* x) { i.extraChunks = x; }},
        {"negative extra size",
         [](WrzInfo& i, WrzRect*, uint8_t* x) {
             i.extraChunks = x;
             i.extraSize = -8;
         }},
        {"extra size without bytes", [](WrzInfo& i, WrzRect*, uint8_t*) { i.extraSize = 8; }},
    };
    for (const Case& k : cases) {
        Encoded w;
        w.e.format = 7;
        WrzInfo info = ZeroInfo();
        k.set(info, &rect, extra);
        w.e.wrzInfo = &info;
        EXPECT_EQ(w.Write(), 1) << k.name;
        EXPECT_EQ(w.sink.written, Header(20)) << k.name;
    }
}

// Writers that refuse the record fail the call; wrapped, the container's
// front is already written. The host's stream comes back either way.
TEST(Encoder, RefusedWriter) {
    uint8_t pixels[16] = {};
    for (int format : {FormatJpeg, FormatPng, FormatWebp}) {
        for (bool wrapped : {false, true}) {
            Encoded w;
            WrzInfo info = ZeroInfo();
            info.key[0] = 1;
            w.e.format = format;
            w.e.width = 0;
            w.e.height = 2;
            w.e.pixels = pixels;
            w.e.stride = 8;
            if (wrapped) w.e.wrzInfo = &info;
            EXPECT_EQ(w.Write(), 0) << format;
            EXPECT_EQ(w.e.stream, w.sink.stream());
            Bytes expect;
            if (wrapped) {
                expect = Header(32);
                Append(expect, Bytes{'K', 'E', 'Y', 0, 12, 0, 0, 0, 1, 0, 0, 0});
            }
            EXPECT_EQ(w.sink.written, expect) << format << wrapped;
        }
    }
}

// Wrapped, the bitmap writer sees positions from the image's first byte:
// its bytes behind the chunks are those it writes alone.
TEST(Encoder, WrappedBitmapMatchesTheBitmapAlone) {
    uint8_t pixels[3 * 2 * 4];
    for (size_t i = 0; i < sizeof pixels; ++i) pixels[i] = uint8_t(i * 11);
    auto encode = [&](WrzInfo* info) {
        kthost::MemoryStream out;
        ImageEncoder e;
        ktCreateEncoder(&e);
        e.stream = out.stream();
        e.format = FormatBmp;
        e.width = 3;
        e.height = 2;
        e.pixels = pixels;
        e.stride = 12;
        e.wrzInfo = info;
        EXPECT_EQ(ktWriteImageFrame(&e), 1);
        EXPECT_EQ(e.stream, out.stream());
        return out.data();
    };
    const Bytes alone = encode(nullptr);
    ASSERT_FALSE(alone.empty());
    WrzInfo info = ZeroInfo();
    info.frameInterval = 300;
    const Bytes wrapped = encode(&info);
    Bytes expect = Header(32);
    Append(expect, Bytes{'A', 'C', 0, 0, 12, 0, 0, 0, 0x2C, 0x01, 0, 0});
    Append(expect, alone);
    EXPECT_EQ(wrapped, expect);
}

// A record may be used for many calls; each writes a whole file.
TEST(Encoder, RecordIsReusable) {
    kthost::MemoryStream out;
    uint8_t raw[2] = {1, 2};
    WrzInfo info = ZeroInfo();
    ImageEncoder e;
    ktCreateEncoder(&e);
    e.stream = out.stream();
    e.rawData = raw;
    e.rawSize = 2;
    e.wrzInfo = &info;
    ASSERT_EQ(ktWriteImageFrame(&e), 1);
    out.data().clear();
    out.Rewind();
    ASSERT_EQ(ktWriteImageFrame(&e), 1);
    Bytes expect = Header(20);
    Append(expect, Bytes{1, 2});
    EXPECT_EQ(out.data(), expect);
}
