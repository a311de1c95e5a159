// ktImage benchmarks. Every ktImage row goes through the exports over an
// in-memory stream; beside it, in the same run, the library underneath does
// the same work with the same settings (the "raw" rows), or memcpy of the
// output size marks the memory limit. Items processed are pixels.
//
//   ktimage_bench [google benchmark flags]   run the benchmarks
//   ktimage_bench --generate                 write every input to the cache
//   ktimage_bench --generate=PREFIX          only the cases named PREFIX...,
//                                            printing "CASE<tab>PATH" of each
//   ktimage_bench --list-cases               decode cases, one a line
//   ktimage_bench --rss=CASE [--raw]         decode CASE once in this process
//                                            and print its peak RSS
//   ktimage_bench --rss=CASE --walk          play an animation forward, then
//                                            seek backward through it
//   ktimage_bench --players=CASE [--count=N] N players of an animation (500),
//                                            each played forward once: heap
//                                            and RSS each holds between calls
//   (built with KTIMAGE_WUFFS_C set: paired rows against Wuffs for GIF)
//   --pair-min-time=S                        seconds per repetition of the
//                                            paired rows (default 0.25)
#include <benchmark/benchmark.h>
#include <zlib.h>
#if defined(KTIMAGE_HAVE_LIBDEFLATE)
#include <libdeflate.h>
#endif

#include <malloc.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>
#include <webp/encode.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench_inputs.h"
#include "ktimage.h"
#include "raw_codecs.h"
#include "fuzz/seek_harness.h"
#if defined(KTBENCH_WUFFS)
#include "wuffs_gif.h"
#include "wuffs_png.h"
#endif

using namespace ktbench;

namespace {

const int kSmallW = 512, kSmallH = 512;
const int kHdW = 1920, kHdH = 1080;
const int kBigW = 4000, kBigH = 3000;

// The decode cases. 4000 x 3000 is kept to the formats where size changes
// the picture (JPEG, PNG RGB/RGBA, uncompressed and flat RLE BMP), to keep a
// full run within a few minutes. Uncompressed BMP costs the same whatever
// the content, so it runs on photo content only.
std::vector<Case> DecodeCases() {
    std::vector<Case> cases;
    auto add = [&](Kind k, Content c, int w, int h) { cases.push_back({k, c, w, h}); };
    for (Kind k : {Kind::JpegBase, Kind::JpegProg, Kind::PngRgb, Kind::PngRgba, Kind::PngPal}) {
        for (Content c : {Content::Photo, Content::Flat}) {
            add(k, c, kSmallW, kSmallH);
            add(k, c, kHdW, kHdH);
        }
        if (k != Kind::PngPal) add(k, Content::Photo, kBigW, kBigH);
    }
    add(Kind::JpegBase, Content::Flat, kBigW, kBigH);
    add(Kind::PngRgb, Content::Flat, kBigW, kBigH);
    for (Kind k : {Kind::Bmp24, Kind::Bmp32}) {
        add(k, Content::Photo, kSmallW, kSmallH);
        add(k, Content::Photo, kHdW, kHdH);
        add(k, Content::Photo, kBigW, kBigH);
    }
    for (Content c : {Content::Photo, Content::Flat}) {
        add(Kind::BmpRle8, c, kSmallW, kSmallH);
        add(Kind::BmpRle8, c, kHdW, kHdH);
    }
    add(Kind::BmpRle8, Content::Flat, kBigW, kBigH);
    for (Content c : {Content::Photo, Content::Flat}) {
        add(Kind::GifStill, c, kSmallW, kSmallH);
        add(Kind::GifStill, c, kHdW, kHdH);
    }
    add(Kind::GifAnim, Content::Anim, 500, 500);
    add(Kind::GifAnim, Content::Anim, 96, 96);  // an emoticon
    add(Kind::WebpAnim, Content::Anim, 500, 500);
    add(Kind::ApngAnim, Content::Anim, 500, 500);
    add(Kind::WebpGifAnim, Content::Anim, 500, 500);
    for (Kind k : {Kind::WebpLossy, Kind::WebpLossyAlpha, Kind::WebpLossless})
        for (Content c : {Content::Photo, Content::Flat}) {
            add(k, c, kSmallW, kSmallH);
            add(k, c, kHdW, kHdH);
        }
    return cases;
}

// The seek cases: a clip whose frames are all opaque and whole, and the
// animation of the decode cases, whose frames depend on the ones before.
std::vector<Case> SeekCases() {
    return {{Kind::GifClip, Content::Anim, 480, 270}, {Kind::GifAnim, Content::Anim, 500, 500},
            {Kind::ApngAnim, Content::Anim, 500, 500}};
}

struct EncodeCase {
    int format;  // FormatJpeg, FormatPng, FormatBmp, FormatWebp
    Content content;
    int width, height;
    std::string Name() const {
        const char* f = format == FormatJpeg ? "jpeg"
                        : format == FormatPng ? "png"
                        : format == FormatWebp ? "webp"
                                               : "bmp";
        return std::string(f) + "/" + ContentName(content) + "/" + std::to_string(width) + "x" +
               std::to_string(height);
    }
};

std::vector<EncodeCase> EncodeCases() {
    std::vector<EncodeCase> cases;
    for (int w : {kSmallW, kHdW, kBigW}) {
        int h = w == kSmallW ? kSmallH : w == kHdW ? kHdH : kBigH;
        cases.push_back({FormatJpeg, Content::Photo, w, h});
        if (w != kBigW) cases.push_back({FormatJpeg, Content::Flat, w, h});
        // Stored without compression or filtering: content does not matter.
        cases.push_back({FormatPng, Content::Photo, w, h});
        cases.push_back({FormatBmp, Content::Photo, w, h});
        if (w != kBigW)
            for (Content c : {Content::Photo, Content::Flat}) cases.push_back({FormatWebp, c, w, h});
    }
    return cases;
}

// ---------------------------------------------------------------- state

// Inputs and source images, made once per process.
const std::vector<uint8_t>& Input(const Case& c) {
    static std::map<std::string, std::vector<uint8_t>> inputs;
    auto it = inputs.find(c.Name());
    if (it == inputs.end()) it = inputs.emplace(c.Name(), LoadOrMakeInput(c)).first;
    return it->second;
}

const std::vector<uint8_t>& Source(Content content, int w, int h, bool alpha) {
    static std::map<std::string, std::vector<uint8_t>> images;
    std::string key = std::string(ContentName(content)) + std::to_string(w) + "x" +
                      std::to_string(h) + (alpha ? "a" : "");
    auto it = images.find(key);
    if (it == images.end()) it = images.emplace(key, MakeImage(content, w, h, alpha)).first;
    return it->second;
}

// One output buffer for every row, touched once, so no row pays for first
// page faults.
uint8_t* OutBuffer(size_t n) {
    static std::vector<uint8_t> buffer;
    if (buffer.size() < n) buffer.assign(n, 0);
    return buffer.data();
}

// A second buffer for comparing outputs.
uint8_t* CheckBuffer(size_t n) {
    static std::vector<uint8_t> buffer;
    if (buffer.size() < n) buffer.assign(n, 0);
    return buffer.data();
}

// ---------------------------------------------------------------- ktImage

bool KtDecode(ImageStream* stream, uint8_t* px, int stride, int frames,
              const std::function<void(int)>& onFrame = nullptr) {
    ImageDecoder d;
    ktCreateDecoder(&d);
    d.stream = stream;
    bool ok = ktReadImageInfo(&d) != 0;
    if (ok && frames > 1 && d.frameCount != frames) ok = false;
    d.pixels = px;
    d.stride = stride;
    for (int i = 0; ok && i < frames; ++i) {
        ok = ktReadImageFrame(&d, i) != 0;
        if (ok && onFrame) onFrame(i);
    }
    ktDestroyDecoder(&d);
    return ok;
}

bool KtAnimAllFrames(ImageStream* stream, uint8_t* px, int stride, int frames) {
    ImageAnim* anim = ktCreateAnim(stream, 0);
    if (!anim) return false;
    bool ok = ktGetAnimFrameCount(anim) == frames;
    for (int i = 0; ok && i < frames; ++i) ok = SetAnimCurrFrame(anim, i, px, stride) != 0;
    ktReleaseAnim(anim);
    return ok;
}

bool KtAnimOpen(ImageStream* stream, int frames) {
    ImageAnim* anim = ktCreateAnim(stream, 0);
    if (!anim) return false;
    bool ok = ktGetAnimFrameCount(anim) == frames;
    ktReleaseAnim(anim);
    return ok;
}

bool KtEncode(int format, const uint8_t* px, int w, int h, ByteSink& sink) {
    ImageEncoder e;
    ktCreateEncoder(&e);
    e.stream = sink.stream();
    e.format = format;
    e.width = w;
    e.height = h;
    e.pixels = const_cast<uint8_t*>(px);
    e.stride = w * 4;
    bool ok = ktWriteImageFrame(&e) != 0;
    ktDestroyEncoder(&e);
    return ok;
}

// ---------------------------------------------------------------- checks

bool IsBmp(Kind kind) { return kind == Kind::Bmp24 || kind == Kind::Bmp32 || kind == Kind::BmpRle8; }

// The library underneath decoding a case: JPEG, PNG, and every frame of a
// GIF. BMP has no raw decoder (false).
bool RawDecode(const Case& c, const std::vector<uint8_t>& in, uint8_t* out, int stride) {
    switch (c.kind) {
        case Kind::JpegBase:
        case Kind::JpegProg:
            return RawJpegDecode(in.data(), in.size(), out, stride);
        case Kind::PngRgb:
        case Kind::PngRgba:
        case Kind::PngPal:
            return RawPngDecode(in.data(), in.size(), out, stride);
        case Kind::GifStill:
        case Kind::GifAnim:
        case Kind::GifClip: {
            RawGifOptions o;
            return RawGifDecode(in.data(), in.size(), out, stride, o) == c.Frames();
        }
        case Kind::WebpLossy:
        case Kind::WebpLossyAlpha:
        case Kind::WebpLossless:
            return RawWebpDecode(in.data(), in.size(), out, stride);
        case Kind::WebpAnim:
        case Kind::WebpGifAnim:
            return RawWebpAnimDecode(in.data(), in.size(), out, stride) == c.Frames();
        default:
            return false;
    }
}

// The library underneath encoding a case's source into the sink; for BMP,
// a copy of the output's size.
bool RawEncode(const EncodeCase& c, const uint8_t* px, bool jpegBgra, ByteSink& sink) {
    if (c.format == FormatJpeg)
        return RawJpegEncode(px, c.width, c.height, c.width * 4, jpegBgra, sink);
    if (c.format == FormatPng) return RawPngEncode(px, c.width, c.height, c.width * 4, sink);
    if (c.format == FormatWebp) return RawWebpEncode(px, c.width, c.height, c.width * 4, sink);
    sink.Append(px, static_cast<size_t>(c.width) * c.height * 4);
    return true;
}

// Room for any encoder's output, so the timed loops never grow the sink.
void ReserveOutput(ByteSink& sink, const EncodeCase& c) {
    sink.Reserve(static_cast<size_t>(c.width) * c.height * 5 + (1 << 20));
}

// What a decode of a generated BMP must produce: the generator's pixels,
// through the palette for RLE8. A minimal reader (bottom-up, BI_RGB 24/32 or
// BI_RLE8 without deltas), used only to check ktImage's output.
bool ReferenceBmp(const std::vector<uint8_t>& f, uint8_t* out, int stride) {
    auto u32 = [&](size_t o) {
        return uint32_t(f[o]) | uint32_t(f[o + 1]) << 8 | uint32_t(f[o + 2]) << 16 |
               uint32_t(f[o + 3]) << 24;
    };
    int w = static_cast<int>(u32(18)), h = static_cast<int>(u32(22));
    int bpp = f[28];
    uint32_t comp = u32(30), off = u32(10);
    if (comp == 0) {
        size_t rowBytes = (static_cast<size_t>(w) * bpp / 8 + 3) & ~size_t(3);
        for (int y = 0; y < h; ++y) {
            const uint8_t* s = f.data() + off + static_cast<size_t>(h - 1 - y) * rowBytes;
            uint8_t* d = out + static_cast<size_t>(y) * stride;
            for (int x = 0; x < w; ++x, s += bpp / 8) {
                d[4 * x] = s[0];
                d[4 * x + 1] = s[1];
                d[4 * x + 2] = s[2];
                d[4 * x + 3] = 255;
            }
        }
        return true;
    }
    const uint8_t* pal = f.data() + 54;
    size_t p = off;
    int x = 0, y = 0;
    auto put = [&](uint8_t i) {
        if (x >= w || y >= h) return;
        uint8_t* d = out + static_cast<size_t>(h - 1 - y) * stride + 4 * x;
        d[0] = pal[4 * i];
        d[1] = pal[4 * i + 1];
        d[2] = pal[4 * i + 2];
        d[3] = 255;
        ++x;
    };
    while (p + 1 < f.size()) {
        uint8_t a = f[p], b = f[p + 1];
        p += 2;
        if (a) {
            for (int i = 0; i < a; ++i) put(b);
        } else if (b == 0) {
            x = 0;
            ++y;
        } else if (b == 1) {
            break;
        } else if (b == 2) {
            return false;
        } else {
            for (int i = 0; i < b; ++i) put(f[p + i]);
            p += (b + 1u) & ~1u;
        }
    }
    return true;
}

// Compares ktImage's output with the reference's once per case; the result
// becomes the ktImage row's label, so a fast but wrong path cannot pass.
std::string CheckDecode(const Case& c) {
    static std::map<std::string, std::string> results;
    auto it = results.find(c.Name());
    if (it != results.end()) return it->second;
    const std::vector<uint8_t>& in = Input(c);
    const int stride = c.width * 4;
    const size_t bytes = static_cast<size_t>(stride) * c.height;
    std::string result = "ok";
    if (c.kind == Kind::GifAnim) {
        // Frame by frame, against the reference compositing with restore to
        // previous as GIF89a defines it, and failing that against the rule
        // that one host buffer for every frame makes it a no-op.
        std::vector<uint8_t> kt;
        {
            ViewStream s(in.data(), in.size());
            uint8_t* kb = OutBuffer(bytes);
            if (!KtDecode(s.stream(), kb, stride, c.Frames(),
                          [&](int) { kt.insert(kt.end(), kb, kb + bytes); }))
                result = "decode failed";
        }
        for (bool restoreAsNone : {false, true}) {
            if (result == "decode failed") break;
            RawGifOptions o;
            o.restoreAsNone = restoreAsNone;
            uint8_t* rb = CheckBuffer(bytes);
            int bad = -1;
            o.onFrame = [&](int i) {
                if (bad < 0 && (kt.size() < (static_cast<size_t>(i) + 1) * bytes ||
                                std::memcmp(kt.data() + static_cast<size_t>(i) * bytes, rb, bytes)))
                    bad = i;
            };
            int frames = RawGifDecode(in.data(), in.size(), rb, stride, o);
            if (frames != c.Frames()) bad = frames;
            if (bad < 0) {
                result = restoreAsNone ? "ok (restore to previous keeps the drawn frame)" : "ok";
                break;
            }
            result = "MISMATCH at frame " + std::to_string(bad);
        }
    } else if (c.kind == Kind::ApngAnim || c.kind == Kind::WebpGifAnim) {
        // Made from the GIF animation: frame by frame against giflib's
        // pictures of that GIF, exactly.
        const Case gif{Kind::GifAnim, c.content, c.width, c.height};
        const std::vector<uint8_t>& gifIn = Input(gif);
        std::vector<uint8_t> kt;
        ViewStream s(in.data(), in.size());
        uint8_t* kb = OutBuffer(bytes);
        if (!KtDecode(s.stream(), kb, stride, c.Frames(),
                      [&](int) { kt.insert(kt.end(), kb, kb + bytes); })) {
            result = "decode failed";
        } else {
            RawGifOptions o;
            uint8_t* rb = CheckBuffer(bytes);
            int bad = -1;
            o.onFrame = [&](int i) {
                if (bad < 0 && std::memcmp(kt.data() + static_cast<size_t>(i) * bytes, rb, bytes))
                    bad = i;
            };
            const int frames = RawGifDecode(gifIn.data(), gifIn.size(), rb, stride, o);
            if (frames != c.Frames()) bad = frames;
            result = bad >= 0 ? "MISMATCH at frame " + std::to_string(bad)
                              : "ok (every frame equals the GIF's)";
        }
    } else if (c.kind == Kind::WebpAnim) {
        // Frame by frame against libwebp's own animation decoder. Pixels
        // transparent in both count as equal: libwebp keeps some colour
        // under alpha 0 that the container's blending rule clears.
        std::vector<uint8_t> kt;
        ViewStream s(in.data(), in.size());
        uint8_t* kb = OutBuffer(bytes);
        if (!KtDecode(s.stream(), kb, stride, c.Frames(),
                      [&](int) { kt.insert(kt.end(), kb, kb + bytes); })) {
            result = "decode failed";
        } else {
            uint8_t* rb = CheckBuffer(bytes);
            int bad = -1;
            const int frames = RawWebpAnimDecode(in.data(), in.size(), rb, stride, [&](int i) {
                const uint8_t* k = kt.data() + static_cast<size_t>(i) * bytes;
                for (size_t p = 0; bad < 0 && p < bytes; p += 4)
                    if (std::memcmp(k + p, rb + p, 4) != 0 && (k[p + 3] != 0 || rb[p + 3] != 0))
                        bad = i;
            });
            if (frames != c.Frames()) bad = frames;
            if (bad >= 0) result = "MISMATCH at frame " + std::to_string(bad);
        }
    } else {
        uint8_t* rb = CheckBuffer(bytes);
        std::memset(rb, 0, bytes);
        bool refOk = IsBmp(c.kind) ? ReferenceBmp(in, rb, stride) : RawDecode(c, in, rb, stride);
        uint8_t* kb = OutBuffer(bytes);
        std::memset(kb, 0, bytes);
        ViewStream s(in.data(), in.size());
        if (!refOk) result = "reference failed";
        else if (!KtDecode(s.stream(), kb, stride, 1)) result = "decode failed";
        else if (std::memcmp(rb, kb, bytes) != 0) result = "MISMATCH";
    }
    results[c.Name()] = result;
    return result;
}

// Encoders: JPEG and PNG must give the raw rows' bytes exactly; BMP must
// decode back to the source.
std::string CheckEncode(const EncodeCase& c, bool jpegBgra) {
    static std::map<std::string, std::string> results;
    auto it = results.find(c.Name());
    if (it != results.end()) return it->second;
    const std::vector<uint8_t>& px = Source(c.content, c.width, c.height, c.format == FormatPng || c.format == FormatWebp);
    ByteSink kt, raw;
    std::string result = "ok";
    if (!KtEncode(c.format, px.data(), c.width, c.height, kt)) {
        result = "encode failed";
    } else if (c.format == FormatBmp) {
        size_t bytes = static_cast<size_t>(c.width) * c.height * 4;
        uint8_t* out = CheckBuffer(bytes);
        std::memset(out, 0, bytes);
        ViewStream s(kt.data(), kt.size());
        if (!KtDecode(s.stream(), out, c.width * 4, 1)) result = "decode of output failed";
        else if (std::memcmp(out, px.data(), bytes) != 0) result = "MISMATCH (decoded)";
    } else {
        if (!RawEncode(c, px.data(), jpegBgra, raw)) result = "reference failed";
        else if (kt.size() != raw.size() || std::memcmp(kt.data(), raw.data(), kt.size()) != 0)
            result = "MISMATCH (" + std::to_string(kt.size()) + " vs " +
                     std::to_string(raw.size()) + " bytes)";
    }
    results[c.Name()] = result;
    return result;
}

// ---------------------------------------------------------------- rows

// The raw JPEG encode row feeds libjpeg the way ktImage's writer does. The
// writer hands libjpeg the host rows as JCS_EXT_BGRA when this is true
// (same file bytes as 3-component RGB input); the other form runs as an
// extra row for reference.
const bool kJpegWriterFeedsBgra = true;

void Finish(benchmark::State& state, int64_t pixels) {
    state.SetItemsProcessed(state.iterations() * pixels);
}

void DecodeKt(benchmark::State& state, Case c) {
    const std::vector<uint8_t>& in = Input(c);
    if (in.empty()) return state.SkipWithError("no input");
    std::string check = CheckDecode(c);
    const int stride = c.width * 4;
    uint8_t* px = OutBuffer(static_cast<size_t>(stride) * c.height);
    ViewStream s(in.data(), in.size());
    for (auto _ : state) {
        s.Rewind();
        if (!KtDecode(s.stream(), px, stride, c.Frames())) return state.SkipWithError("decode failed");
        benchmark::ClobberMemory();
    }
    Finish(state, c.Pixels());
    state.SetLabel(check);
}

void DecodeRaw(benchmark::State& state, Case c) {
    const std::vector<uint8_t>& in = Input(c);
    if (in.empty()) return state.SkipWithError("no input");
    const int stride = c.width * 4;
    uint8_t* px = OutBuffer(static_cast<size_t>(stride) * c.height);
    for (auto _ : state) {
        if (!RawDecode(c, in, px, stride)) return state.SkipWithError("raw decode failed");
        benchmark::ClobberMemory();
    }
    Finish(state, c.Pixels());
}

// The memory limit of a decode: one copy of the output's size.
void DecodeMemcpy(benchmark::State& state, Case c) {
    const size_t bytes = static_cast<size_t>(c.width) * c.height * 4;
    uint8_t* px = OutBuffer(bytes);
    static std::vector<uint8_t> from;
    if (from.size() < bytes) from.assign(bytes, 1);
    for (auto _ : state) {
        std::memcpy(px, from.data(), bytes);
        benchmark::ClobberMemory();
    }
    Finish(state, c.Pixels());
}

void GifLzwOnly(benchmark::State& state, Case c) {
    const std::vector<uint8_t>& in = Input(c);
    uint8_t* px = OutBuffer(static_cast<size_t>(c.width) * c.height * 4);
    RawGifOptions o;
    o.composite = false;
    for (auto _ : state) {
        if (RawGifDecode(in.data(), in.size(), px, c.width * 4, o) != c.Frames())
            return state.SkipWithError("raw decode failed");
    }
    Finish(state, c.Pixels());
}

void GifAnimKt(benchmark::State& state, Case c) {
    const std::vector<uint8_t>& in = Input(c);
    uint8_t* px = OutBuffer(static_cast<size_t>(c.width) * c.height * 4);
    ViewStream s(in.data(), in.size());
    for (auto _ : state) {
        s.Rewind();
        if (!KtAnimAllFrames(s.stream(), px, c.width * 4, c.Frames()))
            return state.SkipWithError("animation failed");
    }
    Finish(state, c.Pixels());
}

void GifOpenKt(benchmark::State& state, Case c) {
    const std::vector<uint8_t>& in = Input(c);
    ViewStream s(in.data(), in.size());
    for (auto _ : state) {
        s.Rewind();
        if (!KtAnimOpen(s.stream(), c.Frames())) return state.SkipWithError("open failed");
    }
    // Same item count as the decode rows, so times compare directly.
    Finish(state, c.Pixels());
}

void EncodeKt(benchmark::State& state, EncodeCase c, bool jpegBgra) {
    const std::vector<uint8_t>& px = Source(c.content, c.width, c.height, c.format == FormatPng || c.format == FormatWebp);
    std::string check = CheckEncode(c, jpegBgra);
    ByteSink sink;
    ReserveOutput(sink, c);
    for (auto _ : state) {
        sink.Reset();
        if (!KtEncode(c.format, px.data(), c.width, c.height, sink))
            return state.SkipWithError("encode failed");
        benchmark::ClobberMemory();
    }
    Finish(state, int64_t(c.width) * c.height);
    state.SetLabel(check);
}

// Whether libjpeg gives the same file for the host rows as JCS_EXT_BGRA as
// for 3-component RGB rows, which the extra JPEG row's label reports.
std::string CheckJpegForms(const EncodeCase& c) {
    static std::map<std::string, std::string> results;
    auto it = results.find(c.Name());
    if (it != results.end()) return it->second;
    const std::vector<uint8_t>& px = Source(c.content, c.width, c.height, false);
    ByteSink rgb, bgra;
    bool ok = RawJpegEncode(px.data(), c.width, c.height, c.width * 4, false, rgb) &&
              RawJpegEncode(px.data(), c.width, c.height, c.width * 4, true, bgra);
    std::string result = !ok ? "reference failed"
                         : rgb.size() == bgra.size() &&
                                 std::memcmp(rgb.data(), bgra.data(), rgb.size()) == 0
                             ? "same bytes as RGB input"
                             : "DIFFERENT bytes from RGB input";
    results[c.Name()] = result;
    return result;
}

void EncodeRaw(benchmark::State& state, EncodeCase c, bool jpegBgra) {
    const std::vector<uint8_t>& px = Source(c.content, c.width, c.height, c.format == FormatPng || c.format == FormatWebp);
    ByteSink sink;
    ReserveOutput(sink, c);
    for (auto _ : state) {
        sink.Reset();
        if (!RawEncode(c, px.data(), jpegBgra, sink)) return state.SkipWithError("raw encode failed");
        benchmark::ClobberMemory();
    }
    Finish(state, int64_t(c.width) * c.height);
    if (c.format == FormatJpeg && jpegBgra != kJpegWriterFeedsBgra) state.SetLabel(CheckJpegForms(c));
}

// ---------------------------------------------------------------- pairs

// Thread CPU time in seconds: the other processes on a shared machine do
// not count, as in the rows above.
double CpuNow() {
#if defined(CLOCK_THREAD_CPUTIME_ID)
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
#else
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
#endif
}

// ktImage and its reference in turn inside every iteration, in the order
// kt, ref, ref, kt, so that load from other processes and the warmth of the
// caches favour neither; such a ratio is far steadier than a ratio of two
// rows' medians. Counters: t_kt and t_ref in ms per run, ratio = the median
// over the iterations of t_ref / t_kt (the ratio of MPix/s, ktImage over
// reference), so that a burst of load inside one iteration does not count.
void Paired(benchmark::State& state, const std::function<bool()>& kt,
            const std::function<bool()>& ref) {
    double tk = 0, tr = 0;
    std::vector<double> ratios;
    for (auto _ : state) {
        double t0 = CpuNow();
        bool ok = kt();
        double t1 = CpuNow();
        ok = ref() && ok;
        ok = ref() && ok;
        double t3 = CpuNow();
        ok = kt() && ok;
        double t4 = CpuNow();
        if (!ok) return state.SkipWithError("run failed");
        const double k = (t1 - t0) + (t4 - t3), r = t3 - t1;
        tk += k;
        tr += r;
        ratios.push_back(k > 0 ? r / k : 0);
    }
    const double n = 2.0 * static_cast<double>(state.iterations());
    state.counters["t_kt"] = 1e3 * tk / n;
    state.counters["t_ref"] = 1e3 * tr / n;
    std::sort(ratios.begin(), ratios.end());
    const size_t m = ratios.size();
    state.counters["ratio"] = m == 0 ? 0 : m % 2 ? ratios[m / 2] : (ratios[m / 2 - 1] + ratios[m / 2]) / 2;
}

void PairDecode(benchmark::State& state, Case c) {
    const std::vector<uint8_t>& in = Input(c);
    if (in.empty()) return state.SkipWithError("no input");
    const int stride = c.width * 4;
    const size_t bytes = static_cast<size_t>(stride) * c.height;
    uint8_t* px = OutBuffer(bytes);
    static std::vector<uint8_t> from;
    if (from.size() < bytes) from.assign(bytes, 1);
    ViewStream s(in.data(), in.size());
    auto kt = [&] {
        s.Rewind();
        bool ok = KtDecode(s.stream(), px, stride, c.Frames());
        benchmark::ClobberMemory();
        return ok;
    };
    auto ref = [&] {
        bool ok = true;
        if (IsBmp(c.kind)) std::memcpy(px, from.data(), bytes);
        else ok = RawDecode(c, in, px, stride);
        benchmark::ClobberMemory();
        return ok;
    };
    Paired(state, kt, ref);
}

#if defined(KTBENCH_WUFFS)
// Wuffs's PNG decoder into the same buffer; its pixels against ktImage's
// once, as the row's label.
void DecodeWuffsPng(benchmark::State& state, Case c) {
    const std::vector<uint8_t>& in = Input(c);
    if (in.empty()) return state.SkipWithError("no input");
    const int stride = c.width * 4;
    const size_t bytes = static_cast<size_t>(stride) * c.height;
    uint8_t* kb = CheckBuffer(bytes);
    uint8_t* px = OutBuffer(bytes);
    std::memset(kb, 0, bytes);
    std::memset(px, 0, bytes);
    ViewStream s(in.data(), in.size());
    std::string label = "ok";
    if (!KtDecode(s.stream(), kb, stride, 1)) label = "ktImage failed";
    else if (!WuffsPngDecode(in.data(), in.size(), px, stride)) label = "Wuffs failed";
    else if (std::memcmp(kb, px, bytes) != 0) label = "pixels differ from ktImage";
    for (auto _ : state) {
        if (!WuffsPngDecode(in.data(), in.size(), px, stride))
            return state.SkipWithError("Wuffs decode failed");
        benchmark::ClobberMemory();
    }
    Finish(state, c.Pixels());
    state.SetLabel(label);
}

// ktImage and Wuffs's PNG decoder in turn.
void PairWuffsPng(benchmark::State& state, Case c) {
    const std::vector<uint8_t>& in = Input(c);
    if (in.empty()) return state.SkipWithError("no input");
    const int stride = c.width * 4;
    uint8_t* px = OutBuffer(static_cast<size_t>(stride) * c.height);
    ViewStream s(in.data(), in.size());
    auto kt = [&] {
        s.Rewind();
        bool ok = KtDecode(s.stream(), px, stride, 1);
        benchmark::ClobberMemory();
        return ok;
    };
    auto ref = [&] {
        bool ok = WuffsPngDecode(in.data(), in.size(), px, stride) != 0;
        benchmark::ClobberMemory();
        return ok;
    };
    Paired(state, kt, ref);
}
#endif

#if defined(KTIMAGE_HAVE_LIBDEFLATE)
// The ceiling of a PNG decoder built on libdeflate: libdeflate inflating the
// file's image data alone (gathered once, into a buffer already mapped, no
// check values, no rows) paired with raw libpng's whole decode. Its ratio is
// what ktImage's paired ratio would be if nothing but the inflate cost time.
void PairInflateCeiling(benchmark::State& state, Case c) {
    const std::vector<uint8_t>& in = Input(c);
    if (in.empty()) return state.SkipWithError("no input");
    std::vector<uint8_t> z;
    for (size_t pos = 8; pos + 12 <= in.size();) {
        const uint32_t n = (uint32_t(in[pos]) << 24) | (uint32_t(in[pos + 1]) << 16) |
                           (uint32_t(in[pos + 2]) << 8) | in[pos + 3];
        if (std::memcmp(&in[pos + 4], "IDAT", 4) == 0)
            z.insert(z.end(), in.begin() + long(pos + 8), in.begin() + long(pos + 8 + n));
        pos += size_t(n) + 12;
    }
    const int stride = c.width * 4;
    uint8_t* px = OutBuffer(static_cast<size_t>(stride) * c.height);
    std::vector<uint8_t> filtered(static_cast<size_t>(c.width) * 4 * c.height + c.height + 65536, 1);
    libdeflate_decompressor* d = libdeflate_alloc_decompressor();
    auto inflate = [&] {
        size_t got = 0;
        return z.size() > 6 && libdeflate_deflate_decompress(d, z.data() + 2, z.size() - 6,
                                                             filtered.data(), filtered.size(),
                                                             &got) == LIBDEFLATE_SUCCESS;
    };
    auto ref = [&] {
        bool ok = RawDecode(c, in, px, stride);
        benchmark::ClobberMemory();
        return ok;
    };
    Paired(state, inflate, ref);
    libdeflate_free_decompressor(d);
}
#endif

// A 1x1 RGB PNG whose zlib stream goes on for about 8 GiB of zeros after the
// image (8.3 MB of IDAT data in 1 MiB chunks). Built in seconds: every
// 16 MiB of zeros after a full flush compresses to the same bytes, so one
// such piece is repeated.
std::vector<uint8_t> PngAfterImageBomb() {
    std::vector<uint8_t> z;
    z_stream zs{};
    deflateInit(&zs, 9);
    std::vector<uint8_t> buf(1 << 20);
    auto run = [&](const uint8_t* in, size_t n, int flush) {
        zs.next_in = const_cast<uint8_t*>(in);
        zs.avail_in = uInt(n);
        do {
            zs.next_out = buf.data();
            zs.avail_out = uInt(buf.size());
            deflate(&zs, flush);
            z.insert(z.end(), buf.data(), buf.data() + (buf.size() - zs.avail_out));
        } while (zs.avail_out == 0);
    };
    const uint8_t row[4] = {0, 10, 20, 30};
    run(row, 4, Z_FULL_FLUSH);
    const std::vector<uint8_t> zeros(16 << 20, 0);
    const size_t start = z.size();
    run(zeros.data(), zeros.size(), Z_FULL_FLUSH);
    const std::vector<uint8_t> piece(z.begin() + long(start), z.end());
    for (int i = 1; i < 512; ++i) z.insert(z.end(), piece.begin(), piece.end());
    run(nullptr, 0, Z_FINISH);
    deflateEnd(&zs);
    std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    auto chunk = [&](const char* type, const uint8_t* data, size_t n) {
        const uint32_t len = uint32_t(n);
        for (int s = 24; s >= 0; s -= 8) png.push_back(uint8_t(len >> s));
        const size_t at = png.size();
        png.insert(png.end(), type, type + 4);
        png.insert(png.end(), data, data + n);
        const uint32_t crc = uint32_t(crc32(0, png.data() + at, uInt(n + 4)));
        for (int s = 24; s >= 0; s -= 8) png.push_back(uint8_t(crc >> s));
    };
    const uint8_t ihdr[13] = {0, 0, 0, 1, 0, 0, 0, 1, 8, 2, 0, 0, 0};
    chunk("IHDR", ihdr, 13);
    for (size_t at = 0; at < z.size(); at += 1 << 20)
        chunk("IDAT", z.data() + at, std::min<size_t>(1 << 20, z.size() - at));
    chunk("IEND", nullptr, 0);
    return png;
}

// Decoding it: the result must be 1 with the image's one pixel, in well
// under 0.1 s (libpng alone inflates all 8 GiB: about 20 s).
void HostilePngAfterImage(benchmark::State& state) {
    static const std::vector<uint8_t> in = PngAfterImageBomb();
    uint8_t px[4];
    ViewStream s(in.data(), in.size());
    for (auto _ : state) {
        s.Rewind();
        if (!KtDecode(s.stream(), px, 4, 1)) return state.SkipWithError("decode failed");
        benchmark::ClobberMemory();
    }
    const uint8_t want[4] = {30, 20, 10, 255};
    state.SetLabel(std::memcmp(px, want, 4) == 0 ? "ok" : "MISMATCH");
}
// Every frame of one animation against every frame of the same animation
// in another format, both through ktImage's decoder exports.
void PairFormats(benchmark::State& state, Case c, Case other) {
    const std::vector<uint8_t>& in = Input(c);
    const std::vector<uint8_t>& otherIn = Input(other);
    if (in.empty() || otherIn.empty()) return state.SkipWithError("no input");
    const int stride = c.width * 4;
    uint8_t* px = OutBuffer(static_cast<size_t>(stride) * c.height);
    ViewStream s(in.data(), in.size()), t(otherIn.data(), otherIn.size());
    auto kt = [&] {
        s.Rewind();
        return KtDecode(s.stream(), px, stride, c.Frames());
    };
    auto ref = [&] {
        t.Rewind();
        return KtDecode(t.stream(), px, stride, other.Frames());
    };
    Paired(state, kt, ref);
}

// Opening the animation against decoding all its frames through ktImage.
void PairGifOpen(benchmark::State& state, Case c) {
    const std::vector<uint8_t>& in = Input(c);
    uint8_t* px = OutBuffer(static_cast<size_t>(c.width) * c.height * 4);
    ViewStream s(in.data(), in.size());
    auto open = [&] {
        s.Rewind();
        return KtAnimOpen(s.stream(), c.Frames());
    };
    auto all = [&] {
        s.Rewind();
        return KtDecode(s.stream(), px, c.width * 4, c.Frames());
    };
    Paired(state, open, all);
}

void PairEncode(benchmark::State& state, EncodeCase c, bool jpegBgra) {
    const std::vector<uint8_t>& px = Source(c.content, c.width, c.height, c.format == FormatPng || c.format == FormatWebp);
    ByteSink sink;
    ReserveOutput(sink, c);
    auto kt = [&] {
        sink.Reset();
        bool ok = KtEncode(c.format, px.data(), c.width, c.height, sink);
        benchmark::ClobberMemory();
        return ok;
    };
    auto ref = [&] {
        sink.Reset();
        bool ok = RawEncode(c, px.data(), jpegBgra, sink);
        benchmark::ClobberMemory();
        return ok;
    };
    Paired(state, kt, ref);
}

// ---------------------------------------------------------------- seeks

// Seeks through the animation exports, each into the host's buffer.
double SeekSeconds(ImageAnim* anim, const std::vector<int>& targets, uint8_t* px, int stride,
                   bool& ok) {
    const double t0 = CpuNow();
    for (int k : targets) ok = SetAnimCurrFrame(anim, k, px, stride) != 0 && ok;
    return CpuNow() - t0;
}

// A seek pattern against forward steps, in turn inside every iteration:
// a player steps from frame 0 to the last frame; another, brought to the
// last frame by playing forward, seeks backward through every frame
// (walk) or to 2n random frames. Counters: t_step and t_seek in ms per seek,
// ratio = the median over the iterations of t_seek / t_step.
void SeekPairOf(benchmark::State& state, const std::vector<uint8_t>& in, int n, int width,
                int height, bool random) {
    if (in.empty()) return state.SkipWithError("no input");
    const int stride = width * 4;
    uint8_t* px = OutBuffer(static_cast<size_t>(stride) * height);
    std::vector<int> forward, seeks;
    for (int k = 1; k < n; ++k) forward.push_back(k);
    if (random) {
        std::mt19937 rng(20261225u);
        for (int i = 0; i < 2 * n; ++i) seeks.push_back(static_cast<int>(rng() % unsigned(n)));
    } else {
        for (int k = n - 2; k >= 0; --k) seeks.push_back(k);
    }
    std::vector<int> toEnd(forward);
    double step = 0, seek = 0;
    std::vector<double> ratios;
    ViewStream s(in.data(), in.size());
    // One player stepping forward from frame 0, or one brought to the last
    // frame and then seeking; seconds per seek.
    auto run = [&](bool seeking, bool& ok) {
        s.Rewind();
        ImageAnim* anim = ktCreateAnim(s.stream(), 0);
        ok = anim && SetAnimCurrFrame(anim, 0, px, stride) && ok;
        double t = 0;
        if (anim && seeking) {
            SeekSeconds(anim, toEnd, px, stride, ok);
            t = SeekSeconds(anim, seeks, px, stride, ok) / double(seeks.size());
        } else if (anim) {
            t = SeekSeconds(anim, forward, px, stride, ok) / double(forward.size());
        }
        ktReleaseAnim(anim);
        return t;
    };
    for (auto _ : state) {
        bool ok = true;
        // Stepping, seeking, seeking, stepping: load from other processes
        // and warm caches favour neither.
        const double tf1 = run(false, ok), ts1 = run(true, ok), ts2 = run(true, ok),
                     tf2 = run(false, ok);
        if (!ok) return state.SkipWithError("seek failed");
        const double tf = (tf1 + tf2) / 2, ts = (ts1 + ts2) / 2;
        step += tf;
        seek += ts;
        ratios.push_back(tf > 0 ? ts / tf : 0);
    }
    const double iters = static_cast<double>(state.iterations());
    state.counters["t_step"] = 1e3 * step / iters;
    state.counters["t_seek"] = 1e3 * seek / iters;
    std::sort(ratios.begin(), ratios.end());
    const size_t m = ratios.size();
    state.counters["ratio"] = m == 0 ? 0 : m % 2 ? ratios[m / 2] : (ratios[m / 2 - 1] + ratios[m / 2]) / 2;
}

void SeekPair(benchmark::State& state, Case c, bool random) {
    SeekPairOf(state, Input(c), c.Frames(), c.width, c.height, random);
}

// The clip as WebP: 300 opaque 480 x 270 frames covering the canvas, each
// a crop panning over a larger photo, lossy (quality 75) or lossless.
// Made on first use and kept for the process.
const std::vector<uint8_t>& WebpClip(bool lossless) {
    static std::vector<uint8_t> made[2];
    std::vector<uint8_t>& file = made[lossless ? 1 : 0];
    if (!file.empty()) return file;
    const int w = 480, h = 270, frames = Case::kClipFrames, bigW = w + frames;
    const std::vector<uint8_t> big = ktbench::MakeImage(Content::Photo, bigW, h + frames, false);
    auto put = [](std::vector<uint8_t>& v, uint32_t x, int bytes) {
        for (int i = 0; i < bytes; ++i) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
    };
    auto chunk = [&](std::vector<uint8_t>& v, const char* tag, const std::vector<uint8_t>& p) {
        v.insert(v.end(), tag, tag + 4);
        put(v, static_cast<uint32_t>(p.size()), 4);
        v.insert(v.end(), p.begin(), p.end());
        if (p.size() & 1) v.push_back(0);
    };
    std::vector<uint8_t> body = {'W', 'E', 'B', 'P'}, vp8x = {0x02, 0, 0, 0};
    put(vp8x, w - 1, 3);
    put(vp8x, h - 1, 3);
    chunk(body, "VP8X", vp8x);
    chunk(body, "ANIM", {0, 0, 0, 0, 0, 0});
    std::vector<uint8_t> px(static_cast<size_t>(w) * h * 4);
    for (int i = 0; i < frames; ++i) {
        for (int r = 0; r < h; ++r)
            std::memcpy(&px[static_cast<size_t>(r) * w * 4],
                        &big[(static_cast<size_t>(i / 2 + r) * bigW + i) * 4], static_cast<size_t>(w) * 4);
        uint8_t* out = nullptr;
        const size_t size = lossless ? WebPEncodeLosslessBGRA(px.data(), w, h, w * 4, &out)
                                     : WebPEncodeBGRA(px.data(), w, h, w * 4, 75.0f, &out);
        if (size < 12) return file;
        // Offset 0, the canvas size, 40 ms, no blending, kept.
        std::vector<uint8_t> anmf;
        put(anmf, 0, 6);
        put(anmf, w - 1, 3);
        put(anmf, h - 1, 3);
        put(anmf, 40, 3);
        anmf.push_back(0x02);
        anmf.insert(anmf.end(), out + 12, out + size);  // the image's chunks, without RIFF
        WebPFree(out);
        chunk(body, "ANMF", anmf);
    }
    file = {'R', 'I', 'F', 'F'};
    put(file, static_cast<uint32_t>(body.size()), 4);
    file.insert(file.end(), body.begin(), body.end());
    return file;
}

void SeekPairWebpClip(benchmark::State& state, bool lossless, bool random) {
    SeekPairOf(state, WebpClip(lossless), Case::kClipFrames, 480, 270, random);
}

// ---------------------------------------------------------------- hosts

// A 96 x 96 emoticon of 12 frames: a face, then small changes around the
// eyes and the mouth, 10 hundredths each, in four colours.
std::vector<uint8_t> EmoticonGif() {
    const int w = 96, h = 96;
    std::vector<uint8_t> g = {'G', 'I', 'F', '8', '9', 'a', uint8_t(w), 0, uint8_t(h), 0, 0xF1, 0, 0};
    g.insert(g.end(), {255, 220, 0, 40, 30, 20, 250, 250, 250, 200, 40, 40});
    auto frame = [&](int left, int top, int fw, int fh, int seed) {
        g.insert(g.end(), {0x21, 0xF9, 4, 1 << 2, 10, 0, 0, 0, 0x2C, uint8_t(left), 0,
                           uint8_t(top), 0, uint8_t(fw), 0, uint8_t(fh), 0, 0});
        std::vector<uint8_t> idx(size_t(fw) * size_t(fh));
        for (int y = 0; y < fh; ++y)
            for (int x = 0; x < fw; ++x) {
                const int dx = left + x - 48, dy = top + y - 48;
                idx[size_t(y) * fw + x] =
                    uint8_t(dx * dx + dy * dy > 44 * 44 ? 2 : ((x + y + seed) % 9 == 0 ? 1 : 0));
            }
        const std::vector<uint8_t> data = ktfuzz::LzwEncode(idx);
        g.insert(g.end(), data.begin(), data.end());
    };
    frame(0, 0, w, h, 0);
    for (int i = 1; i < 12; ++i) frame(i % 2 ? 24 : 30, i % 3 ? 28 : 60, 40, 14, i);
    g.push_back(0x3B);
    return g;
}

// A host showing many animations at once: every player asked for its
// picture 60 times a second through ktUpdateAnim, each into a buffer of its
// own, the players started at different times. One iteration is one
// second of the host's clock; counter core_pct = CPU time per second of
// playing, in percent of one core.
void HostPlayers(benchmark::State& state, std::vector<uint8_t> in, int players) {
    if (in.empty()) return state.SkipWithError("no input");
    std::vector<std::unique_ptr<ViewStream>> streams;
    std::vector<ImageAnim*> anims;
    std::vector<std::vector<uint8_t>> buffers;
    int32_t w = 0, h = 0;
    for (int i = 0; i < players; ++i) {
        streams.push_back(std::make_unique<ViewStream>(in.data(), in.size()));
        anims.push_back(ktCreateAnim(streams.back()->stream(), 1));
        if (!anims.back() || !ktGetAnimSize(anims.back(), &w, &h))
            return state.SkipWithError("open failed");
        buffers.emplace_back(size_t(w) * size_t(h) * 4, 0);
    }
    uint32_t second = 0;
    double cpu = 0;
    bool ok = true;
    for (auto _ : state) {
        const double t0 = CpuNow();
        for (int tick = 0; tick < 60; ++tick) {
            const uint32_t now = second * 100 + uint32_t(tick * 100 / 60);
            for (int i = 0; i < players; ++i)
                ok = ktUpdateAnim(anims[size_t(i)], now + uint32_t(i * 7), buffers[size_t(i)].data(),
                                  w * 4) && ok;
        }
        cpu += CpuNow() - t0;
        ++second;
    }
    for (ImageAnim* a : anims) ktReleaseAnim(a);
    if (!ok) return state.SkipWithError("update failed");
    state.counters["core_pct"] = 100.0 * cpu / double(state.iterations());
}
#if defined(KTBENCH_WUFFS)
// ktImage's decoder exports against Wuffs decoding every frame, paired.
// copy false: Wuffs composites in the buffer the host reads (nothing
// guards the picture between frames); true: on a canvas of its own,
// copied out after every frame, as a player that hands out each frame
// must. The label compares the last frame with ktImage's.
void PairWuffs(benchmark::State& state, Case c, bool copy) {
    const std::vector<uint8_t>& in = Input(c);
    if (in.empty()) return state.SkipWithError("no input");
    const int stride = c.width * 4;
    const size_t bytes = static_cast<size_t>(stride) * c.height;
    uint8_t* px = OutBuffer(bytes);
    std::vector<uint8_t> canvas(copy ? bytes : 0);
    ViewStream s(in.data(), in.size());
    auto kt = [&] {
        s.Rewind();
        bool ok = KtDecode(s.stream(), px, stride, c.Frames());
        benchmark::ClobberMemory();
        return ok;
    };
    auto ref = [&] {
        const int n = WuffsGifDecode(in.data(), in.size(), copy ? canvas.data() : px, c.width,
                                     c.height, copy ? px : nullptr);
        benchmark::ClobberMemory();
        return n == c.Frames();
    };
    std::string label = "ok";
    if (!kt()) label = "decode failed";
    std::vector<uint8_t> mine(px, px + bytes);
    if (!ref()) label = "Wuffs failed";
    else if (std::memcmp(mine.data(), px, bytes) != 0) label = "MISMATCH";
    Paired(state, kt, ref);
    state.SetLabel(label);
}
#endif

// Pair rows run at least this long per repetition (--pair-min-time=S): a
// large image then gets several kt/ref rounds in every repetition.
double g_pairMinTime = 0.25;

void RegisterAll() {
    for (const Case& c : DecodeCases()) {
        const std::string base = "dec/" + c.Name() + "/";
        benchmark::RegisterBenchmark((base + "kt").c_str(), DecodeKt, c);
        if (c.kind == Kind::ApngAnim) {
            // No raw APNG player: the same animation as GIF and as WebP
            // through ktImage instead, each alone and paired.
            const Case gif{Kind::GifAnim, c.content, c.width, c.height};
            const Case webp{Kind::WebpGifAnim, c.content, c.width, c.height};
            benchmark::RegisterBenchmark((base + "kt-anim").c_str(), GifAnimKt, c);
            benchmark::RegisterBenchmark((base + "gif-kt").c_str(), DecodeKt, gif);
            benchmark::RegisterBenchmark((base + "webp-kt").c_str(), DecodeKt, webp);
            benchmark::RegisterBenchmark((base + "vs-gif").c_str(), PairFormats, c, gif)
                ->MinTime(g_pairMinTime);
            benchmark::RegisterBenchmark((base + "vs-webp").c_str(), PairFormats, c, webp)
                ->MinTime(g_pairMinTime);
            benchmark::RegisterBenchmark(("open/" + c.Name() + "/kt").c_str(), GifOpenKt, c);
            benchmark::RegisterBenchmark(("open/" + c.Name() + "/pair").c_str(), PairGifOpen, c)
                ->MinTime(g_pairMinTime);
            continue;
        }
        if (IsBmp(c.kind))
            benchmark::RegisterBenchmark((base + "memcpy").c_str(), DecodeMemcpy, c);
        else
            benchmark::RegisterBenchmark((base + "raw").c_str(), DecodeRaw, c);
        if (c.kind == Kind::GifAnim) {
            benchmark::RegisterBenchmark((base + "kt-anim").c_str(), GifAnimKt, c);
            benchmark::RegisterBenchmark((base + "raw-lzw").c_str(), GifLzwOnly, c);
            benchmark::RegisterBenchmark(("open/" + c.Name() + "/kt").c_str(), GifOpenKt, c);
            benchmark::RegisterBenchmark(("open/" + c.Name() + "/pair").c_str(), PairGifOpen, c)
                ->MinTime(g_pairMinTime);
        }
        benchmark::RegisterBenchmark((base + "pair").c_str(), PairDecode, c)->MinTime(g_pairMinTime);
#if defined(KTIMAGE_HAVE_LIBDEFLATE)
        if (c.kind == Kind::PngRgb || c.kind == Kind::PngRgba || c.kind == Kind::PngPal)
            benchmark::RegisterBenchmark((base + "inflate-ceiling").c_str(), PairInflateCeiling, c)
                ->MinTime(g_pairMinTime);
#endif
#if defined(KTBENCH_WUFFS)
        if (c.kind == Kind::GifStill || c.kind == Kind::GifAnim) {
            benchmark::RegisterBenchmark((base + "wuffs-pair").c_str(), PairWuffs, c, false)
                ->MinTime(g_pairMinTime);
            if (c.Frames() > 1)
                benchmark::RegisterBenchmark((base + "wuffs-copy-pair").c_str(), PairWuffs, c, true)
                    ->MinTime(g_pairMinTime);
        }
        if (c.kind == Kind::PngRgb || c.kind == Kind::PngRgba || c.kind == Kind::PngPal) {
            benchmark::RegisterBenchmark((base + "wuffs").c_str(), DecodeWuffsPng, c);
            benchmark::RegisterBenchmark((base + "pair-wuffs").c_str(), PairWuffsPng, c)
                ->MinTime(g_pairMinTime);
        }
#endif
    }
    benchmark::RegisterBenchmark("hostile/png-after-image/1x1/kt", HostilePngAfterImage)
        ->Unit(benchmark::kMillisecond);
    for (const Case& c : SeekCases()) {
        const std::string base = "seek/" + c.Name() + "/";
        benchmark::RegisterBenchmark((base + "walk").c_str(), SeekPair, c, false)
            ->MinTime(g_pairMinTime);
        benchmark::RegisterBenchmark((base + "random").c_str(), SeekPair, c, true)
            ->MinTime(g_pairMinTime);
    }
    for (bool lossless : {false, true}) {
        const std::string base =
            std::string("seek/webp-clip-") + (lossless ? "lossless" : "lossy") + "/anim/480x270/";
        benchmark::RegisterBenchmark((base + "walk").c_str(), SeekPairWebpClip, lossless, false)
            ->MinTime(g_pairMinTime);
        benchmark::RegisterBenchmark((base + "random").c_str(), SeekPairWebpClip, lossless, true)
            ->MinTime(g_pairMinTime);
    }
    benchmark::RegisterBenchmark("host/gif-emoticon/96x96/500-players", HostPlayers,
                                 EmoticonGif(), 500)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("host/gif-anim/500x500/20-players", HostPlayers,
                                 Input({Kind::GifAnim, Content::Anim, 500, 500}), 20)
        ->Unit(benchmark::kMillisecond);
    for (const EncodeCase& c : EncodeCases()) {
        const std::string base = "enc/" + c.Name() + "/";
        benchmark::RegisterBenchmark((base + "kt").c_str(), EncodeKt, c, kJpegWriterFeedsBgra);
        benchmark::RegisterBenchmark((base + (c.format == FormatBmp ? "memcpy" : "raw")).c_str(),
                                     EncodeRaw, c, kJpegWriterFeedsBgra);
        if (c.format == FormatJpeg)
            benchmark::RegisterBenchmark(
                (base + (kJpegWriterFeedsBgra ? "raw-rgb" : "raw-bgra")).c_str(), EncodeRaw, c,
                !kJpegWriterFeedsBgra);
        benchmark::RegisterBenchmark((base + "pair").c_str(), PairEncode, c, kJpegWriterFeedsBgra)
            ->MinTime(g_pairMinTime);
    }
}

// ---------------------------------------------------------------- RSS

long PeakRssKiB() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;  // KiB on Linux
}

// Decodes one case once and prints: case, row, host buffer bytes, input
// bytes, peak RSS at start, before decoding (input loaded, buffer touched)
// and after decoding, in KiB. walk: plays an animation forward through the
// animation exports, then seeks backward through every frame (the player
// keeps its snapshots), row "kt-walk".
int RunRss(const std::string& name, bool raw, bool walk) {
    long start = PeakRssKiB();
    const Case* found = nullptr;
    static std::vector<Case> cases = DecodeCases();
    if (cases.size() == DecodeCases().size())
        for (const Case& c : SeekCases()) cases.push_back(c);
    for (const Case& c : cases)
        if (c.Name() == name) found = &c;
    if (!found) {
        std::fprintf(stderr, "unknown case %s\n", name.c_str());
        return 2;
    }
    const Case& c = *found;
    // Read from the cache only: generating here would distort the peak.
    std::string path = CacheDir() + "/" + c.FileName();
    std::ifstream file(path, std::ios::binary | std::ios::ate);
    if (!file) {
        std::fprintf(stderr, "%s missing; run --generate first\n", path.c_str());
        return 2;
    }
    std::vector<uint8_t> in(static_cast<size_t>(file.tellg()));
    file.seekg(0);
    file.read(reinterpret_cast<char*>(in.data()), static_cast<std::streamsize>(in.size()));
    const int stride = c.width * 4;
    const size_t bytes = static_cast<size_t>(stride) * c.height;
    std::unique_ptr<uint8_t[]> px(new uint8_t[bytes]);
    std::memset(px.get(), 0, bytes);
    // BMP has no raw decoder row: its reference is memcpy.
    if (raw && IsBmp(c.kind)) return 0;
    long before = PeakRssKiB();
    bool ok;
    if (raw) {
        ok = RawDecode(c, in, px.get(), stride);
    } else if (walk) {
        ViewStream s(in.data(), in.size());
        ImageAnim* anim = ktCreateAnim(s.stream(), 0);
        ok = anim != nullptr;
        for (int k = 0; ok && k < c.Frames(); ++k) ok = SetAnimCurrFrame(anim, k, px.get(), stride);
        for (int k = c.Frames() - 2; ok && k >= 0; --k) ok = SetAnimCurrFrame(anim, k, px.get(), stride);
        ktReleaseAnim(anim);
    } else {
        ViewStream s(in.data(), in.size());
        ok = KtDecode(s.stream(), px.get(), stride, c.Frames());
    }
    long after = PeakRssKiB();
    if (!ok) {
        std::fprintf(stderr, "%s: decode failed\n", name.c_str());
        return 1;
    }
    std::printf("rss\t%s\t%s\t%zu\t%zu\t%ld\t%ld\t%ld\n", name.c_str(),
                raw ? "raw" : walk ? "kt-walk" : "kt", bytes,
                in.size(), start, before, after);
    return 0;
}

// ---------------------------------------------------------------- players

// Heap bytes in use, or 0 where the C library does not say.
size_t HeapInUse() {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 33))
    const struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
#else
    return 0;
#endif
}

long RssKiB() {
    long pages = 0, resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// What a host with many players of one animation pays per player between
// calls (a chat window of emoticons): count players, each over a stream of
// its own, each played forward through every frame, one call a frame, into
// one host buffer. Prints: case, players, canvas bytes, heap bytes held per
// player, current RSS KiB added per player.
int RunPlayers(const std::string& name, int count) {
    const Case* found = nullptr;
    static const std::vector<Case> cases = DecodeCases();
    for (const Case& c : cases)
        if (c.Name() == name) found = &c;
    if (!found || (found->kind != Kind::GifAnim && found->kind != Kind::WebpAnim)) {
        std::fprintf(stderr, "no animation case %s\n", name.c_str());
        return 2;
    }
    const Case& c = *found;
    const std::vector<uint8_t>& in = Input(c);
    const int stride = c.width * 4;
    std::vector<uint8_t> px(static_cast<size_t>(stride) * c.height);
    std::vector<std::unique_ptr<ViewStream>> streams;
    std::vector<ImageAnim*> anims;
    streams.reserve(size_t(count));
    anims.reserve(size_t(count));
    for (int i = 0; i < count; ++i) streams.emplace_back(new ViewStream(in.data(), in.size()));
    const size_t heap0 = HeapInUse();
    const long rss0 = RssKiB();
    bool ok = true;
    for (int i = 0; ok && i < count; ++i) {
        ImageAnim* anim = ktCreateAnim(streams[size_t(i)]->stream(), 1);
        ok = anim != nullptr;
        for (int k = 0; ok && k < c.Frames(); ++k) ok = SetAnimCurrFrame(anim, k, px.data(), stride);
        anims.push_back(anim);
    }
    const size_t heap1 = HeapInUse();
    const long rss1 = RssKiB();
    for (ImageAnim* anim : anims) ktReleaseAnim(anim);
    if (!ok) {
        std::fprintf(stderr, "%s: playing failed\n", name.c_str());
        return 1;
    }
    std::printf("players\t%s\t%d\t%zu\t%.0f\t%.1f\n", name.c_str(), count,
                static_cast<size_t>(c.width) * c.height * 4,
                (static_cast<double>(heap1) - static_cast<double>(heap0)) / count,
                static_cast<double>(rss1 - rss0) / count);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string rss, players;
    int playerCount = 500;
    bool raw = false, walk = false, generate = false, list = false;
    std::string generatePrefix;
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a.rfind("--rss=", 0) == 0) rss = a.substr(6);
        else if (a.rfind("--players=", 0) == 0) players = a.substr(10);
        else if (a.rfind("--count=", 0) == 0) playerCount = std::max(1, std::atoi(a.c_str() + 8));
        else if (a == "--raw") raw = true;
        else if (a == "--walk") walk = true;
        else if (a == "--generate") generate = true;
        else if (a.rfind("--generate=", 0) == 0) generate = true, generatePrefix = a.substr(11);
        else if (a == "--list-cases") list = true;
        else if (a.rfind("--pair-min-time=", 0) == 0) g_pairMinTime = std::atof(a.c_str() + 16);
        else argv[kept++] = argv[i];
    }
    argc = kept;
    if (!rss.empty()) return RunRss(rss, raw, walk);
    if (!players.empty()) return RunPlayers(players, playerCount);
    if (list) {
        for (const Case& c : DecodeCases()) std::printf("%s\n", c.Name().c_str());
        for (const Case& c : SeekCases())
            if (c.kind != Kind::GifAnim) std::printf("%s\n", c.Name().c_str());
        return 0;
    }
    if (generate) {
        int failed = 0;
        std::vector<Case> all = DecodeCases();
        for (const Case& c : SeekCases()) all.push_back(c);
        for (const Case& c : all) {
            if (c.Name().rfind(generatePrefix, 0) != 0) continue;
            if (LoadOrMakeInput(c).empty()) {
                std::fprintf(stderr, "could not generate %s\n", c.Name().c_str());
                ++failed;
            } else if (!generatePrefix.empty()) {
                std::printf("%s\t%s/%s\n", c.Name().c_str(), CacheDir().c_str(),
                            c.FileName().c_str());
            }
        }
        return failed ? 1 : 0;
    }
    RegisterAll();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
