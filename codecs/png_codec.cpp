#include "codecs/png_codec.h"

#include <climits>
#include <csetjmp>
#include <cstdlib>
#include <cstring>

#include "api/record_limits.h"
#include "api/stream_io.h"
#include "codecs/png_inflate.h"
#include "codecs/png_rows.h"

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

// What the header read hands back to the codec: the conversions' result,
// and the file's own description of its pixels for the own read path (taken
// before libpng's conversions rewrite it).
struct PngHeader {
    uint32_t width;
    uint32_t height;
    bool hasAlpha;
    int32_t passCount;
    int colorType;
    int bitDepth;
    bool interlaced;
    bool hasTrns;
    int paletteSize;
    png_color palette[256];
    int transCount;
    png_byte transAlpha[256];
    png_color_16 transColor;
};

// Called by libpng after each row's conversions, before the row is stored.
void RowConverted(png_structp png, png_row_infop, png_bytep) {
    static_cast<kt::png::ChunkInput*>(png_get_user_transform_ptr(png))->RowDone();
}

// Reads the chunks up to the image data and requests the conversions to
// 8-bit B,G,R,A. False on any libpng error or when a pixel would not come out
// as 32 bits.
bool ReadHeader(png_structp png, png_infop info, kt::png::ChunkInput* input, PngHeader* out) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_set_read_fn(png, input, ReadPngData);
    png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, kIgnoredChunks, kIgnoredChunkCount);
    png_set_read_user_transform_fn(png, RowConverted);
    png_set_user_transform_info(png, input, 0, 0);
    png_read_info(png, info);

    const int colorType = png_get_color_type(png, info);
    out->colorType = colorType;
    out->bitDepth = png_get_bit_depth(png, info);
    out->interlaced = png_get_interlace_type(png, info) != PNG_INTERLACE_NONE;
    out->hasTrns = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
    out->paletteSize = 0;
    png_colorp palette = nullptr;
    int paletteSize = 0;
    if (png_get_PLTE(png, info, &palette, &paletteSize) != 0 && palette != nullptr) {
        out->paletteSize = paletteSize < 0 ? 0 : paletteSize > 256 ? 256 : paletteSize;
        for (int i = 0; i < out->paletteSize; ++i) out->palette[i] = palette[i];
    }
    out->transCount = 0;
    out->transColor = png_color_16{};
    if (out->hasTrns) {
        png_bytep alpha = nullptr;
        int count = 0;
        png_color_16p color = nullptr;
        png_get_tRNS(png, info, &alpha, &count, &color);
        if (alpha != nullptr && colorType == PNG_COLOR_TYPE_PALETTE) {
            out->transCount = count < 0 ? 0 : count > 256 ? 256 : count;
            for (int i = 0; i < out->transCount; ++i) out->transAlpha[i] = alpha[i];
        }
        if (color != nullptr) out->transColor = *color;
    }

    out->hasAlpha = SetBgraConversions(png, info);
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
// libpng goes on inflating inside the last call until the compressed data
// ends, however much output that makes, so the input is told where the image
// is complete: after the last call's row of data, or at its start where that
// call has none (the last row of an interlaced image of odd height).
void ReadPasses(png_structp png, kt::png::ChunkInput* input, int32_t passes, uint32_t height,
                bool lastHasData, uint8_t* pixels, int32_t stride, bool bounded) {
    for (int32_t pass = 0; pass < passes; ++pass) {
        uint8_t* row = pixels;
        for (uint32_t y = 0; y < height; ++y, row += stride) {
            if (bounded && pass == passes - 1 && y == height - 1) {
                if (lastHasData)
                    input->ArmLastRow();
                else
                    input->MarkImageComplete();
            }
            png_read_row(png, row, nullptr);
        }
    }
    input->EndRows();
}

enum RowsResult { kRowsFailed, kRowsDone, kRowsStoppedAfterImage };

// Decodes every row, then reads the chunks after the image data up to IEND.
// Rows written before an error stay in the buffer. kRowsStoppedAfterImage:
// every row is in place and the input stopped libpng in the compressed data
// after them.
int ReadRows(png_structp png, png_infop info, kt::png::ChunkInput* input, int32_t passes,
             uint8_t* pixels, int32_t stride, bool bounded) {
    if (setjmp(png_jmpbuf(png))) return input->Stopped() ? kRowsStoppedAfterImage : kRowsFailed;
    const bool lastHasData = png_get_interlace_type(png, info) == PNG_INTERLACE_NONE ||
                             png_get_image_height(png, info) % 2 == 0;
    ReadPasses(png, input, passes, png_get_image_height(png, info), lastHasData, pixels, stride,
               bounded);
    png_read_end(png, info);
    return kRowsDone;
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

bool SetBgraConversions(png_structp png, png_infop info) {
    const int colorType = png_get_color_type(png, info);
    if (png_get_bit_depth(png, info) == 16) png_set_strip_16(png);
    if (colorType == PNG_COLOR_TYPE_PALETTE || (colorType & PNG_COLOR_MASK_COLOR) == 0)
        png_set_expand(png);
    if ((colorType & PNG_COLOR_MASK_COLOR) == 0) png_set_gray_to_rgb(png);
    if (png_get_valid(png, info, PNG_INFO_tRNS) != 0) png_set_tRNS_to_alpha(png);
    png_set_filler(png, 0xFF, PNG_FILLER_AFTER);
    // Grey rows need no swap: their three colour bytes are equal.
    if ((colorType & PNG_COLOR_MASK_COLOR) != 0) png_set_bgr(png);
    return colorType == PNG_COLOR_TYPE_GRAY_ALPHA || colorType == PNG_COLOR_TYPE_RGB_ALPHA;
}

bool IsPngSignature(const uint8_t* bytes) {
    static const uint8_t kSignature[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
    if (bytes == nullptr) return false;
    for (int i = 0; i < 8; ++i)
        if (bytes[i] != kSignature[i]) return false;
    return true;
}

void ReadPngData(png_structp png, png_bytep data, png_size_t length) {
    if (png == nullptr) return;
    auto* input = static_cast<kt::png::ChunkInput*>(png_get_io_ptr(png));
    if (input->StopRead(length)) png_error(png, "Stopped after the image");
    if (!input->Read(data, length)) png_error(png, "Read Error");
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

namespace {

// Sets up the own path's row conversion from the file's description, or
// leaves kind None where libpng reads the image.
void SetUpOwnRows(const PngHeader& h, PngCodec& codec) {
    codec.rowKind = PngRowKind::None;
    if (h.interlaced || h.bitDepth > 8 || !kt::png::HaveInflater()) return;
    codec.bitDepth = uint8_t(h.bitDepth);
    const bool trns = h.hasTrns;
    switch (h.colorType) {
        case PNG_COLOR_TYPE_PALETTE:
            // Indices past the palette come out black, as libpng's zeroed
            // 256-entry palette gives them; alpha past the tRNS entries is
            // opaque.
            for (int i = 0; i < 256; ++i) {
                png_color c = i < h.paletteSize ? h.palette[i] : png_color{0, 0, 0};
                const uint32_t alpha = trns && i < h.transCount ? h.transAlpha[i] : 0xFF;
                codec.table[i] = (alpha << 24) | (uint32_t(c.red) << 16) |
                                 (uint32_t(c.green) << 8) | c.blue;
            }
            codec.rowKind = PngRowKind::Indexed;
            codec.bytesPerPixel = 1;
            break;
        case PNG_COLOR_TYPE_GRAY: {
            // Levels scaled to 8 bits; the transparent level is compared in
            // the file's depth.
            const uint32_t top = (1u << h.bitDepth) - 1;
            const uint32_t transparent = h.transColor.gray & top;
            for (uint32_t v = 0; v < 256; ++v) {
                const uint32_t level = v <= top ? v * (255 / top) : 0;
                const uint32_t alpha = trns && v == transparent ? 0 : 0xFF;
                codec.table[v] = (alpha << 24) | level * 0x010101u;
            }
            codec.rowKind = PngRowKind::Indexed;
            codec.bytesPerPixel = 1;
            break;
        }
        case PNG_COLOR_TYPE_RGB:
            codec.key[0] = uint8_t(h.transColor.red);
            codec.key[1] = uint8_t(h.transColor.green);
            codec.key[2] = uint8_t(h.transColor.blue);
            codec.rowKind = trns ? PngRowKind::RgbKey : PngRowKind::Rgb;
            codec.bytesPerPixel = 3;
            break;
        case PNG_COLOR_TYPE_RGB_ALPHA:
            codec.rowKind = PngRowKind::Rgba;
            codec.bytesPerPixel = 4;
            break;
        case PNG_COLOR_TYPE_GRAY_ALPHA:
            codec.rowKind = PngRowKind::GreyAlpha;
            codec.bytesPerPixel = 2;
            break;
        default:
            break;
    }
}

enum OwnResult { kOwnFailed, kOwnDone, kOwnUseLibpng };

void ConvertRow(const PngCodec& codec, const uint8_t* src, uint8_t* dst, uint32_t width,
                kt::png::RowSimd simd) {
    switch (codec.rowKind) {
        case PngRowKind::Indexed:
            return kt::png::IndexedRow(src, dst, width, codec.bitDepth, codec.table);
        case PngRowKind::Rgb:
            return kt::png::RgbRow(src, dst, width, simd);
        case PngRowKind::RgbKey:
            return kt::png::RgbKeyRow(src, dst, width, codec.key);
        case PngRowKind::Rgba:
            return kt::png::RgbaRow(src, dst, width, simd);
        case PngRowKind::GreyAlpha:
            return kt::png::GreyAlphaRow(src, dst, width, simd);
        case PngRowKind::None:
            break;
    }
}

// The own read path: all compressed data inflated at once, then each row
// (or pair of rows) unfiltered into a small row buffer and converted into
// the host's row. Where the gathered data is not sound the input replays it
// to libpng, which then gives the rows and result a damaged file gets.
int ReadOwn(PngCodec& codec, ImageDecoder& decoder) {
    const uint32_t width = uint32_t(decoder.width);
    const uint32_t height = uint32_t(decoder.height);
    const int channels = codec.rowKind == PngRowKind::Indexed  ? 1
                         : codec.rowKind == PngRowKind::Rgba    ? 4
                         : codec.rowKind == PngRowKind::GreyAlpha ? 2
                                                                  : 3;
    const uint64_t rowBytes = (uint64_t(width) * uint64_t(channels) * codec.bitDepth + 7) / 8;
    const uint64_t filtered = uint64_t(height) * (rowBytes + 1);
    if (filtered > kt::png::kMaxFilteredBytes) return kOwnUseLibpng;
    const size_t n = size_t(rowBytes);
    // One block for the inflated image and the compressed data behind it:
    // freed as one, it is the block the next image of that size gets back
    // from the allocator, its pages already mapped.
    const size_t imageRoom = size_t(filtered) + kt::png::kInflateSlack + kt::png::kRowOverread;
    uint8_t* image = kt::png::AllocateLarge(imageRoom + kt::png::GatherRoom(size_t(filtered)));
    const kt::png::RowSimd simd = kt::png::DetectRowSimd();
    const int bpp = codec.bytesPerPixel;
    // RGB and RGBA rows unfiltered wide where the chains have vector
    // versions for it, two rows at a time where both chain.
    const bool wide = simd == kt::png::RowSimd::Ssse3 &&
                      (codec.rowKind == PngRowKind::Rgb || codec.rowKind == PngRowKind::Rgba);
    // The row above the first (zeros), then three rows unfiltered out of
    // place: the row above and the one or two being made. Wide rows are kept
    // complemented, the row above the first too.
    const size_t unfiltered = wide ? size_t(width) * 4 : n;
    const size_t slot = (unfiltered + kt::png::kRowOverread + 63) & ~size_t(63);
    auto* rows = static_cast<uint8_t*>(std::calloc(4, slot));
    if (wide && rows != nullptr) std::memset(rows, 0xFF, slot);
    if (image == nullptr || rows == nullptr ||
        !kt::png::GatherAndInflate(codec.input, image, size_t(filtered), image + imageRoom)) {
        kt::png::FreeLarge(image);
        std::free(rows);
        return kOwnUseLibpng;
    }
    const uint8_t* prev = rows;
    int prevSlot = 0;
    uint8_t* out = decoder.pixels;
    bool rowsOk = true;
    for (uint32_t y = 0; y < height;) {
        const uint8_t* row = image + size_t(y) * (n + 1);
        // libpng stops at a filter type it does not know, the rows before
        // it delivered.
        if (row[0] > 4) {
            rowsOk = false;
            break;
        }
        // The first two row slots that do not hold the row above.
        const int a = prevSlot == 1 ? 2 : 1;
        const int b = prevSlot == 1 || prevSlot == 2 ? 3 : 2;
        uint8_t* dstA = rows + size_t(a) * slot;
        uint8_t* dstB = rows + size_t(b) * slot;
        if (!wide) {
            prev = kt::png::UnfilterRow(row[0], row + 1, dstA, prev, n, bpp, simd);
            prevSlot = prev == dstA ? a : -1;
            ConvertRow(codec, prev, out, width, simd);
            out += decoder.stride;
            ++y;
            continue;
        }
        const bool opaque = codec.rowKind == PngRowKind::Rgb;
        const uint8_t* next = row + n + 1;
        if (y + 1 < height && next[0] <= 4 &&
            kt::png::UnfilterWidePair(row[0], next[0], row + 1, next + 1, prev, dstA, dstB, width,
                                      bpp, simd)) {
            kt::png::WideRow(dstA, out, width, opaque, simd);
            out += decoder.stride;
            kt::png::WideRow(dstB, out, width, opaque, simd);
            out += decoder.stride;
            prev = dstB;
            prevSlot = b;
            y += 2;
            continue;
        }
        kt::png::UnfilterWideRow(row[0], row + 1, dstA, prev, width, bpp, out, opaque, simd);
        out += decoder.stride;
        prev = dstA;
        prevSlot = a;
        ++y;
    }
    kt::png::FreeLarge(image);
    std::free(rows);
    if (!rowsOk) return kOwnFailed;
    // The input has read the header of the chunk after the image data.
    if (!kt::png::HeaderAllowedAfterImage(codec.input.Position().bytes, codec.endRules))
        return kOwnFailed;
    return kt::png::ReadToEnd(codec.input, codec.endRules) ? kOwnDone : kOwnFailed;
}

}  // namespace

bool PngCodec::ReadInfo(ImageDecoder& decoder) {
    hasAlpha = false;
    frameRead = false;
    input.Reset(decoder.stream);
    png = png_create_read_struct_2(PNG_LIBPNG_VER_STRING, nullptr, SilentError, SilentWarning,
                                   nullptr, BoundedMalloc, BoundedFree);
    if (png == nullptr) return false;
    info = png_create_info_struct(png);
    if (info == nullptr) return false;
    auto* header = static_cast<PngHeader*>(std::calloc(1, sizeof(PngHeader)));
    if (header == nullptr) return false;
    const bool ok = ReadHeader(png, info, &input, header);
    if (ok) {
        hasAlpha = header->hasAlpha;
        passCount = header->passCount;
        // libpng caps both at 2^31 - 1.
        decoder.width = static_cast<int32_t>(header->width);
        decoder.height = static_cast<int32_t>(header->height);
        decoder.hasAlpha = hasAlpha ? 1 : 0;
        endRules.havePlte = input.Position().sawPlte;
        SetUpOwnRows(*header, *this);
    }
    std::free(header);
    return ok;
}

bool PngCodec::ReadFrame(ImageDecoder& decoder) {
    if (!kt::FrameRecordOk(decoder)) return false;
    if (png == nullptr || info == nullptr) return false;
    // The buffer was sized from the reported size; never decode more.
    if (uint32_t(decoder.width) != png_get_image_width(png, info) ||
        uint32_t(decoder.height) != png_get_image_height(png, info))
        return false;
    const bool first = !frameRead;
    frameRead = true;
    if (first && path == Path::Auto && rowKind != PngRowKind::None) {
        const int own = ReadOwn(*this, decoder);
        if (own != kOwnUseLibpng) return own == kOwnDone;
    }
    const int rows = ReadRows(png, info, &input, passCount, decoder.pixels, decoder.stride,
                              path != Path::LibpngUnbounded);
    if (rows == kRowsStoppedAfterImage) return kt::png::ReadToEnd(input, endRules);
    return rows == kRowsDone;
}

bool PngCodec::Close(ImageDecoder&) {
    png_destroy_read_struct(&png, &info, nullptr);
    png = nullptr;
    info = nullptr;
    passCount = 0;
    input.Reset(nullptr);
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
