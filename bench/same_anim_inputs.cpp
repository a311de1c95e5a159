// The GIF animation of the decode cases as an APNG and as a WebP, so that
// the three formats can be played against one another on the same pictures.
#include <gif_lib.h>
#include <png.h>
#include <webp/encode.h>
#include <zlib.h>

#include <csetjmp>
#include <cstring>

#include "bench_inputs.h"
#include "lib_errors.h"
#include "raw_codecs.h"

namespace ktbench {

namespace {

// giflib carries a pointer to this cursor as its UserData. The bytes are borrowed, so the GIF
// buffer has to stay alive until DGifCloseFile. ReadMemory keeps pos at or below size, which is
// why size - pos cannot wrap.
struct Memory {
    const uint8_t* data;
    size_t size, pos;
};

// Hands giflib at most what is left: with 10 bytes remaining and n = 256 it copies 10 and returns
// 10, and the next call returns 0. A count shorter than the request is how giflib learns that the
// data has ended.
int ReadMemory(GifFileType* gif, GifByteType* out, int n) {
    auto* m = static_cast<Memory*>(gif->UserData);
    const size_t k = std::min(static_cast<size_t>(n), m->size - m->pos);
    std::memcpy(out, m->data + m->pos, k);
    m->pos += k;
    return static_cast<int>(k);
}

// Most significant byte first, the order PNG uses for every integer: 300 is appended as 00 00 01
// 2C.
void PutBe32(std::vector<uint8_t>& b, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(v >> s));
}

// The type must point at four characters or more. The length field counts the data alone, while
// the CRC covers type and data, so the CRC's start is noted only after the length has been
// written. Empty data still gives a 12-byte chunk, as for IEND.
void PngChunk(std::vector<uint8_t>& out, const char* type, const std::vector<uint8_t>& data) {
    PutBe32(out, static_cast<uint32_t>(data.size()));
    const size_t at = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data.begin(), data.end());
    PutBe32(out, static_cast<uint32_t>(crc32(0, out.data() + at, static_cast<uInt>(4 + data.size()))));
}

void AppendPng(png_structp png, png_bytep data, png_size_t n) {
    auto* out = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + n);
}
// There is nothing to flush in a vector, but libpng still needs a function here: given null it
// would fall back to its stdio flush, which takes the io pointer for a FILE.
void NoFlush(png_structp) {}

// An RGBA image through libpng at its default filters and compression.
bool WriteRgba(png_structp png, png_infop info, std::vector<uint8_t>* out, int w, int h,
               const uint8_t* rgba) {
    // A libpng error that jumps through png_jmpbuf comes back here. The structs and the output
    // vector belong to the caller, so the jump leaves nothing of this function's to release and
    // ImageData can still destroy both structs.
    if (setjmp(png_jmpbuf(png))) return false;
    png_set_write_fn(png, out, AppendPng, NoFlush);
    png_set_IHDR(png, info, png_uint_32(w), png_uint_32(h), 8, PNG_COLOR_TYPE_RGB_ALPHA,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int y = 0; y < h; ++y)
        png_write_row(png, const_cast<png_bytep>(rgba + static_cast<size_t>(y) * w * 4));
    png_write_end(png, info);
    return true;
}

// The image data of an RGBA image as libpng compresses it (its IDAT
// chunks' contents, joined).
std::vector<uint8_t> ImageData(int w, int h, const std::vector<uint8_t>& rgba) {
    std::vector<uint8_t> file;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, PngQuietError,
                                              PngQuietWarning);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    // A null info stands for a failure of either create call, so the writer runs only with both
    // structs present.
    const bool ok = info && WriteRgba(png, info, &file, w, h, rgba.data());
    png_destroy_write_struct(&png, &info);
    std::vector<uint8_t> data;
    // Starts behind the 8-byte signature. A chunk is length, type, n data bytes and CRC, so the
    // next one begins 12 + n further on: 52 bytes for n = 40. After a failed write the loop does
    // not run, and the empty result is the error signal for GifToApng.
    for (size_t p = 8; ok && p + 12 <= file.size();) {
        const uint32_t n = uint32_t(file[p]) << 24 | uint32_t(file[p + 1]) << 16 |
                           uint32_t(file[p + 2]) << 8 | file[p + 3];
        // Consecutive IDAT chunks are pieces of one zlib stream, so their joined contents can go
        // into a single IDAT or fdAT.
        if (std::memcmp(&file[p + 4], "IDAT", 4) == 0)
            data.insert(data.end(), file.begin() + long(p + 8), file.begin() + long(p + 8 + n));
        p += 12 + n;
    }
    return data;
}

}  // namespace

// Every image of the GIF becomes a frame of its rectangle: transparent
// indices alpha 0 blended over (opaque images replace), disposal 2 and 3 as
// dispose ops background and previous, the delay in hundredths. The first
// image covers the screen and is the default image.
std::vector<uint8_t> GifToApng(const std::vector<uint8_t>& gifBytes) {
    Memory m{gifBytes.data(), gifBytes.size(), 0};
    int err = 0;
    GifFileType* gif = DGifOpen(&m, ReadMemory, &err);
    if (!gif) return {};
    std::vector<uint8_t> out;
    if (DGifSlurp(gif) == GIF_OK && gif->ImageCount > 0) {
        out = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
        std::vector<uint8_t> b;
        PutBe32(b, uint32_t(gif->SWidth));
        PutBe32(b, uint32_t(gif->SHeight));
        // 8 bits, colour type 6 (RGBA), then default compression, default filtering and no
        // interlace. These have to agree with WriteRgba, because this one header governs the
        // decoding of every frame's data.
        b.insert(b.end(), {8, 6, 0, 0, 0});
        PngChunk(out, "IHDR", b);
        b.clear();
        // Frame count, then the number of plays, where 0 means endless. acTL has to come before
        // the first IDAT for the file to count as animated.
        PutBe32(b, uint32_t(gif->ImageCount));
        PutBe32(b, 0);
        PngChunk(out, "acTL", b);
        // fcTL and fdAT share one running number, and IDAT has none. Three images give fcTL 0,
        // fcTL 1, fdAT 2, fcTL 3, fdAT 4.
        uint32_t seq = 0;
        for (int i = 0; i < gif->ImageCount; ++i) {
            const SavedImage& si = gif->SavedImages[i];
            const GifImageDesc& d = si.ImageDesc;
            GraphicsControlBlock gcb{};
            // Set before the lookup for images without a graphics control extension; the zero from
            // the initialiser would make palette index 0 transparent.
            gcb.TransparentColor = NO_TRANSPARENT_COLOR;
            DGifSavedExtensionToGCB(gif, i, &gcb);
            const ColorMapObject* map = d.ColorMap ? d.ColorMap : gif->SColorMap;
            std::vector<uint8_t> rgba(static_cast<size_t>(d.Width) * d.Height * 4, 0);
            for (size_t p = 0; p < static_cast<size_t>(d.Width) * d.Height; ++p) {
                const int index = si.RasterBits[p];
                // Skipped pixels keep the zeros the buffer was filled with. The second test also
                // keeps indices past the end of the palette from reading outside Colors.
                if (index == gcb.TransparentColor || index >= map->ColorCount) continue;
                const GifColorType& c = map->Colors[index];
                rgba[4 * p] = c.Red;
                rgba[4 * p + 1] = c.Green;
                rgba[4 * p + 2] = c.Blue;
                rgba[4 * p + 3] = 255;
            }
            b.clear();
            PutBe32(b, seq++);
            PutBe32(b, uint32_t(d.Width));
            PutBe32(b, uint32_t(d.Height));
            PutBe32(b, uint32_t(d.Left));
            PutBe32(b, uint32_t(d.Top));
            // The delay is a fraction of two 16-bit numbers with 100 as denominator: a DelayTime
            // of 10 becomes 00 0A 00 64, a tenth of a second.
            b.push_back(uint8_t(gcb.DelayTime >> 8));
            b.push_back(uint8_t(gcb.DelayTime));
            b.push_back(0);
            b.push_back(100);
            b.push_back(gcb.DisposalMode == DISPOSE_BACKGROUND ? 1
                        : gcb.DisposalMode == DISPOSE_PREVIOUS ? 2
                                                               : 0);
            b.push_back(gcb.TransparentColor == NO_TRANSPARENT_COLOR ? 0 : 1);
            PngChunk(out, "fcTL", b);
            const std::vector<uint8_t> data = ImageData(d.Width, d.Height, rgba);
            // One failed frame drops the whole file, since acTL has already promised the full
            // count. Leaving by break lets the GIF still be closed.
            if (data.empty()) {
                out.clear();
                break;
            }
            if (i == 0) {
                PngChunk(out, "IDAT", data);
            } else {
                b.clear();
                PutBe32(b, seq++);
                b.insert(b.end(), data.begin(), data.end());
                PngChunk(out, "fdAT", b);
            }
        }
        if (!out.empty()) PngChunk(out, "IEND", {});
    }
    DGifCloseFile(gif, &err);
    return out;
}

// Every picture of the GIF, as giflib composites it, a lossless frame of
// the whole canvas (drawn without blending, never disposed).
std::vector<uint8_t> GifToWebp(const std::vector<uint8_t>& gifBytes, int width, int height,
                               int delayMs) {
    const int stride = width * 4;
    std::vector<uint8_t> canvas(static_cast<size_t>(stride) * height);
    std::vector<uint8_t> body = {'W', 'E', 'B', 'P'};
    // WebP stores its integers least significant byte first, the reverse of PutBe32.
    auto put24 = [](std::vector<uint8_t>& v, uint32_t x) {
        for (int i = 0; i < 3; ++i) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
    };
    auto chunk = [](std::vector<uint8_t>& v, const char* tag, const std::vector<uint8_t>& p) {
        v.insert(v.end(), tag, tag + 4);
        const uint32_t n = static_cast<uint32_t>(p.size());
        for (int i = 0; i < 4; ++i) v.push_back(static_cast<uint8_t>(n >> (8 * i)));
        v.insert(v.end(), p.begin(), p.end());
        // RIFF chunks start at even offsets. The pad byte is not counted in the size: a 7-byte
        // payload is stored with size 7 and takes 16 bytes with its header.
        if (n & 1) v.push_back(0);
    };
    std::vector<uint8_t> vp8x = {0x12, 0, 0, 0};
    // Canvas and frame sizes are stored minus one, so a width of 480 is written as 479.
    put24(vp8x, uint32_t(width - 1));
    put24(vp8x, uint32_t(height - 1));
    chunk(body, "VP8X", vp8x);
    chunk(body, "ANIM", {0, 0, 0, 0, 0, 0});
    bool ok = true;
    RawGifOptions o;
    o.onFrame = [&](int) {
        // Lossless with exact on: transparent pixels keep their colour too.
        WebPConfig config;
        WebPPicture picture;
        WebPMemoryWriter writer;
        WebPMemoryWriterInit(&writer);
        ok = ok && WebPConfigInit(&config) && WebPPictureInit(&picture);
        config.lossless = 1;
        config.exact = 1;
        picture.use_argb = 1;
        picture.width = width;
        picture.height = height;
        picture.writer = WebPMemoryWrite;
        picture.custom_ptr = &writer;
        ok = ok && WebPPictureImportBGRA(&picture, canvas.data(), stride) &&
             WebPEncode(&config, &picture);
        WebPPictureFree(&picture);
        const uint8_t* encoded = writer.mem;
        const size_t size = writer.size;
        // The first 12 bytes of the encoder's output are RIFF, a size and WEBP. An ANMF payload
        // takes the image chunks without that header, so anything not longer than 12 holds no
        // picture.
        ok = ok && size > 12;
        std::vector<uint8_t> anmf;
        put24(anmf, 0);
        put24(anmf, 0);
        put24(anmf, uint32_t(width - 1));
        put24(anmf, uint32_t(height - 1));
        put24(anmf, uint32_t(delayMs));
        anmf.push_back(2);  // no blending, no disposal
        if (size > 12) anmf.insert(anmf.end(), encoded + 12, encoded + size);
        WebPMemoryWriterClear(&writer);
        chunk(body, "ANMF", anmf);
    };
    // The decode has to stand on the left: its callbacks fill body and may clear ok, which is read
    // only afterwards.
    if (RawGifDecode(gifBytes.data(), gifBytes.size(), canvas.data(), stride, o) <= 0 || !ok)
        return {};
    std::vector<uint8_t> file = {'R', 'I', 'F', 'F'};
    // The RIFF size counts everything after the size field, including the WEBP tag that body
    // starts with, so the file is 8 bytes longer than this number.
    const uint32_t n = static_cast<uint32_t>(body.size());
    for (int i = 0; i < 4; ++i) file.push_back(static_cast<uint8_t>(n >> (8 * i)));
    file.insert(file.end(), body.begin(), body.end());
    return file;
}

}  // namespace ktbench
