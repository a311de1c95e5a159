#include "codecs/jpeg_codec.h"

#include <cstdlib>
#include <cstring>

#include <jerror.h>

#include "api/record_limits.h"
#include "api/stream_io.h"

// Every recovery point below sits in a function whose locals are plain
// values: longjmp skips destructors, so nothing there may need one.

namespace {

// Rows handed to libjpeg per call; libjpeg delivers at most an iMCU row
// (16 rows) at a time anyway.
constexpr int kRowBatch = 16;

JpegErrors* ErrorsOf(j_common_ptr object) { return reinterpret_cast<JpegErrors*>(object->err); }
JpegSource* SourceOf(j_decompress_ptr object) { return reinterpret_cast<JpegSource*>(object->src); }
JpegDestination* DestinationOf(j_compress_ptr object) {
    return reinterpret_cast<JpegDestination*>(object->dest);
}

// Standard handlers, but nothing ever reaches stderr and fatal errors come
// back to the recovery point.
void InitErrors(JpegErrors& errors) {
    jpeg_std_error(&errors.manager);
    errors.manager.error_exit = JpegErrorExit;
    errors.manager.output_message = JpegSilentMessage;
}

// 8 x 8 blocks of all components: the size of the coefficient image.
uint64_t CoefficientBlocks(const jpeg_decompress_struct& decompress) {
    uint64_t blocks = 0;
    for (int c = 0; c < decompress.num_components; ++c)
        blocks += uint64_t(decompress.comp_info[c].width_in_blocks) *
                  uint64_t(decompress.comp_info[c].height_in_blocks);
    return blocks;
}

}  // namespace

extern "C" {

void JpegErrorExit(j_common_ptr object) { std::longjmp(ErrorsOf(object)->recovery, 1); }

void JpegSilentMessage(j_common_ptr) {}

void InitJpegSource(j_decompress_ptr object) {
    JpegSource* source = SourceOf(object);
    if (source->inputBuffer == nullptr) {
        // Zeroed: a host read that claims more than it copied leaves no
        // uninitialised bytes behind.
        source->inputBuffer = static_cast<uint8_t*>(std::calloc(1, kJpegInputSize));
        if (source->inputBuffer == nullptr) ERREXIT(object, JERR_OUT_OF_MEMORY);
    }
    source->manager.next_input_byte = source->inputBuffer;
    source->manager.bytes_in_buffer = 0;
}

// Never suspends and never invents an end-of-image marker: data that runs
// out is an error. Reads go in 4096-byte blocks until the buffer is full or
// the stream delivers less: libjpeg-turbo's fast Huffman path needs up to
// 512 bytes per block of an MCU in the buffer, which one block rarely holds.
boolean FillJpegInput(j_decompress_ptr object) {
    JpegSource* source = SourceOf(object);
    size_t got = 0;
    while (got < kJpegInputSize) {
        int32_t n = kt::ReadUpTo(source->stream, source->inputBuffer + got, kJpegBufferSize);
        got += size_t(n);
        if (n < kJpegBufferSize) break;
    }
    if (got == 0) ERREXIT(object, JERR_INPUT_EMPTY);
    source->bytesRead += got;
    source->manager.next_input_byte = source->inputBuffer;
    source->manager.bytes_in_buffer = static_cast<size_t>(got);
    return TRUE;
}

// Skipped data beyond the buffer is passed over by a relative seek; the next
// fill then starts at the first byte after it.
void SkipJpegInput(j_decompress_ptr object, long count) {
    if (count <= 0) return;
    JpegSource* source = SourceOf(object);
    size_t held = source->manager.bytes_in_buffer;
    if (static_cast<unsigned long>(count) <= held) {
        source->manager.next_input_byte += count;
        source->manager.bytes_in_buffer -= static_cast<size_t>(count);
        return;
    }
    unsigned long remaining = static_cast<unsigned long>(count) - held;
    while (remaining > 0) {
        int32_t step = remaining > 0x7FFFFFFFul ? 0x7FFFFFFF : static_cast<int32_t>(remaining);
        kt::Seek(source->stream, step, 1);
        remaining -= static_cast<unsigned long>(step);
    }
    source->manager.bytes_in_buffer = 0;
}

// Called before every unit of input work and output row batch. During the
// input passes of jpeg_start_decompress a unit is one iMCU row of the
// current scan, unless every row of the scan is done (the next unit then
// reads markers); the scan count grows with every SOS marker.
void LimitJpegWork(j_common_ptr object) {
    if (!object->is_decompressor) return;
    j_decompress_ptr decompress = reinterpret_cast<j_decompress_ptr>(object);
    if (decompress->input_scan_number > kMaxJpegScans) ERREXIT(object, JERR_NOTIMPL);
    JpegProgress* progress = reinterpret_cast<JpegProgress*>(decompress->progress);
    if (!progress->counting || decompress->input_iMCU_row >= decompress->total_iMCU_rows) return;
    // An interleaved scan's iMCU row is one row of MCUs; a single
    // component's is v_samp_factor rows of its blocks, one block per MCU.
    uint64_t blocks = uint64_t(decompress->MCUs_per_row) * uint64_t(decompress->blocks_in_MCU);
    if (decompress->comps_in_scan == 1)
        blocks *= uint64_t(decompress->cur_comp_info[0]->v_samp_factor);
    progress->blocksWalked += blocks;
    const uint64_t budget =
        progress->freeBlocks + kJpegBlocksPerByte * SourceOf(decompress)->bytesRead;
    if (progress->blocksWalked > budget) ERREXIT(object, JERR_NOTIMPL);
}

void TermJpegSource(j_decompress_ptr object) {
    JpegSource* source = SourceOf(object);
    std::free(source->inputBuffer);
    source->inputBuffer = nullptr;
    source->manager.next_input_byte = nullptr;
    source->manager.bytes_in_buffer = 0;
}

void InitJpegDestination(j_compress_ptr object) {
    JpegDestination* destination = DestinationOf(object);
    destination->manager.next_output_byte = destination->outputBuffer;
    destination->manager.free_in_buffer = kJpegBufferSize;
}

// The stream's result is not consulted: the writer never suspends.
boolean EmptyJpegOutput(j_compress_ptr object) {
    JpegDestination* destination = DestinationOf(object);
    kt::WriteBytes(destination->stream, destination->outputBuffer, kJpegBufferSize);
    destination->manager.next_output_byte = destination->outputBuffer;
    destination->manager.free_in_buffer = kJpegBufferSize;
    return TRUE;
}

void TermJpegDestination(j_compress_ptr object) {
    JpegDestination* destination = DestinationOf(object);
    size_t used = kJpegBufferSize - destination->manager.free_in_buffer;
    if (used > 0)
        kt::WriteBytes(destination->stream, destination->outputBuffer, static_cast<int32_t>(used));
}

}  // extern "C"

bool IsJpegSignature(const uint8_t* bytes) {
    return bytes != nullptr && bytes[0] == 0xFF && bytes[1] == 0xD8 && bytes[2] == 0xFF;
}

void ConvertCmykRow(const uint8_t* cmyk, uint8_t* bgra, int32_t count, bool adobe) {
    if (adobe) {
        for (int32_t x = 0; x < count; ++x, cmyk += 4, bgra += 4) {
            uint32_t k = uint32_t(cmyk[3]) + 1;
            bgra[0] = uint8_t((cmyk[2] * k) >> 8);
            bgra[1] = uint8_t((cmyk[1] * k) >> 8);
            bgra[2] = uint8_t((cmyk[0] * k) >> 8);
            bgra[3] = 255;
        }
    } else {
        for (int32_t x = 0; x < count; ++x, cmyk += 4, bgra += 4) {
            uint32_t k = 256u - cmyk[3];
            bgra[0] = uint8_t(((255u - cmyk[2]) * k) >> 8);
            bgra[1] = uint8_t(((255u - cmyk[1]) * k) >> 8);
            bgra[2] = uint8_t(((255u - cmyk[0]) * k) >> 8);
            bgra[3] = 255;
        }
    }
}

bool JpegCodec::ReadInfo(ImageDecoder& decoder) {
    source.manager.init_source = InitJpegSource;
    source.manager.fill_input_buffer = FillJpegInput;
    source.manager.skip_input_data = SkipJpegInput;
    source.manager.resync_to_restart = jpeg_resync_to_restart;
    source.manager.term_source = TermJpegSource;
    source.stream = decoder.stream;
    InitErrors(errors);
    decompress.err = &errors.manager;
    if (setjmp(errors.recovery)) return false;

    jpeg_create_decompress(&decompress);
    // Set after creation, so that libjpeg's JPEGMEM environment variable has
    // no say either.
    decompress.mem->max_memory_to_use = kJpegMaxMemory;
    decompress.src = &source.manager;
    progress.manager.progress_monitor = LimitJpegWork;
    decompress.progress = &progress.manager;
    jpeg_read_header(&decompress, TRUE);
    switch (decompress.jpeg_color_space) {
        case JCS_GRAYSCALE:
        case JCS_RGB:
        case JCS_YCbCr:
            decompress.out_color_space = JCS_EXT_BGRA;
            break;
        case JCS_CMYK:
        case JCS_YCCK:
            decompress.out_color_space = JCS_CMYK;
            break;
        default:
            return false;
    }
    decompress.dct_method = JDCT_IFAST;
    // The size comes from the header alone; a size beyond the limits is
    // reported but never started, since starting allocates per image row
    // (and for progressive files the whole coefficient image).
    jpeg_calc_output_dimensions(&decompress);
    if (decompress.output_width <= uint32_t(kt::kMaxDimension) &&
        decompress.output_height <= uint32_t(kt::kMaxDimension)) {
        // Progressive and multi-scan files are read whole in here.
        progress.freeBlocks = kJpegFreePasses * CoefficientBlocks(decompress) + kJpegFreeBlocks;
        progress.counting = true;
        jpeg_start_decompress(&decompress);
        progress.counting = false;
    }
    decoder.width = static_cast<int32_t>(decompress.output_width);
    decoder.height = static_cast<int32_t>(decompress.output_height);
    return true;
}

bool JpegCodec::ReadFrame(ImageDecoder& decoder) {
    if (!kt::FrameRecordOk(decoder)) return false;
    // A header beyond the limits was never started.
    if (decompress.output_width > uint32_t(kt::kMaxDimension) ||
        decompress.output_height > uint32_t(kt::kMaxDimension))
        return false;
    // The buffer was sized from the reported size; never decode more.
    if (uint32_t(decoder.width) != decompress.output_width ||
        uint32_t(decoder.height) != decompress.output_height)
        return false;
    if (setjmp(errors.recovery)) return false;

    uint8_t* const pixels = decoder.pixels;
    const size_t stride = static_cast<size_t>(decoder.stride);
    if (decompress.out_color_space == JCS_CMYK) {
        const int32_t width = int32_t(decompress.output_width);
        const bool adobe = decompress.saw_Adobe_marker != FALSE;
        JSAMPARRAY row = (*decompress.mem->alloc_sarray)(
            reinterpret_cast<j_common_ptr>(&decompress), JPOOL_IMAGE,
            decompress.output_width * decompress.output_components, 1);
        while (decompress.output_scanline < decompress.output_height) {
            size_t y = decompress.output_scanline;
            jpeg_read_scanlines(&decompress, row, 1);
            ConvertCmykRow(row[0], pixels + y * stride, width, adobe);
        }
    } else if (decompress.out_color_space == JCS_EXT_BGRA) {
        // libjpeg writes each row straight into the host's buffer.
        JSAMPROW rows[kRowBatch];
        while (decompress.output_scanline < decompress.output_height) {
            size_t y = decompress.output_scanline;
            JDIMENSION count = decompress.output_height - decompress.output_scanline;
            if (count > JDIMENSION(kRowBatch)) count = kRowBatch;
            for (JDIMENSION i = 0; i < count; ++i) rows[i] = pixels + (y + i) * stride;
            jpeg_read_scanlines(&decompress, rows, count);
        }
    } else {
        return false;
    }
    jpeg_finish_decompress(&decompress);
    return true;
}

bool JpegCodec::Close(ImageDecoder&) {
    jpeg_destroy_decompress(&decompress);
    std::free(source.inputBuffer);
    source.inputBuffer = nullptr;
    return true;
}

namespace {

// Everything one write needs, all plain records, so the recovery point in
// CompressImage skips nothing that needs destruction.
struct JpegWriter {
    JpegErrors errors;
    JpegDestination destination;
    jpeg_compress_struct compress;
};

int CompressImage(JpegWriter& writer, const ImageEncoder& encoder) {
    jpeg_compress_struct& compress = writer.compress;
    InitErrors(writer.errors);
    compress.err = &writer.errors.manager;
    if (setjmp(writer.errors.recovery)) return 0;

    jpeg_create_compress(&compress);
    writer.destination.manager.init_destination = InitJpegDestination;
    writer.destination.manager.empty_output_buffer = EmptyJpegOutput;
    writer.destination.manager.term_destination = TermJpegDestination;
    writer.destination.stream = encoder.stream;
    compress.dest = &writer.destination.manager;

    // The host's B, G, R, A rows go in as they are: libjpeg-turbo's BGRA
    // input ignores the fourth byte and converts to YCbCr exactly as from
    // repacked R, G, B rows, so the file is the same without a row copy.
    compress.image_width = static_cast<JDIMENSION>(encoder.width);
    compress.image_height = static_cast<JDIMENSION>(encoder.height);
    compress.input_components = 4;
    compress.in_color_space = JCS_EXT_BGRA;
    jpeg_set_defaults(&compress);
    compress.optimize_coding = TRUE;
    compress.smoothing_factor = 0;
    jpeg_set_quality(&compress, 50, FALSE);
    compress.density_unit = 1;
    compress.X_density = 96;
    compress.Y_density = 96;
    jpeg_start_compress(&compress, TRUE);

    uint8_t* const pixels = encoder.pixels;
    const size_t stride = static_cast<size_t>(encoder.stride);
    JSAMPROW rows[kRowBatch];
    while (compress.next_scanline < compress.image_height) {
        size_t y = compress.next_scanline;
        JDIMENSION count = compress.image_height - compress.next_scanline;
        if (count > JDIMENSION(kRowBatch)) count = kRowBatch;
        for (JDIMENSION i = 0; i < count; ++i) rows[i] = pixels + (y + i) * stride;
        jpeg_write_scanlines(&compress, rows, count);
    }
    jpeg_finish_compress(&compress);
    return 1;
}

}  // namespace

int WriteJpeg(ImageEncoder& encoder) {
    if (!kt::WriterRecordOk(encoder)) return 0;
    JpegWriter writer;
    std::memset(&writer, 0, sizeof writer);
    writer.destination.outputBuffer = static_cast<uint8_t*>(std::malloc(kJpegBufferSize));
    if (writer.destination.outputBuffer == nullptr) return 0;
    int result = CompressImage(writer, encoder);
    jpeg_destroy_compress(&writer.compress);
    std::free(writer.destination.outputBuffer);
    return result;
}
