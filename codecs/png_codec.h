// PNG reading (PngCodec) and writing (WritePng) through libpng.
#pragma once

#include <png.h>

#include <cstdint>

#include "api/image_codec.h"
#include "codecs/png_chunks.h"

// True for the eight bytes of the PNG signature; false for a null pointer.
bool IsPngSignature(const uint8_t* bytes);

// Writes the record's B,G,R,A rows as an 8-bit RGBA PNG with the image data
// stored uncompressed. 1 on success, 0 on a refused record or any error.
int WritePng(ImageEncoder& encoder);

// Sets libpng up (after png_read_info) to deliver the codec's pixels: 8 bits
// per channel (16-bit samples keep the high byte), grey as RGB, palette and
// tRNS expanded to alpha, a filler alpha of 255, B,G,R,A order. True for the
// colour types that carry alpha.
bool SetBgraConversions(png_structp png, png_infop info);

// libpng I/O callbacks: reads through a kt::png::ChunkInput, writes to an
// ImageStream (each the structure's I/O pointer).
void ReadPngData(png_structp png, png_bytep data, png_size_t length);
void WritePngData(png_structp png, png_bytep data, png_size_t length);
void FlushPngData(png_structp png);

// How the rows of a non-interlaced image of up to 8 bits per sample become
// B,G,R,A pixels on the own read path.
enum class PngRowKind : uint8_t { None, Indexed, Rgb, RgbKey, Rgba, GreyAlpha };

// Decodes any PNG into 32-bit B,G,R,A rows. ReadInfo reads the chunks before
// the image data through libpng and sets up its conversions; ReadFrame
// decodes once, non-interlaced images of up to 8 bits per sample through the
// library's own path where libdeflate is built in (libpng's rows when that
// path cannot vouch for the same result), everything else through libpng;
// Close destroys the libpng structures.
struct PngCodec : ImageCodec {
    bool ReadInfo(ImageDecoder& decoder) override;
    bool ReadFrame(ImageDecoder& decoder) override;
    bool Close(ImageDecoder& decoder) override;

    // Which readers ReadFrame may use: Auto as above; Libpng only libpng,
    // stopped after the image like Auto; LibpngUnbounded libpng to the end
    // of its own read (the differential fuzzer's reference).
    enum class Path : uint8_t { Auto, Libpng, LibpngUnbounded };
    Path path = Path::Auto;

    png_structp png = nullptr;
    png_infop info = nullptr;
    bool hasAlpha = false;
    bool frameRead = false;
    int32_t passCount = 0;
    kt::png::ChunkInput input;
    kt::png::EndRules endRules;
    // The own path's view of the image (kind None: libpng reads it).
    PngRowKind rowKind = PngRowKind::None;
    uint8_t bitDepth = 0;
    uint8_t bytesPerPixel = 0;
    uint8_t key[3] = {};
    uint32_t table[256] = {};
};
