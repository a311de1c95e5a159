#include "tools/ktimage/png_writer.h"

#include <csetjmp>
#include <new>

#include <png.h>

#include "tools/ktimage/errors.h"

namespace ktool {

namespace {

// libpng reports errors by a long jump back into WriteRows, and says nothing
// on standard error: the tool prints its own one-line message.
[[noreturn]] void SilentError(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void SilentWarning(png_structp, png_const_charp) {}

struct Sink {
    std::vector<uint8_t>* bytes;
    bool outOfMemory;
};

void AppendData(png_structp png, png_bytep data, png_size_t length) {
    auto* sink = static_cast<Sink*>(png_get_io_ptr(png));
    try {
        sink->bytes->insert(sink->bytes->end(), data, data + length);
    } catch (const std::bad_alloc&) {
        sink->outOfMemory = true;
    }
    // Outside the handler: a long jump must not leave a catch block.
    if (sink->outOfMemory) png_error(png, "out of memory");
}

void FlushNothing(png_structp) {}

// Everything between creating and destroying the structures. No object that
// needs destruction lives here, since errors arrive by a long jump.
bool WriteRows(png_structp png, png_infop info, const Picture& picture, bool opaque, Sink* sink) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_set_write_fn(png, sink, AppendData, FlushNothing);
    png_set_compression_level(png, kPngCompressionLevel);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_ALL_FILTERS);
    png_set_IHDR(png, info, static_cast<png_uint_32>(picture.width),
                 static_cast<png_uint_32>(picture.height), 8,
                 opaque ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_set_bgr(png);
    png_write_info(png, info);
    // Rows keep their fourth byte; libpng leaves it out of an RGB file (it
    // takes the filler only once the header is written).
    if (opaque) png_set_filler(png, 0, PNG_FILLER_AFTER);
    const uint8_t* row = picture.pixels.data();
    for (int y = 0; y < picture.height; ++y, row += picture.stride()) {
        png_write_row(png, const_cast<png_bytep>(row));
    }
    png_write_end(png, info);
    return true;
}

// True when every pixel's alpha is 255: the file then needs no alpha channel.
bool IsOpaque(const Picture& picture) {
    const std::vector<uint8_t>& p = picture.pixels;
    for (size_t i = 3; i < p.size(); i += 4) {
        if (p[i] != 0xFF) return false;
    }
    return true;
}

}  // namespace

std::vector<uint8_t> WriteCompressedPng(const Picture& picture) {
    std::vector<uint8_t> bytes;
    Sink sink{&bytes, false};
    png_structp png =
        png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, SilentError, SilentWarning);
    if (png == nullptr) throw FileError{"write failed: out of memory"};
    png_infop info = png_create_info_struct(png);
    bool ok = info != nullptr && WriteRows(png, info, picture, IsOpaque(picture), &sink);
    png_destroy_write_struct(&png, info != nullptr ? &info : nullptr);
    if (sink.outOfMemory) throw FileError{"write failed: out of memory"};
    if (!ok) throw FileError{"write failed: the PNG writer refused the image"};
    return bytes;
}

}  // namespace ktool
