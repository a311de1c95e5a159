// ktimage convert: one picture (a frame by index or by time) re-encoded,
// optionally wrapped in a container; or the input's bytes wrapped as they
// are.
#include <algorithm>
#include <cctype>
#include <iostream>

#include "tools/ktimage/container_meta.h"
#include "tools/ktimage/encoding.h"
#include "tools/ktimage/errors.h"
#include "tools/ktimage/image_reader.h"
#include "tools/ktimage/output_file.h"
#include "tools/ktimage/platform.h"
#include "tools/ktimage/verbs.h"

namespace ktool {

namespace {

// The output format: --format, else the output's extension; a .wrz name or
// a container option without one wraps a PNG.
OutFormat ChooseFormat(const ConvertOptions& o, bool wrap) {
    OutFormat format = OutFormat::None;
    if (!o.format.empty()) {
        // An unknown name here ends in the error below even when wrapping; the PNG fallback is
        // only for formats taken from the extension.
        format = ParseOutFormat(o.format);
    } else {
        std::string ext = LowerExtension(o.out);
        format = ParseOutFormat(ext.empty() ? "" : ext.substr(1));
        // Raw has to be asked for with --format. Dropping it before the next test means a .raw
        // name counts as no format, which becomes PNG when wrapping.
        if (format == OutFormat::Raw) format = OutFormat::None;
        if (format == OutFormat::None && wrap) format = OutFormat::Png;
    }
    if (format == OutFormat::None) {
        throw UsageError{"cannot tell the output format from '" + o.out +
                         "'; name it .png, .jpg, .bmp, .webp or .wrz, or give --format"};
    }
    if (format == OutFormat::Raw && !wrap) {
        throw UsageError{"--format raw only makes sense with --wrap"};
    }
    if (format == OutFormat::Raw && (o.frame >= 0 || o.time >= 0)) {
        throw UsageError{"--format raw wraps the input unchanged; --frame and --time do not apply"};
    }
    // Runs after the fallback, so --store also works with a .wrz name that defaulted to PNG.
    if (o.store && format != OutFormat::Png) {
        throw UsageError{"--store applies to PNG output only"};
    }
    return format;
}

// A container named like a plain image: whatever opens it by its name will
// not find that image.
std::string ExtensionWarning(const std::string& out) {
    const std::string ext = LowerExtension(out);
    // The extension includes its dot, so anything shorter than two characters has no name to
    // compare.
    if (ext.size() < 2) return std::string();
    OutFormat named = ParseOutFormat(ext.substr(1));
    if (named == OutFormat::None || named == OutFormat::Raw) {
        // GIF is tested by name so that it still gets the warning when ParseOutFormat gives no
        // output format for it.
        if (ext != ".gif") return std::string();
    }
    std::string title = ext.substr(1);
    std::transform(title.begin(), title.end(), title.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return "a WRZ container is written under a " + ext + " name; other programs will not read it as " +
           title + " (name it .wrz)";
}

}  // namespace

int RunConvert(const ConvertOptions& o) {
    // Any metadata option or a .wrz name implies wrapping, even without --wrap.
    const bool wrap = o.wrap || o.meta.any() || LowerExtension(o.out) == ".wrz";
    // The usage checks stand before the try block, so a UsageError leaves this function for the
    // caller instead of becoming kExitFailed.
    const OutFormat format = ChooseFormat(o, wrap);
    const PngMode png = o.store ? PngMode::Stored : PngMode::Compressed;
    if (o.out == "-" && IsTerminal(stdout)) {
        throw UsageError{"refusing to write image data to a terminal; redirect standard output"};
    }

    // The file a failure is reported against: the input until the output
    // is being made.
    const std::string outName = o.out == "-" ? "<stdout>" : o.out;
    // Declared outside the try block so that the handler can see it; both branches switch it to
    // outName just before they build the output.
    const std::string* failing = &o.in;
    try {
        Source src(o.in);
        std::vector<uint8_t> bytes;
        std::vector<std::string> warnings;
        if (format == OutFormat::Raw) {
            Format f = RequireFormat(src);
            std::vector<uint8_t> raw = src.ReadAll();
            // A container being rewrapped keeps its metadata as the base.
            ContainerMeta base;
            // For other formats base stays not present, and ApplyOverrides starts from a blank
            // record.
            if (f == Format::Wrz) base = ReadContainerMeta(src);
            ContainerMeta meta = ApplyOverrides(std::move(base), o.meta);
            WrzInfo wrz = meta.Record();
            int width = 0, height = 0;
            // Without a picture size there is nothing to clamp against, so no option warnings are
            // given, the interval one included.
            if (ReadPictureSize(src, width, height)) warnings = ClampWarnings(o.meta, width, height);
            failing = &outName;
            bytes = WrapRaw(raw, &wrz);
        } else {
            // A time takes precedence over a frame index, and with neither given frame 0 is
            // decoded.
            Decoded d = o.time >= 0 ? DecodeAtTime(src, static_cast<uint32_t>(o.time), !o.noLoop)
                                    : DecodeFrame(src, o.frame < 0 ? 0 : o.frame);
            // Both are declared outside the if because wrz points into meta's vectors, and
            // EncodePicture reads them after that block has ended.
            ContainerMeta meta;
            WrzInfo wrz{};
            if (wrap) {
                // This empties d.container; the code below uses only the picture and the frame
                // numbers of d.
                meta = ApplyOverrides(std::move(d.container), o.meta);
                wrz = meta.Record();
                warnings = ClampWarnings(o.meta, d.picture.width, d.picture.height);
            }
            failing = &outName;
            bytes = EncodePicture(format, d.picture, wrap ? &wrz : nullptr, png);
            if (o.verbose) {
                // Progress goes to standard error, since standard output may be carrying the
                // image.
                std::cerr << DisplayName(o.in) << ": frame " << d.frameIndex << " of "
                          << FrameCountText(d.frameCount) << ", " << d.picture.width << " x "
                          << d.picture.height << std::endl;
            }
        }
        // The whole output is in memory by now, so a failure while decoding or encoding never
        // reaches the output file.
        WriteOutput(o.out, bytes);
        // Standard output has no file name that could mislead, so the check is skipped for it.
        if (wrap && o.out != "-") {
            std::string named = ExtensionWarning(o.out);
            if (!named.empty()) warnings.push_back(named);
        }
        // Reported only after the write has succeeded; a run that fails with a FileError shows the
        // error without these warnings.
        for (const std::string& w : warnings) ReportWarning(outName, w);
        if (o.verbose) {
            std::cerr << outName << ": " << bytes.size() << " bytes written ("
                      << EncodingText(format, png, wrap) << ")" << std::endl;
        }
    } catch (const FileError& e) {
        ReportError(*failing, e.what);
        return kExitFailed;
    }
    return kExitOk;
}

}  // namespace ktool
