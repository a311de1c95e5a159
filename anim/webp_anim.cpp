#include "anim/webp_anim.h"

#include <webp/decode.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

#include "anim/blend.h"
#include "api/stream_io.h"

namespace {

// Damaged frame data leaves the frame drawn as far as libwebp got and the
// animation going on; lack of memory fails the call.
DrawResult Drawn(VP8StatusCode status) {
    if (status == VP8_STATUS_OK) return DrawResult::Complete;
    // libwebp reports a failed allocation while it sets up the output as a
    // user abort; nothing here ever aborts a decode.
    const bool noMemory = status == VP8_STATUS_OUT_OF_MEMORY || status == VP8_STATUS_USER_ABORT;
    return noMemory ? DrawResult::Failed : DrawResult::Partial;
}

}  // namespace

bool IsWebpHeader(const uint8_t* bytes) {
    return std::memcmp(bytes, "RIFF", 4) == 0 && std::memcmp(bytes + 8, "WEBP", 4) == 0;
}

int32_t WebpHundredths(uint32_t milliseconds) {
    if (milliseconds == 0) return 10;
    return int32_t(std::max<uint64_t>(1, (uint64_t(milliseconds) + 5) / 10));
}

// ---------------------------------------------------------------- WebpFrames

namespace {

constexpr uint32_t kChunkHeaderBytes = 8;
constexpr uint32_t kVp8xBytes = 10;
constexpr uint32_t kAnimBytes = 6;
constexpr uint32_t kAnmfBytes = 16;
// VP8X flags: ICC profile, alpha, EXIF, XMP, animation; the rest is reserved.
constexpr uint8_t kAlphaFlag = 0x10;
constexpr uint8_t kAnimationFlag = 0x02;
constexpr uint8_t kKnownFlags = 0x3E;
// Enough of a VP8 (10) or VP8L (5) payload for libwebp to read its header.
constexpr uint32_t kBitstreamHeaderBytes = 16;

uint32_t LoadU24(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16;
}

bool IsTag(const uint8_t* p, const char* tag) { return std::memcmp(p, tag, 4) == 0; }

// A chunk's bytes after its header, with the pad byte an odd size has.
uint64_t Padded(uint32_t size) { return uint64_t(size) + (size & 1); }

bool IsEmpty(const FrameRect& r) { return r.width <= 0 || r.height <= 0; }

bool Contains(const FrameRect& outer, const FrameRect& inner) {
    return IsEmpty(inner) || (inner.left >= outer.left && inner.top >= outer.top &&
                              inner.left + inner.width <= outer.left + outer.width &&
                              inner.top + inner.height <= outer.top + outer.height);
}

FrameRect Box(const FrameRect& a, const FrameRect& b) {
    if (IsEmpty(a)) return b;
    if (IsEmpty(b)) return a;
    const int32_t left = std::min(a.left, b.left), top = std::min(a.top, b.top);
    const int32_t right = std::max(a.left + a.width, b.left + b.width);
    const int32_t bottom = std::max(a.top + a.height, b.top + b.height);
    return {left, top, right - left, bottom - top};
}

}  // namespace

void MakeWebpRowsOpaque(uint8_t* rows, size_t pitch, int32_t width, int32_t height) {
    for (int32_t y = 0; y < height; ++y) {
        uint8_t* p = rows + size_t(y) * pitch;
        for (int32_t x = 0; x < width; ++x) p[size_t(x) * 4 + 3] = 255;
    }
}

WebpFrames::~WebpFrames() { std::free(data_); }

void WebpFrames::Close() {
    open_ = false;
    std::free(data_);
    data_ = nullptr;
    capacity_ = 0;
}

bool WebpFrames::ReadAt(uint32_t offset, void* buffer, uint32_t count) {
    if (at_ != int64_t(offset)) {
        kt::Seek(stream_, int32_t(int64_t(base_) + offset), 0);
        at_ = offset;
    }
    auto* out = static_cast<uint8_t*>(buffer);
    // A short read is the stream's pace; only a read of nothing ends it.
    for (uint32_t done = 0; done < count;) {
        const uint32_t want = std::min<uint32_t>(count - done, INT32_MAX);
        const int32_t got = kt::ReadUpTo(stream_, out + done, int32_t(want));
        if (got <= 0) {
            at_ = -1;
            return false;
        }
        done += uint32_t(got);
        at_ += got;
    }
    return true;
}

bool WebpFrames::Open(ImageStream* stream, AnimIndex& index) {
    Close();
    stream_ = stream;
    base_ = std::max(kt::Tell(stream), 0);
    at_ = -1;
    frames_.clear();
    index.frames.clear();
    index.keyTimes.clear();
    index.length = 0;
    bool indexed = false;
    try {
        indexed = Index(index);
        if (indexed) frames_.shrink_to_fit();
    } catch (const std::bad_alloc&) {
        indexed = false;
    }
    kt::Seek(stream, base_, 0);
    at_ = -1;
    if (!indexed) {
        std::vector<Frame>().swap(frames_);
        return false;
    }
    index.width = width_;
    index.height = height_;
    next_ = 0;
    open_ = true;
    return true;
}

bool WebpFrames::Index(AnimIndex& index) {
    uint8_t head[12 + kChunkHeaderBytes + kVp8xBytes];
    if (!ReadAt(0, head, 12 + kChunkHeaderBytes) || !IsWebpHeader(head)) return false;
    const uint64_t end = uint64_t(kt::LoadU32(head + 4)) + 8;
    // Every offset is reached through the host's 32-bit seek.
    if (end < 12 + kChunkHeaderBytes || int64_t(base_) + int64_t(end) > INT32_MAX) return false;
    const uint32_t fileEnd = uint32_t(end);
    const uint8_t* first = head + 12;
    animated_ = false;
    Frame f;
    if (!IsTag(first, "VP8X")) {
        // A simple file: one VP8 or VP8L chunk, the canvas its size.
        if (!IsTag(first, "VP8 ") && !IsTag(first, "VP8L")) return false;
        if (ReadBitstream(12, fileEnd, f) != Bitstream::Found) return false;
        width_ = f.rect.width;
        height_ = f.rect.height;
        if (width_ > kMaxScreen || height_ > kMaxScreen) return false;
        holes_ = {0, 0, width_, height_};
        hasAlpha_ = false;
        AddFrame(f, 0, f.size, index);
        // The chunk after the image, if any, must lie inside the file too:
        // libwebp's demuxer reads its header, and no further.
        const uint64_t end = f.offset + uint64_t(f.size);
        if (end < fileEnd) {
            uint8_t chunk[kChunkHeaderBytes];
            if (fileEnd - end < kChunkHeaderBytes ||
                !ReadAt(uint32_t(end), chunk, kChunkHeaderBytes))
                return false;
            if (end + kChunkHeaderBytes + Padded(kt::LoadU32(chunk + 4)) > fileEnd) return false;
        }
        uint8_t last;
        return ReadAt(fileEnd - 1, &last, 1);
    }
    const uint32_t vp8xSize = kt::LoadU32(first + 4);
    if (vp8xSize < kVp8xBytes || 20 + Padded(vp8xSize) > fileEnd) return false;
    if (!ReadAt(20, head + 20, kVp8xBytes)) return false;
    const uint8_t flags = head[20];
    if (flags & ~kKnownFlags) return false;
    width_ = int32_t(LoadU24(head + 24) + 1);
    height_ = int32_t(LoadU24(head + 27) + 1);
    if (width_ > kMaxScreen || height_ > kMaxScreen) return false;
    animated_ = (flags & kAnimationFlag) != 0;
    hasAlpha_ = (flags & kAlphaFlag) != 0;
    holes_ = {0, 0, width_, height_};
    bool anim = false;  // an ANIM chunk came before
    uint64_t pos = 20 + Padded(vp8xSize);
    while (pos < fileEnd) {
        uint8_t chunk[kChunkHeaderBytes + kAnmfBytes];
        if (fileEnd - pos < kChunkHeaderBytes || !ReadAt(uint32_t(pos), chunk, kChunkHeaderBytes))
            return false;
        const uint32_t size = kt::LoadU32(chunk + 4);
        const uint64_t next = pos + kChunkHeaderBytes + Padded(size);
        if (next > fileEnd) return false;
        if (IsTag(chunk, "VP8X")) return false;
        if (IsTag(chunk, "ALPH") || IsTag(chunk, "VP8 ") || IsTag(chunk, "VP8L")) {
            // A still's image; an animation keeps its images in frames.
            if (animated_ || anim || !frames_.empty()) return false;
            uint32_t image = 0;
            if (ReadBitstream(uint32_t(pos), fileEnd, f, &image) != Bitstream::Found) return false;
            if (f.rect.width != width_ || f.rect.height != height_) return false;
            pos = f.offset + uint64_t(f.size);
            // As libwebp's demuxer has it: without the alpha flag a still's
            // ALPH chunk is dropped; an ALPH chunk right after the image
            // counts as its alpha, which must come first.
            if (fileEnd - pos >= kChunkHeaderBytes) {
                if (!ReadAt(uint32_t(pos), chunk, kChunkHeaderBytes)) return false;
                if (IsTag(chunk, "ALPH")) {
                    if (hasAlpha_) return false;
                    pos += kChunkHeaderBytes + Padded(kt::LoadU32(chunk + 4));
                    if (pos > fileEnd) return false;
                }
            }
            if (!hasAlpha_ && image != f.offset) {
                f.size -= image - f.offset;
                f.offset = image;
                f.hasAlpha = false;
            }
            AddFrame(f, 0, f.size, index);
            continue;
        }
        if (IsTag(chunk, "ANIM")) {
            if (Padded(size) < kAnimBytes) return false;
            anim = true;
        } else if (IsTag(chunk, "ANMF")) {
            if (!anim || !animated_ || Padded(size) < kAnmfBytes) return false;
            if (!ReadAt(uint32_t(pos) + kChunkHeaderBytes, chunk + kChunkHeaderBytes, kAnmfBytes))
                return false;
            const uint8_t* h = chunk + kChunkHeaderBytes;
            // The frame's own size is not used (the bitstream's is), but the
            // demuxer refuses one of 2^32 pixels or more.
            const uint64_t claimed = (uint64_t(LoadU24(h + 6)) + 1) * (uint64_t(LoadU24(h + 9)) + 1);
            if (claimed >= (uint64_t(1) << 32)) return false;
            const uint64_t body = pos + kChunkHeaderBytes + kAnmfBytes;
            const Bitstream found = ReadBitstream(uint32_t(body), uint32_t(next), f);
            if (found == Bitstream::Bad) return false;
            // What follows the bitstream inside the frame, or the whole frame
            // without one, is read as chunks of the file, as libwebp's
            // demuxer reads it: a frame without a bitstream is passed over.
            if (found == Bitstream::Missing) {
                pos = body;
                continue;
            }
            // The bitstream's size is the frame's, as libwebp's demuxer has it.
            f.rect.left = int32_t(LoadU24(h) * 2);
            f.rect.top = int32_t(LoadU24(h + 3) * 2);
            if (int64_t(f.rect.left) + f.rect.width > width_ ||
                int64_t(f.rect.top) + f.rect.height > height_)
                return false;
            f.blend = (h[15] & 2) == 0;
            f.dispose = (h[15] & 1) ? Dispose::Background : Dispose::Keep;
            AddFrame(f, LoadU24(h + 12), size, index);
            pos = f.offset + uint64_t(f.size);
            continue;
        }
        pos = next;
    }
    if (frames_.empty()) return false;
    // The payloads were skipped: the file must still reach its RIFF size.
    uint8_t last;
    return ReadAt(fileEnd - 1, &last, 1);
}

// Reads the chunk headers of a bitstream at offset (ALPH and VP8, or VP8,
// or VP8L), ending at most at limit, and the header of the VP8 or VP8L
// data; fills the frame's range, size and alpha, and where the VP8 or VP8L
// chunk starts if image is given. Missing: the first chunk is none of
// these, or there is no room for one.
WebpFrames::Bitstream WebpFrames::ReadBitstream(uint32_t offset, uint32_t limit, Frame& frame,
                                                uint32_t* image) {
    uint8_t chunk[kChunkHeaderBytes + kBitstreamHeaderBytes];
    uint64_t pos = offset;
    if (limit < pos + kChunkHeaderBytes) return Bitstream::Missing;
    if (!ReadAt(offset, chunk, kChunkHeaderBytes)) return Bitstream::Bad;
    frame = Frame{};
    frame.offset = offset;
    if (IsTag(chunk, "ALPH")) {
        pos += kChunkHeaderBytes + Padded(kt::LoadU32(chunk + 4));
        if (limit < pos + kChunkHeaderBytes || !ReadAt(uint32_t(pos), chunk, kChunkHeaderBytes))
            return Bitstream::Bad;
        // Lossless data has an alpha channel of its own.
        if (!IsTag(chunk, "VP8 ")) return Bitstream::Bad;
        frame.hasAlpha = true;
    } else if (!IsTag(chunk, "VP8 ") && !IsTag(chunk, "VP8L")) {
        return Bitstream::Missing;
    }
    const uint32_t size = kt::LoadU32(chunk + 4);
    const uint64_t end = pos + kChunkHeaderBytes + Padded(size);
    if (end > limit) return Bitstream::Bad;
    const uint32_t head = std::min(size, kBitstreamHeaderBytes);
    if (!ReadAt(uint32_t(pos) + kChunkHeaderBytes, chunk + kChunkHeaderBytes, head))
        return Bitstream::Bad;
    WebPBitstreamFeatures features;
    if (WebPGetFeatures(chunk, kChunkHeaderBytes + head, &features) != VP8_STATUS_OK)
        return Bitstream::Bad;
    if (features.width <= 0 || features.height <= 0) return Bitstream::Bad;
    frame.rect = {0, 0, features.width, features.height};
    frame.hasAlpha = frame.hasAlpha || features.has_alpha != 0;
    frame.lossless = IsTag(chunk, "VP8L");
    frame.size = uint32_t(end - offset);
    if (image != nullptr) *image = uint32_t(pos);
    return Bitstream::Found;
}

void WebpFrames::AddFrame(const Frame& frame, uint32_t milliseconds, uint32_t dataBytes,
                          AnimIndex& index) {
    TrackAlpha(frame);
    frames_.push_back(frame);
    FrameEntry entry;
    entry.position = frame.offset;
    entry.dataBytes = dataBytes;
    entry.dispose = frame.dispose;
    entry.coversScreen = frame.rect.left == 0 && frame.rect.top == 0 &&
                         frame.rect.width == width_ && frame.rect.height == height_;
    // Drawn without blending, a frame replaces its rectangle whatever it
    // holds, so it hides the canvas below as an opaque one does.
    entry.opaque = !frame.hasAlpha || !frame.blend;
    entry.rectPixels = RectPixels(frame.rect.width, frame.rect.height);
    index.frames.push_back(entry);
    const int32_t duration = animated_ ? WebpHundredths(milliseconds) : 0;
    index.length = int32_t(std::min<int64_t>(int64_t(index.length) + duration, INT32_MAX));
    index.keyTimes.push_back(index.length);
}

// Follows which part of the canvas may be below alpha 255 once the frame is
// drawn (after the disposal of the one before): an opaque frame covers what
// it overlaps, a blended one keeps opaque what is opaque, a replacing frame
// with alpha and a disposal to background may leave holes.
void WebpFrames::TrackAlpha(const Frame& frame) {
    if (!frames_.empty() && frames_.back().dispose == Dispose::Background)
        holes_ = Box(holes_, frames_.back().rect);
    if (!frame.hasAlpha) {
        if (Contains(frame.rect, holes_)) holes_ = FrameRect{};
    } else if (!frame.blend) {
        holes_ = Box(holes_, frame.rect);
    }
    if (!IsEmpty(holes_)) hasAlpha_ = true;
}

bool WebpFrames::SeekFrame(int32_t k, const FrameEntry&) {
    if (stream_ == nullptr || k < 0 || size_t(k) >= frames_.size()) return false;
    open_ = true;
    next_ = k;
    return true;
}

bool WebpFrames::ReadFrameHeader(FrameHeader& header) {
    if (!open_ || next_ < 0 || size_t(next_) >= frames_.size()) return false;
    header.rect = frames_[size_t(next_)].rect;
    header.dispose = frames_[size_t(next_)].dispose;
    return true;
}

DrawResult WebpFrames::DrawFrame(const CanvasView& canvas) {
    if (!open_ || next_ < 0 || size_t(next_) >= frames_.size()) return DrawResult::Failed;
    const Frame& f = frames_[size_t(next_++)];
    if (f.size > capacity_) {
        void* grown = std::realloc(data_, f.size);
        if (grown == nullptr) return DrawResult::Failed;
        data_ = static_cast<uint8_t*>(grown);
        capacity_ = f.size;
    }
    // The host may have moved the stream since the last call. Bytes the
    // stream no longer gives are data that broke off.
    at_ = -1;
    if (!ReadAt(f.offset, data_, f.size)) return DrawResult::Partial;
    // The bitstream must be exactly the rectangle it is drawn into.
    WebPDecoderConfig config;
    if (!WebPInitDecoderConfig(&config)) return DrawResult::Failed;
    if (WebPGetFeatures(data_, f.size, &config.input) != VP8_STATUS_OK ||
        config.input.width != f.rect.width || config.input.height != f.rect.height)
        return DrawResult::Partial;
    config.output.colorspace = MODE_BGRA;
    config.output.is_external_memory = 1;
    const size_t rowBytes = size_t(f.rect.width) * 4;
    const bool blend = f.blend && f.hasAlpha;
    if (!blend) {
        // Replaced outright: libwebp writes the canvas rows itself.
        const size_t pitch = size_t(canvas.width) * 4;
        auto* rows = reinterpret_cast<uint8_t*>(canvas.Row(f.rect.top) + f.rect.left);
        config.output.u.RGBA.rgba = rows;
        config.output.u.RGBA.stride = int(pitch);
        config.output.u.RGBA.size = pitch * size_t(f.rect.height - 1) + rowBytes;
        const DrawResult drawn = Drawn(WebPDecode(data_, f.size, &config));
        if (drawn == DrawResult::Complete && f.lossless && !f.hasAlpha)
            MakeWebpRowsOpaque(rows, pitch, f.rect.width, f.rect.height);
        return drawn;
    }
    // The frame's pixels live only for the blend.
    const size_t bytes = rowBytes * size_t(f.rect.height);
    std::unique_ptr<uint8_t[]> decoded(new (std::nothrow) uint8_t[bytes]);
    if (!decoded) return DrawResult::Failed;
    config.output.u.RGBA.rgba = decoded.get();
    config.output.u.RGBA.stride = int(rowBytes);
    config.output.u.RGBA.size = bytes;
    const DrawResult drawn = Drawn(WebPDecode(data_, f.size, &config));
    if (drawn != DrawResult::Complete) return drawn;
    for (int32_t y = 0; y < f.rect.height; ++y) {
        const uint8_t* src = decoded.get() + size_t(y) * rowBytes;
        auto* dst = reinterpret_cast<uint8_t*>(canvas.Row(f.rect.top + y) + f.rect.left);
        BlendRowOver(src, dst, rowBytes / 4);
    }
    return DrawResult::Complete;
}
