/*
 * Turns pictures or raw bytes into encoded file bytes held in memory. Calls to the library's
 * encoder run through Export, which EncodePicture uses for pictures and WrapRaw for bytes that
 * must stay as they are. A compressed PNG takes another path: WriteCompressedPng produces it, and
 * only when a container is wanted does it then pass through Export as raw data. The remaining
 * functions map format names, file extensions and descriptive text.
 */
#include "tools/ktimage/encoding.h"

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "tools/host_streams.h"
#include "tools/ktimage/errors.h"
#include "tools/ktimage/png_writer.h"

namespace ktool {

namespace {

// One call of the encoder exports: the picture, or for Raw the bytes.
std::vector<uint8_t> Export(OutFormat format, const Picture* picture,
                            const std::vector<uint8_t>* raw, WrzInfo* wrz) {
    kthost::MemoryStream out;
    ImageEncoder enc;
    ktCreateEncoder(&enc);
    enc.stream = out.stream();
    enc.wrzInfo = wrz;
    switch (format) {
        case OutFormat::Png: enc.format = FormatPng; break;
        case OutFormat::Jpeg: enc.format = FormatJpeg; break;
        case OutFormat::Bmp: enc.format = FormatBmp; break;
        case OutFormat::Webp: enc.format = FormatWebp; break;
        default: enc.format = FormatRaw; break;
    }
    // raw is read only for OutFormat::Raw and picture only for the other formats, so a caller
    // passes null for the one not used.
    if (format == OutFormat::Raw) {
        enc.rawData = const_cast<uint8_t*>(raw->data());
        enc.rawSize = static_cast<int32_t>(raw->size());
    } else {
        enc.width = picture->width;
        enc.height = picture->height;
        enc.pixels = const_cast<uint8_t*>(picture->pixels.data());
        enc.stride = picture->stride();
    }
    int ok = ktWriteImageFrame(&enc);
    // Destroyed before the result is tested, so that a refused image also releases the encoder
    // ahead of the throw.
    ktDestroyEncoder(&enc);
    if (!ok) throw FileError{"write failed: the encoder refused the image"};
    return std::move(out.data());
}

}  // namespace

OutFormat ParseOutFormat(std::string s) {
    // The lambda takes unsigned char because tolower is undefined for negative values, which a
    // plain char may hold. The name must come without a dot: "JPG" gives Jpeg, ".jpg" gives None.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    if (s == "png") return OutFormat::Png;
    if (s == "jpeg" || s == "jpg") return OutFormat::Jpeg;
    if (s == "bmp") return OutFormat::Bmp;
    if (s == "webp") return OutFormat::Webp;
    if (s == "raw") return OutFormat::Raw;
    return OutFormat::None;
}

const char* OutExtension(OutFormat f) {
    switch (f) {
        case OutFormat::Png: return ".png";
        case OutFormat::Jpeg: return ".jpg";
        case OutFormat::Bmp: return ".bmp";
        case OutFormat::Webp: return ".webp";
        default: return ".bin";
    }
}

std::string LowerExtension(const std::string& path) {
    // Only the last suffix counts: "a/B.tar.GZ" gives ".gz", and a file named just ".png" has no
    // extension at all.
    std::string ext = std::filesystem::path(path).extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    return ext;
}

std::vector<uint8_t> EncodePicture(OutFormat format, const Picture& picture, WrzInfo* wrz,
                                   PngMode png) {
    // Wrapping the finished PNG as raw bytes keeps libpng's compression; Export with FormatPng
    // would have the library encode the pixels itself, uncompressed.
    if (format == OutFormat::Png && png == PngMode::Compressed) {
        std::vector<uint8_t> bytes = WriteCompressedPng(picture);
        return wrz != nullptr ? WrapRaw(bytes, wrz) : bytes;
    }
    return Export(format, &picture, nullptr, wrz);
}

std::string EncodingText(OutFormat format, PngMode png, bool wrapped) {
    std::string text;
    switch (format) {
        case OutFormat::Png:
            text = png == PngMode::Compressed
                       ? "PNG, zlib level " + std::to_string(kPngCompressionLevel)
                       : "PNG, stored uncompressed";
            break;
        case OutFormat::Jpeg: text = "JPEG, quality " + std::to_string(kJpegQuality); break;
        case OutFormat::Bmp: text = "BMP, 32 bits per pixel"; break;
        case OutFormat::Webp: text = "WebP, lossless (method 0, quality 25)"; break;
        default: text = "the input's bytes unchanged"; break;
    }
    return wrapped ? "WRZ container wrapping " + text : text;
}

std::vector<uint8_t> WrapRaw(const std::vector<uint8_t>& raw, WrzInfo* wrz) {
    return Export(OutFormat::Raw, nullptr, &raw, wrz);
}

}  // namespace ktool
