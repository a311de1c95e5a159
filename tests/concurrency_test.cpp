// Separate records, players and streams on separate threads: eight threads
// decode, play and encode different files at once, and every result equals
// the one computed on a single thread beforehand. The library keeps no
// shared state, so this also runs clean under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "fuzz/harness.h"
#include "test_support.h"

namespace {

constexpr int kThreads = 8;
constexpr int kRounds = 10;

struct Task {
    std::string name;
    std::vector<uint8_t> input;  // file to decode, or pixel seed for an encode
    int32_t format = -1;         // encode format, -1 for a decode
    bool wrapped = false;
};

// A file's decode as plain data: header fields and every frame read.
std::vector<uint8_t> DecodeDigest(const std::vector<uint8_t>& bytes) {
    const ktfuzz::Decoded d = ktfuzz::DecodeBytes(bytes.data(), bytes.size(), 16);
    std::vector<uint8_t> out;
    for (int32_t v : {d.info, d.width, d.height, d.frameCount, d.length})
        out.insert(out.end(), reinterpret_cast<const uint8_t*>(&v),
                   reinterpret_cast<const uint8_t*>(&v) + 4);
    for (size_t i = 0; i < d.frames.size(); ++i) {
        out.push_back(uint8_t(d.frameOk[i]));
        out.insert(out.end(), d.frames[i].begin(), d.frames[i].end());
    }
    return out;
}

// An animation played through the animation exports, frames 0..n-1 and back.
std::vector<uint8_t> PlayDigest(const std::vector<uint8_t>& bytes) {
    kthost::MemoryStream source(bytes);
    ImageAnim* anim = ktCreateAnim(source.stream(), 1);
    std::vector<uint8_t> out;
    if (anim == nullptr) return out;
    int32_t w = 0, h = 0;
    ktGetAnimSize(anim, &w, &h);
    const int32_t n = ktGetAnimFrameCount(anim);
    std::vector<uint8_t> buffer(size_t(w) * size_t(h) * 4);
    for (int32_t i = 0; i < 2 * n; ++i) {
        const int32_t index = i < n ? i : 2 * n - 1 - i;
        out.push_back(SetAnimCurrFrame(anim, index, buffer.data(), w * 4));
        out.insert(out.end(), buffer.begin(), buffer.end());
    }
    ktReleaseAnim(anim);
    return out;
}

// An encode of a 61 x 47 image whose pixels depend on the seed.
std::vector<uint8_t> EncodeDigest(const Task& t) {
    const int32_t w = 61, h = 47;
    std::vector<uint8_t> pixels = ktfuzz::MakePixels(w, h, t.input.data(), t.input.size());
    WrzRect rects[2] = {{0, 0, 10, 10}, {5, 5, 60, 40}};
    WrzInfo info{};
    info.rectCount = 2;
    info.rects = rects;
    info.frameInterval = 150;
    ktfuzz::EncodeRequest r;
    r.format = t.format;
    r.width = w;
    r.height = h;
    r.stride = w * 4;
    r.pixels = pixels.data();
    r.wrzInfo = t.wrapped ? &info : nullptr;
    kthost::MemoryStream out;
    std::vector<uint8_t> file;
    if (ktfuzz::Encode(r, out.stream()) != 1) return file;
    file = out.data();
    // Read back too, so that decoders run alongside the writers.
    const std::vector<uint8_t> back = DecodeDigest(file);
    file.insert(file.end(), back.begin(), back.end());
    return file;
}

std::vector<uint8_t> RunTask(const Task& t) {
    if (t.format >= 0) return EncodeDigest(t);
    if (t.name.rfind("anim_", 0) == 0) return PlayDigest(t.input);
    return DecodeDigest(t.input);
}

std::vector<uint8_t> WrapRaw(const std::vector<uint8_t>& image) {
    WrzInfo info{};
    info.ninePatch = WrzRect{2, 2, 2, 2};
    ktfuzz::EncodeRequest r;
    r.format = FormatRaw;
    r.rawData = const_cast<uint8_t*>(image.data());
    r.rawSize = int32_t(image.size());
    r.wrzInfo = &info;
    kthost::MemoryStream out;
    ktfuzz::Encode(r, out.stream());
    return out.data();
}

std::vector<Task> Tasks() {
    auto file = [](const char* path) { return kttest::ReadFile(kttest::DataPath(path)); };
    std::vector<Task> tasks = {
        {"bmp_pal8", file("bmp/bmpsuite/g/pal8.bmp")},
        {"bmp_rle4", file("bmp/bmpsuite/g/pal4rle.bmp")},
        {"bmp_rgb32bf", file("bmp/bmpsuite/g/rgb32bf.bmp")},
        {"png_interlaced", file("png/pngsuite/basi3p08.png")},
        {"png_16bit", file("png/pngsuite/basn6a16.png")},
        {"jpeg_progressive", file("jpeg/generated/cjpeg-prog-420.jpg")},
        {"jpeg_baseline", file("jpeg/generated/cjpeg-optimize-420.jpg")},
        {"gif_animated", file("gif/generated/gen-mixed-lct-interlace-extensions.gif")},
        {"anim_dispose", file("gif/generated/pillow-disposal-3-transparent.gif")},
        {"wrz_png", WrapRaw(file("png/pngsuite/basn2c08.png"))},
        {"wrz_jpeg", WrapRaw(file("jpeg/generated/cjpeg-16x16-420.jpg"))},
        {"webp_lossy", file("webp/lossy-testorig.webp")},
        {"webp_alpha", file("webp/lossy-alphaq-basn6a08.webp")},
        {"webp_lossless", file("webp/ll-tbrn2c08.webp")},
        {"wrz_webp", WrapRaw(file("webp/lossy-alpha-basn6a08.webp"))},
        {"webp_animated", file("webp/anim-muybridge.webp")},
        {"anim_webp", file("webp/anim-dispose_bgnd_transparency.webp")},
        {"apng_animated", file("apng/philip-taylor/022.png")},
    };
    const int32_t formats[] = {FormatJpeg, FormatPng, FormatBmp, FormatWebp};
    const char* names[] = {"jpeg", "png", "bmp", "webp"};
    for (int i = 0; i < 4; ++i)
        for (int wrapped = 0; wrapped < 2; ++wrapped)
            tasks.push_back({std::string("encode_") + (wrapped ? "wrz_" : "") + names[i],
                             std::vector<uint8_t>{uint8_t(i * 31 + wrapped), uint8_t(i + 9), 77},
                             formats[i], wrapped != 0});
    return tasks;
}

TEST(Concurrency, EightThreadsGiveTheSingleThreadResults) {
    const std::vector<Task> tasks = Tasks();
    std::vector<std::vector<uint8_t>> expected;
    for (const Task& t : tasks) {
        ASSERT_FALSE(t.input.empty()) << t.name;
        expected.push_back(RunTask(t));
        ASSERT_FALSE(expected.back().empty()) << t.name;
    }

    // Each thread walks the tasks from its own starting point, so different
    // files are in flight at any moment.
    std::vector<std::vector<int>> mismatches(kThreads, std::vector<int>(tasks.size(), 0));
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            while (!go.load()) std::this_thread::yield();
            for (int round = 0; round < kRounds; ++round)
                for (size_t i = 0; i < tasks.size(); ++i) {
                    const size_t task = (i + size_t(t) * 3 + size_t(round)) % tasks.size();
                    if (RunTask(tasks[task]) != expected[task]) ++mismatches[size_t(t)][task];
                }
        });
    }
    go.store(true);
    for (std::thread& thread : threads) thread.join();

    for (int t = 0; t < kThreads; ++t)
        for (size_t i = 0; i < tasks.size(); ++i)
            EXPECT_EQ(mismatches[size_t(t)][i], 0) << "thread " << t << ", " << tasks[i].name;
}

}  // namespace
