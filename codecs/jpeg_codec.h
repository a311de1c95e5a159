// JPEG reading and writing through libjpeg(-turbo), with the host's stream
// behind a source and a destination manager of our own.
#pragma once

#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstdio>  // jpeglib.h needs FILE and size_t declared first

#include <jpeglib.h>

#include "api/image_codec.h"

// Bytes 0..2 are FF D8 FF: start of image and the first byte of the next
// marker. A null pointer is no JPEG.
bool IsJpegSignature(const uint8_t* bytes);

// Writes a JFIF file at quality 50 with optimised Huffman tables and a
// density of 96 x 96 dpi; alpha is dropped. 1 on success; 0 when the record
// is refused (nothing written) or libjpeg fails.
int WriteJpeg(ImageEncoder& encoder);

// Stream traffic goes in blocks of 4096 bytes both ways; the input buffer
// holds sixteen of them.
constexpr int32_t kJpegBufferSize = 4096;
constexpr size_t kJpegInputSize = 16 * size_t(kJpegBufferSize);

// libjpeg's error manager together with the recovery point its error exit
// jumps to; libjpeg hands the exit only the object, whose err points here.
struct JpegErrors {
    jpeg_error_mgr manager;
    std::jmp_buf recovery;
};

// The source manager libjpeg reads through; manager comes first so that the
// object's src pointer is also a pointer to the whole record.
struct JpegSource {
    jpeg_source_mgr manager;
    ImageStream* stream;   // not owned
    uint8_t* inputBuffer;  // kJpegInputSize bytes while held
    uint64_t bytesRead;    // delivered by the stream so far
};

struct JpegDestination {
    jpeg_destination_mgr manager;
    uint8_t* outputBuffer;
    ImageStream* stream;  // not owned
};

// Each scan of a progressive file is a pass over the whole image; files with
// more scans than this are refused (libjpeg-turbo's own scan limit).
constexpr int kMaxJpegScans = 500;

// Cap on libjpeg's memory per decode. Progressive and multi-scan files hold
// their whole coefficient image, 128 bytes per 8 x 8 block of every
// component: a 50-megapixel 4:2:0 photo needs about 150 MiB. A file that
// needs more is refused when decompression starts, before the coefficient
// image is allocated.
constexpr long kJpegMaxMemory = 256L << 20;

// Work bound for the input passes of progressive and multi-scan files. Each
// scan walks every coefficient block of its components, however few bytes
// it holds, so a few kilobytes of empty scans could make a large image walk
// its blocks hundreds of times. A decode may walk kJpegFreePasses times the
// blocks of the whole coefficient image plus kJpegFreeBlocks, which covers
// the scan scripts of ordinary encoders whatever the content (and any
// script on small images), and kJpegBlocksPerByte blocks more for every
// byte the stream has delivered; beyond that it is refused. Photos walk
// about one block per byte read.
constexpr uint64_t kJpegFreePasses = 16;
constexpr uint64_t kJpegFreeBlocks = uint64_t(1) << 22;
constexpr uint64_t kJpegBlocksPerByte = 64;

// libjpeg's progress record with the work count of the bound above.
struct JpegProgress {
    jpeg_progress_mgr manager;
    uint64_t blocksWalked;
    uint64_t freeBlocks;  // the part of the bound that needs no input
    bool counting;        // inside jpeg_start_decompress's input passes
};

// libjpeg callbacks, public so that the internal tests can reach them.
extern "C" {
void JpegErrorExit(j_common_ptr object);
void JpegSilentMessage(j_common_ptr object);
void InitJpegSource(j_decompress_ptr object);
boolean FillJpegInput(j_decompress_ptr object);
void SkipJpegInput(j_decompress_ptr object, long count);
void TermJpegSource(j_decompress_ptr object);
void LimitJpegWork(j_common_ptr object);
void InitJpegDestination(j_compress_ptr object);
boolean EmptyJpegOutput(j_compress_ptr object);
void TermJpegDestination(j_compress_ptr object);
}

// Converts count pixels of C, M, Y, K samples (as libjpeg delivers them) to
// B, G, R, A. adobe: the samples are inverted (Adobe writers store 255 for
// no ink); otherwise they are ink amounts.
void ConvertCmykRow(const uint8_t* cmyk, uint8_t* bgra, int32_t count, bool adobe);

// Holds only plain members (libjpeg's records and raw pointers): the
// recovery point's longjmp must skip no destructor.
struct JpegCodec : ImageCodec {
    bool ReadInfo(ImageDecoder& decoder) override;
    bool ReadFrame(ImageDecoder& decoder) override;
    bool Close(ImageDecoder& decoder) override;

    JpegSource source{};
    JpegErrors errors{};
    JpegProgress progress{};
    jpeg_decompress_struct decompress{};
};
