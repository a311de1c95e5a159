// GIF through the decoder exports, and every GIF of the bundled test images
// against its reference frames, through the decoder and the animation
// exports, with frames read in order, backwards and shuffled.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <numeric>
#include <random>

#include "fixtures.h"
#include "gif_writer.h"
#include "test_support.h"

using kttest::FaultyStream;
using kttest::GifWriter;
using kttest::Rgb;

namespace {

const std::vector<Rgb> kPalette = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {10, 20, 30}};

// Decoder record over a stream, header read.
struct Decoder {
    // chunk: the most bytes the stream delivers per read after the first
    // eight, which the front end peeks at in one read (0: all asked for).
    explicit Decoder(const std::vector<uint8_t>& bytes, int32_t chunk = 0) : source(bytes) {
        source.chunk = chunk;
        source.chunkFrom = 8;
        ktCreateDecoder(&d);
        d.stream = source.stream();
        info = ktReadImageInfo(&d);
    }
    ~Decoder() { ktDestroyDecoder(&d); }
    // Reads frame index into a fresh whole-screen buffer filled with fill.
    int Read(int index, std::vector<uint8_t>& out, uint8_t fill = 0xCD) {
        out.assign(size_t(d.width) * d.height * 4, fill);
        d.pixels = out.empty() ? dummy : out.data();
        d.stride = d.width * 4;
        return ktReadImageFrame(&d, index);
    }
    FaultyStream source;
    ImageDecoder d;
    int info = 0;
    uint8_t dummy[4] = {};
};

std::vector<uint8_t> ThreeFrames() {
    GifWriter w(2, 1, kPalette);
    w.Control(1, 5).Image(0, 0, 2, 1, {0, 0});
    w.Control(1, 7).Image(0, 0, 1, 1, {1});
    w.Control(1, 3).Image(1, 0, 1, 1, {2});
    return w.Trailer().bytes;
}

}  // namespace

TEST(GifCodec, AnimationFillsTimeline) {
    Decoder dec(ThreeFrames());
    ASSERT_EQ(dec.info, 1);
    EXPECT_EQ(dec.d.width, 2);
    EXPECT_EQ(dec.d.height, 1);
    EXPECT_EQ(dec.d.frameCount, 3);
    EXPECT_EQ(dec.d.length, 15);
    ASSERT_NE(dec.d.frameTimes, nullptr);
    EXPECT_EQ(std::vector<int32_t>(dec.d.frameTimes, dec.d.frameTimes + 3),
              (std::vector<int32_t>{5, 12, 15}));
    EXPECT_EQ(dec.d.hasAlpha, 0);
    EXPECT_EQ(dec.d.wrzInfo, nullptr);
}

TEST(GifCodec, StillImageWithoutControlExtension) {
    GifWriter w(1, 1, kPalette, false);
    w.Image(0, 0, 1, 1, {3}).Trailer();
    Decoder dec(w.bytes);
    ASSERT_EQ(dec.info, 1);
    EXPECT_EQ(dec.d.frameCount, 1);
    EXPECT_EQ(dec.d.length, 0);
    ASSERT_NE(dec.d.frameTimes, nullptr);
    EXPECT_EQ(dec.d.frameTimes[0], 0);
    std::vector<uint8_t> px;
    ASSERT_EQ(dec.Read(0, px), 1);
    EXPECT_EQ(px, (std::vector<uint8_t>{30, 20, 10, 255}));
}

TEST(GifCodec, NoImageReadsWithoutWriting) {
    GifWriter w(3, 2, kPalette);
    w.Trailer();
    Decoder dec(w.bytes);
    ASSERT_EQ(dec.info, 1);
    EXPECT_EQ(dec.d.frameCount, 0);
    EXPECT_EQ(dec.d.length, 0);
    EXPECT_EQ(dec.d.frameTimes, nullptr);
    std::vector<uint8_t> px;
    ASSERT_EQ(dec.Read(0, px), 1);
    EXPECT_EQ(px, std::vector<uint8_t>(24, 0xCD));
    EXPECT_EQ(dec.Read(5, px), 1);
}

TEST(GifCodec, FrameIndexWrapsAndRereadsCopyThePicture) {
    Decoder dec(ThreeFrames());
    ASSERT_EQ(dec.info, 1);
    std::vector<uint8_t> f0, f1, again, wrapped;
    ASSERT_EQ(dec.Read(0, f0), 1);
    ASSERT_EQ(dec.Read(1, f1), 1);
    EXPECT_EQ(f0, (std::vector<uint8_t>{0, 0, 255, 255, 0, 0, 255, 255}));
    EXPECT_EQ(f1, (std::vector<uint8_t>{0, 255, 0, 255, 0, 0, 255, 255}));
    // The current frame again, into a fresh buffer: the same picture.
    ASSERT_EQ(dec.Read(1, again), 1);
    EXPECT_EQ(again, f1);
    // Index frameCount is frame 0, reached backwards.
    ASSERT_EQ(dec.Read(3, wrapped), 1);
    EXPECT_EQ(wrapped, f0);
    ASSERT_EQ(dec.Read(-2, wrapped), 1);  // 4294967294 mod 3 = 2
    EXPECT_EQ(wrapped, (std::vector<uint8_t>{0, 255, 0, 255, 255, 0, 0, 255}));
    EXPECT_EQ(dec.d.state, Ready);
}

TEST(GifCodec, StrideZeroAdvancesWithoutWriting) {
    Decoder dec(ThreeFrames());
    ASSERT_EQ(dec.info, 1);
    std::vector<uint8_t> px(8, 0xCD);
    dec.d.pixels = px.data();
    dec.d.stride = 0;
    EXPECT_EQ(ktReadImageFrame(&dec.d, 1), 1);
    EXPECT_EQ(px, std::vector<uint8_t>(8, 0xCD));
    // Frame 1 is current: reading it with a buffer copies its picture.
    dec.d.stride = 8;
    ASSERT_EQ(ktReadImageFrame(&dec.d, 1), 1);
    EXPECT_EQ(px, (std::vector<uint8_t>{0, 255, 0, 255, 0, 0, 255, 255}));
}

TEST(GifCodec, ShortStrideFailsTheRead) {
    Decoder dec(ThreeFrames());
    ASSERT_EQ(dec.info, 1);
    std::vector<uint8_t> px(8, 0xCD);
    dec.d.pixels = px.data();
    dec.d.stride = 4;
    EXPECT_EQ(ktReadImageFrame(&dec.d, 0), 0);
    EXPECT_EQ(px, std::vector<uint8_t>(8, 0xCD));
    EXPECT_EQ(dec.d.state, Spent);
}

// No frame of a screen above 4096 can be drawn: the header read fails
// rather than report frames that every read would refuse.
TEST(GifCodec, RefusedScreenFailsTheHeader) {
    GifWriter w(4097, 1, kPalette);
    w.Control(0, 5).Image(0, 0, 1, 1, {0}).Trailer();
    Decoder dec(w.bytes);
    EXPECT_EQ(dec.info, 0);
    EXPECT_EQ(dec.d.state, Spent);
}

TEST(GifCodec, RejectedFiles) {
    const std::vector<std::vector<uint8_t>> cases = {
        {'G', 'I', 'F', '8', '9', 'a', 1, 0},           // screen descriptor cut
        {'G', 'I', 'F', 'x', 'x', 'x', 1, 0, 1, 0, 0, 0, 0},  // signature only "GIF"
    };
    for (const auto& bytes : cases) {
        Decoder dec(bytes);
        EXPECT_EQ(dec.info, 0);
        EXPECT_EQ(dec.d.state, Spent);
    }
}

// The player reads the wrapped GIF through the container's offset stream,
// seeking to its first byte, not to the host stream's.
TEST(GifCodec, InsideTheContainer) {
    const auto gif = ThreeFrames();
    WrzInfo info;
    std::memset(&info, 0, sizeof info);
    kthost::MemoryStream out;
    ASSERT_EQ(kttest::EncodeRaw(out.stream(), gif, &info), 1);

    Decoder dec(out.data());
    ASSERT_EQ(dec.info, 1);
    EXPECT_EQ(dec.d.width, 2);
    EXPECT_EQ(dec.d.height, 1);
    ASSERT_NE(dec.d.wrzInfo, nullptr);
    std::vector<uint8_t> px;
    for (int pass = 0; pass < 2; ++pass) {
        ASSERT_EQ(dec.Read(0, px), 1);
        EXPECT_EQ(px, (std::vector<uint8_t>{0, 0, 255, 255, 0, 0, 255, 255}));
    }
}

// With dataOffset 0 the wrapped GIF sees the container's positions: it
// starts at 20, and every rewind must go back there, not to 0.
TEST(GifCodec, InsideTheContainerAtDataOffsetZero) {
    std::vector<uint8_t> file = {'W', 'R', 'Z', 0};
    file.resize(20, 0);
    const auto gif = ThreeFrames();
    file.insert(file.end(), gif.begin(), gif.end());
    Decoder dec(file);
    ASSERT_EQ(dec.info, 1);
    EXPECT_EQ(dec.d.width, 2);
    EXPECT_EQ(dec.d.height, 1);
    std::vector<uint8_t> px;
    ASSERT_EQ(dec.Read(0, px), 1);
    EXPECT_EQ(px, (std::vector<uint8_t>{0, 0, 255, 255, 0, 0, 255, 255}));
}

// A still read through the decoder goes straight into the host's rows when
// the buffer holds whole pixel words, and through the player's canvas
// otherwise or when its data breaks off; either way the picture is the
// player's, and the bytes between rows stay untouched.
TEST(GifCodec, StillIntoTheHostRowsIsThePlayersPicture) {
    const std::vector<uint8_t> all = {0, 1, 2, 3, 3, 2, 1, 0, 0, 1, 2, 3, 3, 2, 1};
    struct Still {
        const char* name;
        std::vector<uint8_t> bytes;
    };
    auto still = [&](int transparent, int left, int top, int w, int h,
                     std::vector<uint8_t> indices, bool interlace = false) {
        GifWriter g(5, 3, kPalette);
        if (transparent >= 0) g.Control(0, 0, transparent);
        return g.Image(left, top, w, h, indices, interlace).Trailer().bytes;
    };
    const std::vector<Still> stills = {
        {"opaque, the whole screen", still(-1, 0, 0, 5, 3, all)},
        {"a transparent index", still(2, 0, 0, 5, 3, all)},
        {"a rectangle inside the screen", still(-1, 1, 1, 3, 2, {3, 1, 0, 2, 2, 1})},
        {"interlaced", still(-1, 0, 0, 5, 3, all, true)},
        {"data ending in the second row", still(-1, 0, 0, 5, 3, {1, 1, 1, 1, 1, 2, 2})},
        {"an index beyond the colours", still(-1, 0, 0, 5, 3, {0, 1, 2, 3, 0, 1, 7, 1, 1, 1})},
    };
    struct Layout {
        const char* name;
        int32_t stride;
        size_t offset;  // of the first pixel in the buffer
    };
    const Layout layouts[] = {
        {"packed rows", 20, 0},
        {"padded rows", 28, 0},
        {"a stride of odd bytes", 22, 0},
        {"an odd address", 20, 1},
    };
    for (const Still& s : stills) {
        kttest::AnimPlayer player(s.bytes);
        const std::vector<uint8_t> want = player.Frame(0);
        ASSERT_EQ(want.size(), 60u) << s.name;
        for (const Layout& l : layouts) {
            SCOPED_TRACE(std::string(s.name) + ", " + l.name);
            std::vector<uint8_t> buffer(l.offset + size_t(l.stride) * 3, 0xCD);
            Decoder dec(s.bytes);
            ASSERT_EQ(dec.info, 1);
            dec.d.pixels = buffer.data() + l.offset;
            dec.d.stride = l.stride;
            // Twice: a read of the current frame delivers it again.
            for (int pass = 0; pass < 2; ++pass) {
                ASSERT_EQ(ktReadImageFrame(&dec.d, 0), 1);
                for (size_t y = 0; y < 3; ++y) {
                    const uint8_t* row = buffer.data() + l.offset + y * size_t(l.stride);
                    EXPECT_TRUE(std::equal(row, row + 20, want.begin() + long(y * 20))) << y;
                    if (y < 2) {
                        EXPECT_EQ(std::count(row + 20, row + l.stride, 0xCD), l.stride - 20) << y;
                    }
                }
                std::fill(buffer.begin(), buffer.end(), 0xCD);
            }
        }
    }
}

// ---- The bundled test images ----------------------------------------------

namespace kttest {
// Test names carry the path already; print only that for a parameter.
void PrintTo(const IndexEntry& row, std::ostream* os) { *os << row.path; }
}  // namespace kttest

namespace {

struct Expected {
    kttest::IndexEntry row;
    std::vector<uint8_t> ref;
    size_t frameBytes = 0;
    bool Has(int k) const { return k < row.refFrames; }
    const uint8_t* Frame(int k) const { return ref.data() + size_t(k) * frameBytes; }
};

std::vector<std::vector<int>> Orders(int n) {
    std::vector<int> forward(static_cast<size_t>(n), 0);
    std::iota(forward.begin(), forward.end(), 0);
    std::vector<int> backward(forward.rbegin(), forward.rend());
    std::vector<int> shuffled = forward;
    std::mt19937 rng(1234u + unsigned(n));
    std::shuffle(shuffled.begin(), shuffled.end(), rng);
    // Repeats and jumps back to frame 0 included.
    shuffled.insert(shuffled.end(), forward.begin(), forward.end());
    return {forward, backward, shuffled};
}

class GifSuite : public ::testing::TestWithParam<kttest::IndexEntry> {
protected:
    void SetUp() override {
        e.row = GetParam();
        bytes = kttest::ReadFile(kttest::DataPath(e.row.path));
        ASSERT_FALSE(bytes.empty()) << e.row.path;
        if (e.row.refFrames > 0) {
            e.ref = kttest::ReadMaybeGz(kttest::DataPath(e.row.ref));
            e.frameBytes = size_t(e.row.width) * size_t(e.row.height) * 4;
            ASSERT_EQ(e.ref.size(), e.frameBytes * size_t(e.row.refFrames)) << e.row.ref;
        }
    }
    bool MustDecode() const { return e.row.expect == "decode"; }
    bool Drawable() const {
        return e.row.width > 0 && e.row.height > 0 && e.row.width <= 4096 &&
               e.row.height <= 4096;
    }
    Expected e;
    std::vector<uint8_t> bytes;
};

std::string RowName(const ::testing::TestParamInfo<kttest::IndexEntry>& info) {
    return kttest::SafeName(info.param.path);
}

}  // namespace

// Files whose data outruns the read buffer, from a host that delivers a
// few bytes per read: sub-blocks and records cut at every place.
TEST(GifCodec, HostReadsOfAnySize) {
    int files = 0;
    for (const auto& row : kttest::LoadIndex("gif")) {
        if (row.path != "gif/wuffs/hibiscus.primitive.gif" && row.path != "gif/pillow/chi.gif" &&
            row.path != "gif/pillow/test.colors.gif")
            continue;
        ++files;
        const auto bytes = kttest::ReadFile(kttest::DataPath(row.path));
        const auto ref = kttest::ReadMaybeGz(kttest::DataPath(row.ref));
        const size_t frameBytes = size_t(row.width) * size_t(row.height) * 4;
        ASSERT_EQ(ref.size(), frameBytes * size_t(row.refFrames)) << row.path;
        for (int32_t chunk : {1, 200, 4099}) {
            SCOPED_TRACE(row.path + ", " + std::to_string(chunk) + " bytes a read");
            Decoder dec(bytes, chunk);
            ASSERT_EQ(dec.info, 1);
            std::vector<uint8_t> px;
            for (int k = 0; k < row.refFrames; ++k) {
                ASSERT_EQ(dec.Read(k, px), 1) << k;
                ASSERT_TRUE(std::equal(px.begin(), px.end(), ref.begin() + long(size_t(k) * frameBytes)))
                    << k;
            }
        }
    }
    EXPECT_EQ(files, 3);
}

TEST_P(GifSuite, DecoderExports) {
    {
        Decoder dec(bytes);
        if (MustDecode() || e.row.refFrames > 0) {
            ASSERT_EQ(dec.info, 1);
            EXPECT_EQ(dec.d.width, e.row.width);
            EXPECT_EQ(dec.d.height, e.row.height);
        }
        if (MustDecode()) {
            EXPECT_EQ(dec.d.frameCount, e.row.frames);
        }
    }
    // Frames that must come out: every frame of a decode row, the stored
    // frames of the others. A failed read spends the record, so each order
    // uses a record of its own.
    const int count = MustDecode() ? std::max(e.row.frames, 1) : e.row.refFrames;
    for (const auto& order : count > 0 ? Orders(count) : std::vector<std::vector<int>>{}) {
        Decoder dec(bytes);
        ASSERT_EQ(dec.info, 1);
        std::vector<uint8_t> px;
        for (int k : order) {
            ASSERT_EQ(dec.Read(k, px), 1) << "frame " << k;
            if (e.Has(k)) {
                ASSERT_EQ(std::memcmp(px.data(), e.Frame(k), e.frameBytes), 0) << "frame " << k;
            }
        }
    }
    // Damaged files: every frame, no crash, whatever the results.
    if (!MustDecode() && Drawable()) {
        Decoder dec(bytes);
        std::vector<uint8_t> px;
        for (int k = 0; dec.info && k < dec.d.frameCount + 1; ++k) dec.Read(k, px);
    }
}

TEST_P(GifSuite, AnimationExports) {
    FaultyStream source(bytes);
    ImageAnim* anim = ktCreateAnim(source.stream(), 1);
    if (MustDecode() || e.row.refFrames > 0) {
        ASSERT_NE(anim, nullptr);
    }
    if (anim == nullptr) return;
    int32_t w = -1, h = -1;
    if (MustDecode()) {
        EXPECT_EQ(ktGetAnimFrameCount(anim), e.row.frames);
        ASSERT_EQ(ktGetAnimSize(anim, &w, &h), 1);
        EXPECT_EQ(w, e.row.width);
        EXPECT_EQ(h, e.row.height);
    }
    const int frames = ktGetAnimFrameCount(anim);
    std::vector<uint8_t> px;
    uint8_t dummy[4] = {};
    for (const auto& order : Orders(std::max(frames, 1))) {
        for (int k : order) {
            KtBool ok;
            if (Drawable()) {
                px.assign(size_t(e.row.width) * e.row.height * 4, 0xCD);
                ok = SetAnimCurrFrame(anim, k, px.data(), e.row.width * 4);
            } else {
                ok = SetAnimCurrFrame(anim, k, dummy, 0);
            }
            if (MustDecode() || e.Has(k)) {
                ASSERT_EQ(ok, 1) << "frame " << k;
            }
            if (ok && e.Has(k)) {
                ASSERT_EQ(std::memcmp(px.data(), e.Frame(k), e.frameBytes), 0) << "frame " << k;
            }
        }
    }
    EXPECT_EQ(ktReleaseAnim(anim), 1);
}

INSTANTIATE_TEST_SUITE_P(Index, GifSuite, ::testing::ValuesIn(kttest::LoadIndex("gif")), RowName);
