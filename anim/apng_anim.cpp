#include "anim/apng_anim.h"

#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

#include "anim/blend.h"
#include "api/stream_io.h"
#include "codecs/png_codec.h"

// libpng errors come back through setjmp/longjmp. The functions below that
// set a jump point hold only plain values and pointers, so a long jump out
// of libpng skips no destructor.

namespace {

constexpr uint8_t kSignature[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
constexpr uint32_t kMaxChunkLength = 0x7FFFFFFF;
constexpr size_t kMaxPlteBytes = 3 * 256;
constexpr size_t kMaxTrnsBytes = 256;
// As for still PNGs: single allocations above this are refused, and the
// frames are far smaller (rows of at most 4096 pixels of 8 bytes).
constexpr png_alloc_size_t kMaxPngAllocation = png_alloc_size_t(8) << 20;

uint32_t LoadBe32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
uint16_t LoadBe16(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }
void StoreBe32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}
bool IsType(const uint8_t* type, const char* name) { return std::memcmp(type, name, 4) == 0; }

uint32_t Crc(uint32_t crc, const uint8_t* data, size_t size) {
    return uint32_t(crc32(crc, data, uInt(size)));
}
uint32_t ChunkCrc(const uint8_t* type, const uint8_t* data, size_t size) {
    return Crc(Crc(0, type, 4), data, size);
}

// Appends a chunk with its CRC at out[at], which has room for it; returns
// the position after it.
size_t PutChunk(uint8_t* out, size_t at, const char* type, const uint8_t* data, size_t size) {
    uint8_t* p = out + at;
    StoreBe32(p, uint32_t(size));
    std::memcpy(p + 4, type, 4);
    if (size > 0) std::memcpy(p + 8, data, size);
    StoreBe32(p + 8 + size, ChunkCrc(p + 4, p + 8, size));
    return at + 12 + size;
}

uint32_t AddSaturated(uint32_t a, uint32_t b) {
    return b > std::numeric_limits<uint32_t>::max() - a ? std::numeric_limits<uint32_t>::max()
                                                        : a + b;
}

// ------------------------------------------------------------- libpng glue

struct DecodeState {
    bool outOfMemory = false;
};

[[noreturn]] void SilentError(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void SilentWarning(png_structp, png_const_charp) {}

png_voidp FrameMalloc(png_structp png, png_alloc_size_t size) {
    if (size > kMaxPngAllocation) return nullptr;
    void* p = std::malloc(size);
    if (p == nullptr) static_cast<DecodeState*>(png_get_mem_ptr(png))->outOfMemory = true;
    return p;
}
void FrameFree(png_structp, png_voidp p) { std::free(p); }

void ReadFrameBytes(png_structp png, png_bytep data, size_t length) {
    auto* bytes = static_cast<FramePngBytes*>(png_get_io_ptr(png));
    if (!bytes->Read(data, length)) png_error(png, "Read Error");
}

// The PNG codec's conversions: 8 bits per channel, grey to RGB, palette and
// tRNS expanded to alpha, a filler alpha of 255, B,G,R,A order.
bool ReadFrameHeader(png_structp png, png_infop info, FramePngBytes* bytes, int* passes) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_set_read_fn(png, bytes, ReadFrameBytes);
    png_read_info(png, info);
    SetBgraConversions(png, info);
    *passes = png_set_interlace_handling(png);
    png_read_update_info(png, info);
    return png_get_channels(png, info) * png_get_bit_depth(png, info) == 32;
}

bool ReadFrameRows(png_structp png, int passes, uint32_t height, uint8_t* pixels, size_t stride) {
    if (setjmp(png_jmpbuf(png))) return false;
    for (int pass = 0; pass < passes; ++pass) {
        uint8_t* row = pixels;
        for (uint32_t y = 0; y < height; ++y, row += stride) png_read_row(png, row, nullptr);
    }
    return true;
}

}  // namespace

int32_t ApngHundredths(uint16_t num, uint16_t den) {
    if (num == 0) return 10;
    const uint64_t d = den == 0 ? 100 : den;
    return int32_t(std::max<uint64_t>(1, (uint64_t(num) * 200 + d) / (2 * d)));
}

// ---------------------------------------------------------- FramePngBytes

FramePngBytes::FramePngBytes(ImageStream* stream, const PngLayout& layout, uint32_t width,
                             uint32_t height, bool fdat)
    : stream_(stream), fdat_(fdat) {
    const size_t plte = layout.hasPlte ? 12 + layout.plte.size() : 0;
    const size_t trns = layout.hasTrns ? 12 + layout.trns.size() : 0;
    pending_.resize(8 + 25 + plte + trns);
    std::memcpy(pending_.data(), kSignature, 8);
    uint8_t ihdr[13];
    StoreBe32(ihdr, width);
    StoreBe32(ihdr + 4, height);
    ihdr[8] = layout.depth;
    ihdr[9] = layout.colorType;
    ihdr[10] = 0;
    ihdr[11] = 0;
    ihdr[12] = layout.interlace;
    size_t at = PutChunk(pending_.data(), 8, "IHDR", ihdr, 13);
    if (layout.hasPlte) at = PutChunk(pending_.data(), at, "PLTE", layout.plte.data(), layout.plte.size());
    if (layout.hasTrns) PutChunk(pending_.data(), at, "tRNS", layout.trns.data(), layout.trns.size());
}

// Queues at most 24 bytes at a time, within what the head held, so no
// allocation happens once libpng reads.
void FramePngBytes::Emit(const uint8_t* bytes, size_t count) {
    if (pendingAt_ == pending_.size()) {
        pending_.clear();
        pendingAt_ = 0;
    }
    const size_t at = pending_.size();
    pending_.resize(at + count);
    std::memcpy(pending_.data() + at, bytes, count);
}

void FramePngBytes::EmitEnd() {
    static const uint8_t kIend[12] = {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82};
    Emit(kIend, sizeof kIend);
    ended_ = true;
}

// Reads the next chunk's header: a data chunk of the frame becomes an IDAT
// header, anything else (the end of the stream included) IEND.
void FramePngBytes::NextChunk() {
    uint8_t head[12];
    if (!kt::ReadExact(stream_, head, 8)) return EmitEnd();
    uint32_t length = LoadBe32(head);
    if (length > kMaxChunkLength || !IsType(head + 4, fdat_ ? "fdAT" : "IDAT")) return EmitEnd();
    fileCrc_ = Crc(0, head + 4, 4);
    if (fdat_) {
        if (length < 4 || !kt::ReadExact(stream_, head + 8, 4)) return EmitEnd();
        fileCrc_ = Crc(fileCrc_, head + 8, 4);
        length -= 4;
    }
    uint8_t out[8];
    StoreBe32(out, length);
    std::memcpy(out + 4, "IDAT", 4);
    freshCrc_ = Crc(0, out + 4, 4);
    Emit(out, 8);
    remaining_ = length;
    if (remaining_ == 0) FinishChunk();
}

void FramePngBytes::FinishChunk() {
    uint8_t crc[4];
    if (!kt::ReadExact(stream_, crc, 4)) return EmitEnd();
    uint8_t out[4];
    StoreBe32(out, LoadBe32(crc) == fileCrc_ ? freshCrc_ : ~freshCrc_);
    Emit(out, 4);
}

bool FramePngBytes::Read(uint8_t* out, size_t count) {
    while (count > 0) {
        if (pendingAt_ < pending_.size()) {
            const size_t n = std::min(count, pending_.size() - pendingAt_);
            std::memcpy(out, pending_.data() + pendingAt_, n);
            pendingAt_ += n;
            out += n;
            count -= n;
        } else if (remaining_ > 0) {
            const size_t want = std::min<size_t>(count, remaining_);
            const int32_t got = kt::ReadUpTo(stream_, out, int32_t(std::min<size_t>(want, INT32_MAX)));
            if (got <= 0) return false;
            fileCrc_ = Crc(fileCrc_, out, size_t(got));
            freshCrc_ = Crc(freshCrc_, out, size_t(got));
            remaining_ -= uint32_t(got);
            out += got;
            count -= size_t(got);
            if (remaining_ == 0) FinishChunk();
        } else if (ended_) {
            return false;
        } else {
            NextChunk();
        }
    }
    return true;
}

DrawResult DecodeFramePng(FramePngBytes& bytes, uint32_t width, uint32_t height, uint8_t* pixels,
                          size_t stride) {
    DecodeState state;
    png_structp png = png_create_read_struct_2(PNG_LIBPNG_VER_STRING, nullptr, SilentError,
                                               SilentWarning, &state, FrameMalloc, FrameFree);
    if (png == nullptr) return DrawResult::Failed;
    png_infop info = png_create_info_struct(png);
    if (info == nullptr) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        return DrawResult::Failed;
    }
    int passes = 1;
    bool ok = ReadFrameHeader(png, info, &bytes, &passes) &&
              png_get_image_width(png, info) == width && png_get_image_height(png, info) == height;
    ok = ok && ReadFrameRows(png, passes, height, pixels, stride);
    png_destroy_read_struct(&png, &info, nullptr);
    if (state.outOfMemory) return DrawResult::Failed;
    return ok ? DrawResult::Complete : DrawResult::Partial;
}

// ------------------------------------------------------------- ApngFrames

bool ApngFrames::ReadAt(int64_t position, uint8_t* out, int32_t count) {
    const int64_t at = int64_t(base_) + position;
    if (at > std::numeric_limits<int32_t>::max()) return false;
    kt::Seek(stream_, int32_t(at), 0);
    return kt::ReadExact(stream_, out, count);
}

bool ApngFrames::Open(ImageStream* stream, AnimIndex& index) {
    stream_ = stream;
    open_ = animated_ = outOfMemory_ = false;
    frames_.clear();
    layout_ = PngLayout{};
    base_ = kt::Tell(stream);
    if (base_ < 0) return false;
    try {
        if (!Scan() || !Index(index)) return false;
    } catch (const std::bad_alloc&) {
        outOfMemory_ = true;
        return false;
    }
    kt::Seek(stream, base_, 0);
    next_ = 0;
    open_ = true;
    return true;
}

// One pass over the chunks; see the class comment for what counts as a
// fault. Any fault leaves the default image as the one frame.
bool ApngFrames::Scan() {
    uint8_t head[33];  // the signature, then IHDR with its CRC
    if (!ReadAt(0, head, 33) || std::memcmp(head, kSignature, 8) != 0) return false;
    if (LoadBe32(head + 8) != 13 || !IsType(head + 12, "IHDR") ||
        ChunkCrc(head + 12, head + 16, 13) != LoadBe32(head + 29))
        return false;
    const uint32_t width = LoadBe32(head + 16);
    const uint32_t height = LoadBe32(head + 20);
    if (width == 0 || height == 0 || width > uint32_t(kMaxScreen) || height > uint32_t(kMaxScreen))
        return false;
    width_ = int32_t(width);
    height_ = int32_t(height);
    layout_.depth = head[24];
    layout_.colorType = head[25];
    layout_.interlace = head[28];

    std::vector<Frame> anim;
    uint32_t numFrames = 0;  // from acTL; 0: no animation
    bool actlRead = false;
    bool fault = false;
    bool seenIend = false;
    uint32_t nextSequence = 0;
    bool seenIdat = false, inIdat = false, idatOver = false;
    uint32_t stillPosition = 0, stillBytes = 0;
    Frame cur;
    bool curOpen = false, curHasData = false, curRunOver = false;

    for (int64_t pos = 33;;) {
        uint8_t chunk[8];
        if (!ReadAt(pos, chunk, 8)) break;
        const uint32_t length = LoadBe32(chunk);
        const uint8_t* type = chunk + 4;
        if (length > kMaxChunkLength || pos > std::numeric_limits<uint32_t>::max()) break;
        const int64_t body = pos + 8;
        const bool isIdat = IsType(type, "IDAT");
        const bool isFdat = IsType(type, "fdAT");
        if (curHasData && !(cur.fdat ? isFdat : isIdat)) curRunOver = true;
        if (inIdat && !isIdat) {
            inIdat = false;
            idatOver = true;
        }
        if (IsType(type, "IEND")) {
            seenIend = true;
            break;
        }
        // Before the image data an fcTL may come ahead of acTL; whether there
        // is an animation at all is settled at the first IDAT.
        const bool animating = numFrames != 0 || !seenIdat;
        if (isIdat) {
            if (idatOver) {
                fault = true;  // a second run of image data
            } else {
                if (!seenIdat) {
                    seenIdat = inIdat = true;
                    stillPosition = uint32_t(pos);
                    if (curOpen) {
                        cur.position = uint32_t(pos);
                        curHasData = true;
                    }
                }
                stillBytes = AddSaturated(stillBytes, length);
                if (curOpen && !cur.fdat) cur.dataBytes = AddSaturated(cur.dataBytes, length);
            }
        } else if (IsType(type, "acTL")) {
            // Only in front of the image data, and only once.
            uint8_t b[12];
            if (seenIdat) {
            } else if (length == 8 && !ReadAt(body, b, 12)) {
                break;
            } else if (actlRead || length != 8 || ChunkCrc(type, b, 8) != LoadBe32(b + 8)) {
                fault = true;
            } else {
                numFrames = LoadBe32(b);
            }
            actlRead = true;
        } else if (IsType(type, "fcTL") && animating) {
            if (curOpen) {
                if (!curHasData) fault = true;
                else anim.push_back(cur);
                curOpen = false;
            }
            uint8_t b[30];
            if (fault) {
            } else if (numFrames != 0 && anim.size() >= numFrames) {
                fault = true;  // more frames than acTL counts
            } else if (length == 26 && !ReadAt(body, b, 30)) {
                break;  // the file ends inside it
            } else if (length != 26 || ChunkCrc(type, b, 26) != LoadBe32(b + 26) ||
                       LoadBe32(b) != nextSequence) {
                fault = true;
            } else {
                ++nextSequence;
                const uint32_t w = LoadBe32(b + 4), h = LoadBe32(b + 8);
                const uint32_t x = LoadBe32(b + 12), y = LoadBe32(b + 16);
                const uint8_t dispose = b[24], blend = b[25];
                // The default image's frame is the whole image.
                const bool whole = x == 0 && y == 0 && w == width && h == height;
                if (w == 0 || h == 0 || uint64_t(x) + w > width || uint64_t(y) + h > height ||
                    dispose > 2 || blend > 1 || (!seenIdat && !whole)) {
                    fault = true;
                } else {
                    cur = Frame{};
                    cur.rect = FrameRect{int32_t(x), int32_t(y), int32_t(w), int32_t(h)};
                    cur.dispose = dispose == 1   ? Dispose::Background
                                  : dispose == 2 ? Dispose::Previous
                                                 : Dispose::Keep;
                    cur.blendOver = blend == 1;
                    // The first frame is drawn on transparent black: blending
                    // over it is replacing, and going back to what was before
                    // it is clearing.
                    if (anim.empty()) {
                        cur.blendOver = false;
                        if (cur.dispose == Dispose::Previous) cur.dispose = Dispose::Background;
                    }
                    cur.fdat = seenIdat;
                    cur.duration = ApngHundredths(LoadBe16(b + 20), LoadBe16(b + 22));
                    curOpen = true;
                    curHasData = curRunOver = false;
                }
            }
        } else if (isFdat && animating) {
            uint8_t s[4];
            if (length >= 4 && !ReadAt(body, s, 4)) break;
            if (!curOpen || !cur.fdat || curRunOver || length < 4 || LoadBe32(s) != nextSequence) {
                fault = true;
            } else {
                ++nextSequence;
                if (!curHasData) {
                    cur.position = uint32_t(pos);
                    curHasData = true;
                }
                cur.dataBytes = AddSaturated(cur.dataBytes, length - 4);
            }
        } else if ((IsType(type, "PLTE") || IsType(type, "tRNS")) && !seenIdat) {
            const bool plte = type[0] == 'P';
            std::vector<uint8_t>& data = plte ? layout_.plte : layout_.trns;
            bool& has = plte ? layout_.hasPlte : layout_.hasTrns;
            // A palette the frames cannot carry over, or a damaged one, is
            // the still decoder's business.
            if (length > (plte ? kMaxPlteBytes : kMaxTrnsBytes)) {
                if (plte) return false;
            } else if (!has) {
                data.resize(length + 4);
                if (!ReadAt(body, data.data(), int32_t(length + 4))) return false;
                const bool crcOk = ChunkCrc(type, data.data(), length) == LoadBe32(data.data() + length);
                if (plte && !crcOk) return false;
                data.resize(length);
                has = crcOk;  // libpng drops a damaged tRNS
            } else if (plte) {
                return false;
            }
        }
        if (seenIdat && !inIdat && (numFrames == 0 || fault)) break;
        pos = body + int64_t(length) + 4;
    }
    if (!seenIdat) return false;
    if (curOpen && curHasData) anim.push_back(cur);
    // A file that ends before its last frames plays those it has; one that
    // has all its chunks must hold as many frames as acTL counts.
    if (seenIend && anim.size() != numFrames) fault = true;

    animated_ = numFrames != 0 && !fault && !anim.empty();
    if (animated_) {
        frames_.swap(anim);
        // Without alpha every pixel is opaque, and blending over is replacing.
        if ((layout_.colorType & 4) == 0 && !layout_.hasTrns)
            for (Frame& f : frames_) f.blendOver = false;
    } else {
        Frame still;
        still.rect = FrameRect{0, 0, width_, height_};
        still.position = stillPosition;
        still.dataBytes = stillBytes;
        frames_.assign(1, still);
    }
    return true;
}

bool ApngFrames::Index(AnimIndex& index) {
    index.width = width_;
    index.height = height_;
    index.frames.clear();
    index.keyTimes.clear();
    index.frames.reserve(frames_.size());
    index.keyTimes.reserve(frames_.size());
    // Without an alpha channel or tRNS every pixel a frame draws is opaque.
    const bool mayBeTransparent = (layout_.colorType & 4) != 0 || layout_.hasTrns;
    int64_t time = 0;
    for (size_t k = 0; k < frames_.size(); ++k) {
        const Frame& f = frames_[k];
        FrameEntry entry;
        entry.position = uint32_t(k);
        entry.dispose = f.dispose;
        entry.coversScreen = f.rect.left == 0 && f.rect.top == 0 && f.rect.width == width_ &&
                             f.rect.height == height_;
        // A frame that replaces its rectangle hides the canvas below it as an
        // opaque one does.
        entry.opaque = !f.blendOver || !mayBeTransparent;
        entry.dataBytes = f.dataBytes;
        entry.rectPixels = RectPixels(f.rect.width, f.rect.height);
        index.frames.push_back(entry);
        time = std::min<int64_t>(time + (animated_ ? f.duration : 0),
                                 std::numeric_limits<int32_t>::max());
        index.keyTimes.push_back(int32_t(time));
    }
    index.length = int32_t(time);
    return true;
}

bool ApngFrames::SeekFrame(int32_t k, const FrameEntry&) {
    if (stream_ == nullptr || k < 0 || size_t(k) >= frames_.size()) return false;
    next_ = k;
    open_ = true;
    return true;
}

bool ApngFrames::ReadFrameHeader(FrameHeader& header) {
    if (!open_ || next_ < 0 || size_t(next_) >= frames_.size()) return false;
    header.rect = frames_[size_t(next_)].rect;
    header.dispose = frames_[size_t(next_)].dispose;
    return true;
}

DrawResult ApngFrames::DrawFrame(const CanvasView& canvas) {
    if (!open_ || next_ < 0 || size_t(next_) >= frames_.size()) return DrawResult::Failed;
    const Frame& f = frames_[size_t(next_++)];
    const uint32_t w = uint32_t(f.rect.width), h = uint32_t(f.rect.height);
    kt::Seek(stream_, int32_t(int64_t(base_) + f.position), 0);
    try {
        FramePngBytes bytes(stream_, layout_, w, h, f.fdat);
        if (!f.blendOver) {
            // Replaced outright: libpng writes the canvas rows itself.
            auto* at = reinterpret_cast<uint8_t*>(canvas.Row(f.rect.top) + f.rect.left);
            return DecodeFramePng(bytes, w, h, at, size_t(canvas.width) * 4);
        }
        const size_t rowBytes = size_t(w) * 4;
        // Rows the data does not reach stay transparent and blend to nothing.
        decoded_.assign(rowBytes * h, 0);
        const DrawResult r = DecodeFramePng(bytes, w, h, decoded_.data(), rowBytes);
        if (r == DrawResult::Failed) return r;
        for (uint32_t y = 0; y < h; ++y) {
            const uint8_t* src = decoded_.data() + size_t(y) * rowBytes;
            auto* dst = reinterpret_cast<uint8_t*>(canvas.Row(f.rect.top + int32_t(y)) + f.rect.left);
            BlendRowOver(src, dst, w);
        }
        return r;
    } catch (const std::bad_alloc&) {
        return DrawResult::Failed;
    }
}
