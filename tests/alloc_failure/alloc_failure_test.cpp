// Every allocation made inside a library call failed in turn: for each k,
// a run of export calls in which the k-th allocation fails, and one in which
// it and every later one fail, over decoding a file of every kind (and a
// container around each), playing animations and encoding every format.
//
// In every run each call returns its failure value or does exactly what it
// does when nothing fails; records are in the states the exports document;
// no block allocated inside a call outlives the run; nothing is written
// outside the host's rows.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "fixtures.h"
#include "interposer.h"
#include "test_support.h"

using ktalloc::Lib;

namespace {

using Bytes = std::vector<uint8_t>;

// A stream over bytes that never allocates: reads from `data`, writes into
// a buffer sized in advance.
class FixedStream {
public:
    explicit FixedStream(const Bytes* data, size_t writeCapacity = 0) : data_(data) {
        written_.reserve(writeCapacity);
        table_ = {&Read, &Write, &Tell, &Seek, &Extra, this};
    }
    ImageStream* stream() { return &table_; }
    const Bytes& written() const { return written_; }

private:
    static FixedStream& Self(void* user) { return *static_cast<FixedStream*>(user); }
    size_t Size() const { return data_ != nullptr ? data_->size() : written_.size(); }
    static int32_t Read(void* user, void* buffer, int32_t count) {
        FixedStream& s = Self(user);
        if (s.data_ == nullptr || count <= 0 || s.pos_ >= s.data_->size()) return 0;
        const size_t n = std::min(size_t(count), s.data_->size() - s.pos_);
        std::memcpy(buffer, s.data_->data() + s.pos_, n);
        s.pos_ += n;
        return int32_t(n);
    }
    static int32_t Write(void* user, void* buffer, int32_t count) {
        FixedStream& s = Self(user);
        if (count <= 0) return 0;
        const size_t end = s.pos_ + size_t(count);
        if (end > s.written_.capacity()) return 0;  // growing would allocate
        if (end > s.written_.size()) s.written_.resize(end);
        std::memcpy(s.written_.data() + s.pos_, buffer, size_t(count));
        s.pos_ = end;
        return count;
    }
    static int32_t Tell(void* user) { return int32_t(Self(user).pos_); }
    static int32_t Seek(void* user, int32_t offset, int32_t whence) {
        FixedStream& s = Self(user);
        int64_t target = whence == 0 ? offset : int64_t(s.pos_) + offset;
        if (target < 0) target = 0;
        if (uint64_t(target) > s.Size()) target = int64_t(s.Size());
        s.pos_ = size_t(target);
        return int32_t(s.pos_);
    }
    static int32_t Extra(void*) { return 0; }

    const Bytes* data_;
    Bytes written_;
    size_t pos_ = 0;
    ImageStream table_{};
};

// One export call of a run: its result and what it produced.
struct Step {
    int64_t result = 0;
    Bytes output;
    bool operator==(const Step& o) const { return result == o.result && output == o.output; }
};

struct Run {
    std::vector<Step> steps;
    std::string problem;  // the first broken rule seen inside the run
    void Fail(const std::string& what) {
        if (problem.empty()) problem = what;
    }
};

template <typename T>
void AppendValue(Bytes& out, const T& v) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(&v);
    out.insert(out.end(), p, p + sizeof v);
}

// A pixel buffer with guard bytes around it and padding after each row.
constexpr size_t kGuard = 64;
constexpr uint8_t kGuardByte = 0xA5;
constexpr int32_t kPad = 12;

struct HostRows {
    HostRows(int32_t width, int32_t height, int32_t pad)
        : width(width), height(height), stride(width * 4 + pad),
          bytes(size_t(stride) * height + 2 * kGuard, kGuardByte) {
        for (int32_t y = 0; y < height; ++y) std::memset(Row(y), 0, size_t(width) * 4);
    }
    uint8_t* Row(int32_t y) { return bytes.data() + kGuard + size_t(y) * stride; }
    uint8_t* pixels() { return Row(0); }
    bool OutsideIntact() const {
        for (size_t i = 0; i < kGuard; ++i)
            if (bytes[i] != kGuardByte || bytes[bytes.size() - 1 - i] != kGuardByte) return false;
        for (int32_t y = 0; y < height; ++y) {
            const uint8_t* pad = bytes.data() + kGuard + size_t(y) * stride + size_t(width) * 4;
            for (int32_t i = 0; i < stride - width * 4; ++i)
                if (pad[i] != kGuardByte) return false;
        }
        return true;
    }
    Bytes Picture() {
        Bytes out;
        for (int32_t y = 0; y < height; ++y) out.insert(out.end(), Row(y), Row(y) + width * 4);
        return out;
    }
    int32_t width, height, stride;
    Bytes bytes;
};

// --- The scenarios --------------------------------------------------------------

using Scenario = std::function<void(Run&)>;

// Header, up to three frames, destroy.
Scenario DecodeScenario(const Bytes* file) {
    return [file](Run& run) {
        FixedStream source(file);
        ImageDecoder d;
        Lib([&] { return ktCreateDecoder(&d); });
        d.stream = source.stream();
        Step info;
        info.result = Lib([&] { return ktReadImageInfo(&d); });
        if (d.state != (info.result ? Ready : Spent)) run.Fail("state after the header");
        if (info.result) {
            AppendValue(info.output, d.width);
            AppendValue(info.output, d.height);
            AppendValue(info.output, d.hasAlpha);
            AppendValue(info.output, d.length);
            AppendValue(info.output, d.frameCount);
            for (int32_t i = 0; i < d.frameCount && d.frameTimes != nullptr; ++i)
                AppendValue(info.output, d.frameTimes[i]);
            if (d.wrzInfo != nullptr) {
                AppendValue(info.output, d.wrzInfo->ninePatch);
                AppendValue(info.output, d.wrzInfo->rectCount);
                AppendValue(info.output, d.wrzInfo->extraSize);
            }
        }
        run.steps.push_back(info);
        if (info.result) {
            HostRows rows(d.width, d.height, kPad);
            d.pixels = rows.pixels();
            d.stride = rows.stride;
            const int32_t frames = d.frameCount > 1 && d.wrzInfo == nullptr
                                       ? std::min<int32_t>(d.frameCount, 3)
                                       : 1;
            for (int32_t i = 0; i < frames; ++i) {
                Step frame;
                frame.result = Lib([&] { return ktReadImageFrame(&d, i); });
                if (!rows.OutsideIntact()) run.Fail("written outside the rows");
                if (d.state != (frame.result ? Ready : Spent)) run.Fail("state after a frame");
                if (frame.result) frame.output = rows.Picture();
                run.steps.push_back(frame);
            }
        }
        Lib([&] {
            ktDestroyDecoder(&d);
            return 0;
        });
        if (d.state != Spent || d.codec != nullptr || d.frameTimes != nullptr ||
            d.wrzInfo != nullptr)
            run.Fail("record not cleared");
    };
}

// Open, queries, seeks forwards and backwards, updates, release.
Scenario PlayScenario(const Bytes* file, int32_t width, int32_t height) {
    return [=](Run& run) {
        FixedStream source(file);
        ImageAnim* anim = Lib([&] { return ktCreateAnim(source.stream(), 1); });
        run.steps.push_back({anim != nullptr ? 1 : 0, {}});
        if (anim == nullptr) return;
        HostRows rows(width, height, 0);
        auto query = [&](int64_t result) { run.steps.push_back({result, {}}); };
        auto draw = [&](int64_t result) {
            if (!rows.OutsideIntact()) run.Fail("written outside the buffer");
            run.steps.push_back({result, result ? rows.Picture() : Bytes()});
        };
        int32_t w = 0, h = 0;
        query(Lib([&] { return ktGetAnimSize(anim, &w, &h); }) ? w * 65536 + h : 0);
        query(Lib([&] { return ktGetAnimLength(anim); }));
        query(Lib([&] { return ktGetAnimFrameCount(anim); }));
        int32_t keys[2] = {-1, -1};
        query(Lib([&] { return ktGetAnimKeyFrameTime(anim, keys, 0, 2); }) ? keys[1] : 0);
        for (int32_t index : {2, 1, 3, 0}) {
            draw(Lib([&] { return SetAnimCurrFrame(anim, index, rows.pixels(), rows.stride); }));
        }
        for (uint32_t time : {7u, 0u, 30u, 1000u}) {
            draw(Lib([&] { return ktUpdateAnim(anim, time, rows.pixels(), rows.stride); }));
        }
        query(Lib([&] { return ktSetAnimLoop(anim, 0); }));
        draw(Lib([&] { return ktUpdateAnim(anim, 1000, rows.pixels(), rows.stride); }));
        query(Lib([&] { return GetAnimCurrFrame(anim); }));
        Lib([&] { return ktReleaseAnim(anim); });
    };
}

struct EncodeCase {
    const char* name;
    int32_t format;
};
// One row per writer; each is also run inside a container.
const EncodeCase kEncodeCases[] = {
    {"jpeg", FormatJpeg}, {"png", FormatPng}, {"bmp", FormatBmp}, {"raw", FormatRaw}};
// Not the WebP writer: Debian's libwebp 1.2.4 reports success for a lossless
// file its bit writer could not grow, so a failed allocation there leaves a
// file that does not decode.

Scenario EncodeScenario(int32_t format, bool wrapped) {
    return [=](Run& run) {
        const int32_t w = 37, h = 21;
        Bytes pixels(size_t(w) * h * 4);
        for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = uint8_t((i * 29) ^ (i >> 5));
        Bytes raw(64, 0x3C);
        WrzRect rects[2] = {{0, 0, 4, 4}, {1, 1, 5, 5}};
        uint8_t extra[10] = {'X', 'T', 'R', 'A', 10, 0, 0, 0, 1, 2};
        WrzInfo info{};
        info.rectCount = 2;
        info.rects = rects;
        info.frameInterval = 100;
        info.extraChunks = extra;
        info.extraSize = sizeof extra;
        FixedStream out(nullptr, 1 << 20);
        ImageEncoder e = kttest::EncoderRecord(out.stream(), format, w, h, pixels.data(), w * 4,
                                               wrapped ? &info : nullptr, &raw);
        Step write;
        write.result = Lib([&] { return ktWriteImageFrame(&e); });
        if (e.stream != out.stream()) run.Fail("stream not given back");
        if (write.result) write.output = out.written();
        run.steps.push_back(write);
        Lib([&] {
            ktDestroyEncoder(&e);
            return 0;
        });
    };
}

// --- The driver -----------------------------------------------------------------

struct Outcome {
    Run run;
    int64_t allocations = 0;
    size_t leaked = 0;
    bool failed = false;
};

Outcome RunWithFailure(const Scenario& scenario, int64_t failAt, bool from = false) {
    Outcome o;
    ktalloc::StartRun(failAt, from);
    scenario(o.run);
    o.allocations = ktalloc::Count();
    o.leaked = ktalloc::Live();
    o.failed = ktalloc::Failed();
    ktalloc::StartRun(0);
    return o;
}

// Player calls whose answer depends on what an earlier failure closed
// (times map to frame 0 once the timeline is gone; no frame is current).
using LooseAfterFailure = std::function<bool(size_t step)>;

// Memory that stays exhausted is left out on Windows: there the C++ runtime
// linked into the DLL cannot throw at all once the exception allocator's
// emergency pool is needed before its lazily made lock exists (the lock
// needs memory, its failure throws again, without end).
#ifdef _WIN32
constexpr int kModes = 1;
#else
constexpr int kModes = 2;
#endif

void ExpectEveryFailureSurvived(const std::string& name, const Scenario& scenario,
                                const LooseAfterFailure& loose = nullptr) {
    SCOPED_TRACE(name);
    // Warm-up: one-time set-up inside the library and its runtime happens
    // here (with a failure too: the first exception thrown through the
    // library may set up the unwinder's tables for good).
    RunWithFailure(scenario, 0);
    RunWithFailure(scenario, 1);
    const Outcome ref = RunWithFailure(scenario, 0);
    ASSERT_TRUE(ref.run.problem.empty()) << ref.run.problem;
    ASSERT_EQ(ref.leaked, 0u) << "blocks left by a run without failures";
    for (int64_t run = 0; run < kModes * ref.allocations; ++run) {
        const int64_t k = run % ref.allocations + 1;
        const bool from = run >= ref.allocations;
        SCOPED_TRACE("allocation " + std::to_string(k) + " of " +
                     std::to_string(ref.allocations) + (from ? " and all after it fail" : " fails"));
        const Outcome got = RunWithFailure(scenario, k, from);
        EXPECT_TRUE(got.failed);
        EXPECT_TRUE(got.run.problem.empty()) << got.run.problem;
        EXPECT_EQ(got.leaked, 0u) << "blocks leaked";
        EXPECT_LE(got.run.steps.size(), ref.run.steps.size());
        bool earlierFailure = false;
        for (size_t i = 0; i < got.run.steps.size() && i < ref.run.steps.size(); ++i) {
            const Step& g = got.run.steps[i];
            const Step& r = ref.run.steps[i];
            if (g.result == 0 && r.result != 0) {
                earlierFailure = true;
                continue;
            }
            if (earlierFailure && loose && loose(i)) continue;
            EXPECT_TRUE(g == r) << "call " << i << " differs from the run without failures: result "
                                << g.result << ", not " << r.result;
        }
        if (::testing::Test::HasFailure()) return;
    }
}

struct DecodeFile {
    const char* path;
};

// A file of every kind the decoder reads.
const DecodeFile kDecodeFiles[] = {
    {"bmp/bmpsuite/g/rgb24.bmp"},
    {"bmp/bmpsuite/g/pal8rle.bmp"},
    {"bmp/bmpsuite/g/rgb16-565.bmp"},
    {"png/pngsuite/basn2c08.png"},
    {"png/pngsuite/basi6a08.png"},
    {"png/pngsuite/tbbn3p08.png"},
    {"png/pngsuite/basn6a16.png"},
    {"jpeg/generated/cjpeg-16x16-420.jpg"},
    {"jpeg/generated/cjpeg-prog-420.jpg"},
    {"jpeg/generated/cjpeg-q75-gray.jpg"},
    {"jpeg/generated/libjpeg-cmyk-adobe-1x1.jpg"},
    {"gif/generated/im-interlaced-64x48.gif"},
    {"gif/generated/gen-dispose2-subrect-transparent.gif"},
    // WebP files without lossless data: Debian's libwebp 1.2.4 frees an
    // uninitialised pointer when an allocation fails while it reads
    // lossless Huffman codes (VP8L images and compressed alpha planes).
    {"webp/lossy-basn2c08.webp"},
    {"webp/lossy-alpharaw-basn4a08.webp"},
    {"webp/anim-lossy-pngsuite-32x32.webp"},
    {"apng/philip-taylor/016.png"},
};

Bytes Wrapped(const Bytes& image) {
    WrzRect rects[1] = {{0, 0, 2, 2}};
    uint8_t extra[12] = {'X', 'T', 'R', 'A', 12, 0, 0, 0, 1, 2, 3, 4};
    WrzInfo info{};
    info.ninePatch = WrzRect{1, 1, 1, 1};
    info.rectCount = 1;
    info.rects = rects;
    info.frameInterval = 100;
    info.extraChunks = extra;
    info.extraSize = sizeof extra;
    kthost::MemoryStream out;
    EXPECT_EQ(kttest::EncodeRaw(out.stream(), image, &info), 1);
    return out.data();
}

TEST(AllocationFailure, DecodingEveryKind) {
    for (const DecodeFile& f : kDecodeFiles) {
        const Bytes file = kttest::ReadFile(kttest::DataPath(f.path));
        ASSERT_FALSE(file.empty()) << f.path;
        const Bytes wrapped = Wrapped(file);
        ExpectEveryFailureSurvived(f.path, DecodeScenario(&file));
        ExpectEveryFailureSurvived(std::string("container around ") + f.path,
                                   DecodeScenario(&wrapped));
        if (::testing::Test::HasFailure()) return;
    }
}

TEST(AllocationFailure, PlayingAnimations) {
    for (const char* path : {"gif/generated/gen-dispose2-subrect-transparent.gif",
                             "gif/generated/im-dispose-previous.gif",
                             "gif/generated/gen-mixed-lct-interlace-extensions.gif",
                             "webp/anim-lossy-pngsuite-32x32.webp",
                             "apng/philip-taylor/016.png"}) {
        const Bytes file = kttest::ReadFile(kttest::DataPath(path));
        ASSERT_FALSE(file.empty()) << path;
        kthost::MemoryStream probe(file);
        ImageAnim* anim = ktCreateAnim(probe.stream(), 1);
        ASSERT_NE(anim, nullptr) << path;
        int32_t w = 0, h = 0;
        ASSERT_EQ(ktGetAnimSize(anim, &w, &h), 1);
        ktReleaseAnim(anim);
        // Steps: 0 open, 1-4 queries, 5-8 frames, 9-12 updates, 13 loop off,
        // 14 update, 15 current frame. After a failure the timeline may be
        // gone, so updates and the current frame follow the closed player.
        ExpectEveryFailureSurvived(path, PlayScenario(&file, w, h), [](size_t step) {
            return (step >= 9 && step <= 12) || step >= 14;
        });
        if (::testing::Test::HasFailure()) return;
    }
}

TEST(AllocationFailure, EncodingEveryFormat) {
    for (const EncodeCase& c : kEncodeCases) {
        for (bool wrapped : {false, true}) {
            ExpectEveryFailureSurvived(std::string(c.name) + (wrapped ? " in a container" : ""),
                                       EncodeScenario(c.format, wrapped));
            if (::testing::Test::HasFailure()) return;
        }
    }
}

}  // namespace
