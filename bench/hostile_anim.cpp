// Small animations crafted to make the player work far beyond their size,
// each timed through the exports on a fresh player: open, frame 0, one seek
// to the last frame, then the next forward step and a seek to frame 0,
// which must work whatever the seek returned.
//
//   hostile_anim [NAME...]      (default: every case; scripts/bench-hostile.sh)
//
// Prints one line per case: name, file bytes, frames, canvas, the seek's
// result and seconds, the following step's and frame 0's results and
// seconds, and the peak RSS of the process so far.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "fuzz/seek_harness.h"

namespace {

using Bytes = std::vector<uint8_t>;
using ktfuzz::PutLe;

// A GIF screen with a four-colour global table.
Bytes GifHead(int32_t w, int32_t h) {
    Bytes g = {'G', 'I', 'F', '8', '9', 'a'};
    PutLe(g, uint32_t(w), 2);
    PutLe(g, uint32_t(h), 2);
    g.insert(g.end(), {0xF1, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255, 250, 250, 40});
    return g;
}

void GifFrame(Bytes& g, int disposal, int32_t x, int32_t y, int32_t w, int32_t h, const Bytes& data) {
    g.insert(g.end(), {0x21, 0xF9, 4, uint8_t(disposal << 2), 5, 0, 0, 0, 0x2C});
    PutLe(g, uint32_t(x), 2);
    PutLe(g, uint32_t(y), 2);
    PutLe(g, uint32_t(w), 2);
    PutLe(g, uint32_t(h), 2);
    g.push_back(0);
    g.insert(g.end(), data.begin(), data.end());
}

// Frame 0 is one pixel; the others cover w x h of the screen without any
// pixel data (a code size and the block terminator).
Bytes EmptyFrames(int frames, int disposal, int32_t w, int32_t h) {
    Bytes g = GifHead(4096, 4096);
    GifFrame(g, 0, 0, 0, 1, 1, ktfuzz::LzwEncode({1}));
    for (int k = 1; k < frames; ++k) GifFrame(g, disposal, 0, 0, w, h, {2, 0});
    g.push_back(0x3B);
    return g;
}

// Frames over the whole screen, each one pixel short of it.
Bytes ShortFrames(int frames, int32_t side) {
    Bytes g = GifHead(side, side);
    const Bytes data = ktfuzz::LzwEncode(Bytes(size_t(side) * size_t(side) - 1, 1));
    for (int k = 0; k < frames; ++k) GifFrame(g, 0, 0, 0, side, side, data);
    g.push_back(0x3B);
    return g;
}

// An animated WebP of solid lossless frames over the whole canvas.
Bytes SolidWebp(int frames, int32_t side, uint8_t alpha, bool blend) {
    Bytes chunks, vp8x = {0x12, 0, 0, 0};
    PutLe(vp8x, uint32_t(side - 1), 3);
    PutLe(vp8x, uint32_t(side - 1), 3);
    ktfuzz::PutChunk(chunks, "VP8X", vp8x);
    ktfuzz::PutChunk(chunks, "ANIM", {0, 0, 0, 0, 0, 0});
    for (int k = 0; k < frames; ++k) {
        const uint8_t colour[4] = {uint8_t(k * 3), uint8_t(k * 5), uint8_t(k * 7), alpha};
        Bytes anmf;
        PutLe(anmf, 0, 3);
        PutLe(anmf, 0, 3);
        PutLe(anmf, uint32_t(side - 1), 3);
        PutLe(anmf, uint32_t(side - 1), 3);
        PutLe(anmf, 50, 3);
        anmf.push_back(blend ? 0 : 2);
        ktfuzz::PutChunk(anmf, "VP8L", ktfuzz::SolidLossless(side, side, colour));
        ktfuzz::PutChunk(chunks, "ANMF", anmf);
    }
    Bytes file = {'R', 'I', 'F', 'F'};
    PutLe(file, uint32_t(4 + chunks.size()), 4);
    file.insert(file.end(), {'W', 'E', 'B', 'P'});
    file.insert(file.end(), chunks.begin(), chunks.end());
    return file;
}

struct Case {
    const char* name;
    std::function<Bytes()> make;
};

double Seconds(const std::function<void()>& f) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

long PeakRssKiB() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

void Run(const Case& c) {
    const Bytes file = c.make();
    kthost::MemoryStream s(file.data(), file.size());
    ImageAnim* anim = nullptr;
    const double open = Seconds([&] { anim = ktCreateAnim(s.stream(), 1); });
    if (anim == nullptr) {
        std::printf("%-28s %9zu bytes: not opened\n", c.name, file.size());
        return;
    }
    int32_t w = 0, h = 0;
    ktGetAnimSize(anim, &w, &h);
    const int32_t n = ktGetAnimFrameCount(anim);
    Bytes px(size_t(w) * size_t(h) * 4);
    int seek = 0, step = 0, first = 0;
    SetAnimCurrFrame(anim, 0, px.data(), w * 4);
    const double tSeek = Seconds([&] { seek = SetAnimCurrFrame(anim, n - 1, px.data(), w * 4); });
    const int32_t next = GetAnimCurrFrame(anim) + 1;
    const double tStep = Seconds([&] { step = SetAnimCurrFrame(anim, next, px.data(), w * 4); });
    const double tFirst = Seconds([&] { first = SetAnimCurrFrame(anim, 0, px.data(), w * 4); });
    std::printf("%-28s %9zu bytes %5d frames %4dx%-4d open %6.3f s  seek %d %7.3f s  "
                "step to %d %d %6.3f s  frame 0 %d %6.3f s  peak RSS %6ld MiB\n",
                c.name, file.size(), n, w, h, open, seek, tSeek, next % (n > 0 ? n : 1), step,
                tStep, first, tFirst, PeakRssKiB() / 1024);
    std::fflush(stdout);
    ktReleaseAnim(anim);
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<Case> cases = {
        {"gif-empty-restore-3000", [] { return EmptyFrames(3001, 3, 4096, 4096); }},
        {"gif-empty-background-3000", [] { return EmptyFrames(3001, 2, 4095, 4096); }},
        {"gif-empty-restore-100", [] { return EmptyFrames(101, 3, 4096, 4096); }},
        {"gif-short-full-200", [] { return ShortFrames(200, 4096); }},
        {"webp-blended-100", [] { return SolidWebp(100, 4096, 128, true); }},
        {"webp-blended-1000", [] { return SolidWebp(1000, 4096, 128, true); }},
        {"webp-blended-4094-100", [] { return SolidWebp(100, 4094, 254, true); }},
    };
    for (const Case& c : cases) {
        bool wanted = argc < 2;
        for (int i = 1; i < argc; ++i) wanted = wanted || c.name == std::string(argv[i]);
        if (wanted) Run(c);
    }
    return 0;
}
