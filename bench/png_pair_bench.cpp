// PNG decoding through the exports against raw libpng, paired, without
// Google Benchmark, so that the same program builds for Linux and for the
// Windows DLLs (scripts/bench-wine.sh runs it under Wine).
//
//   png_pair_bench [--reps=N] [--min-time=S] [LABEL=]FILE...
//
// Each file is read into memory once, decoded once both ways and the pixels
// compared (a difference fails the run, exit 1). Then N repetitions (default
// 5), each of rounds for at least S seconds (default 0.25): one round decodes
// ktImage, raw, raw, ktImage, so that load from other processes and the
// warmth of the caches favour neither. A repetition's ratio is the median of
// its rounds' raw time / ktImage time (ktImage's MPix/s over raw libpng's).
// One tab-separated line per file: label, width, height, ktImage MPix/s, raw
// MPix/s (medians over the repetitions), the median ratio and its lowest and
// highest repetition, ktImage's milliseconds per decode, and the milliseconds
// that the C library's malloc, a write to every page and free take for as
// many bytes as the own read path holds (the filtered image and the
// compressed data): next to nothing where freed blocks are kept for the next
// call, the cost of fresh pages where large blocks go back to the system.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#else
#include <chrono>
#endif

#include "ktimage.h"
#include "raw_codecs.h"

using ktbench::RawPngDecode;
using ktbench::ViewStream;

namespace {

// Wall-clock seconds. Wine's process and thread times tick in 10 ms steps,
// too coarse for one decode, so every build measures elapsed time.
double Now() {
#if defined(_WIN32)
    static const double period = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return 1.0 / static_cast<double>(f.QuadPart);
    }();
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    return static_cast<double>(t.QuadPart) * period;
#else
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
#endif
}

double Median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t m = v.size();
    return m % 2 ? v[m / 2] : (v[m / 2 - 1] + v[m / 2]) / 2;
}

bool ReadFile(const std::string& path, std::vector<uint8_t>& out) {
    std::ifstream f(path, std::ios::binary | std::ios::ate);
    if (!f) return false;
    const std::streamoff size = f.tellg();
    if (size <= 0) return false;
    out.resize(static_cast<size_t>(size));
    f.seekg(0);
    return static_cast<bool>(f.read(reinterpret_cast<char*>(out.data()), size));
}

// The Linux bench's ktImage row: header, frame 0, through the exports.
bool KtDecode(ViewStream& s, uint8_t* px, int stride) {
    s.Rewind();
    ImageDecoder d;
    ktCreateDecoder(&d);
    d.stream = s.stream();
    bool ok = ktReadImageInfo(&d) != 0;
    d.pixels = px;
    d.stride = stride;
    ok = ok && ktReadImageFrame(&d, 0) != 0;
    ktDestroyDecoder(&d);
    return ok;
}

struct Result {
    double ktMpix, rawMpix, ratio, ratioLo, ratioHi, ktMs, pagesMs;
};

uint32_t Be32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// The own read path's large blocks for this file: height rows of a filter
// byte and the row's bytes (from IHDR), and about the file's size of
// compressed data.
size_t OwnPathBytes(const std::vector<uint8_t>& in) {
    if (in.size() < 33) return 0;
    static const int kChannels[7] = {1, 0, 3, 1, 2, 0, 4};
    const uint64_t w = Be32(&in[16]), h = Be32(&in[20]);
    const int depth = in[24], type = in[25] < 7 ? in[25] : 0;
    const uint64_t rowBytes = (w * uint64_t(kChannels[type] * depth) + 7) / 8;
    return size_t(h * (1 + rowBytes)) + in.size();
}

// Median milliseconds of malloc, one write per 4 KiB page, free.
double FreshPagesMs(size_t bytes) {
    if (bytes == 0) return 0;
    std::vector<double> t;
    for (int i = 0; i < 15; ++i) {
        const double t0 = Now();
        auto* p = static_cast<volatile uint8_t*>(std::malloc(bytes));
        if (p == nullptr) return 0;
        for (size_t k = 0; k < bytes; k += 4096) p[k] = uint8_t(k);
        std::free(const_cast<uint8_t*>(p));
        t.push_back(Now() - t0);
    }
    return Median(t) * 1e3;
}

int Bench(const std::string& label, const std::vector<uint8_t>& in, int reps, double minTime,
          Result& result, int& width, int& height) {
    ViewStream s(in.data(), in.size());
    {
        ImageDecoder d;
        ktCreateDecoder(&d);
        d.stream = s.stream();
        const bool ok = ktReadImageInfo(&d) != 0;
        width = d.width;
        height = d.height;
        ktDestroyDecoder(&d);
        if (!ok || width <= 0 || height <= 0) {
            std::fprintf(stderr, "%s: ktImage refuses the file\n", label.c_str());
            return 1;
        }
    }
    const int stride = width * 4;
    const size_t bytes = size_t(stride) * size_t(height);
    // Different fillers, so that a row one side leaves unwritten shows.
    std::vector<uint8_t> kt(bytes, 0x11), raw(bytes, 0xEE);
    if (!KtDecode(s, kt.data(), stride) || !RawPngDecode(in.data(), in.size(), raw.data(), stride)) {
        std::fprintf(stderr, "%s: a decode failed\n", label.c_str());
        return 1;
    }
    if (kt != raw) {
        const size_t at = size_t(std::mismatch(kt.begin(), kt.end(), raw.begin()).first - kt.begin());
        std::fprintf(stderr, "%s: pixels differ from libpng's, first at row %zu byte %zu\n",
                     label.c_str(), at / size_t(stride), at % size_t(stride));
        return 1;
    }
    uint8_t* px = kt.data();
    const double pixels = double(width) * double(height);
    std::vector<double> ktRates, rawRates, ratios;
    for (int r = 0; r < reps; ++r) {
        std::vector<double> roundRatios;
        double tk = 0, tr = 0;
        const double start = Now();
        do {
            const double t0 = Now();
            bool ok = KtDecode(s, px, stride);
            const double t1 = Now();
            ok = RawPngDecode(in.data(), in.size(), px, stride) && ok;
            ok = RawPngDecode(in.data(), in.size(), px, stride) && ok;
            const double t3 = Now();
            ok = KtDecode(s, px, stride) && ok;
            const double t4 = Now();
            if (!ok) {
                std::fprintf(stderr, "%s: a timed decode failed\n", label.c_str());
                return 1;
            }
            const double k = (t1 - t0) + (t4 - t3), w = t3 - t1;
            tk += k;
            tr += w;
            roundRatios.push_back(k > 0 ? w / k : 0);
        } while (Now() - start < minTime || roundRatios.size() < 3);
        const double n = 2.0 * double(roundRatios.size());
        ktRates.push_back(tk > 0 ? n * pixels / tk * 1e-6 : 0);
        rawRates.push_back(tr > 0 ? n * pixels / tr * 1e-6 : 0);
        ratios.push_back(Median(roundRatios));
    }
    result.ktMpix = Median(ktRates);
    result.rawMpix = Median(rawRates);
    result.ratio = Median(ratios);
    result.ratioLo = *std::min_element(ratios.begin(), ratios.end());
    result.ratioHi = *std::max_element(ratios.begin(), ratios.end());
    result.ktMs = result.ktMpix > 0 ? pixels / result.ktMpix * 1e-3 : 0;
    result.pagesMs = FreshPagesMs(OwnPathBytes(in));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    int reps = 5;
    double minTime = 0.25;
    std::vector<std::pair<std::string, std::string>> files;  // label, path
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a.rfind("--reps=", 0) == 0) {
            reps = std::max(1, std::atoi(a.c_str() + 7));
        } else if (a.rfind("--min-time=", 0) == 0) {
            minTime = std::atof(a.c_str() + 11);
        } else if (a.rfind("--", 0) == 0) {
            std::fprintf(stderr, "unknown option %s\n", a.c_str());
            return 2;
        } else {
            const size_t eq = a.find('=');
            if (eq == std::string::npos) files.emplace_back(a, a);
            else files.emplace_back(a.substr(0, eq), a.substr(eq + 1));
        }
    }
    if (files.empty()) {
        std::fprintf(stderr, "usage: png_pair_bench [--reps=N] [--min-time=S] [LABEL=]FILE...\n");
        return 2;
    }
    std::printf("case\twidth\theight\tkt_mpix\traw_mpix\tratio\tratio_lo\tratio_hi\tkt_ms\tpages_ms\n");
    int failed = 0;
    for (const auto& f : files) {
        std::vector<uint8_t> in;
        if (!ReadFile(f.second, in)) {
            std::fprintf(stderr, "%s: cannot read %s\n", f.first.c_str(), f.second.c_str());
            failed = 1;
            continue;
        }
        Result r{};
        int w = 0, h = 0;
        if (Bench(f.first, in, reps, minTime, r, w, h) != 0) {
            failed = 1;
            continue;
        }
        std::printf("%s\t%d\t%d\t%.1f\t%.1f\t%.3f\t%.3f\t%.3f\t%.3f\t%.3f\n", f.first.c_str(), w, h,
                    r.ktMpix, r.rawMpix, r.ratio, r.ratioLo, r.ratioHi, r.ktMs, r.pagesMs);
        std::fflush(stdout);
    }
    return failed;
}
