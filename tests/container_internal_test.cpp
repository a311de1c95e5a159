// The offset stream's calls on its inner stream, the clamping helpers and
// the container codec used directly.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "container/offset_stream.h"
#include "container/wrz_codec.h"
#include "test_support.h"

using kttest::FaultyStream;
using Log = std::vector<std::string>;

namespace {

// An offset stream over a logging stream of 400 bytes (byte i holds i).
struct Shown {
    explicit Shown(uint32_t base) : inner(Bytes()) {
        InitOffsetStream(table, context, inner.stream(), base);
        inner.logging = true;
    }
    static std::vector<uint8_t> Bytes() {
        std::vector<uint8_t> b(400);
        for (size_t i = 0; i < b.size(); ++i) b[i] = uint8_t(i);
        return b;
    }
    Log TakeLog() {
        Log log;
        log.swap(inner.log);
        return log;
    }
    FaultyStream inner;
    OffsetContext context{};
    ImageStream table{};
};

}  // namespace

TEST(OffsetStream, TableAndContext) {
    Shown s(30);
    EXPECT_EQ(s.table.read, &OffsetRead);
    EXPECT_EQ(s.table.write, &OffsetWrite);
    EXPECT_EQ(s.table.tell, &OffsetTell);
    EXPECT_EQ(s.table.seek, &OffsetSeek);
    EXPECT_EQ(s.table.extra, &OffsetExtra);
    EXPECT_EQ(s.table.user, &s.context);
    EXPECT_EQ(s.context.inner, s.inner.stream());
    EXPECT_EQ(s.context.base, 30u);
}

TEST(OffsetStream, TellIsShiftedAndWraps) {
    Shown s(30);
    s.inner.pos = 30;
    EXPECT_EQ(OffsetTell(&s.context), 0);
    s.inner.pos = 130;
    EXPECT_EQ(OffsetTell(&s.context), 100);
    s.inner.pos = 10;
    EXPECT_EQ(OffsetTell(&s.context), -20);
    EXPECT_EQ(s.TakeLog(), (Log{"tell", "tell", "tell"}));  // no clamp
}

TEST(OffsetStream, SeeksAreShiftedAndClamped) {
    Shown s(30);
    OffsetSeek(&s.context, 0, 0);
    EXPECT_EQ(s.inner.pos, 30u);
    OffsetSeek(&s.context, 40, 0);
    EXPECT_EQ(s.inner.pos, 70u);
    EXPECT_EQ(s.TakeLog(), (Log{"seek 30 0", "tell", "seek 70 0", "tell"}));

    // 10 bytes after the base, back by 100: the move happens, then the clamp
    // returns to the base; the result is that of the move.
    s.inner.pos = 40;
    s.inner.refuseSeek = false;
    EXPECT_EQ(OffsetSeek(&s.context, -100, 1), 0);
    EXPECT_EQ(s.inner.pos, 30u);
    EXPECT_EQ(s.TakeLog(), (Log{"seek -100 1", "tell", "seek 30 0"}));

    // A refused move reports the inner result; whence 1 passes unshifted.
    s.inner.refuseSeek = true;
    EXPECT_EQ(OffsetSeek(&s.context, 5, 1), -1);
    EXPECT_EQ(s.TakeLog(), (Log{"seek 5 1", "tell"}));
}

TEST(OffsetStream, WholeRangeOffsetsWrap) {
    Shown s(0xFFFFFFF0u);
    OffsetSeek(&s.context, 0x20, 0);
    EXPECT_EQ(s.TakeLog()[0], "seek 16 0");
}

TEST(OffsetStream, ReadsAndWritesFromTheBase) {
    Shown s(30);
    uint8_t buffer[4] = {};
    // Before the base: moved up to it first.
    s.inner.pos = 5;
    EXPECT_EQ(OffsetRead(&s.context, buffer, 4), 4);
    EXPECT_EQ(buffer[0], 30);
    EXPECT_EQ(s.TakeLog(), (Log{"tell", "seek 30 0", "read 4"}));
    // At or after the base: one tell, then the read or write alone.
    EXPECT_EQ(OffsetRead(&s.context, buffer, 4), 4);
    EXPECT_EQ(buffer[0], 34);
    EXPECT_EQ(s.TakeLog(), (Log{"tell", "read 4"}));
    s.inner.pos = 0;
    uint8_t out[2] = {0xAA, 0xBB};
    EXPECT_EQ(OffsetWrite(&s.context, out, 2), 2);
    EXPECT_EQ(s.TakeLog(), (Log{"tell", "seek 30 0", "write 2"}));
    EXPECT_EQ(s.inner.written[30], 0xAA);
    EXPECT_EQ(OffsetWrite(&s.context, out, 2), 2);
    EXPECT_EQ(s.TakeLog(), (Log{"tell", "write 2"}));
    EXPECT_EQ(s.inner.written[33], 0xBB);
}

// Results pass through unchanged; the library's readers judge them.
TEST(OffsetStream, ResultsPassThrough) {
    Shown s(0);
    uint8_t buffer[8];
    s.inner.lieLarge = true;
    EXPECT_EQ(OffsetRead(&s.context, buffer, 8), 1008);
    s.inner.lieLarge = false;
    s.inner.lieNegative = true;
    EXPECT_EQ(OffsetRead(&s.context, buffer, 8), -5);
    s.inner.failWriteAt = 0;
    EXPECT_EQ(OffsetWrite(&s.context, buffer, 8), 0);
    s.TakeLog();
    EXPECT_EQ(OffsetExtra(&s.context), 77);
    EXPECT_EQ(s.TakeLog(), (Log{"extra"}));
}

TEST(OffsetStream, BaseZeroBehavesLikeTheInnerStream) {
    Shown s(0);
    uint8_t buffer[3];
    s.inner.pos = 7;
    EXPECT_EQ(OffsetTell(&s.context), 7);
    EXPECT_EQ(OffsetRead(&s.context, buffer, 3), 3);
    EXPECT_EQ(buffer[0], 7);
    OffsetSeek(&s.context, 2, 0);
    EXPECT_EQ(s.inner.pos, 2u);
    EXPECT_EQ(s.TakeLog(), (Log{"tell", "tell", "read 3", "seek 2 0", "tell"}));
}

TEST(OffsetStream, NestedBasesAddUp) {
    Shown s(30);
    OffsetContext outerContext{};
    ImageStream outer{};
    InitOffsetStream(outer, outerContext, &s.table, 50);
    OffsetSeek(&outerContext, 5, 0);
    EXPECT_EQ(s.inner.pos, 85u);
    EXPECT_EQ(OffsetTell(&outerContext), 5);
    // Back before both bases: each level clamps to its own base.
    OffsetSeek(&outerContext, -70, 1);
    EXPECT_EQ(s.inner.pos, 80u);
    // Past the first base but before the second: moved up to the second.
    uint8_t b = 0;
    s.inner.pos = 40;
    EXPECT_EQ(OffsetRead(&outerContext, &b, 1), 1);
    EXPECT_EQ(b, 80);
    EXPECT_EQ(OffsetExtra(&outerContext), 77);
}

namespace {

struct ClampCase {
    WrzRect in;
    int width, height;
    WrzRect out;
};

// Runs clamp over every case's rectangle and checks all four edges.
void ExpectClamps(void (*clamp)(WrzRect&, int32_t, int32_t), const std::vector<ClampCase>& cases) {
    for (const ClampCase& k : cases) {
        WrzRect r = k.in;
        clamp(r, k.width, k.height);
        EXPECT_EQ(r.left, k.out.left);
        EXPECT_EQ(r.top, k.out.top);
        EXPECT_EQ(r.right, k.out.right);
        EXPECT_EQ(r.bottom, k.out.bottom);
    }
}

}  // namespace

TEST(ContainerClamp, NinePatch) {
    ExpectClamps(ClampNinePatch, {
        {{30, 40, 30, 40}, 50, 60, {30, 40, 20, 20}},
        {{70, 0, 0, 0}, 50, 60, {0, 0, 0, 0}},
        {{-1, -2, -3, -4}, 50, 60, {0, 0, 0, 0}},
        {{50, 60, 50, 60}, 50, 60, {50, 60, 0, 0}},
        {{10, 10, 51, 61}, 50, 60, {10, 10, 0, 0}},
        {{0x7FFFFFFF, 0, 0x7FFFFFFF, 0}, 0x7FFFFFFF, 1, {0x7FFFFFFF, 0, 0, 0}},
        {{1, 1, 1, 1}, 0, 0, {0, 0, 0, 0}},
    });
}

TEST(ContainerClamp, Rect) {
    ExpectClamps(ClampRect, {
        {{0, 0, 65535, 65535}, 100, 50, {0, 0, 100, 50}},
        {{200, 51, 10, 5}, 100, 50, {0, 0, 10, 5}},
        {{-1, -1, -1, -1}, 100, 50, {0, 0, 100, 50}},
        {{90, 40, 10, 20}, 100, 50, {90, 40, 10, 20}},  // edges are not ordered
        {{100, 50, 100, 50}, 100, 50, {100, 50, 100, 50}},
    });
}

// A new codec's nested record is Fresh and Close is safe at once.
TEST(ContainerCodec, StartsEmpty) {
    WrzCodec codec;
    EXPECT_EQ(codec.nested.state, Fresh);
    EXPECT_EQ(codec.nested.stream, nullptr);
    ImageDecoder d{};
    EXPECT_TRUE(codec.Close(d));
    EXPECT_EQ(codec.nested.state, Spent);
}

// With dataOffset 0 the wrapped image's stream reports the container's
// positions: it stands at 20 right behind the header.
TEST(ContainerCodec, DataOffsetZeroShowsContainerPositions) {
    std::vector<uint8_t> file = {'W', 'R', 'Z', 0};
    file.resize(20, 0);
    file.resize(40, 'x');  // no format the decoder knows
    FaultyStream s(file);
    ImageDecoder d{};
    d.stream = s.stream();
    WrzCodec codec;
    EXPECT_FALSE(codec.ReadInfo(d));
    EXPECT_EQ(codec.offsetContext.base, 0u);
    EXPECT_EQ(codec.offsetContext.inner, s.stream());
    EXPECT_EQ(codec.nested.stream, &codec.offsetStream);
    EXPECT_EQ(OffsetTell(&codec.offsetContext), 20);
    ASSERT_NE(d.wrzInfo, nullptr);
    EXPECT_TRUE(codec.Close(d));
    EXPECT_EQ(d.wrzInfo, nullptr);
}

// A decoder whose stream already lies under eight containers' offset streams
// refuses a container before reading anything.
TEST(ContainerCodec, NinthLevelReadsNothing) {
    std::vector<uint8_t> file = {'W', 'R', 'Z', 0};
    file.resize(20, 0);
    FaultyStream s(file);
    s.logging = true;
    OffsetContext contexts[8];
    ImageStream tables[8];
    ImageStream* below = s.stream();
    for (int i = 0; i < 8; ++i) {
        InitOffsetStream(tables[i], contexts[i], below, 0);
        below = &tables[i];
    }
    for (int levels : {7, 8}) {
        ImageDecoder d{};
        d.stream = levels == 8 ? &tables[7] : &tables[6];
        s.log.clear();
        s.pos = 0;
        WrzCodec codec;
        EXPECT_FALSE(codec.ReadInfo(d));  // the wrapped image is missing anyway
        EXPECT_EQ(s.log.empty(), levels == 8) << levels;
        codec.Close(d);
    }
}
