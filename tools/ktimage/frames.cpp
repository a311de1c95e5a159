// ktimage frames: every frame the file delivers, one output file each.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <iostream>

#include "tools/ktimage/encoding.h"
#include "tools/ktimage/errors.h"
#include "tools/ktimage/image_reader.h"
#include "tools/ktimage/output_file.h"
#include "tools/ktimage/platform.h"
#include "tools/ktimage/progress.h"
#include "tools/ktimage/verbs.h"

namespace fs = std::filesystem;

namespace ktool {

namespace {

// PREFIX-NNN.EXT in the folder, the index zero-padded to `digits`.
std::string FrameFileName(const FramesOptions& o, const std::string& prefix, int index,
                          int digits, OutFormat format) {
    std::string number = std::to_string(index);
    // The min keeps the subtraction from going below zero: with 3 digits, index 7 gains two zeros
    // and becomes 007, while 1000 is already longer and gains none.
    number.insert(0, static_cast<size_t>(digits) - std::min<size_t>(digits, number.size()), '0');
    return PathText(PathOf(o.outDir) / PathOf(prefix + "-" + number + OutExtension(format)));
}

}  // namespace

// Bad options leave as UsageError before the try block and reach the caller. A FileError is caught
// here, reported under the name held in `failing`, and turned into kExitFailed.
int RunFrames(const FramesOptions& o) {
    OutFormat format = ParseOutFormat(o.format);
    if (format == OutFormat::None || format == OutFormat::Raw) {
        throw UsageError{"--format must be png, jpeg, bmp or webp"};
    }
    if (o.store && format != OutFormat::Png) throw UsageError{"--store applies to PNG output only"};
    if (o.outDir == "-") throw UsageError{"frames are written into a folder, not to standard output"};
    std::string prefix = o.prefix;
    if (prefix.empty()) {
        // An input of pics/anim.gif gives the prefix anim; standard input has no name to borrow.
        prefix = o.in == "-" ? "frame" : PathText(PathOf(o.in).stem());
        if (prefix.empty()) prefix = "frame";
    }
    std::string failing = o.in;
    try {
        Source src(o.in);
        Decoder dec;
        // dec reads through a stream that src hands out, so src is declared first and thereby
        // destroyed last.
        const FrameSource header = ReadFrameHeader(src, dec);
        const int count = header.frameCount;
        if (count == 0) {
            // Every frame of none: nothing to write, and nothing wrong.
            ReportError(o.in, "the GIF holds no image; nothing written");
            return kExitOk;
        }
        CheckDrawable(dec->width, dec->height, header.image);

        std::error_code ec;
        fs::create_directories(PathOf(o.outDir), ec);
        // create_directories does not count an existing folder as an error. The second test
        // catches a path that still is no folder, in which case there may be no system message to
        // append.
        if (ec || !fs::is_directory(PathOf(o.outDir))) {
            failing = o.outDir;
            throw FileError{"cannot create the folder" + (ec ? ": " + ec.message() : std::string())};
        }

        // One buffer for every frame: the player composites each frame over
        // the one before it and may read this buffer again.
        Picture picture = AllocatePicture(dec->width, dec->height);
        dec->pixels = picture.pixels.data();
        dec->stride = picture.stride();

        // The width comes from the last index, not the count: 1000 frames end at 999 and keep
        // three digits, 1001 end at 1000 and take four. The names of one run thus have equal
        // length and sort in frame order.
        int digits = std::max<int>(3, static_cast<int>(std::to_string(count - 1).size()));
        const PngMode png = o.store ? PngMode::Stored : PngMode::Compressed;
        uint64_t total = 0;
        Progress progress(DisplayName(o.in), count, o.progress);
        for (int i = 0; i < count; ++i) {
            // Frames 0 to i - 1 are already written when frame i fails, so i is also the number
            // written. Those files stay in the folder.
            if (!ktReadImageFrame(dec.get(), i)) {
                progress.Finish();
                throw FileError{"damaged or truncated: frame " + std::to_string(i) +
                                " cannot be decoded (" + std::to_string(i) + " of " +
                                FrameCountText(count) + " written)"};
            }
            std::string name = FrameFileName(o, prefix, i, digits, format);
            // Until the write is done, a FileError concerns the output file; afterwards the input
            // is named again, ready for the next decode.
            failing = name;
            std::vector<uint8_t> bytes = EncodePicture(format, picture, nullptr, png);
            WriteOutput(name, bytes);
            failing = o.in;
            total += bytes.size();
            if (o.verbose) {
                progress.Finish();
                std::cout << name << ": " << bytes.size() << " bytes written\n";
            }
            progress.Update(i + 1);
        }
        // The finished bar goes before the total line, or the line would
        // start behind it.
        progress.Finish();
        if (o.verbose) {
            std::cout << FrameCountText(count) << ", " << total << " bytes written ("
                      << EncodingText(format, png, false) << ")\n";
        }
    } catch (const FileError& e) {
        ReportError(failing, e.what);
        return kExitFailed;
    }
    return kExitOk;
}

}  // namespace ktool
