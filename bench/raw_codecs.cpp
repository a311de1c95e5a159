/*
 * Decodes JPEG, PNG, GIF and WebP data from memory into caller-supplied rows of B,G,R,A pixels,
 * and encodes such rows into a growable byte sink. libjpeg and libpng report errors by jumping, so
 * their code sets a jump target before the coding calls and releases the library state on both
 * ways out. The PNG and WebP encoders append at the sink's current position, so a caller resets it
 * between runs, while the JPEG encoder starts at the front of the sink's storage. The animated
 * decoders overwrite one output buffer for every frame, so each frame has to be used inside the
 * callback.
 */
#include "raw_codecs.h"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <gif_lib.h>
#include <webp/decode.h>
#include <webp/demux.h>
#include <webp/encode.h>
#include <zlib.h>

#include "codecs/webp_codec.h"
#include "lib_errors.h"

namespace ktbench {

// ---------------------------------------------------------------- streams

ViewStream::ViewStream(const uint8_t* data, size_t size) : data_(data), size_(size) {
    table_.read = &Read;
    table_.write = &Write;
    table_.tell = &Tell;
    table_.seek = &Seek;
    table_.extra = &Extra;
    // The callbacks are static and find the object through this pointer, so the stream must stay
    // at one address while its table is in use; a copied object would still point at the first
    // one.
    table_.user = this;
}

int32_t ViewStream::Read(void* user, void* buffer, int32_t count) {
    auto* self = static_cast<ViewStream*>(user);
    // The end of the data is reported as 0 bytes, not as an error. Returning here also keeps the
    // subtraction below from wrapping.
    if (count <= 0 || self->pos_ >= self->size_) return 0;
    size_t n = std::min(static_cast<size_t>(count), self->size_ - self->pos_);
    std::memcpy(buffer, self->data_ + self->pos_, n);
    self->pos_ += n;
    return static_cast<int32_t>(n);
}

int32_t ViewStream::Tell(void* user) {
    return static_cast<int32_t>(static_cast<ViewStream*>(user)->pos_);
}

// A whence of 0 counts from the start, any other value from the current position; there is no mode
// relative to the end.
int32_t ViewStream::Seek(void* user, int32_t offset, int32_t whence) {
    auto* self = static_cast<ViewStream*>(user);
    int64_t target = whence == 0 ? offset : static_cast<int64_t>(self->pos_) + offset;
    // Clamping keeps pos_ within 0..size_, which Read relies on. With 100 bytes and pos_ at 90, a
    // relative seek of 20 lands on 100 and the next Read returns 0. The sum is formed in 64 bits
    // so that it cannot overflow before the clamp.
    target = std::max<int64_t>(0, std::min<int64_t>(target, static_cast<int64_t>(self->size_)));
    self->pos_ = static_cast<size_t>(target);
    return static_cast<int32_t>(self->pos_);
}

ByteSink::ByteSink() {
    table_.read = &Read;
    table_.write = &Write;
    table_.tell = &Tell;
    table_.seek = &Seek;
    table_.extra = &Extra;
    table_.user = this;
}

// Writes at pos_, overwriting what is there and growing the buffer when needed. The source must
// not lie inside buf_, because the resize can move the storage.
void ByteSink::Append(const void* data, size_t n) {
    // Growth at least doubles the buffer, so many small appends cost few reallocations. With 100
    // bytes held and pos_ at 90, appending 20 needs 110 and resizes to 200; a first append of 500
    // to an empty buffer resizes to exactly 500.
    if (pos_ + n > buf_.size()) buf_.resize(std::max(pos_ + n, buf_.size() * 2));
    std::memcpy(buf_.data() + pos_, data, n);
    pos_ += n;
    // size_ is the furthest byte written, not the cursor. After 1000 bytes, seeking to 4 and
    // writing 4 more leaves pos_ at 8 and size_ at 1000, so a writer can go back and patch a
    // header.
    size_ = std::max(size_, pos_);
}

int32_t ByteSink::Write(void* user, void* buffer, int32_t count) {
    if (count <= 0) return 0;
    static_cast<ByteSink*>(user)->Append(buffer, static_cast<size_t>(count));
    return count;
}

int32_t ByteSink::Tell(void* user) { return static_cast<int32_t>(static_cast<ByteSink*>(user)->pos_); }

int32_t ByteSink::Seek(void* user, int32_t offset, int32_t whence) {
    auto* self = static_cast<ByteSink*>(user);
    int64_t target = whence == 0 ? offset : static_cast<int64_t>(self->pos_) + offset;
    // Only the lower end is clamped: a writer may move beyond what it has written. Seeking alone
    // changes neither size_ nor the storage; the next Append does that.
    self->pos_ = static_cast<size_t>(std::max<int64_t>(0, target));
    return static_cast<int32_t>(self->pos_);
}

// ---------------------------------------------------------------- JPEG

bool RawJpegDecode(const uint8_t* data, size_t size, uint8_t* out, int stride) {
    jpeg_decompress_struct d;
    JpegFail err;
    // The error manager has to be in place before jpeg_create_decompress, which can already report
    // an error through it.
    d.err = QuietJpegErrors(err);
    // Every fatal libjpeg error below lands here, an empty input included. Warnings do not jump,
    // so data that breaks off inside the scan can still end in true, with the rest of the picture
    // filled in by the library.
    if (setjmp(err.jump)) {
        jpeg_destroy_decompress(&d);
        return false;
    }
    jpeg_create_decompress(&d);
    jpeg_mem_src(&d, const_cast<unsigned char*>(data), static_cast<unsigned long>(size));
    jpeg_read_header(&d, TRUE);
    // jpeg_read_header sets the default output format from the file, so these choices must come
    // after it, and before jpeg_start_decompress fixes them.
    d.out_color_space = JCS_EXT_BGRA;
    d.dct_method = JDCT_IFAST;
    jpeg_start_decompress(&d);
    while (d.output_scanline < d.output_height) {
        // output_scanline is advanced by the library with each row read, so it serves as both loop
        // counter and row index. The cast makes the offset a size_t product, which does not
        // overflow an int on large images.
        JSAMPROW row = out + static_cast<size_t>(d.output_scanline) * stride;
        jpeg_read_scanlines(&d, &row, 1);
    }
    jpeg_finish_decompress(&d);
    jpeg_destroy_decompress(&d);
    return true;
}

bool RawJpegEncode(const uint8_t* px, int w, int h, int stride, bool bgraInput, ByteSink& sink) {
    jpeg_compress_struct c;
    JpegFail err;
    // jpeg_mem_dest writes into the sink's buffer; it only allocates a buffer
    // of its own when that one is too small.
    unsigned char* outBuffer = sink.raw();
    // This is the storage already allocated, not the bytes in use. An empty sink gives 0, and
    // libjpeg then starts with a buffer of its own.
    unsigned long outSize = static_cast<unsigned long>(sink.capacity());
    c.err = QuietJpegErrors(err);
    // On failure the sink's size and position stay as they were, though the bytes in its storage
    // may already have been overwritten.
    if (setjmp(err.jump)) {
        jpeg_destroy_compress(&c);
        return false;
    }
    jpeg_create_compress(&c);
    jpeg_mem_dest(&c, &outBuffer, &outSize);
    c.image_width = static_cast<JDIMENSION>(w);
    c.image_height = static_cast<JDIMENSION>(h);
    c.input_components = bgraInput ? 4 : 3;
    c.in_color_space = bgraInput ? JCS_EXT_BGRA : JCS_RGB;
    // The defaults depend on in_color_space, so that is set first; they also reset the coding and
    // density fields, so those are set afterwards.
    jpeg_set_defaults(&c);
    // Optimised tables need statistics over the whole image, so the entropy-coded data is only
    // written out in jpeg_finish_compress.
    c.optimize_coding = TRUE;
    c.smoothing_factor = 0;
    jpeg_set_quality(&c, 50, FALSE);
    c.density_unit = 1;
    c.X_density = 96;
    c.Y_density = 96;
    jpeg_start_compress(&c, TRUE);
    // The scratch row belongs to the image pool of libjpeg and is released with it, on the error
    // path too, so nothing here frees it.
    JSAMPARRAY rgb = bgraInput ? nullptr
                               : (*c.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&c),
                                                        JPOOL_IMAGE,
                                                        static_cast<JDIMENSION>(w * 3 + 8), 1);
    const uint8_t* src = px;
    while (c.next_scanline < c.image_height) {
        JSAMPROW row;
        if (bgraInput) {
            row = const_cast<JSAMPROW>(src);
        } else {
            row = rgb[0];
            for (int x = 0; x < w; ++x) {
                // Swaps the first and third bytes and drops alpha: a source pixel 10, 20, 30, 255
                // becomes 30, 20, 10.
                row[3 * x] = src[4 * x + 2];
                row[3 * x + 1] = src[4 * x + 1];
                row[3 * x + 2] = src[4 * x];
            }
        }
        jpeg_write_scanlines(&c, &row, 1);
        src += stride;
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    // outBuffer and outSize are final only after jpeg_finish_compress has run. A changed pointer
    // means the library moved to a malloc'd buffer, which the caller has to free.
    if (outBuffer != sink.raw()) {
        // Outgrew the sink: keep the bytes and let the next run fit.
        sink.Reset();
        // The append also enlarges the sink: with 1000 bytes of storage and 1500 of output it
        // becomes 2000, so the same image goes straight into the sink next time.
        sink.Append(outBuffer, outSize);
        std::free(outBuffer);
    } else {
        sink.SetSize(outSize);
    }
    return true;
}

// ---------------------------------------------------------------- PNG

namespace {

// Read cursor handed to libpng as its I/O pointer. pos never exceeds size, which the bounds check
// in PngReadMemory needs.
struct PngMemory {
    const uint8_t* data;
    size_t size;
    size_t pos;
};

void PngReadMemory(png_structp png, png_bytep out, png_size_t n) {
    auto* m = static_cast<PngMemory*>(png_get_io_ptr(png));
    // Comparing with the remaining bytes avoids the overflow that pos + n could have. png_error
    // does not return: it jumps to the setjmp in PngDecodeRows, so the copy below is never reached
    // on a short input.
    if (n > m->size - m->pos) png_error(png, "Read Error");
    std::memcpy(out, m->data + m->pos, n);
    m->pos += n;
}

void PngWriteSink(png_structp png, png_bytep data, png_size_t n) {
    static_cast<ByteSink*>(png_get_io_ptr(png))->Append(data, n);
}

// Runs all libpng calls that may jump. It is separate from RawPngDecode so that the structs are
// destroyed there, on success and failure alike, and no local that changes after setjmp is needed
// after a jump.
bool PngDecodeRows(png_structp png, png_infop info, PngMemory* memory, uint8_t* out, int stride) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_set_read_fn(png, memory, PngReadMemory);
    png_read_info(png, info);
    // This is the colour type of the file; the tests below keep using it although the
    // transformations change the type of the rows.
    int type = png_get_color_type(png, info);
    if (png_get_bit_depth(png, info) == 16) png_set_strip_16(png);
    if (type == PNG_COLOR_TYPE_GRAY || type == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(png);
    if (type != PNG_COLOR_TYPE_RGB && type != PNG_COLOR_TYPE_RGB_ALPHA) png_set_expand(png);
    if (png_get_valid(png, info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png);
    // Adds an opaque alpha byte only to rows that have no alpha by then, so alpha from the file or
    // from tRNS is kept.
    png_set_filler(png, 0xFF, PNG_FILLER_AFTER);
    // Grey images need no swap, since their three channels are equal. Palette images carry the
    // colour bit and are swapped after expansion.
    if (type & PNG_COLOR_MASK_COLOR) png_set_bgr(png);
    // Gives 7 passes for an interlaced file and 1 otherwise. It must come before
    // png_read_update_info, which settles the row layout.
    int passes = png_set_interlace_handling(png);
    png_read_update_info(png, info);
    // Guards the caller's buffer: png_read_row writes as many bytes as the transformed row has, so
    // anything but 4 per pixel is refused before the first row.
    if (png_get_rowbytes(png, info) != static_cast<png_size_t>(png_get_image_width(png, info)) * 4)
        return false;
    png_uint_32 h = png_get_image_height(png, info);
    for (int pass = 0; pass < passes; ++pass) {
        // Each pass goes over the same rows again, because an interlaced pass fills in only part
        // of the pixels and keeps the others from earlier passes.
        uint8_t* row = out;
        for (png_uint_32 y = 0; y < h; ++y, row += stride) png_read_row(png, row, nullptr);
    }
    // Reads the chunks after the pixels; an error there returns false even though the rows are
    // already written.
    png_read_end(png, info);
    return true;
}

bool PngEncodeRows(png_structp png, png_infop info, ByteSink* sink, const uint8_t* px, int w, int h,
                   int stride) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_set_write_fn(png, sink, PngWriteSink, PngNoFlush);
    png_set_compression_level(png, 0);
    png_set_compression_strategy(png, Z_FILTERED);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
    png_set_IHDR(png, info, static_cast<png_uint_32>(w), static_cast<png_uint_32>(h), 8,
                 PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    // The header declares RGBA while the host rows are B,G,R,A; libpng swaps a copy of each row,
    // so the source pixels stay unchanged.
    png_set_bgr(png);
    png_write_info(png, info);
    int passes = png_set_interlace_handling(png);
    for (int pass = 0; pass < passes; ++pass)
        for (int y = 0; y < h; ++y)
            png_write_row(png, const_cast<png_bytep>(px + static_cast<size_t>(y) * stride));
    png_write_end(png, info);
    return true;
}

}  // namespace

bool RawPngDecode(const uint8_t* data, size_t size, uint8_t* out, int stride) {
    PngMemory memory{data, size, 0};
    png_structp png =
        png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, PngQuietError, PngQuietWarning);
    if (!png) return false;
    png_infop info = png_create_info_struct(png);
    // A failed info allocation skips decoding but still reaches the destroy call, which accepts a
    // null info.
    bool ok = info && PngDecodeRows(png, info, &memory, out, stride);
    png_destroy_read_struct(&png, &info, nullptr);
    return ok;
}

bool RawPngEncode(const uint8_t* px, int w, int h, int stride, ByteSink& sink) {
    png_structp png =
        png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, PngQuietError, PngQuietWarning);
    if (!png) return false;
    png_infop info = png_create_info_struct(png);
    bool ok = info && PngEncodeRows(png, info, &sink, px, w, h, stride);
    png_destroy_write_struct(&png, &info);
    return ok;
}

// ---------------------------------------------------------------- GIF

namespace {

struct GifMemory {
    const uint8_t* data;
    size_t size;
    size_t pos;
};

int GifReadMemory(GifFileType* gif, GifByteType* out, int n) {
    auto* m = static_cast<GifMemory*>(gif->UserData);
    if (n <= 0) return 0;
    // Hands over what is left when less than n remains; giflib treats the short count as a read
    // error.
    size_t k = std::min(static_cast<size_t>(n), m->size - m->pos);
    std::memcpy(out, m->data + m->pos, k);
    m->pos += k;
    return static_cast<int>(k);
}

}  // namespace

int RawGifDecode(const uint8_t* data, size_t size, uint8_t* out, int stride,
                 const RawGifOptions& options) {
    GifMemory memory{data, size, 0};
    int err = 0;
    GifFileType* gif = DGifOpen(&memory, GifReadMemory, &err);
    if (!gif) return -1;
    const int sw = gif->SWidth, sh = gif->SHeight;
    const size_t canvasBytes = static_cast<size_t>(sw) * sh * 4;
    std::vector<uint32_t> canvas;
    std::vector<uint32_t> saved;
    std::vector<GifByteType> line(static_cast<size_t>(sw));
    // The canvas starts fully transparent and keeps the picture between frames, so an image
    // covering only part of the screen leaves the rest as it was.
    if (options.composite) canvas.assign(static_cast<size_t>(sw) * sh, 0);
    uint32_t table[256];
    bool transparent = false;
    int transparentIndex = -1;
    int disposal = 0;
    int frames = 0;
    bool done = false;
    while (!done) {
        GifRecordType type;
        if (DGifGetRecordType(gif, &type) == GIF_ERROR) break;
        switch (type) {
            case IMAGE_DESC_RECORD_TYPE: {
                if (DGifGetImageDesc(gif) == GIF_ERROR) {
                    done = true;
                    break;
                }
                const GifImageDesc& d = gif->Image;
                // Images that are empty or reach outside the screen end decoding. This check keeps
                // the canvas indexing and the screen-wide line buffer in bounds: on a screen 100
                // wide, Left 60 with Width 50 gives 110 and is refused.
                if (d.Left < 0 || d.Top < 0 || d.Width <= 0 || d.Height <= 0 ||
                    d.Left + d.Width > sw || d.Top + d.Height > sh) {
                    // The break leaves only the switch, so done is what ends the record loop; the
                    // same pairing is used in the cases below.
                    done = true;
                    break;
                }
                const ColorMapObject* map = d.ColorMap ? d.ColorMap : gif->SColorMap;
                const int count = map ? map->ColorCount : 0;
                const bool drawing = options.composite;
                const int disposeAs = options.restoreAsNone && disposal == 3 ? 1 : disposal;
                if (drawing) {
                    // The palette as B,G,R,A words, once per image.
                    for (int i = 0; i < count && i < 256; ++i) {
                        const GifColorType& e = map->Colors[i];
                        // Red 0x11, green 0x22, blue 0x33 give 0xFF112233, which a little-endian
                        // machine stores as 33 22 11 FF.
                        table[i] = 0xFF000000u | uint32_t(e.Red) << 16 | uint32_t(e.Green) << 8 |
                                   e.Blue;
                    }
                    // The area must be saved before this image is drawn over it; only the image's
                    // own rectangle can change, so only that is kept.
                    if (disposeAs == 3) {
                        saved.resize(static_cast<size_t>(d.Width) * d.Height);
                        for (int y = 0; y < d.Height; ++y)
                            std::memcpy(&saved[static_cast<size_t>(y) * d.Width],
                                        &canvas[static_cast<size_t>(d.Top + y) * sw + d.Left],
                                        static_cast<size_t>(d.Width) * 4);
                    }
                }
                // Interlaced rows arrive in four passes. For a height of 10 they are 0 and 8, then
                // 4, then 2 and 6, then 1, 3, 5, 7 and 9.
                static const int start[4] = {0, 4, 2, 1}, step[4] = {8, 8, 4, 2};
                const int passes = d.Interlace ? 4 : 1;
                bool bad = false;
                for (int pass = 0; pass < passes && !bad; ++pass) {
                    const int y0 = d.Interlace ? start[pass] : 0, dy = d.Interlace ? step[pass] : 1;
                    for (int y = y0; y < d.Height && !bad; y += dy) {
                        if (DGifGetLine(gif, line.data(), d.Width) == GIF_ERROR) {
                            bad = true;
                            break;
                        }
                        if (!drawing) continue;
                        uint32_t* dst = &canvas[static_cast<size_t>(d.Top + y) * sw + d.Left];
                        for (int x = 0; x < d.Width; ++x) {
                            const int i = line[static_cast<size_t>(x)];
                            // Tested before the range check, so a transparent index may lie
                            // outside the palette.
                            if (transparent && i == transparentIndex) continue;
                            // Entries from count on were not filled for this image. Without any
                            // palette count is 0, and the first pixel that is not transparent ends
                            // decoding.
                            if (i >= count) {
                                bad = true;
                                break;
                            }
                            dst[x] = table[i];
                        }
                    }
                }
                // A damaged image is neither copied out nor counted; out keeps the previous frame.
                if (bad) {
                    done = true;
                    break;
                }
                if (drawing) {
                    // The output is taken before disposal, which prepares the canvas for the next
                    // image and must not show in this one.
                    if (stride == sw * 4) {
                        std::memcpy(out, canvas.data(), canvasBytes);
                    } else {
                        for (int y = 0; y < sh; ++y)
                            std::memcpy(out + static_cast<size_t>(y) * stride,
                                        &canvas[static_cast<size_t>(y) * sw],
                                        static_cast<size_t>(sw) * 4);
                    }
                    if (disposeAs == 2) {
                        for (int y = 0; y < d.Height; ++y)
                            std::memset(&canvas[static_cast<size_t>(d.Top + y) * sw + d.Left], 0,
                                        static_cast<size_t>(d.Width) * 4);
                    } else if (disposeAs == 3) {
                        for (int y = 0; y < d.Height; ++y)
                            std::memcpy(&canvas[static_cast<size_t>(d.Top + y) * sw + d.Left],
                                        &saved[static_cast<size_t>(y) * d.Width],
                                        static_cast<size_t>(d.Width) * 4);
                    }
                }
                // The index is zero-based. The callback also runs when composite is off, in which
                // case out was never written.
                if (options.onFrame) options.onFrame(frames);
                ++frames;
                break;
            }
            case EXTENSION_RECORD_TYPE: {
                int code = 0;
                GifByteType* block = nullptr;
                if (DGifGetExtension(gif, &code, &block) == GIF_ERROR) {
                    done = true;
                    break;
                }
                // block[0] is the length of the sub-block, so at least 4 is needed to read up to
                // block[4]. Flags of 0x09 give transparent = 1 and disposal = 2.
                if (block && code == GRAPHICS_EXT_FUNC_CODE && block[0] >= 4) {
                    transparent = block[1] & 1;
                    if (transparent) transparentIndex = block[4];
                    disposal = (block[1] >> 2) & 7;
                }
                // The remaining sub-blocks must be consumed, or the next record type would be read
                // from the middle of this extension; block becomes null at the end.
                while (block) {
                    if (DGifGetExtensionNext(gif, &block) == GIF_ERROR) {
                        done = true;
                        break;
                    }
                }
                break;
            }
            case TERMINATE_RECORD_TYPE:
            default:
                done = true;
                break;
        }
    }
    DGifCloseFile(gif, &err);
    // A file that breaks off later still returns the frames finished so far, which can be 0; -1 is
    // kept for a failed open.
    return frames;
}

// ---------------------------------------------------------------- WebP

bool RawWebpDecode(const uint8_t* data, size_t size, uint8_t* out, int stride) {
    int w = 0, h = 0;
    if (!WebPGetInfo(data, size, &w, &h)) return false;
    // The last row needs only its pixels, not a full stride: width 100, height 3 and stride 512
    // give 1024 + 400 = 1424, so a buffer without trailing padding is accepted.
    const size_t bytes = static_cast<size_t>(stride) * (h - 1) + static_cast<size_t>(w) * 4;
    return WebPDecodeBGRAInto(data, size, out, bytes, stride) != nullptr;
}

int RawWebpAnimDecode(const uint8_t* data, size_t size, uint8_t* out, int stride,
                      const std::function<void(int)>& onFrame) {
    WebPAnimDecoderOptions options;
    if (!WebPAnimDecoderOptionsInit(&options)) return -1;
    options.color_mode = MODE_BGRA;
    options.use_threads = 0;
    // Borrows the caller's bytes, which must stay alive until the decoder is deleted.
    const WebPData webp = {data, size};
    WebPAnimDecoder* dec = WebPAnimDecoderNew(&webp, &options);
    if (dec == nullptr) return -1;
    WebPAnimInfo info;
    WebPAnimDecoderGetInfo(dec, &info);
    const size_t row = static_cast<size_t>(info.canvas_width) * 4;
    int frames = 0;
    while (WebPAnimDecoderHasMoreFrames(dec)) {
        uint8_t* canvas = nullptr;
        int timestamp = 0;
        // The canvas belongs to the decoder and is valid only until its next call, hence the copy.
        // A failed frame ends the loop, and the frames before it are still counted.
        if (!WebPAnimDecoderGetNext(dec, &canvas, &timestamp)) break;
        for (uint32_t y = 0; y < info.canvas_height; ++y)
            std::memcpy(out + y * static_cast<size_t>(stride), canvas + y * row, row);
        if (onFrame) onFrame(frames);
        ++frames;
    }
    WebPAnimDecoderDelete(dec);
    return frames;
}

namespace {

int WebpToSink(const uint8_t* data, size_t size, const WebPPicture* picture) {
    static_cast<ByteSink*>(picture->custom_ptr)->Append(data, size);
    // A nonzero result tells libwebp to go on; 0 would abort the encoding.
    return 1;
}

}  // namespace

bool RawWebpEncode(const uint8_t* px, int w, int h, int stride, ByteSink& sink) {
    WebPConfig config;
    WebPPicture picture;
    if (!WebPConfigInit(&config) || !WebPPictureInit(&picture)) return false;
    config.lossless = 1;
    // Keeps the colour values under fully transparent pixels, which lossless mode may otherwise
    // change.
    config.exact = 1;
    config.method = kWebpWriteMethod;
    config.quality = kWebpWriteQuality;
    // Must be set before the import, so that the pixels are stored as ARGB and do not pass through
    // lossy YUV.
    picture.use_argb = 1;
    picture.width = w;
    picture.height = h;
    picture.writer = WebpToSink;
    picture.custom_ptr = &sink;
    const bool ok = WebPPictureImportBGRA(&picture, px, stride) && WebPEncode(&config, &picture);
    // Frees the imported pixels after success and failure alike; the sink is not owned by the
    // picture and keeps its bytes.
    WebPPictureFree(&picture);
    return ok;
}

}  // namespace ktbench
