// Synthetic inputs for the benchmarks. Nothing here goes through ktImage:
// files are written with the reference encoders (libjpeg, libpng, giflib,
// libwebp) and a plain BMP writer.
#include "bench_inputs.h"

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

#include <jpeglib.h>
#include <png.h>
#include <gif_lib.h>
#include <webp/encode.h>

#include "lib_errors.h"

namespace ktbench {

// Bump when a generator changes, so that stale cache files are not reused.
static const char kInputVersion[] = "v1";

// The names become part of the cache file names through Case::Name, so renaming one leaves its
// cached file unused and makes the input anew.
const char* KindName(Kind kind) {
    switch (kind) {
        case Kind::JpegBase: return "jpeg-base";
        case Kind::JpegProg: return "jpeg-prog";
        case Kind::PngRgb: return "png-rgb";
        case Kind::PngRgba: return "png-rgba";
        case Kind::PngPal: return "png-pal";
        case Kind::Bmp24: return "bmp24";
        case Kind::Bmp32: return "bmp32";
        case Kind::BmpRle8: return "bmp-rle8";
        case Kind::GifStill: return "gif-still";
        case Kind::GifAnim: return "gif-anim";
        case Kind::GifClip: return "gif-clip";
        case Kind::WebpLossy: return "webp-lossy";
        case Kind::WebpLossyAlpha: return "webp-lossy-alpha";
        case Kind::WebpLossless: return "webp-lossless";
        case Kind::WebpAnim: return "webp-anim";
        case Kind::ApngAnim: return "apng-anim";
        case Kind::WebpGifAnim: return "webp-gif-anim";
    }
    return "?";
}

const char* ContentName(Content content) {
    switch (content) {
        case Content::Photo: return "photo";
        case Content::Flat: return "flat";
        case Content::Anim: return "anim";
    }
    return "?";
}

std::string Case::Name() const {
    return std::string(KindName(kind)) + "/" + ContentName(content) + "/" +
           std::to_string(width) + "x" + std::to_string(height);
}

std::string Case::FileName() const {
    // Slashes would split the name into directories, so they become underscores:
    // png-rgb/flat/640x480 is stored as png-rgb_flat_640x480.v1.bin.
    std::string name = Name();
    std::replace(name.begin(), name.end(), '/', '_');
    return name + "." + kInputVersion + ".bin";
}

std::string CacheDir() {
    const char* env = std::getenv("KTIMAGE_BENCH_DATA");
    // A variable that is set but empty counts as unset; otherwise the cache would land in the
    // current directory.
    return env && *env ? std::string(env) : std::string("/tmp/ktimage-bench-inputs");
}

// ---------------------------------------------------------------- content

namespace {

uint8_t Clamp(int v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); }

// Small deterministic generator. The state must not be 0, because shifts and exclusive-ors of 0
// give 0 for good.
struct XorShift {
    uint32_t s;
    uint32_t Next() {
        s ^= s << 13;
        s ^= s >> 17;
        s ^= s << 5;
        return s;
    }
};

// Smooth gradients and waves with fine-grained noise on top: compresses and
// decodes roughly like a photograph (every block has texture, no flat runs).
void FillPhoto(std::vector<uint8_t>& px, int w, int h, bool withAlpha, int shiftX = 0,
               int shiftY = 0) {
    // The waves are split into one table per column and one per row, so sines are computed for w +
    // h positions per channel and the pixel loop only adds integers.
    std::vector<int> colX[3], colY[3];
    static const double fx[3] = {0.0123, 0.0087, 0.0151};
    static const double fy[3] = {0.0101, 0.0133, 0.0069};
    for (int c = 0; c < 3; ++c) {
        colX[c].resize(static_cast<size_t>(w));
        colY[c].resize(static_cast<size_t>(h));
        for (int x = 0; x < w; ++x)
            colX[c][static_cast<size_t>(x)] =
                static_cast<int>(55 * std::sin((x + shiftX) * fx[c] + c) +
                                 20 * std::sin((x + shiftX) * fx[c] * 7.3));
        for (int y = 0; y < h; ++y)
            colY[c][static_cast<size_t>(y)] =
                static_cast<int>(45 * std::cos((y + shiftY) * fy[c] + 2 * c) +
                                 15 * std::cos((y + shiftY) * fy[c] * 5.1));
    }
    // The seed depends only on the size and the shift, so a case yields the same pixels on every
    // run, while frames with different shifts normally get different noise.
    XorShift rng{0x9E3779B9u ^ static_cast<uint32_t>(w * 31 + h + shiftX * 7 + shiftY)};
    for (int y = 0; y < h; ++y) {
        uint8_t* row = px.data() + static_cast<size_t>(y) * w * 4;
        for (int x = 0; x < w; ++x) {
            // One draw serves the whole pixel: bits 0-3 give luma noise of -8..7, bits 4-5 chroma
            // noise of -1..2, and bits 8-10 a ripple of 0..7 in the alpha.
            uint32_t r = rng.Next();
            int luma = static_cast<int>(r & 15) - 8;
            int chroma = static_cast<int>((r >> 4) & 3) - 1;
            // Diagonal ramp from -20 to 19 that rises by one every three pixels and starts again
            // after 120.
            int base = (x + y) / 3 % 40 - 20;
            // Bytes are blue, green, red, alpha. Chroma noise is added to blue and taken from red,
            // with green left alone. The column waves reach 75 and the row waves 60 either way, so
            // a sum can leave 0..255 and needs the clamp.
            row[4 * x + 0] = Clamp(128 + colX[0][x] + colY[0][y] + base + luma + chroma);
            row[4 * x + 1] = Clamp(128 + colX[1][x] + colY[1][y] + base + luma);
            row[4 * x + 2] = Clamp(128 + colX[2][x] + colY[2][y] + base + luma - chroma);
            row[4 * x + 3] =
                withAlpha ? Clamp(128 + colX[1][x] * 2 + colY[0][y] + static_cast<int>((r >> 8) & 7))
                          : 255;
        }
    }
}

// A user-interface screenshot: solid panels, borders and glyph-like marks.
void FillFlat(std::vector<uint8_t>& px, int w, int h, bool withAlpha) {
    static const uint8_t colours[16][3] = {
        {240, 240, 240}, {255, 255, 255}, {200, 120, 40}, {40, 40, 40},
        {230, 230, 250}, {90, 160, 220},  {250, 250, 210}, {120, 200, 120},
        {60, 60, 140},   {180, 180, 180}, {255, 220, 220}, {30, 90, 30},
        {210, 240, 255}, {128, 128, 128}, {250, 200, 100}, {20, 20, 20}};
    // The picture is a grid of panels of 160 x 96 pixels; those at the right and bottom edges are
    // cut off where the size is not a multiple.
    const int cw = 160, ch = 96;
    for (int y = 0; y < h; ++y) {
        uint8_t* row = px.data() + static_cast<size_t>(y) * w * 4;
        int by = y / ch, iy = y % ch;
        for (int x = 0; x < w; ++x) {
            int bx = x / cw, ix = x % cw;
            uint32_t cell = static_cast<uint32_t>(bx * 7 + by * 13);
            // Multiplicative hash: the top four bits of the 32-bit product pick one of the 16
            // colours. Cell 7, the second panel of the first row, gives 5.
            int colour = static_cast<int>((cell * 2654435761u) >> 28);
            // Each panel draws only its left and top edge, two pixels thick; the panels to its
            // right and below supply the other sides.
            bool border = ix < 2 || iy < 2;
            // Rows of small marks in every third cell, like lines of text.
            bool text = false;
            if (cell % 3 == 0 && ix >= 8 && ix < cw - 8 && iy >= 10 && iy < ch - 10 &&
                (iy - 10) % 14 < 9) {
                uint32_t g = static_cast<uint32_t>((ix / 6) * 131 + (iy / 14) * 71 + cell * 17);
                // Dropping 7 of the 32 bits leaves 25, one for each place of a pattern 5 wide and
                // 5 high.
                uint32_t bits = (g * 2246822519u) >> 7;
                int gx = ix % 6, gy = (iy - 10) % 14;
                // The sixth column stays blank as the gap between marks. The bit index wraps at
                // 25, so mark rows 5 to 8 repeat rows 0 to 3.
                text = gx < 5 && ((bits >> ((gx + gy * 5) % 25)) & 1);
            }
            // Text wins over border and border over panel. The table holds red, green, blue, hence
            // the reversed copy below.
            const uint8_t* c = colours[text ? 15 : border ? 13 : colour];
            row[4 * x + 0] = c[2];
            row[4 * x + 1] = c[1];
            row[4 * x + 2] = c[0];
            // Alpha follows the panel's colour number even under text and borders: multiples of 4
            // are fully transparent, remainder 1 gives 160, the others are opaque.
            row[4 * x + 3] = withAlpha ? (colour % 4 == 0 ? 0 : colour % 4 == 1 ? 160 : 255) : 255;
        }
    }
}

// 6 x 7 x 6 colour cube (indices 0..251) and four greys; index 255 is never
// produced, so the animation can use it as its transparent index.
struct Palette {
    uint8_t rgb[256][3];
    Palette() {
        // The index is red x 42 + green x 6 + blue. Index 100 splits into levels 2, 2 and 4, which
        // gives the colour 102, 85, 204.
        for (int i = 0; i < 252; ++i) {
            int r = i / 42, g = i / 6 % 7, b = i % 6;
            rgb[i][0] = static_cast<uint8_t>(r * 255 / 5);
            rgb[i][1] = static_cast<uint8_t>(g * 255 / 6);
            rgb[i][2] = static_cast<uint8_t>(b * 255 / 5);
        }
        // The greys are 15, 95, 175 and 255. Quantise yields no index above 251, so they are in
        // the table but no picture pixel is mapped to them.
        for (int i = 252; i < 256; ++i)
            rgb[i][0] = rgb[i][1] = rgb[i][2] = static_cast<uint8_t>((i - 252) * 80 + 15);
    }
};

// Inverse of the Palette layout, by plain scaling without dithering, and blind to alpha. Grey 128
// falls on level 3 in each channel and becomes index 147; white becomes 251, the highest result. A
// change to the cube must be made in both places.
uint8_t Quantise(const uint8_t* bgra) {
    int r = bgra[2] * 6 / 256, g = bgra[1] * 7 / 256, b = bgra[0] * 6 / 256;
    return static_cast<uint8_t>(r * 42 + g * 6 + b);
}

std::vector<uint8_t> QuantiseImage(const std::vector<uint8_t>& px, int w, int h) {
    std::vector<uint8_t> idx(static_cast<size_t>(w) * h);
    for (size_t i = 0; i < idx.size(); ++i) idx[i] = Quantise(&px[4 * i]);
    return idx;
}

// ---------------------------------------------------------------- JPEG

// Only PODs live here, around the recovery point.
bool EncodeJpegRaw(const uint8_t* rgb, int w, int h, bool progressive, unsigned char** out,
                   unsigned long* outSize) {
    jpeg_compress_struct c;
    JpegFail err;
    c.err = QuietJpegErrors(err);
    // A fatal libjpeg error jumps back here. Objects with destructors must stay out of this
    // function, since a jump past them is undefined behaviour; the caller therefore holds the
    // pixel vector and the output pointer.
    if (setjmp(err.jump)) {
        jpeg_destroy_compress(&c);
        return false;
    }
    jpeg_create_compress(&c);
    jpeg_mem_dest(&c, out, outSize);
    c.image_width = static_cast<JDIMENSION>(w);
    c.image_height = static_cast<JDIMENSION>(h);
    c.input_components = 3;
    c.in_color_space = JCS_RGB;
    jpeg_set_defaults(&c);  // YCbCr with 2x2 luma sampling: 4:2:0
    jpeg_set_quality(&c, 85, TRUE);
    if (progressive) jpeg_simple_progression(&c);
    jpeg_start_compress(&c, TRUE);
    while (c.next_scanline < c.image_height) {
        // libjpeg advances next_scanline itself as rows are written. Its row type is not const
        // although the encoder only reads the pixels.
        JSAMPROW row = const_cast<JSAMPROW>(rgb + static_cast<size_t>(c.next_scanline) * w * 3);
        jpeg_write_scanlines(&c, &row, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    return true;
}

std::vector<uint8_t> EncodeJpeg(const std::vector<uint8_t>& px, int w, int h, bool progressive) {
    std::vector<uint8_t> rgb(static_cast<size_t>(w) * h * 3);
    // libjpeg is given packed red, green, blue, so the first and third bytes change places and
    // alpha is dropped.
    for (size_t i = 0, n = static_cast<size_t>(w) * h; i < n; ++i) {
        rgb[3 * i] = px[4 * i + 2];
        rgb[3 * i + 1] = px[4 * i + 1];
        rgb[3 * i + 2] = px[4 * i];
    }
    // Both must start as null and 0: jpeg_mem_dest then allocates the buffer itself with malloc,
    // which is why std::free releases it. After a failure the returned vector stays empty.
    unsigned char* out = nullptr;
    unsigned long size = 0;
    std::vector<uint8_t> file;
    if (EncodeJpegRaw(rgb.data(), w, h, progressive, &out, &size)) file.assign(out, out + size);
    std::free(out);
    return file;
}

// ---------------------------------------------------------------- PNG

void PngAppend(png_structp png, png_bytep data, png_size_t n) {
    // The io pointer is the vector that EncodePngRaw registered with png_set_write_fn.
    auto* out = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + n);
}

bool EncodePngRaw(png_structp png, png_infop info, std::vector<uint8_t>* out, int w, int h,
                  int colourType, const uint8_t* rows, size_t rowBytes, const png_color* plte) {
    // Errors raised by the libpng calls below come back here. The caller created both structures
    // and destroys them whatever the result, so nothing has to be released before returning.
    if (setjmp(png_jmpbuf(png))) return false;
    png_set_write_fn(png, out, PngAppend, PngNoFlush);
    png_set_IHDR(png, info, static_cast<png_uint_32>(w), static_cast<png_uint_32>(h), 8,
                 colourType, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    // The palette has to be set before png_write_info, which writes the chunks that precede the
    // image data.
    if (plte) png_set_PLTE(png, info, plte, 256);
    png_write_info(png, info);
    for (int y = 0; y < h; ++y)
        png_write_row(png, const_cast<png_bytep>(rows + static_cast<size_t>(y) * rowBytes));
    png_write_end(png, info);
    return true;
}

std::vector<uint8_t> EncodePng(Kind kind, const std::vector<uint8_t>& px, int w, int h) {
    std::vector<uint8_t> rows;
    size_t rowBytes = 0;
    int type = 0;
    // Declared outside the palette branch because plteP points into it until the file has been
    // written.
    png_color plte[256];
    const png_color* plteP = nullptr;
    size_t n = static_cast<size_t>(w) * h;
    if (kind == Kind::PngPal) {
        // One byte per pixel, the palette index; alpha plays no part in this kind.
        rows = QuantiseImage(px, w, h);
        rowBytes = static_cast<size_t>(w);
        type = PNG_COLOR_TYPE_PALETTE;
        Palette p;
        for (int i = 0; i < 256; ++i) plte[i] = {p.rgb[i][0], p.rgb[i][1], p.rgb[i][2]};
        plteP = plte;
    } else {
        int comps = kind == Kind::PngRgba ? 4 : 3;
        type = comps == 4 ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB;
        rowBytes = static_cast<size_t>(w) * comps;
        rows.resize(n * comps);
        for (size_t i = 0; i < n; ++i) {
            rows[comps * i] = px[4 * i + 2];
            rows[comps * i + 1] = px[4 * i + 1];
            rows[comps * i + 2] = px[4 * i];
            if (comps == 4) rows[comps * i + 3] = px[4 * i + 3];
        }
    }
    std::vector<uint8_t> out;
    png_structp png =
        png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, PngQuietError, PngQuietWarning);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    // Without an info structure the encode is skipped, and the destroy call below accepts whatever
    // was created, null pointers included.
    bool ok = info && EncodePngRaw(png, info, &out, w, h, type, rows.data(), rowBytes, plteP);
    png_destroy_write_struct(&png, &info);
    // A write that failed midway may have left bytes behind. They are dropped, because an empty
    // vector is how the callers recognise failure.
    if (!ok) out.clear();
    return out;
}

// ---------------------------------------------------------------- BMP

void Put16(std::vector<uint8_t>& v, uint32_t x) {
    v.push_back(static_cast<uint8_t>(x));
    v.push_back(static_cast<uint8_t>(x >> 8));
}
void Put32(std::vector<uint8_t>& v, uint32_t x) {
    Put16(v, x & 0xFFFF);
    Put16(v, x >> 16);
}

// Builds the 14-byte file header and the 40-byte info header. The caller appends the palette and
// the pixels, then calls FinishBmp for the two sizes that are not known yet.
std::vector<uint8_t> BmpHeaders(int w, int h, int bpp, uint32_t compression, uint32_t paletteSize) {
    std::vector<uint8_t> v;
    v.push_back('B');
    v.push_back('M');
    Put32(v, 0);  // file size, patched at the end
    Put32(v, 0);
    // Offset of the pixel data: 54 without a palette, 54 + 1024 = 1078 with 256 entries of four
    // bytes.
    Put32(v, 14 + 40 + paletteSize * 4);
    Put32(v, 40);
    Put32(v, static_cast<uint32_t>(w));
    Put32(v, static_cast<uint32_t>(h));  // positive: bottom-up
    Put16(v, 1);
    Put16(v, static_cast<uint32_t>(bpp));
    Put32(v, compression);
    Put32(v, 0);  // image size, patched for RLE
    Put32(v, 2835);
    Put32(v, 2835);
    Put32(v, paletteSize);
    Put32(v, 0);
    return v;
}

// Call it once all pixel data is in place, as both sizes come from the vector's length. The file
// size goes to byte 2 and the image size to byte 34, low byte first. A 2 x 2 image of 24 bits has
// 8-byte rows, so it stores 70 and 16.
void FinishBmp(std::vector<uint8_t>& v, uint32_t pixelOffset) {
    uint32_t size = static_cast<uint32_t>(v.size());
    uint32_t image = size - pixelOffset;
    for (int i = 0; i < 4; ++i) {
        v[2 + i] = static_cast<uint8_t>(size >> (8 * i));
        v[34 + i] = static_cast<uint8_t>(image >> (8 * i));
    }
}

std::vector<uint8_t> EncodeBmp(Kind kind, const std::vector<uint8_t>& px, int w, int h) {
    if (kind == Kind::Bmp24 || kind == Kind::Bmp32) {
        int bpp = kind == Kind::Bmp24 ? 24 : 32;
        std::vector<uint8_t> v = BmpHeaders(w, h, bpp, 0, 0);
        // BMP rows are padded to a multiple of four bytes: 5 pixels of 24 bits take 15 bytes and
        // occupy 16. The resize below has already zeroed the padding.
        size_t rowBytes = (static_cast<size_t>(w) * bpp / 8 + 3) & ~size_t(3);
        size_t offset = v.size();
        v.resize(offset + rowBytes * h, 0);
        for (int y = 0; y < h; ++y) {
            // The headers announce a bottom-up image, so the first row in the file is the last row
            // of the picture.
            const uint8_t* src = px.data() + static_cast<size_t>(h - 1 - y) * w * 4;
            uint8_t* dst = v.data() + offset + static_cast<size_t>(y) * rowBytes;
            for (int x = 0; x < w; ++x) {
                dst[0] = src[4 * x];
                dst[1] = src[4 * x + 1];
                dst[2] = src[4 * x + 2];
                if (bpp == 32) dst[3] = 0;  // BI_RGB: the fourth byte is unused
                dst += bpp / 8;
            }
        }
        FinishBmp(v, static_cast<uint32_t>(offset));
        return v;
    }
    // RLE8: encoded runs for repeats, absolute runs for the rest.
    std::vector<uint8_t> idx = QuantiseImage(px, w, h);
    std::vector<uint8_t> v = BmpHeaders(w, h, 8, 1, 256);
    Palette p;
    for (int i = 0; i < 256; ++i) {
        v.push_back(p.rgb[i][2]);
        v.push_back(p.rgb[i][1]);
        v.push_back(p.rgb[i][0]);
        v.push_back(0);
    }
    size_t offset = v.size();
    for (int y = 0; y < h; ++y) {
        const uint8_t* row = idx.data() + static_cast<size_t>(h - 1 - y) * w;
        int x = 0;
        while (x < w) {
            int run = 1;
            while (x + run < w && run < 255 && row[x + run] == row[x]) ++run;
            // Two or more equal pixels become a count and a value. The count is one byte, so
            // longer repeats are split at 255.
            if (run >= 2) {
                v.push_back(static_cast<uint8_t>(run));
                v.push_back(row[x]);
                x += run;
                continue;
            }
            // Counts the pixels up to the next equal pair, which is left for an encoded run. For A
            // B C C the stretch is A B. It is at least 1 here, since the first pixel is known to
            // differ from its neighbour or to end the row, so x always moves on.
            int lit = 0;
            while (x + lit < w && lit < 255 && !(x + lit + 1 < w && row[x + lit] == row[x + lit + 1]))
                ++lit;
            // After a zero byte, the values 0, 1 and 2 mean end of line, end of bitmap and a
            // position jump, so an absolute run needs at least 3 pixels. Shorter stretches are
            // written as runs of one.
            if (lit < 3) {
                for (int i = 0; i < lit; ++i) {
                    v.push_back(1);
                    v.push_back(row[x + i]);
                }
            } else {
                v.push_back(0);
                v.push_back(static_cast<uint8_t>(lit));
                v.insert(v.end(), row + x, row + x + lit);
                // Absolute runs are padded to an even number of bytes; the count does not include
                // the padding.
                if (lit & 1) v.push_back(0);
            }
            x += lit;
        }
        v.push_back(0);
        // The last row gets the end-of-bitmap mark in place of an end of line, not in addition to
        // it.
        v.push_back(y == h - 1 ? 1 : 0);  // end of line, end of bitmap
    }
    FinishBmp(v, static_cast<uint32_t>(offset));
    return v;
}

// ---------------------------------------------------------------- GIF

int GifAppend(GifFileType* gif, const GifByteType* data, int n) {
    auto* out = static_cast<std::vector<uint8_t>*>(gif->UserData);
    out->insert(out->end(), data, data + n);
    // giflib compares the result with the number of bytes it handed over and treats a difference
    // as a failed write.
    return n;
}

// With swapped set, red and blue change places, so the same indices show other colours than under
// the global map. The caller releases the result with GifFreeMapObject.
ColorMapObject* MakeMap(bool swapped) {
    Palette p;
    GifColorType colours[256];
    for (int i = 0; i < 256; ++i) {
        colours[i].Red = p.rgb[i][swapped ? 2 : 0];
        colours[i].Green = p.rgb[i][1];
        colours[i].Blue = p.rgb[i][swapped ? 0 : 2];
    }
    return GifMakeMapObject(256, colours);
}

void PutControl(GifFileType* gif, int disposal, int delay, int transparentIndex) {
    // Disposal sits from bit 2 up and bit 0 says whether the transparent index counts; the delay
    // is in hundredths of a second, low byte first. Disposal 2, delay 4 and index 255 give the
    // bytes 9, 4, 0, 255. The block applies to the image written next.
    GifByteType gce[4] = {
        static_cast<GifByteType>((disposal << 2) | (transparentIndex >= 0 ? 1 : 0)),
        static_cast<GifByteType>(delay & 0xFF), static_cast<GifByteType>(delay >> 8),
        static_cast<GifByteType>(transparentIndex >= 0 ? transparentIndex : 0)};
    EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, 4, gce);
}

// Rows in file order: GIF interlace order when interlaced.
std::vector<int> RowOrder(int h, bool interlaced) {
    std::vector<int> order;
    if (!interlaced) {
        for (int y = 0; y < h; ++y) order.push_back(y);
        return order;
    }
    // Four passes cover every row once. For ten rows the order is 0, 8, then 4, then 2, 6, then 1,
    // 3, 5, 7, 9.
    static const int start[4] = {0, 4, 2, 1}, step[4] = {8, 8, 4, 2};
    for (int pass = 0; pass < 4; ++pass)
        for (int y = start[pass]; y < h; y += step[pass]) order.push_back(y);
    return order;
}

std::vector<uint8_t> EncodeGif(const Case& c) {
    // giflib writes into this vector through GifAppend. The flag ok keeps the first checked
    // failure and stops further image data, and a failed file is returned as an empty vector.
    std::vector<uint8_t> out;
    int err = 0;
    GifFileType* gif = EGifOpen(&out, GifAppend, &err);
    if (!gif) return {};
    // Selects the GIF89a signature, the version that defines the extension blocks used below.
    EGifSetGifVersion(gif, true);
    ColorMapObject* global = MakeMap(false);
    bool ok = EGifPutScreenDesc(gif, c.width, c.height, 8, 0, global) == GIF_OK;
    int w = c.width, h = c.height;
    if (c.kind == Kind::GifStill) {
        std::vector<uint8_t> px(static_cast<size_t>(w) * h * 4);
        if (c.content == Content::Flat) FillFlat(px, w, h, false);
        else FillPhoto(px, w, h, false);
        std::vector<uint8_t> idx = QuantiseImage(px, w, h);
        ok = ok && EGifPutImageDesc(gif, 0, 0, w, h, false, nullptr) == GIF_OK;
        for (int y = 0; ok && y < h; ++y)
            ok = EGifPutLine(gif, idx.data() + static_cast<size_t>(y) * w, w) == GIF_OK;
    } else if (c.kind == Kind::GifClip) {
        // Every frame opaque and whole: the scene pans a little per frame.
        std::vector<uint8_t> px(static_cast<size_t>(w) * h * 4);
        for (int i = 0; ok && i < Case::kClipFrames; ++i) {
            // Disposal 1 leaves the frame in place, and -1 means no transparent index.
            PutControl(gif, 1, 4, -1);
            // The same buffer serves every frame: FillPhoto overwrites all of it, with the scene
            // moved by 3 columns and 2 rows each time.
            FillPhoto(px, w, h, false, i * 3, i * 2);
            std::vector<uint8_t> idx = QuantiseImage(px, w, h);
            ok = EGifPutImageDesc(gif, 0, 0, w, h, false, nullptr) == GIF_OK;
            for (int y = 0; ok && y < h; ++y)
                ok = EGifPutLine(gif, idx.data() + static_cast<size_t>(y) * w, w) == GIF_OK;
        }
    } else {
        // Loop forever, as animations on the web do.
        static const GifByteType netscape[] = "NETSCAPE2.0";
        // Sub-block number 1, then the 16-bit repeat count, where 0 stands for endless.
        static const GifByteType loop[3] = {1, 0, 0};
        EGifPutExtensionLeader(gif, APPLICATION_EXT_FUNC_CODE);
        // The length 11 leaves out the terminating zero of the string.
        EGifPutExtensionBlock(gif, 11, netscape);
        EGifPutExtensionBlock(gif, 3, loop);
        EGifPutExtensionTrailer(gif);
        ColorMapObject* local = MakeMap(true);
        std::vector<uint8_t> px(static_cast<size_t>(w) * h * 4);
        for (int i = 0; ok && i < Case::kAnimFrames; ++i) {
            int fw = w, fh = h, left = 0, top = 0;
            // Later frames are patches of varying size. On a 500 x 500 screen, frame 1 is 137 x
            // 133 at 71, 43. Both sides of the screen must be at least 2, or a divisor below
            // becomes 0.
            if (i > 0) {
                // In proportion to the screen (as written for 500 x 500).
                fw = w / 5 + (i * 37) % (w * 3 / 5);
                fh = h * 4 / 25 + (i * 53) % (h * 16 / 25);
                // The remainder keeps the patch inside the screen, and the + 1 keeps the divisor
                // above 0 when the patch is as wide as the screen.
                left = (i * 71) % (w - fw + 1);
                top = (i * 43) % (h - fh + 1);
            }
            // Frame 0 stays; then do-not-dispose, restore to background and
            // restore to previous in turn.
            int disposal = i == 0 ? 1 : 1 + i % 3;
            int transparentIndex = i == 0 ? -1 : 255;
            // Frames 7, 32, 57 and so on are interlaced, so that row order is exercised too.
            bool interlaced = i % 25 == 7;
            PutControl(gif, disposal, 4, transparentIndex);
            FillPhoto(px, fw, fh, false, i * 5, i * 3);
            std::vector<uint8_t> idx = QuantiseImage(px, fw, fh);
            if (transparentIndex >= 0) {
                // A see-through lattice and a hole in the middle.
                int cx = fw / 2, cy = fh / 2, r2 = (std::min(fw, fh) / 4) * (std::min(fw, fh) / 4);
                // The lattice has cells of 8 x 8 pixels, every fourth one clear along each row and
                // column of cells, and moves with the frame number. The hole is a disc with a
                // quarter of the shorter side as radius. Index 255 cannot clash with a picture
                // colour.
                for (int y = 0; y < fh; ++y)
                    for (int x = 0; x < fw; ++x)
                        if ((x / 8 + y / 8 + i) % 4 == 0 ||
                            (x - cx) * (x - cx) + (y - cy) * (y - cy) < r2)
                            idx[static_cast<size_t>(y) * fw + x] = 255;
            }
            // Frames 5, 15, 25 and so on carry the swapped local map; the others use the global
            // one.
            ok = EGifPutImageDesc(gif, left, top, fw, fh, interlaced,
                                  i % 10 == 5 ? local : nullptr) == GIF_OK;
            // giflib only records the interlace flag and writes lines as they arrive, so the rows
            // have to be handed over in interlaced order here.
            for (int y : RowOrder(fh, interlaced)) {
                if (!ok) break;
                ok = EGifPutLine(gif, idx.data() + static_cast<size_t>(y) * fw, fw) == GIF_OK;
            }
        }
        GifFreeMapObject(local);
    }
    GifFreeMapObject(global);
    // Closing writes the trailer and releases gif, so it is done after a failure as well, and the
    // bytes in out are complete only afterwards.
    if (EGifCloseFile(gif, &err) != GIF_OK) ok = false;
    if (!ok) out.clear();
    return out;
}

}  // namespace

std::vector<uint8_t> MakeImage(Content content, int width, int height, bool withAlpha) {
    std::vector<uint8_t> px(static_cast<size_t>(width) * height * 4);
    // Every content other than Flat gets the photo pattern, Anim included.
    if (content == Content::Flat) FillFlat(px, width, height, withAlpha);
    else FillPhoto(px, width, height, withAlpha);
    return px;
}

// libwebp's one-call encoders: lossy at quality 75, lossless at its
// default effort.
std::vector<uint8_t> EncodeWebp(Kind kind, const std::vector<uint8_t>& px, int w, int h) {
    uint8_t* out = nullptr;
    // The two lossy kinds share one call and differ only in their pixels: MakeInput gives
    // WebpLossy an opaque image.
    size_t size = kind == Kind::WebpLossless
                      ? WebPEncodeLosslessBGRA(px.data(), w, h, w * 4, &out)
                      : WebPEncodeBGRA(px.data(), w, h, w * 4, 75.0f, &out);
    // A failed encode reports size 0, which makes an empty vector. The buffer belongs to libwebp
    // and must go back through WebPFree.
    std::vector<uint8_t> bytes(out, out + size);
    WebPFree(out);
    return bytes;
}

void Put24(std::vector<uint8_t>& b, uint32_t v) {
    for (int i = 0; i < 3; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Writes the tag, the payload size and the payload. An odd payload is followed by a zero byte that
// the size leaves out: 5 bytes are stored with size 5 and take 14 in all.
void PutChunk(std::vector<uint8_t>& b, const char* tag, const std::vector<uint8_t>& payload) {
    b.insert(b.end(), tag, tag + 4);
    const uint32_t n = static_cast<uint32_t>(payload.size());
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(n >> (8 * i)));
    b.insert(b.end(), payload.begin(), payload.end());
    if (n & 1) b.push_back(0);
}

// An animation of kAnimFrames lossy frames (quality 75) assembled from
// libwebp's one-call encoder: frame 0 covers the canvas; the others are
// sub-rectangles of varying size with transparent holes (alpha 0 or 255
// only), two in three blended, one in four disposed to background.
std::vector<uint8_t> EncodeWebpAnim(const Case& c) {
    std::vector<uint8_t> vp8x = {0x12, 0, 0, 0};  // animation, alpha
    // The canvas size is stored less one, so a width of 500 is written as 499.
    Put24(vp8x, static_cast<uint32_t>(c.width - 1));
    Put24(vp8x, static_cast<uint32_t>(c.height - 1));
    std::vector<uint8_t> body = {'W', 'E', 'B', 'P'};
    PutChunk(body, "VP8X", vp8x);
    // Four bytes of background colour, then a 16-bit loop count, where 0 means endless.
    PutChunk(body, "ANIM", {0, 0, 0, 0, 0, 0});
    for (int k = 0; k < Case::kAnimFrames; ++k) {
        // The canvas must be larger than 60 x 60, or the divisor is not positive. On 500 x 500,
        // frame 1 is 97 x 113 at 70, 28.
        const int w = k == 0 ? c.width : 60 + (k * 37) % (c.width - 60);
        const int h = k == 0 ? c.height : 60 + (k * 53) % (c.height - 60);
        // Offsets are stored halved, so the lowest bit is cleared to keep them even.
        const int x = k == 0 ? 0 : ((k * 71) % (c.width - w + 1)) & ~1;
        const int y = k == 0 ? 0 : ((k * 29) % (c.height - h + 1)) & ~1;
        std::vector<uint8_t> px(static_cast<size_t>(w) * h * 4);
        FillPhoto(px, w, h, false, k * 13, k * 7);
        // Holes are cells of 16 x 16 pixels, one in five, on diagonals that move with the frame
        // number. Frame 0 stays opaque.
        if (k > 0)
            for (int yy = 0; yy < h; ++yy)
                for (int xx = 0; xx < w; ++xx)
                    if ((xx / 16 + yy / 16 + k) % 5 == 0) px[(static_cast<size_t>(yy) * w + xx) * 4 + 3] = 0;
        uint8_t* out = nullptr;
        const size_t size = WebPEncodeBGRA(px.data(), w, h, w * 4, 75.0f, &out);
        if (size == 0) return {};
        // The frame's chunks: ALPH and VP8 (or VP8 alone), without RIFF and VP8X.
        std::vector<uint8_t> anmf;
        Put24(anmf, static_cast<uint32_t>(x / 2));
        Put24(anmf, static_cast<uint32_t>(y / 2));
        Put24(anmf, static_cast<uint32_t>(w - 1));
        Put24(anmf, static_cast<uint32_t>(h - 1));
        // Frame duration in milliseconds.
        Put24(anmf, 40);
        // Bit 1 turns blending off and bit 0 asks for disposal to the background, so frame 3 has
        // both set.
        anmf.push_back(static_cast<uint8_t>((k % 3 == 0 ? 2 : 0) | (k % 4 == 3 ? 1 : 0)));
        // Starts behind the 12 bytes of RIFF, size and WEBP and steps from chunk to chunk, 8
        // header bytes plus payload plus padding. The end is capped at the file's size, so the
        // copy cannot run past the buffer.
        for (size_t pos = 12; pos + 8 <= size;) {
            const uint32_t n = uint32_t(out[pos + 4]) | uint32_t(out[pos + 5]) << 8 |
                               uint32_t(out[pos + 6]) << 16 | uint32_t(out[pos + 7]) << 24;
            const size_t end = std::min(size, pos + 8 + n + (n & 1));
            // The one-call encoder's own VP8X chunk is left out because the canvas header was
            // already written at the top of the file.
            if (std::memcmp(out + pos, "VP8X", 4) != 0) anmf.insert(anmf.end(), out + pos, out + end);
            pos = end;
        }
        WebPFree(out);
        PutChunk(body, "ANMF", anmf);
    }
    std::vector<uint8_t> file = {'R', 'I', 'F', 'F'};
    // The RIFF size counts everything after itself, beginning with the WEBP tag, and so equals the
    // length of body.
    const uint32_t n = static_cast<uint32_t>(body.size());
    for (int i = 0; i < 4; ++i) file.push_back(static_cast<uint8_t>(n >> (8 * i)));
    file.insert(file.end(), body.begin(), body.end());
    return file;
}

// Returns the finished file, or an empty vector when the encoder failed. Animations build their
// own frames; still kinds other than GIF share one picture from MakeImage and part ways only at
// the encoder.
std::vector<uint8_t> MakeInput(const Case& c) {
    switch (c.kind) {
        case Kind::GifStill:
        case Kind::GifAnim:
        case Kind::GifClip:
            return EncodeGif(c);
        case Kind::WebpAnim:
            return EncodeWebpAnim(c);
        case Kind::ApngAnim:
            // Derived from the cached GIF of the same content and size, which is made first if
            // needed. The recursion ends there, as GifAnim is generated directly.
            return GifToApng(LoadOrMakeInput({Kind::GifAnim, c.content, c.width, c.height}));
        case Kind::WebpGifAnim:
            // The GIF's delay of 4 hundredths.
            return GifToWebp(LoadOrMakeInput({Kind::GifAnim, c.content, c.width, c.height}),
                             c.width, c.height, 40);
        default:
            break;
    }
    // Other kinds get opaque pixels, so no transparency reaches a format that is meant to be
    // tested without it.
    bool alpha = c.kind == Kind::PngRgba || c.kind == Kind::WebpLossyAlpha ||
                 c.kind == Kind::WebpLossless;
    std::vector<uint8_t> px = MakeImage(c.content, c.width, c.height, alpha);
    switch (c.kind) {
        case Kind::JpegBase: return EncodeJpeg(px, c.width, c.height, false);
        case Kind::JpegProg: return EncodeJpeg(px, c.width, c.height, true);
        case Kind::PngRgb:
        case Kind::PngRgba:
        case Kind::PngPal: return EncodePng(c.kind, px, c.width, c.height);
        case Kind::WebpLossy:
        case Kind::WebpLossyAlpha:
        case Kind::WebpLossless: return EncodeWebp(c.kind, px, c.width, c.height);
        default: return EncodeBmp(c.kind, px, c.width, c.height);
    }
}

// Returns the cached file if it can be read in full, otherwise generates the input and tries to
// store it. A failure to store still returns the generated bytes. Nothing checks the cached
// content, so a changed generator needs a new kInputVersion.
std::vector<uint8_t> LoadOrMakeInput(const Case& c) {
    namespace fs = std::filesystem;
    fs::path dir(CacheDir());
    fs::path file = dir / c.FileName();
    {
        std::ifstream in(file, std::ios::binary);
        if (in) {
            in.seekg(0, std::ios::end);
            std::streamoff size = in.tellg();
            in.seekg(0);
            std::vector<uint8_t> bytes(static_cast<size_t>(size));
            // An empty or short file is not used; control falls through and the input is made
            // again.
            if (size > 0 && in.read(reinterpret_cast<char*>(bytes.data()), size)) return bytes;
        }
    }
    std::vector<uint8_t> bytes = MakeInput(c);
    // An empty result means the encoder failed and is not stored, so the next run tries again.
    if (bytes.empty()) return bytes;
    // With an error code these calls report trouble without throwing; a directory that cannot be
    // created shows up when the file is opened for writing.
    std::error_code ec;
    fs::create_directories(dir, ec);
    // Written aside and renamed, so a concurrent run never reads half a file.
    fs::path tmp = file;
    // The random suffix keeps two runs that make the same input from writing to one temporary
    // file.
    tmp += ".tmp" + std::to_string(std::random_device{}());
    {
        std::ofstream out(tmp, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
        if (!out) {
            out.close();
            fs::remove(tmp, ec);
            return bytes;
        }
    }
    // The block above has closed the stream, so buffered bytes are written out before the file
    // gets its final name. Both names are in the same directory, which keeps the rename within one
    // file system.
    fs::rename(tmp, file, ec);
    if (ec) fs::remove(tmp, ec);
    return bytes;
}

}  // namespace ktbench
