#include "codecs/png_codec.h"

#include <climits>
#include <csetjmp>
#include <cstdlib>

#include "api/record_limits.h"
#include "api/stream_io.h"

// libpng errors come back through setjmp/longjmp. Every function below that
// sets a jump point holds only plain values and pointers, so a long jump out
// of libpng skips no destructor.

namespace {

// The library prints nothing: errors leave through the jump point of the
// entry point that called libpng, warnings are dropped.
[[noreturn]] void SilentError(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void SilentWarning(png_structp, png_const_charp) {}

// libpng only warns about an ancillary chunk longer than its chunk limit and
// then allocates the claimed length (up to 2^31 - 1 bytes) before reading it.
// Reading refuses single allocations above this bound instead, as libpng's
// own fuzzer does: libpng then skips the chunk (or fails where it needs the
// memory). The largest legitimate allocations are rows of the widest image
// libpng accepts (1,000,000 pixels of 8 bytes) and chunks up to libpng's
// 8,000,000-byte chunk limit, both below it.
constexpr png_alloc_size_t kMaxPngAllocation = png_alloc_size_t(8) << 20;

png_voidp BoundedMalloc(png_structp, png_alloc_size_t size) {
    return size > kMaxPngAllocation ? nullptr : std::malloc(size);
}
void BoundedFree(png_structp, png_voidp p) { std::free(p); }

// Ancillary chunks the decoder has no use for: text (compressed or not),
// colour management, suggested palettes, background, histogram, physical
// size, significant bits and the like. libpng skips them with their CRC
// checked instead of storing them, so nothing in them is inflated or
// allocated however many a file holds. tRNS is not among them.
constexpr png_byte kIgnoredChunks[] = "bKGD\0cHRM\0eXIf\0gAMA\0hIST\0iCCP\0iTXt\0oFFs\0"
                                      "pCAL\0pHYs\0sBIT\0sCAL\0sPLT\0sRGB\0tEXt\0tIME\0zTXt";
constexpr int kIgnoredChunkCount = int(sizeof kIgnoredChunks / 5);

// What the header read hands back to the codec.
struct PngHeader {
    uint32_t width;
    uint32_t height;
    bool hasAlpha;
    int32_t passCount;
};

// Reads the chunks up to the image data and requests the conversions to
// 8-bit B,G,R,A. False on any libpng error or when a pixel would not come out
// as 32 bits.
bool ReadHeader(png_structp png, png_infop info, ImageStream* stream, PngHeader* out) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_set_read_fn(png, stream, ReadPngData);
    png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, kIgnoredChunks, kIgnoredChunkCount);
    png_read_info(png, info);

    const int colorType = png_get_color_type(png, info);
    if (png_get_bit_depth(png, info) == 16) png_set_strip_16(png);
    if (colorType == PNG_COLOR_TYPE_GRAY) {
        png_set_gray_to_rgb(png);
        png_set_expand(png);
    } else if (colorType == PNG_COLOR_TYPE_PALETTE) {
        png_set_expand(png);
    }
    if (png_get_valid(png, info, PNG_INFO_tRNS) != 0) png_set_tRNS_to_alpha(png);
    out->hasAlpha = false;
    if (colorType == PNG_COLOR_TYPE_GRAY_ALPHA) {
        png_set_gray_to_rgb(png);
        png_set_expand(png);
        out->hasAlpha = true;
    } else if (colorType == PNG_COLOR_TYPE_RGB_ALPHA) {
        out->hasAlpha = true;
    }
    png_set_filler(png, 0xFF, PNG_FILLER_AFTER);
    // Grey rows need no swap: their three colour bytes are equal.
    if ((colorType & PNG_COLOR_MASK_COLOR) != 0) png_set_bgr(png);
    // Switched on before the update so that libpng counts every image row in
    // each pass and png_read_row fills the host's rows pass by pass.
    out->passCount = png_set_interlace_handling(png);
    png_read_update_info(png, info);

    if (png_get_channels(png, info) * png_get_bit_depth(png, info) != 32) return false;
    out->width = png_get_image_width(png, info);
    out->height = png_get_image_height(png, info);
    return true;
}

// Hands libpng the host's rows directly, every pass over every image row.
void ReadPasses(png_structp png, int32_t passes, uint32_t height, uint8_t* pixels,
                int32_t stride) {
    for (int32_t pass = 0; pass < passes; ++pass) {
        uint8_t* row = pixels;
        for (uint32_t y = 0; y < height; ++y, row += stride) png_read_row(png, row, nullptr);
    }
}

// Decodes every row, then reads the chunks after the image data up to IEND.
// Rows written before an error stay in the buffer.
bool ReadRows(png_structp png, png_infop info, int32_t passes, uint8_t* pixels,
              int32_t stride) {
    if (setjmp(png_jmpbuf(png))) return false;
    ReadPasses(png, passes, png_get_image_height(png, info), pixels, stride);
    png_read_end(png, info);
    return true;
}

void WritePasses(png_structp png, int32_t passes, const ImageEncoder& encoder) {
    for (int32_t pass = 0; pass < passes; ++pass) {
        uint8_t* row = encoder.pixels;
        for (int32_t y = 0; y < encoder.height; ++y, row += encoder.stride)
            png_write_row(png, row);
    }
}

// Everything of the write between creating and destroying the structures.
bool WriteImage(png_structp png, png_infop info, const ImageEncoder& encoder) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_set_write_fn(png, encoder.stream, WritePngData, FlushPngData);
    png_set_compression_level(png, 0);
    png_set_compression_strategy(png, 1);  // Z_FILTERED
    // At level 0 nothing is compressed, so the adaptive filter search only
    // costs time: the file has the same size and the same pixels without it.
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
    png_set_IHDR(png, info, static_cast<png_uint_32>(encoder.width),
                 static_cast<png_uint_32>(encoder.height), 8, PNG_COLOR_TYPE_RGB_ALPHA,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_set_bgr(png);
    png_write_info(png, info);
    WritePasses(png, png_set_interlace_handling(png), encoder);
    png_write_end(png, info);
    return true;
}

}  // namespace

bool IsPngSignature(const uint8_t* bytes) {
    static const uint8_t kSignature[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
    if (bytes == nullptr) return false;
    for (int i = 0; i < 8; ++i)
        if (bytes[i] != kSignature[i]) return false;
    return true;
}

void ReadPngData(png_structp png, png_bytep data, png_size_t length) {
    if (png == nullptr) return;
    auto* stream = static_cast<ImageStream*>(png_get_io_ptr(png));
    // Stream counts are 32-bit; libpng never asks for more at once in
    // practice, but a larger request is served in parts rather than cut.
    while (length > 0) {
        const int32_t part = length > INT32_MAX ? INT32_MAX : static_cast<int32_t>(length);
        if (kt::ReadUpTo(stream, data, part) < part) png_error(png, "Read Error");
        data += part;
        length -= static_cast<png_size_t>(part);
    }
}

void WritePngData(png_structp png, png_bytep data, png_size_t length) {
    if (png == nullptr) return;
    auto* stream = static_cast<ImageStream*>(png_get_io_ptr(png));
    while (length > 0) {
        const int32_t part = length > INT32_MAX ? INT32_MAX : static_cast<int32_t>(length);
        // Signed: a negative result is a failed write, not a huge count.
        if (kt::WriteBytes(stream, data, part) < part) png_error(png, "Write Error");
        data += part;
        length -= static_cast<png_size_t>(part);
    }
}

void FlushPngData(png_structp) {}

bool PngCodec::ReadInfo(ImageDecoder& decoder) {
    hasAlpha = false;
    png = png_create_read_struct_2(PNG_LIBPNG_VER_STRING, nullptr, SilentError, SilentWarning,
                                   nullptr, BoundedMalloc, BoundedFree);
    if (png == nullptr) return false;
    info = png_create_info_struct(png);
    if (info == nullptr) return false;
    PngHeader header{};
    if (!ReadHeader(png, info, decoder.stream, &header)) return false;
    hasAlpha = header.hasAlpha;
    passCount = header.passCount;
    // libpng caps both at 2^31 - 1.
    decoder.width = static_cast<int32_t>(header.width);
    decoder.height = static_cast<int32_t>(header.height);
    decoder.hasAlpha = hasAlpha ? 1 : 0;
    return true;
}

bool PngCodec::ReadFrame(ImageDecoder& decoder) {
    if (!kt::FrameRecordOk(decoder)) return false;
    if (png == nullptr || info == nullptr) return false;
    // The buffer was sized from the reported size; never decode more.
    if (uint32_t(decoder.width) != png_get_image_width(png, info) ||
        uint32_t(decoder.height) != png_get_image_height(png, info))
        return false;
    return ReadRows(png, info, passCount, decoder.pixels, decoder.stride);
}

bool PngCodec::Close(ImageDecoder&) {
    png_destroy_read_struct(&png, &info, nullptr);
    png = nullptr;
    info = nullptr;
    passCount = 0;
    return true;
}

int WritePng(ImageEncoder& encoder) {
    if (!kt::WriterRecordOk(encoder)) return 0;
    png_structp png =
        png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, SilentError, SilentWarning);
    if (png == nullptr) return 0;
    png_infop info = png_create_info_struct(png);
    if (info == nullptr) {
        png_destroy_write_struct(&png, nullptr);
        return 0;
    }
    const bool ok = WriteImage(png, info, encoder);
    png_destroy_write_struct(&png, &info);
    return ok ? 1 : 0;
}
