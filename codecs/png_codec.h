// PNG reading (PngCodec) and writing (WritePng) through libpng.
#pragma once

#include <png.h>

#include <cstdint>

#include "api/image_codec.h"

// True for the eight bytes of the PNG signature; false for a null pointer.
bool IsPngSignature(const uint8_t* bytes);

// Writes the record's B,G,R,A rows as an 8-bit RGBA PNG with the image data
// stored uncompressed. 1 on success, 0 on a refused record or any error.
int WritePng(ImageEncoder& encoder);

// libpng I/O callbacks over an ImageStream (the structure's I/O pointer).
void ReadPngData(png_structp png, png_bytep data, png_size_t length);
void WritePngData(png_structp png, png_bytep data, png_size_t length);
void FlushPngData(png_structp png);

// Decodes any PNG into 32-bit B,G,R,A rows. ReadInfo sets up libpng's
// conversions; ReadFrame decodes once; Close destroys the libpng structures.
struct PngCodec : ImageCodec {
    bool ReadInfo(ImageDecoder& decoder) override;
    bool ReadFrame(ImageDecoder& decoder) override;
    bool Close(ImageDecoder& decoder) override;

    png_structp png = nullptr;
    png_infop info = nullptr;
    bool hasAlpha = false;
    int32_t passCount = 0;
};
