// The reference rows of the benchmarks: libjpeg-turbo, libpng, giflib and libwebp
// called directly, with the settings ktImage uses, over memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "ktimage.h"

namespace ktbench {

// A read-only stream over bytes that the caller keeps alive; no copy.
class ViewStream {
public:
    ViewStream(const uint8_t* data, size_t size);
    ImageStream* stream() { return &table_; }
    void Rewind() { pos_ = 0; }

private:
    static int32_t Read(void* user, void* buffer, int32_t count);
    static int32_t Write(void*, void*, int32_t) { return 0; }
    static int32_t Tell(void* user);
    static int32_t Seek(void* user, int32_t offset, int32_t whence);
    static int32_t Extra(void*) { return 0; }

    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
    ImageStream table_{};
};

// A write stream into a buffer that keeps its capacity between runs, so the
// timed loops measure the writer, not the host's allocator. The raw rows
// write through the same Append.
class ByteSink {
public:
    ByteSink();
    ImageStream* stream() { return &table_; }
    void Reset() { pos_ = size_ = 0; }
    void Reserve(size_t n) {
        if (buf_.size() < n) buf_.resize(n);
    }
    void Append(const void* data, size_t n);
    const uint8_t* data() const { return buf_.data(); }
    uint8_t* raw() { return buf_.data(); }
    size_t capacity() const { return buf_.size(); }
    size_t size() const { return size_; }
    void SetSize(size_t n) { size_ = pos_ = n; }

private:
    static int32_t Read(void*, void*, int32_t) { return 0; }
    static int32_t Write(void* user, void* buffer, int32_t count);
    static int32_t Tell(void* user);
    static int32_t Seek(void* user, int32_t offset, int32_t whence);
    static int32_t Extra(void*) { return 0; }

    std::vector<uint8_t> buf_;
    size_t pos_ = 0;
    size_t size_ = 0;
    ImageStream table_{};
};

// jpeg_mem_src, JCS_EXT_BGRA, JDCT_IFAST, one jpeg_read_scanlines call per
// row straight into the buffer.
bool RawJpegDecode(const uint8_t* data, size_t size, uint8_t* out, int stride);

// libpng over a memory read function with ktImage's transformations
// (strip_16, gray_to_rgb, expand, tRNS_to_alpha, filler after, bgr,
// interlace handling), png_read_row into the buffer.
bool RawPngDecode(const uint8_t* data, size_t size, uint8_t* out, int stride);

struct RawGifOptions {
    // Draw onto a canvas (transparency, disposal 2 and 3) and copy the canvas
    // out once per frame; false only decodes the LZW data of every image.
    bool composite = true;
    // Treat disposal 3 like 1: what a host sees when it hands ktImage the
    // same buffer for every frame. Only for comparing pixels.
    bool restoreAsNone = false;
    // Called after each frame is in the output buffer.
    std::function<void(int)> onFrame;
};

// Every frame of a GIF through giflib over a memory input function. Returns
// the number of frames, or -1 when giflib refuses the file.
int RawGifDecode(const uint8_t* data, size_t size, uint8_t* out, int stride,
                 const RawGifOptions& options);

// quality 50, optimised Huffman tables, smoothing 0, 96 dpi, all tables;
// bgraInput feeds libjpeg the host rows as JCS_EXT_BGRA, otherwise each row
// is repacked to 3-component RGB first. jpeg_mem_dest into the sink.
bool RawJpegEncode(const uint8_t* px, int w, int h, int stride, bool bgraInput, ByteSink& sink);

// RGBA, 8 bits, zlib level 0, Z_FILTERED, PNG_FILTER_NONE, png_set_bgr,
// png_write_row from the host rows.
bool RawPngEncode(const uint8_t* px, int w, int h, int stride, ByteSink& sink);

// WebPDecodeBGRAInto: libwebp's default decoder options, straight into the
// buffer.
bool RawWebpDecode(const uint8_t* data, size_t size, uint8_t* out, int stride);

// Every frame of an animated WebP through libwebp's WebPAnimDecoder (BGRA,
// no threads), each copied from its canvas into the buffer. Returns the
// number of frames, or -1 when libwebp refuses the file.
int RawWebpAnimDecode(const uint8_t* data, size_t size, uint8_t* out, int stride,
                      const std::function<void(int)>& onFrame = nullptr);

// Lossless with exact on at the writer's method and quality, the host rows
// imported with WebPPictureImportBGRA, every byte appended to the sink.
bool RawWebpEncode(const uint8_t* px, int w, int h, int stride, ByteSink& sink);

}  // namespace ktbench
