// The GIF LZW decoder alone: code streams built here, by a dictionary
// encoder and by hand, decoded into index pictures and compared.
#include <gtest/gtest.h>

#include <map>
#include <numeric>
#include <random>
#include <utility>

#include "anim/gif_lzw.h"
#include "fuzz/lzw_harness.h"
#include "test_support.h"

namespace {

// Codes packed from the lowest bit up, the width following the decoder's
// rule: it grows once the next free entry passes the largest code of the
// current width, up to 12 bits.
class CodeWriter {
public:
    explicit CodeWriter(int minCodeSize) : min_(minCodeSize) { Reset(); }
    void Reset() {
        width_ = min_ + 1;
        next_ = (1 << min_) + 2;
        first_ = true;
    }
    int Clear() const { return 1 << min_; }
    int End() const { return (1 << min_) + 1; }
    // Writes a code; counts the entry a decoder makes for it.
    void Put(int code) {
        Bits(code, width_);
        if (code == Clear()) {
            Reset();
            return;
        }
        if (!first_ && next_ < 4096) ++next_;
        first_ = false;
        if (next_ == (1 << width_) && width_ < 12) ++width_;
    }
    void Bits(int code, int width) {
        acc_ |= uint64_t(code) << nbits_;
        nbits_ += width;
        while (nbits_ >= 8) {
            bytes.push_back(uint8_t(acc_));
            acc_ >>= 8;
            nbits_ -= 8;
        }
    }
    std::vector<uint8_t> Finish() {
        if (nbits_ > 0) bytes.push_back(uint8_t(acc_));
        nbits_ = 0;
        acc_ = 0;
        return bytes;
    }
    std::vector<uint8_t> bytes;

private:
    int min_, width_ = 0, next_ = 0;
    bool first_ = true;
    uint64_t acc_ = 0;
    int nbits_ = 0;
};

// A plain dictionary LZW encoder. clearWhenFull false keeps writing codes
// with the table frozen once all 4096 entries are taken, for frozenCodes
// codes before a clear code (by default to the end).
std::vector<uint8_t> Encode(const std::vector<uint8_t>& indices, int minCodeSize,
                            bool clearWhenFull = true, bool endCode = true,
                            size_t frozenCodes = ~size_t(0)) {
    CodeWriter w(minCodeSize);
    std::map<std::pair<int, int>, int> dict;
    int next = w.End() + 1;
    int width = minCodeSize + 1;
    auto put = [&](int code) {
        w.Bits(code, width);
    };
    put(w.Clear());
    size_t frozen = 0;
    if (!indices.empty()) {
        int string = indices[0];
        for (size_t i = 1; i < indices.size(); ++i) {
            const int c = indices[i];
            auto it = dict.find({string, c});
            if (it != dict.end()) {
                string = it->second;
                continue;
            }
            put(string);
            if (next < 4096) {
                dict[{string, c}] = next++;
                if (next > (1 << width) && width < 12) ++width;
            } else if (clearWhenFull || ++frozen == frozenCodes) {
                frozen = 0;
                put(w.Clear());
                dict.clear();
                next = w.End() + 1;
                width = minCodeSize + 1;
            }
            string = c;
        }
        put(string);
        // The decoder makes one more entry than the encoder had.
        if (next < 4096 && next + 1 > (1 << width) && width < 12) ++width;
    }
    if (endCode) put(w.End());
    return w.Finish();
}

// Sub-blocks of up to 255 bytes over a byte string, then the terminator;
// fails at block failAt when set.
class Blocks : public GifBlockReader {
public:
    explicit Blocks(std::vector<uint8_t> data, size_t blockSize = 255)
        : data_(std::move(data)), blockSize_(blockSize) {}
    bool Next(const uint8_t** data, int32_t* size) override {
        if (int(calls_++) == failAt) return false;
        const size_t n = std::min(blockSize_, data_.size() - pos_);
        *data = data_.data() + pos_;
        *size = int32_t(n);
        pos_ += n;
        if (n == 0) terminated = true;
        return true;
    }
    int failAt = -1;
    bool terminated = false;

private:
    std::vector<uint8_t> data_;
    size_t blockSize_;
    size_t pos_ = 0;
    size_t calls_ = 0;
};

// Decodes into a w x h picture of palette indices (pixel word = index + 1,
// 0 where nothing was drawn).
struct Decoded {
    LzwOutcome outcome;
    std::vector<uint32_t> px;
};

Decoded DecodeWith(const std::vector<uint8_t>& stream, int minCodeSize, int w, int h,
            bool interlaced = false, int colourCount = 256, int transparent = -1,
            Blocks* blocks = nullptr) {
    static uint32_t colours[256];
    for (uint32_t i = 0; i < 256; ++i) colours[i] = i + 1;
    Decoded d;
    d.px.assign(size_t(w) * size_t(h), 0);
    LzwTarget t;
    t.pixels = d.px.data();
    t.pitch = size_t(w);
    t.width = w;
    t.height = h;
    t.interlaced = interlaced;
    t.colours = colours;
    t.colourCount = colourCount;
    t.transparent = transparent;
    Blocks own(stream);
    GifLzw lzw;
    d.outcome = lzw.Decode(minCodeSize, blocks != nullptr ? *blocks : own, t);
    return d;
}

std::vector<uint32_t> Words(const std::vector<uint8_t>& indices, size_t size) {
    std::vector<uint32_t> out(size, 0);
    for (size_t i = 0; i < indices.size() && i < size; ++i) out[i] = indices[i] + 1u;
    return out;
}

std::vector<uint8_t> Noise(size_t n, int levels, unsigned seed, int runs = 1) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> v;
    while (v.size() < n) {
        const uint8_t value = uint8_t(rng() % unsigned(levels));
        const size_t run = 1 + rng() % unsigned(runs);
        for (size_t i = 0; i < run && v.size() < n; ++i) v.push_back(value);
    }
    return v;
}

}  // namespace

TEST(GifLzw, DecodesWhatTheEncoderWrote) {
    struct Case {
        const char* name;
        int minCodeSize, w, h, levels, runs;
        size_t blockSize;
    };
    const Case cases[] = {
        {"two colours, code size 2", 2, 7, 5, 2, 1, 255},
        {"one bit code size", 1, 9, 4, 2, 3, 255},
        {"code size 0", 0, 5, 3, 1, 1, 255},
        {"noise past a full table", 8, 300, 200, 256, 1, 255},
        {"more pixels than 16 bits count", 8, 400, 200, 256, 3, 255},
        {"large image", 8, 800, 700, 256, 3, 255},
        {"large image, long runs", 4, 1000, 600, 16, 400, 255},
        {"long runs", 4, 640, 32, 16, 400, 255},
        {"one pixel", 2, 1, 1, 4, 1, 255},
        {"one byte blocks", 5, 37, 29, 32, 6, 1},
        {"single colour, KwKwK strings", 3, 250, 40, 1, 1, 200},
        {"code size 9", 9, 120, 90, 256, 2, 255},
        {"code size 11: the table fills after 2046 codes", 11, 300, 100, 256, 2, 255},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto indices = Noise(size_t(c.w) * size_t(c.h), c.levels, 7u + unsigned(c.w), c.runs);
        Blocks blocks(Encode(indices, c.minCodeSize), c.blockSize);
        const Decoded d = DecodeWith({}, c.minCodeSize, c.w, c.h, false, 256, -1, &blocks);
        EXPECT_EQ(d.outcome.result, LzwResult::Complete);
        EXPECT_EQ(d.outcome.pixels, indices.size());
        EXPECT_EQ(d.outcome.firstUnusual, ~uint64_t(0));
        EXPECT_TRUE(blocks.terminated);
        EXPECT_EQ(d.px, Words(indices, indices.size()));
    }
}

TEST(GifLzw, InterlacedRowsAndRowPitch) {
    const int w = 3, h = 11;
    std::vector<uint8_t> stored;
    const int start[4] = {0, 4, 2, 1}, step[4] = {8, 8, 4, 2};
    for (int p = 0; p < 4; ++p)
        for (int y = start[p]; y < h; y += step[p])
            for (int x = 0; x < w; ++x) stored.push_back(uint8_t(y * 4 + x));
    const auto stream = Encode(stored, 6);
    // Drawn into a wider canvas: pixels outside the rectangle stay.
    static uint32_t colours[256];
    for (uint32_t i = 0; i < 256; ++i) colours[i] = i + 1;
    std::vector<uint32_t> canvas(size_t(5) * h, 99);
    LzwTarget t;
    t.pixels = canvas.data() + 1;
    t.pitch = 5;
    t.width = w;
    t.height = h;
    t.interlaced = true;
    t.colours = colours;
    t.colourCount = 256;
    Blocks blocks(stream);
    GifLzw lzw;
    EXPECT_EQ(lzw.Decode(6, blocks, t).result, LzwResult::Complete);
    for (int y = 0; y < h; ++y) {
        EXPECT_EQ(canvas[size_t(y) * 5], 99u);
        EXPECT_EQ(canvas[size_t(y) * 5 + 4], 99u);
        for (int x = 0; x < w; ++x) EXPECT_EQ(canvas[size_t(y) * 5 + 1 + x], uint32_t(y * 4 + x + 1)) << y;
    }
}

TEST(GifLzw, TransparencyAndIndicesBeyondTheColours) {
    const std::vector<uint8_t> indices = {0, 3, 1, 3, 2, 0, 1, 1, 5, 0, 0, 0};
    // Index 3 transparent, 4 colours: 5 stops the image at its pixel.
    const Decoded d = DecodeWith(Encode(indices, 3), 3, 4, 3, false, 4, 3);
    EXPECT_EQ(d.outcome.result, LzwResult::Damaged);
    EXPECT_EQ(d.px, (std::vector<uint32_t>{1, 0, 2, 0, 3, 1, 2, 2, 0, 0, 0, 0}));
    // The transparent index itself may lie beyond the colours.
    const Decoded e = DecodeWith(Encode({7, 0, 7, 1}, 3), 3, 2, 2, false, 2, 7);
    EXPECT_EQ(e.outcome.result, LzwResult::Complete);
    EXPECT_EQ(e.px, (std::vector<uint32_t>{0, 1, 0, 2}));
}

// Once all 4096 entries are taken, codes without a clear code go on with
// the table as it stands.
TEST(GifLzw, FullTableWithoutClearCodeStaysFrozen) {
    const auto indices = Noise(size_t(256) * 160, 256, 3u);
    const auto frozen = Encode(indices, 8, false);
    const auto cleared = Encode(indices, 8, true);
    ASSERT_NE(frozen, cleared);
    const Decoded d = DecodeWith(frozen, 8, 256, 160);
    EXPECT_EQ(d.outcome.result, LzwResult::Complete);
    EXPECT_EQ(d.px, Words(indices, indices.size()));
    EXPECT_LT(d.outcome.firstUnusual, indices.size());
    // A large image with the table frozen: strings made early are used
    // far later.
    const auto many = Noise(size_t(1024) * 320, 200, 4u, 2);
    const Decoded big = DecodeWith(Encode(many, 8, false), 8, 1024, 320);
    EXPECT_EQ(big.outcome.result, LzwResult::Complete);
    EXPECT_EQ(big.px, Words(many, many.size()));
}

// Large images keep a window of recent indices; strings that have left it
// are rebuilt. A frozen table references strings from the image's start
// all the way down; sizes sit at the window's limits: the largest image
// kept whole and the next, widths at the edge of 16-bit positions, one
// pixel per row. Frozen runs ending in a clear code go back to strings in
// the window.
TEST(GifLzw, StringsFromBeforeTheWindow) {
    struct Case {
        const char* name;
        int w, h, levels, runs;
        size_t frozenCodes;
        bool interlaced;
    };
    const Case cases[] = {
        {"kept whole", 1024, 500, 64, 3, ~size_t(0), false},  // kWholePixels
        {"one row more than kept whole", 1024, 501, 64, 3, ~size_t(0), false},
        {"long strings", 1000, 600, 3, 4, ~size_t(0), false},
        {"short strings, interlaced", 1400, 400, 200, 1, ~size_t(0), true},
        {"frozen for a while, then cleared", 1600, 400, 16, 3, 20000, false},
        {"one pixel rows", 1, 600000, 8, 5, ~size_t(0), false},
        // Four rows and strings past them fill the smallest window.
        {"widest row of the smallest window", 57312, 10, 32, 6, ~size_t(0), false},
        {"a wider row widens the window", 57313, 10, 32, 6, ~size_t(0), true},
        {"single colour", 3000, 200, 1, 1, ~size_t(0), false},
    };
    static_assert(1024 * 500 == GifLzw::kWholePixels, "the first two cases straddle the limit");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t n = size_t(c.w) * size_t(c.h);
        const auto indices = Noise(n, c.levels, 11u + unsigned(c.w), c.runs);
        std::vector<int> rows;
        const int start[4] = {0, 4, 2, 1}, step[4] = {8, 8, 4, 2};
        for (int pass = 0; pass < (c.interlaced ? 4 : 1); ++pass)
            for (int y = c.interlaced ? start[pass] : 0; y < c.h; y += c.interlaced ? step[pass] : 1)
                rows.push_back(y);
        std::vector<uint8_t> stored;
        for (const int y : rows) {
            stored.insert(stored.end(), indices.begin() + long(size_t(y) * size_t(c.w)),
                          indices.begin() + long(size_t(y + 1) * size_t(c.w)));
        }
        const Decoded d = DecodeWith(Encode(stored, 8, false, true, c.frozenCodes), 8, c.w, c.h,
                                     c.interlaced);
        EXPECT_EQ(d.outcome.result, LzwResult::Complete);
        EXPECT_EQ(d.outcome.pixels, n);
        EXPECT_EQ(d.px == Words(indices, n), true);
    }
    // The same decoder over a large frozen image and then a small one.
    GifLzw lzw;
    static uint32_t colours[256];
    for (uint32_t i = 0; i < 256; ++i) colours[i] = i + 1;
    for (const int w : {2700, 40}) {
        const auto indices = Noise(size_t(w) * 200, 50, 5u, 2);
        std::vector<uint32_t> px(indices.size(), 0);
        LzwTarget t;
        t.pixels = px.data();
        t.pitch = size_t(w);
        t.width = w;
        t.height = 200;
        t.colours = colours;
        t.colourCount = 256;
        Blocks blocks(Encode(indices, 8, false));
        EXPECT_EQ(lzw.Decode(8, blocks, t).result, LzwResult::Complete);
        EXPECT_EQ(px == Words(indices, indices.size()), true) << w;
    }
}

// A code above the next free entry is damage; so is data that ends early.
// Either way the image stops there and the rest of its sub-blocks is read
// to the terminator.
TEST(GifLzw, DamageStopsTheImageAndSkipsToTheTerminator) {
    struct Case {
        const char* name;
        std::vector<uint8_t> stream;
        size_t pixels;
        std::vector<uint32_t> px;
    };
    std::vector<Case> cases;
    {
        CodeWriter w(2);
        w.Put(w.Clear());
        for (int c : {1, 2, 6, 9, 0, 0}) w.Put(c);  // 9 while 8 is the next free entry
        auto bytes = w.Finish();
        bytes.resize(600, 0x55);  // more blocks after the damage
        cases.push_back({"code beyond the next free entry", bytes, 4, {2, 3, 2, 3, 0, 0, 0, 0}});
    }
    {
        CodeWriter w(2);
        w.Put(1);
        w.Put(7);  // the next free entry is 6 and there is no previous string for 7
        cases.push_back({"code beyond the table at the start", w.Finish(), 1, std::vector<uint32_t>(8, 0)});
    }
    {
        // Six of eight pixels, then the end code: the broken row is not drawn.
        cases.push_back({"end code early", Encode({1, 1, 1, 1, 2, 2}, 2), 6,
                         {2, 2, 2, 2, 0, 0, 0, 0}});
    }
    {
        auto bytes = Encode({1, 2, 3, 1, 2, 3, 1, 2}, 2, true, false);
        bytes.pop_back();
        cases.push_back({"sub-blocks end first", bytes, 0, {2, 3, 4, 2, 0, 0, 0, 0}});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Blocks blocks(c.stream, 7);
        const Decoded d = DecodeWith({}, 2, 4, 2, false, 256, -1, &blocks);
        EXPECT_EQ(d.outcome.result, LzwResult::Damaged);
        if (c.pixels > 0) {
            EXPECT_EQ(d.outcome.pixels, c.pixels);
        }
        EXPECT_TRUE(blocks.terminated);
        EXPECT_EQ(d.px, c.px);
    }
    // The first of the two marks where readers differ.
    CodeWriter w(2);
    for (int c : {4, 1, 2, 6, 9}) w.Put(c);
    EXPECT_EQ(DecodeWith(w.Finish(), 2, 4, 2).outcome.firstUnusual, 4u);
}

TEST(GifLzw, ExtraDataAndOddCodeSizes) {
    // More pixels than the image holds: the image is complete, the rest of
    // the data is skipped.
    const auto many = Noise(100, 4, 9u);
    Blocks blocks(Encode(many, 2), 3);
    const Decoded d = DecodeWith({}, 2, 5, 4, false, 256, -1, &blocks);
    EXPECT_EQ(d.outcome.result, LzwResult::Complete);
    EXPECT_TRUE(blocks.terminated);
    EXPECT_EQ(d.px, Words(many, 20));
    // Code sizes 9 to 11 decode as browsers show them: a literal above 255
    // stands for its low eight bits.
    {
        CodeWriter w(9);
        w.Put(w.Clear());
        for (int c : {300, 7, 511, 514}) w.Put(c);  // 514: 300, 7
        w.Put(w.End());
        const Decoded odd = DecodeWith(w.Finish(), 9, 5, 1);
        EXPECT_EQ(odd.outcome.result, LzwResult::Complete);
        EXPECT_EQ(odd.px, Words({300 & 255, 7, 255, 300 & 255, 7}, 5));
    }
    // Code sizes above 11 decode nothing; an empty image reads its data.
    for (int size : {12, 13}) {
        Blocks b(Encode({1, 1}, 2));
        EXPECT_EQ(DecodeWith({}, size, 2, 1, false, 256, -1, &b).outcome.result, LzwResult::Damaged) << size;
        EXPECT_TRUE(b.terminated);
    }
    Blocks empty(Encode({1, 1}, 2));
    EXPECT_EQ(DecodeWith({}, 2, 0, 5, false, 256, -1, &empty).outcome.result, LzwResult::Complete);
    EXPECT_TRUE(empty.terminated);
}

TEST(GifLzw, FailedReadEndsAtOnce) {
    const auto indices = Noise(2000, 16, 5u);
    Blocks blocks(Encode(indices, 4), 50);
    blocks.failAt = 3;
    const Decoded d = DecodeWith({}, 4, 40, 50, false, 256, -1, &blocks);
    EXPECT_EQ(d.outcome.result, LzwResult::ReadFailed);
    EXPECT_FALSE(blocks.terminated);
    // The rows completed before the failure are drawn.
    const size_t rows = d.outcome.pixels / 40;
    ASSERT_GT(rows, 0u);
    EXPECT_TRUE(std::equal(d.px.begin(), d.px.begin() + long(rows * 40), Words(indices, 2000).begin()));
}

// Every bundled GIF through giflib and through this decoder: the same rows
// wherever both read the same way (a broken expectation aborts).
TEST(GifLzw, SameRowsAsGiflibOnTheBundledGifs) {
    int files = 0;
    for (const auto& row : kttest::LoadIndex("gif")) {
        const auto bytes = kttest::ReadFile(kttest::DataPath(row.path));
        ASSERT_FALSE(bytes.empty()) << row.path;
        ktfuzz::RunGifLzw(bytes.data(), bytes.size());
        ++files;
    }
    EXPECT_GT(files, 90);
}
