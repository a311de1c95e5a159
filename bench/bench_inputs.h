// Benchmark inputs: synthetic photo-like and flat images, encoded at bench
// time with libjpeg, libpng, giflib, libwebp and a small BMP writer, cached on disk so
// that the peak-memory runs (one process per case) read the same bytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ktbench {

enum class Kind {
    JpegBase,   // baseline, 4:2:0
    JpegProg,   // progressive, 4:2:0
    PngRgb,     // colour type 2, 8 bits
    PngRgba,    // colour type 6, 8 bits
    PngPal,     // colour type 3, 8 bits
    Bmp24,      // bottom-up, BI_RGB
    Bmp32,      // bottom-up, BI_RGB (fourth byte unused)
    BmpRle8,    // bottom-up, BI_RLE8
    GifStill,   // one full-screen image
    GifAnim,    // 100 frames, sub-rectangles, transparency, disposal 1/2/3
    GifClip,    // 300 opaque frames covering the screen, as cut from a video
    WebpLossy,      // VP8 at quality 75, opaque
    WebpLossyAlpha, // VP8 at quality 75 with a lossless ALPH chunk
    WebpLossless,   // VP8L with alpha
    WebpAnim,       // 100 lossy frames, sub-rectangles, holes, blending and disposal
    ApngAnim,       // GifAnim's animation as APNG: the same rectangles, blend over, dispose ops
    WebpGifAnim,    // GifAnim's pictures as lossless WebP frames of the whole canvas
};

enum class Content { Photo, Flat, Anim };

struct Case {
    Kind kind;
    Content content;
    int width;
    int height;

    std::string Name() const;       // e.g. "jpeg-base/photo/1920x1080"
    std::string FileName() const;   // cache file name
    int Frames() const {
        if (kind == Kind::GifAnim || kind == Kind::WebpAnim || kind == Kind::ApngAnim ||
            kind == Kind::WebpGifAnim)
            return kAnimFrames;
        return kind == Kind::GifClip ? kClipFrames : 1;
    }
    // Pixels one decode delivers: frames x screen pixels.
    int64_t Pixels() const { return int64_t(Frames()) * width * height; }

    static constexpr int kAnimFrames = 100;
    static constexpr int kClipFrames = 300;
};

const char* KindName(Kind kind);
const char* ContentName(Content content);

// The source image for a case's content and size: B,G,R,A rows, stride 4*w.
// Alpha is 255 unless withAlpha.
std::vector<uint8_t> MakeImage(Content content, int width, int height, bool withAlpha);

// The encoded file for a case: read from the cache folder when present,
// otherwise generated and stored there. Empty on failure.
std::vector<uint8_t> LoadOrMakeInput(const Case& c);

// Generated without the cache.
std::vector<uint8_t> MakeInput(const Case& c);

// GifAnim's animation in the other animated formats (same_anim_inputs.cpp).
std::vector<uint8_t> GifToApng(const std::vector<uint8_t>& gif);
std::vector<uint8_t> GifToWebp(const std::vector<uint8_t>& gif, int width, int height, int delayMs);

// The cache folder: $KTIMAGE_BENCH_DATA or /tmp/ktimage-bench-inputs.
std::string CacheDir();

}  // namespace ktbench
