// ktimage info: what the library reads from each file, as details, a short
// table or JSON.
#include "tools/ktimage/info.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <sstream>

#include "tools/ktimage/errors.h"
#include "tools/ktimage/image_reader.h"
#include "tools/ktimage/verbs.h"

namespace ktool {

namespace {

using Json = nlohmann::ordered_json;

// The extra chunks as the reader collected them: whole chunks back to back.
std::vector<ChunkSummary> SplitChunks(const uint8_t* bytes, int size) {
    std::vector<ChunkSummary> out;
    if (bytes == nullptr || size <= 0) return out;
    size_t n = static_cast<size_t>(size), o = 0;
    // o never passes n, because a chunk larger than the rest ends the loop, so the unsigned
    // subtraction cannot wrap. Fewer than 8 bytes left over cannot hold a tag and a size and are
    // ignored.
    while (n - o >= 8) {
        uint32_t chunkSize = Le32(bytes + o + 4);
        out.push_back({Printable(bytes + o, 4), chunkSize});
        // The size counts the 8-byte chunk header too: 20 bytes with sizes 12 and 8 step from 0 to
        // 12 to 20. A smaller size would stall the loop at 0 or land inside the header. The chunk
        // with the bad size is still listed, with the size it states.
        if (chunkSize < 8 || chunkSize > n - o) break;
        o += chunkSize;
    }
    return out;
}

// The times 10, 20 and 30 with `shown` at 2 give "10 20 ... (1 more)".
std::string JoinTimes(const std::vector<int32_t>& times, size_t shown) {
    std::ostringstream out;
    for (size_t i = 0; i < times.size() && i < shown; ++i) out << (i ? " " : "") << times[i];
    if (times.size() > shown) out << " ... (" << times.size() - shown << " more)";
    return out.str();
}

std::string RectText(const WrzRect& r) {
    std::ostringstream out;
    out << r.left << "," << r.top << "," << r.right << "," << r.bottom;
    return out.str();
}

void PrintInfoText(const Info& info, std::ostream& out) {
    // The label takes 15 characters, two spaces and a key padded to 13, so a key of up to 12 keeps
    // a space before its value.
    auto row = [&](const char* key, const std::string& value) {
        char label[24];
        std::snprintf(label, sizeof label, "  %-13s", key);
        out << label << value << "\n";
    };
    out << DisplayName(info.file) << "\n";
    std::string format = FormatTitle(info.format);
    for (Format f : info.wrapped) format += std::string(", wrapping ") + FormatTitle(f);
    row("format", format);
    row("size", std::to_string(info.width) + " x " + std::to_string(info.height));
    row("alpha", AlphaText(info));
    row("frames", std::to_string(info.frames));
    if (IsAnimation(info)) {
        row("length", std::to_string(info.length) + " (1/100 s)");
        if (!info.frameTimes.empty()) {
            row("frame times", JoinTimes(info.frameTimes, 24) + " (1/100 s, when each frame ends)");
        }
    }
    if (info.container) {
        // Container times are printed as stored and not converted, because their unit depends on
        // the frame interval.
        row("timeline", info.frameCount == 0
                            ? std::string("none")
                            : std::to_string(info.frameCount) + " entries: " +
                                  JoinTimes(info.frameTimes, 24) + ", length " +
                                  std::to_string(info.length) +
                                  " (as stored, in frame interval units)");
    }
    row("file size", std::to_string(info.fileSize) + " bytes");
    // The rows after this come from container metadata, which other files do not have.
    if (!info.container) return;
    row("header words", std::to_string(info.headerWord0) + " " + std::to_string(info.headerWord1));
    row("nine-patch", RectText(info.ninePatch) + "  (left,top,right,bottom)");
    char keyHex[16];
    std::snprintf(keyHex, sizeof keyHex, "%02X %02X %02X %02X", info.key[0], info.key[1],
                  info.key[2], info.key[3]);
    row("key", std::string(keyHex) + "  \"" + Printable(info.key, 4) + "\"");
    std::string rects = std::to_string(info.rects.size());
    // The full count stands first and at most 16 rectangles follow: 20 of them print as 20,
    // sixteen rectangles and an ellipsis.
    for (size_t i = 0; i < info.rects.size() && i < 16; ++i) rects += "  " + RectText(info.rects[i]);
    if (info.rects.size() > 16) rects += "  ...";
    row("rectangles", rects);
    row("interval", std::to_string(info.frameInterval));
    row("flag", std::to_string(info.flag));
    std::string extra = info.extra.empty() ? "none" : "";
    for (size_t i = 0; i < info.extra.size(); ++i) {
        extra += (i ? ", " : "") + info.extra[i].tag + " (" + std::to_string(info.extra[i].size) +
                 " bytes)";
    }
    row("extra chunks", extra);
}

// The short table's first column is as wide as the longest name given.
// LENGTH is a GIF's, in 1/100 s; TIMELINE a container's count of entries.
void PrintInfoShortHeader(std::ostream& out, int nameWidth) {
    // RunInfo caps nameWidth at 64 and the other columns, spaces and newline take 64 more, so the
    // line fits the buffer.
    char line[160];
    std::snprintf(line, sizeof line, "%-*s %-11s %6s %6s %-12s %6s %7s %8s\n", nameWidth, "FILE",
                  "FORMAT", "WIDTH", "HEIGHT", "ALPHA", "FRAMES", "LENGTH", "TIMELINE");
    out << line;
}

void PrintInfoShort(const Info& info, std::ostream& out, int nameWidth) {
    std::string format = FormatName(info.format);
    for (Format f : info.wrapped) format += std::string(">") + FormatName(f);
    std::string length = IsAnimation(info) ? std::to_string(info.length) : "-";
    std::string timeline = info.container ? std::to_string(info.frameCount) : "-";
    char line[200];
    std::snprintf(line, sizeof line, " %-11s %6d %6d %-12s %6d %7s %8s\n", format.c_str(),
                  info.width, info.height, AlphaText(info), info.frames, length.c_str(),
                  timeline.c_str());
    std::string name = DisplayName(info.file);
    // The name is padded outside the fixed buffer and never cut: one longer than the column pushes
    // its own row to the right.
    if (name.size() < static_cast<size_t>(nameWidth)) name.resize(static_cast<size_t>(nameWidth), ' ');
    out << name << line;
}

}  // namespace

std::string Printable(const uint8_t* b, size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        // The backslash is escaped as well, so that a literal one in the data cannot be mistaken
        // for the start of an escape: the bytes 41 5C 0A give A\x5C\x0A.
        if (b[i] >= 0x20 && b[i] < 0x7F && b[i] != '\\') {
            s += static_cast<char>(b[i]);
        } else {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\x%02X", b[i]);
            s += esc;
        }
    }
    return s;
}

// A GIF counts even with a single frame, while WebP and PNG need a frame count in the record. A
// container never counts, even if it wraps a GIF, because its times belong to its own timeline.
bool IsAnimation(const Info& info) {
    return info.format == Format::Gif ||
           ((info.format == Format::Webp || info.format == Format::Png) && info.frameCount > 0);
}

const char* AlphaText(const Info& info) {
    // This test comes first because hasAlpha would otherwise be shown as a plain yes or no for
    // files where it is not meaningful.
    if (info.format == Format::Gif || info.container) return "not reported";
    return info.hasAlpha ? "yes" : "no";
}

// Copies what it needs out of the decoder record, which is destroyed on return, so the Info stands
// on its own. The format and the chain of wrapped images come first because ReadHeader needs both
// to word a failure.
Info ReadInfo(Source& src) {
    Info info;
    info.file = src.path();
    info.fileSize = src.size();
    info.format = RequireFormat(src);
    if (info.format == Format::Wrz) info.wrapped = WrappedChain(src);

    Decoder dec;
    // The chain found above is handed over, which saves walking the containers a second time.
    ReadHeader(src, dec, info.format, ImageFormat(info.format, info.wrapped));
    info.width = dec->width;
    info.height = dec->height;
    info.hasAlpha = dec->hasAlpha;
    info.frameCount = dec->frameCount;
    info.length = dec->length;
    info.frames = DeliverableFrames(info.format, dec->frameCount);
    // Both tests are needed: the pointer may be null, and a count of 0 leaves nothing to copy.
    if (dec->frameTimes != nullptr && dec->frameCount > 0) {
        info.frameTimes.assign(dec->frameTimes, dec->frameTimes + dec->frameCount);
    }
    if (const WrzInfo* w = dec->wrzInfo) {
        info.container = true;
        info.headerWord0 = w->headerWord0;
        info.headerWord1 = w->headerWord1;
        info.ninePatch = w->ninePatch;
        std::memcpy(info.key, w->key, 4);
        // Without a rectangle array the list stays empty, whatever rectCount says.
        if (w->rects != nullptr) info.rects.assign(w->rects, w->rects + w->rectCount);
        info.frameInterval = w->frameInterval;
        info.flag = w->clrzFlag;
        info.extra = SplitChunks(w->extraChunks, w->extraSize);
        info.extraSize = w->extraSize;
    }
    return info;
}

int RunInfo(const std::vector<std::string>& files, bool json, bool brief) {
    // The first '-' uses up standard input. The check runs before any output, so a usage error
    // does not follow half a report.
    if (std::count(files.begin(), files.end(), "-") > 1) {
        throw UsageError{"standard input ('-') can be read only once"};
    }
    int status = kExitOk;
    Json all = Json::array();
    bool first = true;
    // Four is the width of the heading FILE, the least the column can be.
    int nameWidth = 4;
    for (const std::string& file : files) {
        nameWidth = std::max(nameWidth, static_cast<int>(DisplayName(file).size()));
    }
    // The cap keeps one very long path from widening the column for every file.
    nameWidth = std::min(nameWidth, 64);
    if (brief && !json) PrintInfoShortHeader(std::cout, nameWidth);
    for (const std::string& file : files) {
        // The try block sits inside the loop, so one bad file is reported and the rest are still
        // read; the status stays kExitFailed even if later files succeed.
        try {
            Source src(file);
            Info info = ReadInfo(src);
            if (json) {
                // JSON is collected and printed once after the loop, since an array is valid only
                // when complete. A failed file gets an object with its error, in its own place in
                // the order.
                all.push_back(InfoJson(info));
            } else if (brief) {
                PrintInfoShort(info, std::cout, nameWidth);
            } else {
                if (!first) std::cout << "\n";
                PrintInfoText(info, std::cout);
                // Set only after a full report, so a file that fails first does not leave a blank
                // line at the top.
                first = false;
            }
        } catch (const FileError& e) {
            ReportError(file, e.what);
            if (json) all.push_back({{"file", DisplayName(file)}, {"error", e.what}});
            status = kExitFailed;
        }
        // Sends out this file's report before the next file is opened, which may take a while or
        // fail with a message of its own.
        std::cout.flush();
    }
    if (json) {
        // File names need not be valid UTF-8; replace what is not.
        std::cout << all.dump(2, ' ', false, Json::error_handler_t::replace) << "\n";
    }
    return status;
}

}  // namespace ktool
