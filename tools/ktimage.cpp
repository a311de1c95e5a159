// ktimage: a command-line host of the ktImage library.
//
//   ktimage info FILE...             what the library reads from each file
//   ktimage convert IN OUT           decode, re-encode (PNG, JPEG, BMP), optionally wrap
//   ktimage frames IN OUTDIR         every composited frame of an animation
//
// Built on the library's seventeen exports only. Errors are one line each,
// naming the file; exit status 0 success, 1 a file failed, 2 usage error.
// Outputs are written under a temporary name in the same folder and renamed,
// so a failure never leaves a partial file under the final name.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "ktimage.h"
#include "tools/host_streams.h"

#ifdef _WIN32
#include <io.h>
// The tool asks about terminals and the process number through these three names. The other
// platform splits are in RemoveTempAndExit and WriteOutput.
#define KT_ISATTY _isatty
#define KT_FILENO _fileno
#define KT_GETPID _getpid
#include <process.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#define KT_ISATTY isatty
#define KT_FILENO fileno
#define KT_GETPID getpid
#endif

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

// RunInfo, RunConvert and RunFrames return one of the first two. The third comes from main, for a
// parse error or a UsageError thrown by one of them.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// Limits the library applies to decoding; checked up front so that the tool
// can say "too large" instead of a bare decode failure.
constexpr int kMaxSide = 16383;
// The GIF limit goes by what is drawn, not by the file's outer format, so a GIF inside a container
// is held to it as well.
constexpr int kMaxGifSide = 4096;
// Nesting depth followed when naming what a container wraps.
constexpr int kMaxNesting = 8;

// A failure of one file: the message goes out as "ktimage: FILE: what".
struct FileError {
    std::string what;
};

// A usage error found after parsing (for example a format the output name
// does not imply): exit status 2.
struct UsageError {
    std::string what;
};

std::string ErrnoText(int err) { return std::strerror(err); }

// ---------------------------------------------------------------------------
// Formats, as the tool sees them from the magic bytes.

enum class Format { Unknown, Wrz, Png, Jpeg, Bmp, Gif };

// Lower-case names for the JSON output and the short table. FormatTitle gives the longer forms
// used in the full text output and in error messages.
const char* FormatName(Format f) {
    switch (f) {
        case Format::Wrz: return "wrz";
        case Format::Png: return "png";
        case Format::Jpeg: return "jpeg";
        case Format::Bmp: return "bmp";
        case Format::Gif: return "gif";
        default: return "unknown";
    }
}

const char* FormatTitle(Format f) {
    switch (f) {
        case Format::Wrz: return "WRZ container";
        case Format::Png: return "PNG";
        case Format::Jpeg: return "JPEG";
        case Format::Bmp: return "BMP";
        case Format::Gif: return "GIF";
        default: return "unknown";
    }
}

// Same order as the library's own test: container, PNG, JPEG, BMP, GIF. The
// library wants at least 8 bytes; fewer never match.
Format Sniff(const uint8_t* b, size_t n) {
    static const uint8_t kPng[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
    // Eight bytes cover the longest signature, so past this test each comparison below stays
    // inside the buffer.
    if (n < 8) return Format::Unknown;
    if (b[0] == 'W' && b[1] == 'R' && b[2] == 'Z' && b[3] == 0) return Format::Wrz;
    if (std::memcmp(b, kPng, 8) == 0) return Format::Png;
    if (b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF) return Format::Jpeg;
    if (b[0] == 'B' && b[1] == 'M') return Format::Bmp;
    if (b[0] == 'G' && b[1] == 'I' && b[2] == 'F') return Format::Gif;
    return Format::Unknown;
}

// True when the first n (< 8) bytes begin one of the signatures: a file cut
// short rather than something else.
bool IsSignaturePrefix(const uint8_t* b, size_t n) {
    // Rows are padded with zeros to eight bytes. The real lengths are in kLens, which must keep
    // the same order and count as these rows and the loop bound below.
    static const uint8_t kSigs[][8] = {{'W', 'R', 'Z', 0},
                                       {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A},
                                       {0xFF, 0xD8, 0xFF},
                                       {'B', 'M'},
                                       {'G', 'I', 'F'}};
    static const size_t kLens[] = {4, 8, 3, 2, 3};
    // With no bytes the comparison below would cover zero bytes and match the first row, so an
    // empty input has to be turned away here.
    if (n == 0) return false;
    for (size_t s = 0; s < 5; ++s) {
        // Only bytes that both sides have are compared. A file of two bytes 89 50 matches the PNG
        // row on two bytes; a file of five bytes starting with BM matches the BMP row on its full
        // two.
        size_t m = std::min(n, kLens[s]);
        if (std::memcmp(b, kSigs[s], m) == 0) return true;
    }
    return false;
}

// Bytes are combined one at a time, so neither the host's byte order nor the alignment of p
// matters. Bytes 00 10 give 0x1000, which is 4096.
uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t Le32(const uint8_t* p) {
    // Each byte is widened to 32 unsigned bits before it is shifted. Left as a plain int, a top
    // byte of 0x80 or more would be shifted into the sign bit.
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// ---------------------------------------------------------------------------
// Inputs: a file read through kthost::FileStream, or standard input read
// whole into a kthost::MemoryStream (the library needs to seek).

class Source {
public:
    // Opens the file (or "-" for standard input); throws FileError.
    explicit Source(const std::string& path) : path_(path) {
        if (path == "-") {
            ReadStdin();
        } else {
            OpenFile();
        }
        // The head is read last because ReadAt clips to size_, which both branches above set. A
        // file shorter than 32 bytes gives a smaller headSize_, and the readers of head() test
        // that before they index into it.
        size_t n = static_cast<size_t>(std::min<uint64_t>(size_, sizeof(head_)));
        headSize_ = ReadAt(0, head_, n);
    }
    // file_ stays null when the input is standard input, which is therefore left open.
    ~Source() {
        if (file_ != nullptr) std::fclose(file_);
    }
    Source(const Source&) = delete;
    Source& operator=(const Source&) = delete;

    const std::string& path() const { return path_; }
    uint64_t size() const { return size_; }
    const uint8_t* head() const { return head_; }
    size_t headSize() const { return headSize_; }

    // The stream, standing at position 0 of the file.
    ImageStream* Rewound() {
        // memory_ is set only for standard input, so it tells the two kinds of source apart, here
        // and in ReadAt.
        if (memory_) {
            memory_->Rewind();
            return memory_->stream();
        }
        // ReadAt moves the position of the same FILE that the library's stream was built on, so
        // the position must be reset before each hand-over. Callers likewise finish their own
        // ReadAt calls before the library starts to read.
        std::fseek(file_, 0, SEEK_SET);
        return fileStream_->stream();
    }

    // Up to n bytes at offset, for the tool's own look at headers.
    size_t ReadAt(uint64_t offset, uint8_t* out, size_t n) {
        // An offset at or past the end yields 0 bytes instead of an error, so WrappedChain can
        // follow offsets taken from the file without checking them first. The test also keeps the
        // subtraction below from wrapping. With a size of 100, an offset of 90 and n of 20, 10
        // bytes come back.
        if (offset >= size_) return 0;
        n = static_cast<size_t>(std::min<uint64_t>(n, size_ - offset));
        if (memory_) {
            std::memcpy(out, memory_->data().data() + offset, n);
            return n;
        }
        // The cast holds even where long has 32 bits: OpenFile refuses files above 0x7FFFFFFF
        // bytes, and offset is below size_ at this point.
        if (std::fseek(file_, static_cast<long>(offset), SEEK_SET) != 0) return 0;
        return std::fread(out, 1, n, file_);
    }

private:
    void OpenFile() {
        std::error_code ec;
        fs::file_status st = fs::status(path_, ec);
        // A folder is tested for first because on some systems fopen succeeds on one and only the
        // later reads fail. If the status query itself fails, the code goes on to fopen, whose
        // error is then reported.
        if (!ec && fs::is_directory(st)) throw FileError{"cannot open: it is a folder"};
        // Cleared so that a stale value from an earlier call is not reported. If fopen fails
        // without setting errno, the message falls back to ENOENT.
        errno = 0;
        file_ = std::fopen(path_.c_str(), "rb");
        if (file_ == nullptr) {
            throw FileError{"cannot open: " + ErrnoText(errno ? errno : ENOENT)};
        }
        uintmax_t size = fs::file_size(path_, ec);
        if (ec) throw FileError{"cannot open: " + ec.message()};
        // Stream positions are 32-bit signed.
        if (size > 0x7FFFFFFFu) throw FileError{"too large: streams are limited to 2 GiB"};
        size_ = size;
        fileStream_ = std::make_unique<kthost::FileStream>(file_);
    }
    void ReadStdin() {
        // A terminal here means nothing was piped in. Without this test the tool would sit waiting
        // for typed input.
        if (KT_ISATTY(KT_FILENO(stdin))) throw FileError{"cannot read: standard input is a terminal"};
        std::vector<uint8_t> bytes;
        uint8_t chunk[65536];
        size_t n;
        while ((n = std::fread(chunk, 1, sizeof(chunk), stdin)) > 0) {
            // Tested before the chunk is added, so the buffer does not grow past the limit even
            // when the input has no end.
            if (bytes.size() + n > 0x7FFFFFFFu) {
                throw FileError{"too large: streams are limited to 2 GiB"};
            }
            bytes.insert(bytes.end(), chunk, chunk + n);
        }
        // fread returns 0 both at the end of input and on an error; only ferror tells the two
        // apart.
        if (std::ferror(stdin)) throw FileError{"cannot read: " + ErrnoText(errno)};
        // The size must be taken before the next line, which moves the vector's contents away.
        size_ = bytes.size();
        memory_ = std::make_unique<kthost::MemoryStream>(std::move(bytes));
    }

    std::string path_;
    std::FILE* file_ = nullptr;
    std::unique_ptr<kthost::FileStream> fileStream_;
    std::unique_ptr<kthost::MemoryStream> memory_;
    uint64_t size_ = 0;
    uint8_t head_[32] = {};
    size_t headSize_ = 0;
};

std::string DisplayName(const std::string& path) { return path == "-" ? "<stdin>" : path; }

// The format of the file, or a FileError saying why it has none.
Format RequireFormat(Source& src) {
    // Failures are told apart from the most specific to the most general: empty, cut off inside a
    // signature, then unknown. Five bytes reading GIF89 are reported as truncated, while five
    // bytes of other text are not a supported format.
    Format f = Sniff(src.head(), src.headSize());
    if (f != Format::Unknown) return f;
    if (src.headSize() == 0) throw FileError{"not a supported format: the file is empty"};
    if (src.headSize() < 8 && IsSignaturePrefix(src.head(), src.headSize())) {
        throw FileError{"damaged or truncated: the file ends inside its signature"};
    }
    throw FileError{"not a supported format (BMP, PNG, JPEG, GIF or WRZ expected)"};
}

// What a container wraps, outermost first (the container itself excluded),
// as far as the magic bytes tell.
std::vector<Format> WrappedChain(Source& src) {
    std::vector<Format> chain;
    // A container's offsets count from its base, the position 0 of the
    // stream it is read through; its header need not stand there (after a
    // dataOffset of 0 the wrapped image follows the header, base unchanged).
    uint64_t base = 0, header = 0;
    // Each round reads one container header and names what it wraps. When the nesting is deeper
    // than the bound, the walk stops and the last entry is still Wrz.
    for (int depth = 0; depth < kMaxNesting; ++depth) {
        uint8_t bytes[20];
        // Fewer than 20 bytes means the header is cut off. For the outermost container that leaves
        // the chain empty, which ImageFormat turns into Unknown.
        if (src.ReadAt(header, bytes, 20) != 20) break;
        uint32_t offset = Le32(bytes + 16);
        // Suppose the outer header holds offset 40: the inner data is at 40 and the base becomes
        // 40. If that is a container with offset 24, its image is at 40 + 24 = 64; with offset 0
        // it is at 40 + 20 = 60 and the base stays 40. The sums are 64-bit, so adding 32-bit
        // offsets up to the nesting bound cannot wrap.
        uint64_t inner = offset == 0 ? header + 20 : base + offset;
        uint8_t peek[8];
        // The read is an argument of the call, so peek is filled before Sniff looks at it. A short
        // read passes a count below 8 and gives Unknown, which is still added, so the chain then
        // ends in Unknown.
        Format f = Sniff(peek, src.ReadAt(inner, peek, 8));
        chain.push_back(f);
        if (f != Format::Wrz) break;
        base += offset;
        header = inner;
    }
    return chain;
}

// The innermost format: the file's own, or what its containers wrap.
Format ImageFormat(Format outer, const std::vector<Format>& chain) {
    // This overload works on a chain already read, as in ReadInfo; the one below walks the file
    // itself. The result can still be Wrz when the walk ended inside nested containers.
    if (outer != Format::Wrz) return outer;
    return chain.empty() ? Format::Unknown : chain.back();
}
Format ImageFormat(Source& src, Format outer) {
    return outer == Format::Wrz ? ImageFormat(outer, WrappedChain(src)) : outer;
}

// ---------------------------------------------------------------------------
// RAII over the records and the player.

class Decoder {
public:
    // Creation and destruction are paired here, so a FileError thrown in mid-read still releases
    // the record. Copying is forbidden because two copies would destroy the same record. Callers
    // copy frameTimes and the container data out while this object is alive.
    Decoder() { ktCreateDecoder(&rec_); }
    ~Decoder() { ktDestroyDecoder(&rec_); }
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;
    ImageDecoder* operator->() { return &rec_; }
    ImageDecoder* get() { return &rec_; }

private:
    ImageDecoder rec_;
};

class Anim {
public:
    // Takes over the animation and releases it at the end of scope. A null pointer is accepted, so
    // the caller can wrap the result of ktCreateAnim first and test get() afterwards.
    explicit Anim(ImageAnim* anim) : anim_(anim) {}
    ~Anim() {
        if (anim_ != nullptr) ktReleaseAnim(anim_);
    }
    Anim(const Anim&) = delete;
    Anim& operator=(const Anim&) = delete;
    ImageAnim* get() const { return anim_; }

private:
    ImageAnim* anim_;
};

// A B,G,R,A picture of the whole image, rows width * 4 bytes apart (the GIF
// player supports no other stride).
struct Picture {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> pixels;
    int stride() const { return width * 4; }
};

// A zeroed picture of width x height; a FileError when memory runs out.
Picture AllocatePicture(int width, int height) {
    Picture picture;
    picture.width = width;
    picture.height = height;
    try {
        // Callers run CheckDrawable first, so both sides are positive and within the limits. The
        // largest picture it lets through, 16383 x 16383, takes 1,073,610,756 bytes. The resize
        // also fills the buffer with zeros.
        picture.pixels.resize(static_cast<size_t>(width) * static_cast<size_t>(height) * 4u);
        return picture;
    } catch (const std::bad_alloc&) {
        throw FileError{"too large: out of memory for " + std::to_string(width) + " x " +
                        std::to_string(height) + " pixels"};
    }
}

// Refuses sizes the decoders will not draw, before a buffer is allocated.
void CheckDrawable(int width, int height, Format image) {
    if (width <= 0 || height <= 0) {
        throw FileError{"damaged: the header gives a size of " + std::to_string(width) + " x " +
                        std::to_string(height)};
    }
    // The limit depends on the innermost image. A 5000 x 300 GIF is refused, while a PNG of the
    // same size passes.
    int limit = image == Format::Gif ? kMaxGifSide : kMaxSide;
    if (width > limit || height > limit) {
        throw FileError{"too large: " + std::to_string(width) + " x " + std::to_string(height) +
                        " (" + FormatTitle(image) + " is decoded up to " + std::to_string(limit) +
                        " x " + std::to_string(limit) + ")"};
    }
}

// The GIF logical screen from the file's own header (bytes 6 to 9), so that
// a screen beyond the player's limit is named as such.
void CheckGifScreen(Source& src) {
    // Without ten bytes there is no screen size to read. The function then returns and leaves the
    // failure to be named by the caller's header check.
    if (src.headSize() < 10) return;
    int w = Le16(src.head() + 6);
    int h = Le16(src.head() + 8);
    // CheckDrawable is called only when a side is over the limit, so this call ends in a
    // FileError. A screen within the limit, even one of zero size, returns quietly here.
    if (w > kMaxGifSide || h > kMaxGifSide) CheckDrawable(w, h, Format::Gif);
}

// Reads the header through the decoder exports; a FileError says why not.
void ReadHeader(Source& src, Decoder& dec, Format format, Format image) {
    // The stream is rewound first because the format tests may have moved the file position. A
    // successful read returns at once; the lines after it only look for the best explanation of a
    // failure, from specific to general.
    dec->stream = src.Rewound();
    if (ktReadImageInfo(dec.get())) return;
    if (format == Format::Gif) CheckGifScreen(src);
    // An Unknown image means the chain ended on bytes that match no signature, or that the
    // container's header was too short to follow.
    if (format == Format::Wrz && image == Format::Unknown) {
        throw FileError{"damaged: the container wraps no supported image"};
    }
    throw FileError{"damaged or truncated: the " + std::string(FormatTitle(format)) +
                    " header cannot be read"};
}

// The header of a file read frame by frame: its format, what it draws and
// how many frames it delivers by index. Only a GIF itself delivers frames by
// index; a container's timeline is for the host, its picture is frame 0.
struct FrameSource {
    // The outer format decides how frames are counted, and the inner image decides which size
    // limit CheckDrawable applies.
    Format format;
    Format image;
    int frameCount;
};

FrameSource ReadFrameHeader(Source& src, Decoder& dec) {
    FrameSource header;
    header.format = RequireFormat(src);
    header.image = ImageFormat(src, header.format);
    // Checked before the library reads the header, so an oversized screen gets its own message
    // whatever the library would answer.
    if (header.format == Format::Gif) CheckGifScreen(src);
    ReadHeader(src, dec, header.format, header.image);
    // A container counts as one frame here whatever count its header gives. For a GIF the count
    // can be 0, which both callers, DecodeFrame and RunFrames, test for.
    header.frameCount = header.format == Format::Gif ? dec->frameCount : 1;
    return header;
}

// ---------------------------------------------------------------------------
// info

struct ChunkSummary {
    // The tag is stored after Printable has escaped it, so it can be longer than four characters.
    // The size is the number from the chunk itself, which also counts the chunk's eight header
    // bytes.
    std::string tag;
    uint32_t size;
};

// Holds copies only, with no pointers into the decoder record, because it is printed after
// ReadInfo's Decoder has been destroyed.
struct Info {
    std::string file;
    Format format = Format::Unknown;
    std::vector<Format> wrapped;
    uint64_t fileSize = 0;
    int width = 0, height = 0, hasAlpha = 0, frameCount = 0, length = 0;
    std::vector<int32_t> frameTimes;
    bool container = false;
    uint16_t headerWord0 = 0, headerWord1 = 0;
    WrzRect ninePatch{};
    uint8_t key[4] = {};
    std::vector<WrzRect> rects;
    uint16_t frameInterval = 0;
    uint8_t flag = 0;
    std::vector<ChunkSummary> extra;
    int extraSize = 0;
};

// Printable ASCII as it is, other bytes as \xNN.
std::string Printable(const uint8_t* b, size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        // The backslash is escaped too, so an \x in the result stands for an escaped byte and not
        // for literal text. The bytes 41 00 5C 42 come out as A\x00\x5CB.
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

// The extra chunks as the reader collected them: whole chunks back to back.
std::vector<ChunkSummary> SplitChunks(const uint8_t* bytes, int size) {
    std::vector<ChunkSummary> out;
    if (bytes == nullptr || size <= 0) return out;
    size_t n = static_cast<size_t>(size), o = 0;
    // o never exceeds n, so n - o cannot wrap. With 28 bytes, a first chunk of size 12 moves o to
    // 12, a second of size 16 moves it to 28, and the loop ends with nothing left over.
    while (n - o >= 8) {
        uint32_t chunkSize = Le32(bytes + o + 4);
        out.push_back({Printable(bytes + o, 4), chunkSize});
        // The chunk is added before its size is judged, so one with an impossible size is still
        // listed. A size below 8 would stop the walk from moving past the chunk's own header (0
        // would loop for good), and one above the remainder would carry o past the end.
        if (chunkSize < 8 || chunkSize > n - o) break;
        o += chunkSize;
    }
    return out;
}

Info ReadInfo(Source& src) {
    Info info;
    info.file = src.path();
    info.fileSize = src.size();
    info.format = RequireFormat(src);
    // The chain is read before ReadHeader rewinds the stream for the library. Keeping it in info
    // lets ImageFormat work from it without a second walk.
    if (info.format == Format::Wrz) info.wrapped = WrappedChain(src);

    Decoder dec;
    ReadHeader(src, dec, info.format, ImageFormat(info.format, info.wrapped));
    info.width = dec->width;
    info.height = dec->height;
    info.hasAlpha = dec->hasAlpha;
    info.frameCount = dec->frameCount;
    info.length = dec->length;
    // The array belongs to the decoder record, so its frameCount entries are copied. A null
    // pointer or a count of 0 leaves the list empty.
    if (dec->frameTimes != nullptr && dec->frameCount > 0) {
        info.frameTimes.assign(dec->frameTimes, dec->frameTimes + dec->frameCount);
    }
    // The container fields depend on the metadata the library delivers, not on the sniffed format.
    // Without it they keep their zero defaults, and the printers leave the container section out.
    if (const WrzInfo* w = dec->wrzInfo) {
        info.container = true;
        info.headerWord0 = w->headerWord0;
        info.headerWord1 = w->headerWord1;
        info.ninePatch = w->ninePatch;
        std::memcpy(info.key, w->key, 4);
        if (w->rects != nullptr) info.rects.assign(w->rects, w->rects + w->rectCount);
        info.frameInterval = w->frameInterval;
        info.flag = w->clrzFlag;
        info.extra = SplitChunks(w->extraChunks, w->extraSize);
        info.extraSize = w->extraSize;
    }
    return info;
}

Json RectJson(const WrzRect& r) {
    return Json{{"left", r.left}, {"top", r.top}, {"right", r.right}, {"bottom", r.bottom}};
}

Json InfoJson(const Info& info) {
    // The ordered JSON type keeps keys in insertion order, so the order of the assignments below
    // is the order in the output.
    Json j;
    j["file"] = DisplayName(info.file);
    j["format"] = FormatName(info.format);
    // The key is present for every container, with an empty array when its header could not be
    // followed, and absent for other formats.
    if (info.format == Format::Wrz) {
        Json chain = Json::array();
        for (Format f : info.wrapped) chain.push_back(FormatName(f));
        j["wrapped"] = chain;
    }
    j["fileSize"] = info.fileSize;
    j["width"] = info.width;
    j["height"] = info.height;
    j["hasAlpha"] = info.hasAlpha != 0;
    j["frameCount"] = info.frameCount;
    j["length"] = info.length;
    j["frameTimes"] = info.frameTimes;
    if (info.container) {
        Json c;
        c["headerWord0"] = info.headerWord0;
        c["headerWord1"] = info.headerWord1;
        c["ninePatch"] = RectJson(info.ninePatch);
        // The key appears twice: as escaped text for reading, and below as four numbers, which
        // programs can use without undoing the escapes.
        c["key"] = Printable(info.key, 4);
        c["keyBytes"] = Json::array({info.key[0], info.key[1], info.key[2], info.key[3]});
        Json rects = Json::array();
        for (const WrzRect& r : info.rects) rects.push_back(RectJson(r));
        c["rects"] = rects;
        c["frameInterval"] = info.frameInterval;
        c["flag"] = info.flag;
        Json extra = Json::array();
        // A braced list of pairs that each begin with a string becomes a JSON object, so every
        // chunk is one object with a tag and a size.
        for (const ChunkSummary& ch : info.extra) extra.push_back({{"tag", ch.tag}, {"size", ch.size}});
        c["extraChunks"] = extra;
        c["extraSize"] = info.extraSize;
        j["container"] = c;
    }
    return j;
}

std::string JoinTimes(const std::vector<int32_t>& times, size_t shown) {
    std::ostringstream out;
    // With 30 times and a limit of 24, the first 24 are printed, followed by " ... (6 more)". The
    // subtraction is made only when there are more entries than shown, so it cannot wrap.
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
    // Labels are indented by two and padded to 13 columns. The longest keys used below have 12
    // characters, so at least one space separates each label from its value.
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
    row("alpha", info.container ? "not reported for containers" : info.hasAlpha ? "yes" : "no");
    row("frames", std::to_string(info.frameCount));
    // The unit depends on the outer format: hundredths of a second for a GIF, the container's own
    // interval units for a container, nothing for other stills. A length of 0 is printed without a
    // unit.
    std::string unit = info.format == Format::Gif ? " (1/100 s)"
                       : info.container       ? " (frame interval units)"
                                              : "";
    row("length", std::to_string(info.length) + (info.length ? unit : ""));
    if (!info.frameTimes.empty()) row("frame times", JoinTimes(info.frameTimes, 24));
    row("file size", std::to_string(info.fileSize) + " bytes");
    if (!info.container) return;
    row("header words", std::to_string(info.headerWord0) + " " + std::to_string(info.headerWord1));
    row("nine-patch", RectText(info.ninePatch) + "  (left,top,right,bottom)");
    char keyHex[16];
    std::snprintf(keyHex, sizeof keyHex, "%02X %02X %02X %02X", info.key[0], info.key[1],
                  info.key[2], info.key[3]);
    row("key", std::string(keyHex) + "  \"" + Printable(info.key, 4) + "\"");
    // The total comes first because at most 16 rectangles are listed; an ellipsis marks the rest.
    std::string rects = std::to_string(info.rects.size());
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
void PrintInfoShortHeader(std::ostream& out, int nameWidth) {
    char line[160];
    // RunInfo caps nameWidth at 64, so the heading takes at most 112 characters with its line
    // break and fits the buffer. The column widths must match those in PrintInfoShort.
    std::snprintf(line, sizeof line, "%-*s %-11s %6s %6s %5s %6s %7s\n", nameWidth, "FILE",
                  "FORMAT", "WIDTH", "HEIGHT", "ALPHA", "FRAMES", "LENGTH");
    out << line;
}

void PrintInfoShort(const Info& info, std::ostream& out, int nameWidth) {
    // Nested formats are joined from the outside in, for example wrz>wrz>png. The chain holds at
    // most eight entries, so this text stays within 39 characters and the row fits its buffer;
    // past 11 characters it pushes the later columns to the right.
    std::string format = FormatName(info.format);
    for (Format f : info.wrapped) format += std::string(">") + FormatName(f);
    char line[160];
    std::snprintf(line, sizeof line, " %-11s %6d %6d %5s %6d %7d\n", format.c_str(), info.width,
                  info.height, info.hasAlpha ? "yes" : "no", info.frameCount, info.length);
    std::string name = DisplayName(info.file);
    // The name is padded but not cut, and is kept out of the fixed buffer, so a path of any length
    // prints whole. One longer than the column only shifts its own row.
    if (name.size() < static_cast<size_t>(nameWidth)) name.resize(static_cast<size_t>(nameWidth), ' ');
    out << name << line;
}

void ReportError(const std::string& file, const std::string& what) {
    std::cerr << "ktimage: " << DisplayName(file) << ": " << what << std::endl;
}

int RunInfo(const std::vector<std::string>& files, bool json, bool brief) {
    int status = kExitOk;
    Json all = Json::array();
    bool first = true;
    // Starts at the width of the heading FILE, so the column is wide enough even when the names
    // are shorter.
    int nameWidth = 4;
    for (const std::string& file : files) {
        nameWidth = std::max(nameWidth, static_cast<int>(DisplayName(file).size()));
    }
    // The cap keeps one very long path from widening the whole table, and bounds the line buffer
    // in PrintInfoShortHeader.
    nameWidth = std::min(nameWidth, 64);
    if (brief && !json) PrintInfoShortHeader(std::cout, nameWidth);
    for (const std::string& file : files) {
        // Each file has its own try block, so one that fails is reported and the rest are still
        // read. The status stays at failed once set, whatever the later files do.
        try {
            Source src(file);
            Info info = ReadInfo(src);
            if (json) {
                all.push_back(InfoJson(info));
            } else if (brief) {
                PrintInfoShort(info, std::cout, nameWidth);
            } else {
                if (!first) std::cout << "\n";
                PrintInfoText(info, std::cout);
                // Cleared only after a file has been printed, so a failed first file does not
                // leave a blank line at the top.
                first = false;
            }
        } catch (const FileError& e) {
            ReportError(file, e.what);
            // In JSON mode a failed file also gets an entry, with an error key in place of the
            // image fields, so the array keeps one object per file in the order given.
            if (json) all.push_back({{"file", DisplayName(file)}, {"error", e.what}});
            status = kExitFailed;
        }
        // Flushed after each file so that results on standard output and errors on standard error
        // appear in the order of the files when both go to the same place.
        std::cout.flush();
    }
    if (json) {
        // File names need not be valid UTF-8; replace what is not.
        std::cout << all.dump(2, ' ', false, Json::error_handler_t::replace) << "\n";
    }
    return status;
}

// ---------------------------------------------------------------------------
// Decoding one picture

struct Decoded {
    Picture picture;
    Format format = Format::Unknown;      // the file's own
    Format imageFormat = Format::Unknown; // what is drawn (inside containers)
    int frameIndex = 0;                   // the frame delivered
    int frameCount = 0;                   // frames the decoder can deliver
    // Its rects and extraChunks pointers are null; the arrays are in the two vectors below.
    // BuildWrz sets the pointers again, to vectors owned by its caller.
    std::unique_ptr<WrzInfo> wrz;         // a copy of the container's metadata
    std::vector<WrzRect> wrzRects;
    std::vector<uint8_t> wrzExtra;
};

std::string FrameCountText(int n) {
    return std::to_string(n) + (n == 1 ? " frame" : " frames");
}

// Keeps the container's metadata beyond the decoder record's lifetime.
void CopyWrz(const WrzInfo* w, Decoded& out) {
    if (w == nullptr) return;
    // This copies the record but not the arrays it points to, so the rectangles and extra chunks
    // are copied into vectors next. The two pointers are then cleared, since they would dangle
    // once the decoder record is destroyed.
    out.wrz = std::make_unique<WrzInfo>(*w);
    if (w->rects != nullptr) out.wrzRects.assign(w->rects, w->rects + w->rectCount);
    if (w->extraChunks != nullptr && w->extraSize > 0) {
        out.wrzExtra.assign(w->extraChunks, w->extraChunks + w->extraSize);
    }
    out.wrz->rects = nullptr;
    out.wrz->extraChunks = nullptr;
}

// A container's metadata alone, from its header.
Decoded ReadContainerMeta(Source& src) {
    Decoded out;
    // Serves the raw rewrap, where the image bytes pass through undecoded. The picture stays empty
    // and the frame count stays 0.
    out.format = Format::Wrz;
    Decoder dec;
    ReadHeader(src, dec, Format::Wrz, ImageFormat(src, Format::Wrz));
    CopyWrz(dec->wrzInfo, out);
    return out;
}

// Frame `index` through the decoder exports (GIF frames come composited).
Decoded DecodeFrame(Source& src, int index) {
    Decoded out;
    Decoder dec;
    const FrameSource header = ReadFrameHeader(src, dec);
    out.format = header.format;
    out.imageFormat = header.image;
    out.frameCount = header.frameCount;
    // Tested before the range check, which would otherwise blame the requested index for a file
    // without frames.
    if (out.format == Format::Gif && out.frameCount == 0) throw FileError{"the GIF holds no image"};
    // Indexes count from 0, so a GIF of 5 frames accepts 0 to 4, and a still image or a container
    // accepts only 0. RunConvert replaces its -1 for "not given" with 0 before the call.
    if (index >= out.frameCount) {
        throw FileError{"frame " + std::to_string(index) + " is out of range: the file has " +
                        FrameCountText(out.frameCount)};
    }
    // The order matters from here on: the size is checked before memory is taken, and the buffer
    // must exist before the record is given its address and stride. The decoder is gone when the
    // function returns, so the address is not used after the picture moves to the caller.
    CheckDrawable(dec->width, dec->height, out.imageFormat);
    out.picture = AllocatePicture(dec->width, dec->height);
    CopyWrz(dec->wrzInfo, out);
    dec->pixels = out.picture.pixels.data();
    dec->stride = out.picture.stride();
    if (!ktReadImageFrame(dec.get(), index)) {
        throw FileError{"damaged or truncated: " +
                        (out.frameCount > 1 ? "frame " + std::to_string(index)
                                            : std::string("the image")) +
                        " cannot be decoded"};
    }
    out.frameIndex = index;
    return out;
}

// The frame shown at `time` (hundredths of a second) through the animation
// exports.
Decoded DecodeAtTime(Source& src, uint32_t time, bool loop) {
    Decoded out;
    out.format = RequireFormat(src);
    // The outer format is tested, so a GIF inside a container is refused here too.
    if (out.format != Format::Gif) {
        throw FileError{"--time needs a GIF; this is " + std::string(FormatTitle(out.format))};
    }
    out.imageFormat = Format::Gif;
    CheckGifScreen(src);
    Anim anim(ktCreateAnim(src.Rewound(), loop ? 1 : 0));
    if (anim.get() == nullptr) throw FileError{"damaged or truncated: the GIF cannot be opened"};
    int32_t width = 0, height = 0;
    if (!ktGetAnimSize(anim.get(), &width, &height)) {
        throw FileError{"damaged or truncated: the GIF's frames cannot be read"};
    }
    out.frameCount = ktGetAnimFrameCount(anim.get());
    // A file without frames is turned away before any buffer is allocated or a frame is asked for.
    if (out.frameCount == 0) throw FileError{"the GIF holds no image"};
    CheckDrawable(width, height, Format::Gif);
    out.picture = AllocatePicture(width, height);
    if (!ktUpdateAnim(anim.get(), time, out.picture.pixels.data(), out.picture.stride())) {
        throw FileError{"damaged or truncated: the frame at time " + std::to_string(time) +
                        " cannot be decoded"};
    }
    // Read after ktUpdateAnim, since that call settles which frame belongs to the time.
    // RunConvert's verbose output reports this index.
    out.frameIndex = GetAnimCurrFrame(anim.get());
    return out;
}

// ---------------------------------------------------------------------------
// Encoding and writing

enum class OutFormat { None, Png, Jpeg, Bmp, Raw };

OutFormat ParseOutFormat(std::string s) {
    // The lambda takes an unsigned char because std::tolower is undefined for negative values,
    // which a plain char can hold. The function gets --format values as well as file extensions
    // without their dot; anything else, such as an empty string or wrz, gives None.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    if (s == "png") return OutFormat::Png;
    if (s == "jpeg" || s == "jpg") return OutFormat::Jpeg;
    if (s == "bmp") return OutFormat::Bmp;
    if (s == "raw") return OutFormat::Raw;
    return OutFormat::None;
}

const char* OutExtension(OutFormat f) {
    switch (f) {
        case OutFormat::Png: return ".png";
        case OutFormat::Jpeg: return ".jpg";
        case OutFormat::Bmp: return ".bmp";
        default: return ".bin";
    }
}

std::string LowerExtension(const std::string& path) {
    // The result includes the dot and is empty when there is none: photo.PNG gives .png, while "-"
    // and a bare name such as .png give an empty string.
    std::string ext = fs::path(path).extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    return ext;
}

std::vector<uint8_t> Encode(OutFormat format, const Picture* picture,
                            const std::vector<uint8_t>* raw, WrzInfo* wrz) {
    // For Raw the caller must pass raw, and for the other formats picture; the pointer not needed
    // may be null. A null wrz asks for a plain image without a container.
    kthost::MemoryStream out;
    ImageEncoder enc;
    ktCreateEncoder(&enc);
    enc.stream = out.stream();
    enc.wrzInfo = wrz;
    switch (format) {
        case OutFormat::Png: enc.format = FormatPng; break;
        case OutFormat::Jpeg: enc.format = FormatJpeg; break;
        case OutFormat::Bmp: enc.format = FormatBmp; break;
        default: enc.format = FormatRaw; break;
    }
    if (format == OutFormat::Raw) {
        enc.rawData = const_cast<uint8_t*>(raw->data());
        // The size fits a signed 32-bit value because Source refuses input above 0x7FFFFFFF bytes.
        enc.rawSize = static_cast<int32_t>(raw->size());
    } else {
        enc.width = picture->width;
        enc.height = picture->height;
        enc.pixels = const_cast<uint8_t*>(picture->pixels.data());
        enc.stride = picture->stride();
    }
    int ok = ktWriteImageFrame(&enc);
    // The record is destroyed before the result is tested, so the throw below cannot skip its
    // release.
    ktDestroyEncoder(&enc);
    if (!ok) throw FileError{"write failed: the encoder refused the image"};
    return std::move(out.data());
}

// The temporary file being written, removed if a signal ends the run.
char g_tempPath[4096];

// Runs at an arbitrary moment, so it sticks to a fixed character array and a plain unlink; a
// std::string could be caught in the middle of a change. An empty path means no temporary file is
// being written.
extern "C" void RemoveTempAndExit(int sig) {
    if (g_tempPath[0] != '\0') {
#ifdef _WIN32
        _unlink(g_tempPath);
#else
        unlink(g_tempPath);
#endif
    }
    // Restoring the default action and raising the signal again makes the process end by that
    // signal, so a calling shell sees an interrupted run and not an ordinary exit.
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

// Writes bytes to path ("-": standard output) through a temporary file in
// the same folder, renamed into place once complete.
void WriteOutput(const std::string& path, const std::vector<uint8_t>& bytes) {
    if (path == "-") {
        if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), stdout) != bytes.size()) {
            throw FileError{"write failed: " + ErrnoText(errno)};
        }
        // Buffered output can fail as late as the flush, for instance on a full disk, so the write
        // counts as done only after this succeeds.
        if (std::fflush(stdout) != 0) throw FileError{"write failed: " + ErrnoText(errno)};
        return;
    }
    fs::path target(path);
    fs::path dir = target.parent_path();
    // A bare file name has no parent path, so the current folder is named outright. The temporary
    // file goes beside the target because a rename works within one file system.
    if (dir.empty()) dir = ".";
    // Kept across calls, so the many writes of RunFrames use different names. Process 4711 writing
    // out/a.png starts with out/.a.png.ktimage-4711-0.tmp.
    static unsigned counter = 0;
    std::string temp;
    std::FILE* file = nullptr;
    for (int attempt = 0; attempt < 100 && file == nullptr; ++attempt) {
        temp = (dir / ("." + target.filename().string() + ".ktimage-" +
                       std::to_string(KT_GETPID()) + "-" + std::to_string(counter++) + ".tmp"))
                   .string();
#ifdef _WIN32
        file = std::fopen(temp.c_str(), "wb");
        if (file == nullptr) break;
#else
        // O_EXCL makes the call fail when the name is already taken instead of truncating that
        // file. The mode 0666, reduced by the user's mask, gives the finished file ordinary
        // permissions.
        int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
        if (fd < 0) {
            // Only a name already in use is worth another try, with the next counter value. Other
            // errors, such as a missing folder, would repeat and end the loop.
            if (errno == EEXIST) continue;
            break;
        }
        file = ::fdopen(fd, "wb");
        if (file == nullptr) ::close(fd);
#endif
    }
    if (file == nullptr) throw FileError{"write failed: cannot create a file in " + dir.string() + ": " + ErrnoText(errno)};
    // Registered only once the file exists, so the signal handler does not remove something this
    // run did not create. A path too long for the array is not registered; the ordinary clean-up
    // below still covers it.
    if (temp.size() < sizeof g_tempPath) std::memcpy(g_tempPath, temp.c_str(), temp.size() + 1);
    bool ok = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    // errno is saved at once because the fclose below may overwrite it.
    int err = ok ? 0 : errno;
    // Closing flushes the last buffered bytes, so it can fail after every fwrite succeeded. When
    // the write had already failed, that first error is the one kept.
    if (std::fclose(file) != 0 && ok) {
        ok = false;
        err = errno;
    }
    std::error_code ec;
    if (ok) {
        // The target is touched only here, after the complete file has been closed, so a failed
        // write leaves an existing file of that name as it was.
        fs::rename(temp, target, ec);
        if (ec) {
            ok = false;
            err = ec.value();
        }
    }
    if (!ok) std::remove(temp.c_str());
    // Cleared after the rename or removal and before the throw, so the path stays registered for
    // as long as the temporary file may exist, and does not linger after a failure.
    g_tempPath[0] = '\0';
    if (!ok) throw FileError{"write failed: " + ErrnoText(err)};
}

// ---------------------------------------------------------------------------
// Option values

// "L,T,R,B" as four values 0 to 65535 (the container stores 16 bits).
bool ParseQuad(const std::string& text, WrzRect& out) {
    long v[4];
    const char* p = text.c_str();
    for (int i = 0; i < 4; ++i) {
        char* end = nullptr;
        // strtol would accept leading blanks, a sign or an empty field. Requiring a digit first
        // refuses texts such as "1,,2,3" or "-1,0,0,0".
        if (*p < '0' || *p > '9') return false;
        errno = 0;
        v[i] = std::strtol(p, &end, 10);
        // errno catches numbers too large for a long, and the range test catches the rest, for
        // example 65536.
        if (errno != 0 || v[i] < 0 || v[i] > 65535) return false;
        p = end;
        if (i < 3) {
            if (*p != ',') return false;
            ++p;
        }
    }
    // Anything after the fourth number makes the text invalid, such as a fifth value or a trailing
    // blank. out is written only past this point, so a refused text leaves it unchanged.
    if (*p != '\0') return false;
    out = WrzRect{static_cast<int32_t>(v[0]), static_cast<int32_t>(v[1]),
                  static_cast<int32_t>(v[2]), static_cast<int32_t>(v[3])};
    return true;
}

std::string CheckQuad(const std::string& text) {
    // A CLI11 validator returns an empty string to accept a value and a message to refuse it.
    // Because this runs during parsing, BuildWrz can use ParseQuad without testing its result
    // again.
    WrzRect r;
    return ParseQuad(text, r) ? std::string() : "expected L,T,R,B with values 0 to 65535, got '" + text + "'";
}

// Four characters, or 0x and eight hex digits for arbitrary bytes.
bool ParseKey(const std::string& text, uint8_t out[4]) {
    // Length decides first, so "0x41" has four characters and is taken literally as the bytes 30
    // 78 34 31. Hex needs the full ten characters.
    if (text.size() == 4) {
        std::memcpy(out, text.data(), 4);
        return true;
    }
    if (text.size() == 10 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        for (int i = 0; i < 4; ++i) {
            unsigned v = 0;
            for (int k = 0; k < 2; ++k) {
                char c = text[2 + 2 * i + k];
                int d = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                        : (c >= 'a' && c <= 'f')                    ? c - 'a' + 10
                        : (c >= 'A' && c <= 'F')                    ? c - 'A' + 10
                                                                    : -1;
                if (d < 0) return false;
                // For 0x41424344 and i = 1, the digits at positions 4 and 5 are 4 and 2, so v
                // becomes 4 * 16 + 2 = 66, or 0x42. A character that is not a hex digit refuses
                // the whole key.
                v = v * 16 + static_cast<unsigned>(d);
            }
            out[i] = static_cast<uint8_t>(v);
        }
        return true;
    }
    return false;
}

std::string CheckKey(const std::string& text) {
    uint8_t k[4];
    return ParseKey(text, k) ? std::string()
                             : "expected four characters or 0x and eight hex digits, got '" + text + "'";
}

// ---------------------------------------------------------------------------
// convert

struct ConvertOptions {
    std::string in, out;
    // In this struct -1 and an empty string mean "not given". The option checks in main let only
    // values from 0 up through, so the two cannot be confused.
    int frame = -1;
    // Wider than the 32-bit time the library takes, so that -1 can stand beside the full range 0
    // to 0xFFFFFFFF.
    int64_t time = -1;
    bool noLoop = false;
    std::string format;
    bool wrap = false;
    std::string nine;
    std::vector<std::string> rects;
    int interval = -1;
    std::string key;
    int flag = -1;
    bool verbose = false;
    bool wrapOptionGiven() const {
        return !nine.empty() || !rects.empty() || interval >= 0 || !key.empty() || flag >= 0;
    }
};

// The container metadata: the input container's own when it has one, with
// the options given laid over it.
WrzInfo BuildWrz(const ConvertOptions& o, const Decoded* input, std::vector<WrzRect>& rects,
                 std::vector<uint8_t>& extra) {
    // The returned record points into rects and extra, which belong to the caller and must stay
    // alive and unchanged until Encode has run. Without an input container the record starts from
    // zeros.
    WrzInfo w{};
    if (input != nullptr && input->wrz) {
        w = *input->wrz;
        rects = input->wrzRects;
        extra = input->wrzExtra;
    }
    if (!o.nine.empty()) ParseQuad(o.nine, w.ninePatch);
    if (!o.rects.empty()) {
        // Rectangles given as options replace the container's whole list; they are not added to
        // it.
        rects.clear();
        for (const std::string& r : o.rects) {
            WrzRect rect;
            ParseQuad(r, rect);
            rects.push_back(rect);
        }
    }
    if (o.interval >= 0) w.frameInterval = static_cast<uint16_t>(o.interval);
    if (!o.key.empty()) ParseKey(o.key, w.key);
    if (o.flag >= 0) w.clrzFlag = static_cast<uint8_t>(o.flag);
    w.rectCount = static_cast<uint16_t>(rects.size());
    // The pointers are set last, once the vectors have stopped changing, because growth could move
    // their storage. The extra chunks have no option of their own and pass through from the input
    // container.
    w.rects = rects.empty() ? nullptr : rects.data();
    w.extraChunks = extra.empty() ? nullptr : extra.data();
    w.extraSize = static_cast<int32_t>(extra.size());
    return w;
}

// Reads the input (file or stdin) whole, for the raw pass-through.
std::vector<uint8_t> ReadAll(Source& src) {
    std::vector<uint8_t> bytes;
    try {
        bytes.resize(static_cast<size_t>(src.size()));
    } catch (const std::bad_alloc&) {
        throw FileError{"too large: out of memory"};
    }
    if (src.ReadAt(0, bytes.data(), bytes.size()) != bytes.size()) {
        throw FileError{"cannot read: " + ErrnoText(errno)};
    }
    return bytes;
}

int RunConvert(ConvertOptions o) {
    // Any metadata option implies wrapping, so --key alone is enough, and so does a .wrz name.
    bool wrap = o.wrap || o.wrapOptionGiven() || LowerExtension(o.out) == ".wrz";
    OutFormat format = OutFormat::None;
    if (!o.format.empty()) {
        format = ParseOutFormat(o.format);
    } else {
        std::string ext = LowerExtension(o.out);
        format = ParseOutFormat(ext.empty() ? "" : ext.substr(1));
        // Raw must be asked for with --format; an output name ending in .raw does not select it.
        if (format == OutFormat::Raw) format = OutFormat::None;
        // icon.wrz has the extension wrz, which is no image format, so the format is None while
        // wrap is true, and a PNG goes inside the container. The same holds for a name without an
        // extension when --wrap is given.
        if (format == OutFormat::None && wrap) format = OutFormat::Png;
    }
    // The usage checks come before the input is opened, so a wrong command line reads and writes
    // nothing. UsageError is not caught in this function and reaches main, which exits with status
    // 2.
    if (format == OutFormat::None) {
        throw UsageError{"cannot tell the output format from '" + o.out +
                         "'; name it .png, .jpg, .bmp or .wrz, or give --format"};
    }
    if (format == OutFormat::Raw && !wrap) {
        throw UsageError{"--format raw only makes sense with --wrap"};
    }
    if (format == OutFormat::Raw && (o.frame >= 0 || o.time >= 0)) {
        throw UsageError{"--format raw wraps the input unchanged; --frame and --time do not apply"};
    }
    if (o.out == "-" && KT_ISATTY(KT_FILENO(stdout))) {
        throw UsageError{"refusing to write image data to a terminal; redirect standard output"};
    }

    // The file a failure is reported against: the input until the output
    // is being made.
    const std::string outName = o.out == "-" ? "<stdout>" : o.out;
    const std::string* failing = &o.in;
    try {
        Source src(o.in);
        std::vector<uint8_t> bytes;
        if (format == OutFormat::Raw) {
            Format f = RequireFormat(src);
            std::vector<uint8_t> raw = ReadAll(src);
            // A container being rewrapped keeps its metadata as the base.
            std::unique_ptr<Decoded> base;
            // ReadAll has moved the file position, but ReadHeader rewinds the stream before the
            // library reads the metadata. For other formats base stays null and BuildWrz starts
            // from zeros.
            if (f == Format::Wrz) base = std::make_unique<Decoded>(ReadContainerMeta(src));
            std::vector<WrzRect> rects;
            std::vector<uint8_t> extra;
            WrzInfo wrz = BuildWrz(o, base.get(), rects, extra);
            failing = &outName;
            bytes = Encode(format, nullptr, &raw, &wrz);
        } else {
            // The parser refuses --frame together with --time, so at most one is set. The cast
            // keeps the value because the option check limits the time to 0xFFFFFFFF.
            Decoded d = o.time >= 0 ? DecodeAtTime(src, static_cast<uint32_t>(o.time), !o.noLoop)
                                    : DecodeFrame(src, o.frame < 0 ? 0 : o.frame);
            std::vector<WrzRect> rects;
            std::vector<uint8_t> extra;
            WrzInfo wrz{};
            if (wrap) wrz = BuildWrz(o, &d, rects, extra);
            failing = &outName;
            bytes = Encode(format, &d.picture, nullptr, wrap ? &wrz : nullptr);
            // Verbose notes go to standard error because standard output may be carrying the image
            // itself.
            if (o.verbose) {
                std::cerr << DisplayName(o.in) << ": frame " << d.frameIndex << " of "
                          << FrameCountText(d.frameCount) << ", " << d.picture.width << " x "
                          << d.picture.height << std::endl;
            }
        }
        // The whole output is already in memory here, so a decoding or encoding failure happens
        // before the output is touched.
        WriteOutput(o.out, bytes);
        if (o.verbose) {
            std::cerr << outName << ": " << bytes.size()
                      << " bytes written" << std::endl;
        }
    } catch (const FileError& e) {
        ReportError(*failing, e.what);
        return kExitFailed;
    }
    return kExitOk;
}

// ---------------------------------------------------------------------------
// frames

// A progress bar on standard error, shown only on a terminal and only once
// the work has taken a while.
class Progress {
public:
    Progress(std::string label, int total, bool enabled)
        : label_(std::move(label)), total_(total),
          enabled_(enabled && KT_ISATTY(KT_FILENO(stderr))),
          start_(std::chrono::steady_clock::now()) {}
    // Wipes the bar when an exception leaves RunFrames' loop too. The object is destroyed before
    // the catch block runs, so the error message starts on a clean line.
    ~Progress() { Finish(); }
    void Update(int done) {
        if (!enabled_) return;
        auto now = std::chrono::steady_clock::now();
        // Nothing is drawn in the first half second, so short jobs show no bar. After that it is
        // redrawn at most every 100 ms, except that the last step is drawn regardless.
        if (!shown_ && now - start_ < std::chrono::milliseconds(500)) return;
        if (shown_ && now - last_ < std::chrono::milliseconds(100) && done < total_) return;
        last_ = now;
        shown_ = true;
        const int width = 30;
        // The product is taken in 64 bits so that a large frame count times 30 cannot overflow. At
        // 10 of 40 frames, 300 / 40 gives 7 marks and 23 dots.
        int filled = total_ > 0 ? static_cast<int>(static_cast<int64_t>(done) * width / total_) : width;
        std::string bar(static_cast<size_t>(filled), '#');
        bar.append(static_cast<size_t>(width - filled), '.');
        std::fprintf(stderr, "\r%s [%s] %d/%d", label_.c_str(), bar.c_str(), done, total_);
        std::fflush(stderr);
    }
    void Finish() {
        if (shown_) {
            // Returns to the start of the line and erases to its end. Clearing shown_ makes a
            // second call do nothing, and lets a later Update draw the bar again at once.
            std::fprintf(stderr, "\r\033[K");
            std::fflush(stderr);
            shown_ = false;
        }
    }

private:
    std::string label_;
    int total_;
    bool enabled_;
    bool shown_ = false;
    std::chrono::steady_clock::time_point start_, last_;
};

int RunFrames(const std::string& in, const std::string& outDir, const std::string& formatName,
              std::string prefix, bool progressWanted, bool verbose) {
    OutFormat format = ParseOutFormat(formatName);
    if (format == OutFormat::None || format == OutFormat::Raw) {
        throw UsageError{"--format must be png, jpeg or bmp"};
    }
    if (outDir == "-") throw UsageError{"frames are written into a folder, not to standard output"};
    if (prefix.empty()) {
        // The input's name without folder and extension is the prefix, so samples/muybridge.gif
        // gives muybridge-000.png and so on. Standard input has no name, hence the fixed word.
        prefix = in == "-" ? "frame" : fs::path(in).stem().string();
        if (prefix.empty()) prefix = "frame";
    }
    // Names the file an error is reported against. It is switched to the output while one is being
    // made and back to the input before the next frame is decoded.
    std::string failing = in;
    try {
        Source src(in);
        Decoder dec;
        const FrameSource header = ReadFrameHeader(src, dec);
        const int count = header.frameCount;
        if (count == 0) {
            // Every frame of none: nothing to write, and nothing wrong.
            ReportError(in, "the GIF holds no image; nothing written");
            return kExitOk;
        }
        CheckDrawable(dec->width, dec->height, header.image);

        std::error_code ec;
        fs::create_directories(outDir, ec);
        // create_directories reports no error when the folder already exists; the second test
        // makes sure that a folder is really there.
        if (ec || !fs::is_directory(outDir)) {
            failing = outDir;
            throw FileError{"cannot create the folder" + (ec ? ": " + ec.message() : std::string())};
        }

        // One buffer for every frame: the player composites each frame over
        // the one before it and may read this buffer again.
        Picture picture = AllocatePicture(dec->width, dec->height);
        dec->pixels = picture.pixels.data();
        dec->stride = picture.stride();

        // At least three digits, and more when the last index needs them, so that names sort in
        // frame order: 1200 frames end at index 1199 and use four digits.
        int digits = std::max<int>(3, static_cast<int>(std::to_string(count - 1).size()));
        Progress progress(DisplayName(in), count, progressWanted);
        for (int i = 0; i < count; ++i) {
            if (!ktReadImageFrame(dec.get(), i)) {
                progress.Finish();
                // Frames written before the failure stay in the folder. As indexes count from 0, i
                // is also the number already written.
                throw FileError{"damaged or truncated: frame " + std::to_string(i) +
                                " cannot be decoded (" + std::to_string(i) + " of " +
                                FrameCountText(count) + " written)"};
            }
            std::string index = std::to_string(i);
            // Pads with zeros on the left: index 7 with three digits gets two zeros and becomes
            // 007.
            index.insert(0, static_cast<size_t>(digits) - std::min<size_t>(digits, index.size()), '0');
            std::string name = (fs::path(outDir) / (prefix + "-" + index + OutExtension(format))).string();
            failing = name;
            // The last argument is null, so frames are written as plain images, without a
            // container and without the input container's metadata.
            std::vector<uint8_t> bytes = Encode(format, &picture, nullptr, nullptr);
            WriteOutput(name, bytes);
            failing = in;
            if (verbose) {
                // The bar and the printed names may share one terminal, so the bar is wiped before
                // the name goes out and may be redrawn by the Update below.
                progress.Finish();
                std::cout << name << "\n";
            }
            progress.Update(i + 1);
        }
    } catch (const FileError& e) {
        ReportError(failing, e.what);
        return kExitFailed;
    }
    return kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
    // Installed before any output is written, so an interrupt in the middle of WriteOutput removes
    // the temporary file.
    std::signal(SIGINT, RemoveTempAndExit);
    std::signal(SIGTERM, RemoveTempAndExit);

    CLI::App app{"Inspect and convert images with the ktImage library.", "ktimage"};
    app.require_subcommand(1, 1);
    // Puts parse errors into the tool's one-line form. When a verb was recognised, the hint points
    // to that verb's own help.
    app.failure_message([](const CLI::App* failed, const CLI::Error& e) {
        std::string verb;
        for (const CLI::App* sub : failed->get_subcommands()) verb = " " + sub->get_name();
        return "ktimage: " + std::string(e.what()) + " (see ktimage" + verb + " --help)\n";
    });
    app.footer("Exit status: 0 success, 1 a file failed, 2 usage error. '-' reads standard\n"
               "input or writes standard output.");

    // info
    CLI::App* info = app.add_subcommand("info", "Show what the library reads from each file: format, "
                                                "size, alpha, frames, timeline, container metadata.");
    std::vector<std::string> infoFiles;
    bool infoJson = false, infoShort = false;
    info->add_option("FILE", infoFiles, "Image files ('-' for standard input)")
        ->type_name("")
        ->required();
    info->add_flag("--json", infoJson, "Machine-readable output: a JSON array, one object per file");
    info->add_flag("-s,--short", infoShort, "One line per file")->excludes("--json");
    info->footer("Example: ktimage info samples/muybridge.gif samples/sprites.wrz");

    // convert
    ConvertOptions conv;
    CLI::App* convert = app.add_subcommand(
        "convert", "Decode an image (a chosen GIF frame, by index or by time) and write it as PNG, "
                   "JPEG or BMP, optionally inside a WRZ container.");
    convert->add_option("IN", conv.in, "Input image ('-' for standard input)")->type_name("")->required();
    convert->add_option("OUT", conv.out,
                        "Output file ('-' for standard output); its extension picks the format "
                        "(.png, .jpg/.jpeg, .bmp; .wrz wraps a PNG)")
        ->type_name("")
        ->required();
    // The emptied description keeps the range out of the help text; the check itself still
    // applies.
    auto* frameOpt = convert->add_option("--frame", conv.frame, "GIF frame index (default 0)")
                         ->type_name("N")
                         ->check(CLI::Range(0, 0x7FFFFFFF).description(""));
    auto* timeOpt = convert->add_option("--time", conv.time,
                                        "GIF frame shown at this time, in hundredths of a second")
                        ->type_name("T")
                        ->check(CLI::Range(int64_t{0}, int64_t{0xFFFFFFFF}).description(""));
    frameOpt->excludes(timeOpt);
    convert->add_flag("--no-loop", conv.noLoop,
                      "With --time: do not wrap times past the end (the last frame stays)")
        ->needs(timeOpt);
    convert->add_option("--format", conv.format,
                        "Output format: png, jpeg, bmp; with --wrap also raw (the input file's "
                        "bytes wrapped unchanged)")
        ->type_name("FORMAT")
        ->check(CLI::IsMember({"png", "jpeg", "jpg", "bmp", "raw"}, CLI::ignore_case).description(""));
    convert->add_flag("--wrap", conv.wrap,
                      "Write the result inside a WRZ container (implied by the options below and "
                      "by a .wrz name; an input container's metadata is kept unless overridden)");
    convert->add_option("--nine", conv.nine, "Nine-patch insets (left, top, right, bottom)")
        ->type_name("L,T,R,B")
        ->check(CheckQuad);
    // Each --rect takes exactly one value, and repeated ones are collected in order. Without the
    // limit, an option that fills a vector would also swallow the words after it, such as the IN
    // and OUT names.
    convert->add_option("--rect", conv.rects, "A rectangle by its edges (repeatable, in order)")
        ->type_name("L,T,R,B")
        ->check(CheckQuad)
        ->expected(1)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    convert->add_option("--interval", conv.interval,
                        "Frame interval (0 to 65535; readers take 1 to 100 as 100)")
        ->type_name("N")
        ->check(CLI::Range(0, 65535).description(""));
    convert->add_option("--key", conv.key, "Four-byte key: ABCD, or 0x and eight hex digits")
        ->type_name("KEY")
        ->check(CheckKey);
    convert->add_option("--flag", conv.flag, "Container flag byte (0 to 255)")
        ->type_name("N")
        ->check(CLI::Range(0, 255).description(""));
    convert->add_flag("-v,--verbose", conv.verbose,
                      "Tell on standard error which frame was taken and what was written");
    convert->footer(
        "Examples:\n"
        "  ktimage convert photo.jpg photo.png\n"
        "  ktimage convert anim.gif third.png --frame 2\n"
        "  ktimage convert anim.gif at-half-second.bmp --time 50\n"
        "  ktimage convert icon.png icon.wrz --nine 4,4,4,4 --rect 0,0,16,16 --rect 16,0,32,16 \\\n"
        "      --interval 120 --key ABCD --flag 1\n"
        "  ktimage convert anim.gif anim.wrz --format raw --interval 100\n"
        "  cat photo.bmp | ktimage convert - - --format png > photo.png");

    // frames
    std::string framesIn, framesDir, framesFormat = "png", framesPrefix;
    bool framesNoProgress = false, framesVerbose = false;
    CLI::App* frames = app.add_subcommand(
        "frames", "Write every composited frame of an animation (one file for a still image), "
                  "named PREFIX-NNN.EXT by frame index.");
    frames->add_option("IN", framesIn, "Input image ('-' for standard input)")->type_name("")->required();
    frames->add_option("OUTDIR", framesDir, "Folder for the frames (created if missing)")->type_name("")->required();
    frames->add_option("--format", framesFormat, "png (default), jpeg or bmp")
        ->type_name("FORMAT")
        ->check(CLI::IsMember({"png", "jpeg", "jpg", "bmp"}, CLI::ignore_case).description(""));
    frames->add_option("--prefix", framesPrefix, "File name prefix (default: the input's name)")
        ->type_name("NAME");
    frames->add_flag("--no-progress", framesNoProgress, "No progress bar");
    frames->add_flag("-v,--verbose", framesVerbose, "Print each file written");
    frames->footer("Example: ktimage frames samples/muybridge.gif out/frames");

    // CLI11 would only say that a verb is required.
    const std::string verb = argc > 1 ? argv[1] : "";
    // A first word starting with a dash is left to the parser, so that ktimage --help works.
    if (!verb.empty() && verb[0] != '-' && verb != "info" && verb != "convert" && verb != "frames") {
        std::cerr << "ktimage: unknown verb '" << argv[1]
                  << "' (expected info, convert or frames; see ktimage --help)" << std::endl;
        return kExitUsage;
    }
    try {
        // The two help cases derive from ParseError and so must be caught before it. For real
        // errors app.exit prints the message, and its own exit code is dropped in favour of the
        // tool's 2.
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        app.exit(e);
        return kExitUsage;
    }

    try {
        if (info->parsed()) {
            // The first read takes standard input to its end, so a second "-" would find it empty
            // and be reported as an empty file.
            if (std::count(infoFiles.begin(), infoFiles.end(), "-") > 1) {
                throw UsageError{"standard input ('-') can be read only once"};
            }
            return RunInfo(infoFiles, infoJson, infoShort);
        }
        if (convert->parsed()) return RunConvert(conv);
        if (frames->parsed()) {
            return RunFrames(framesIn, framesDir, framesFormat, framesPrefix, !framesNoProgress,
                             framesVerbose);
        }
    } catch (const UsageError& e) {
        std::cerr << "ktimage: " << e.what << std::endl;
        return kExitUsage;
    } catch (const std::bad_alloc&) {
        // Catches memory failures outside the places that turn them into a FileError, such as the
        // encoder's buffers. It must precede the std::exception handler, which would catch it as
        // well.
        std::cerr << "ktimage: out of memory" << std::endl;
        return kExitFailed;
    } catch (const std::exception& e) {
        std::cerr << "ktimage: " << e.what() << std::endl;
        return kExitFailed;
    }
    // The parser requires exactly one verb, so this line only completes the function for the case
    // that none was parsed.
    return kExitUsage;
}
