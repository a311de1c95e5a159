#include "anim/webp_anim.h"

#include <webp/decode.h>
#include <webp/demux.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

#include "api/stream_io.h"

namespace {

constexpr size_t kRiffHeaderBytes = 12;  // "RIFF", size, "WEBP"
// First size of the file buffer; it grows fourfold as data keeps arriving.
constexpr size_t kFirstReadBytes = size_t(256) << 10;

// src over dst, both B,G,R,A without premultiplied alpha, by the WebP
// container's rule: alpha = sA + dA (1 - sA / 255), each colour
// (sC sA + dC dA (1 - sA / 255)) / alpha, rounded; an alpha of 0 gives no
// colour either. (libwebp's own animation decoder leaves some colour under
// alpha 0; only invisible pixels differ.)
void BlendPixel(const uint8_t* src, uint8_t* dst) {
    const uint32_t sa = src[3];
    const uint32_t da = dst[3];
    if (sa == 0) {
        if (da == 0) std::memset(dst, 0, 4);
        return;
    }
    if (sa == 255 || da == 0) {
        std::memcpy(dst, src, 4);
        return;
    }
    const uint32_t dw = da * (255 - sa);  // the canvas's weight, times 255
    const uint32_t aw = sa * 255 + dw;    // the blended alpha, times 255
    for (int c = 0; c < 3; ++c)
        dst[c] = uint8_t((src[c] * sa * 255 + dst[c] * dw + aw / 2) / aw);
    dst[3] = uint8_t((aw + 127) / 255);
}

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

// ---------------------------------------------------------------- WebpFile

bool WebpFile::Grow(size_t capacity) {
    void* grown = std::realloc(data_, capacity);
    if (grown == nullptr) return false;
    data_ = static_cast<uint8_t*>(grown);
    capacity_ = capacity;
    return true;
}

void WebpFile::Release() {
    std::free(data_);
    data_ = nullptr;
    size_ = capacity_ = 0;
}

void WebpFile::Swap(WebpFile& other) {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    std::swap(capacity_, other.capacity_);
}

bool WebpFile::Read(ImageStream* stream) {
    Release();
    uint8_t header[kRiffHeaderBytes];
    if (!kt::ReadExact(stream, header, int32_t(kRiffHeaderBytes))) return false;
    if (!IsWebpHeader(header)) return false;
    const uint64_t total = uint64_t(kt::LoadU32(header + 4)) + 8;
    if (total < kRiffHeaderBytes || total > kMaxWebpFileBytes) return false;
    if (!Grow(std::min<size_t>(size_t(total), kFirstReadBytes))) return false;
    std::memcpy(data_, header, kRiffHeaderBytes);
    size_ = kRiffHeaderBytes;
    while (size_ < total) {
        if (size_ == capacity_ && !Grow(std::min<size_t>(size_t(total), capacity_ * 4))) {
            Release();
            return false;
        }
        const int32_t got = kt::ReadUpTo(stream, data_ + size_, int32_t(capacity_ - size_));
        if (got <= 0) break;
        size_ += size_t(got);
    }
    return true;
}

// ---------------------------------------------------------------- WebpFrames

WebpFrames::~WebpFrames() { Close(); }

void WebpFrames::Close() {
    WebPDemuxDelete(demux_);
    demux_ = nullptr;
}

bool WebpFrames::Demux() {
    Close();
    if (file_.empty()) return false;
    const WebPData data = {file_.data(), file_.size()};
    demux_ = WebPDemux(&data);
    return demux_ != nullptr;
}

bool WebpFrames::Open(ImageStream* stream, AnimIndex& index) {
    if (file_.empty()) {
        const int32_t start = kt::Tell(stream);
        if (!file_.Read(stream)) return false;
        kt::Seek(stream, start, 0);
    }
    if (!Demux()) return false;
    return Index(index);
}

bool WebpFrames::Index(AnimIndex& index) {
    const uint32_t width = WebPDemuxGetI(demux_, WEBP_FF_CANVAS_WIDTH);
    const uint32_t height = WebPDemuxGetI(demux_, WEBP_FF_CANVAS_HEIGHT);
    const uint32_t count = WebPDemuxGetI(demux_, WEBP_FF_FRAME_COUNT);
    if (width == 0 || height == 0 || width > uint32_t(kMaxScreen) ||
        height > uint32_t(kMaxScreen) || count == 0)
        return false;
    const bool animated = (WebPDemuxGetI(demux_, WEBP_FF_FORMAT_FLAGS) & ANIMATION_FLAG) != 0;
    index.width = int32_t(width);
    index.height = int32_t(height);
    index.frames.clear();
    index.keyTimes.clear();
    index.length = 0;
    frames_.clear();
    frames_.reserve(count);
    index.frames.reserve(count);
    index.keyTimes.reserve(count);
    int64_t time = 0;
    WebPIterator it;
    for (uint32_t k = 1; k <= count; ++k) {
        if (!WebPDemuxGetFrame(demux_, int(k), &it)) return false;
        Frame f;
        f.rect = FrameRect{it.x_offset, it.y_offset, it.width, it.height};
        f.dispose = it.dispose_method == WEBP_MUX_DISPOSE_BACKGROUND ? Dispose::Background
                                                                      : Dispose::Keep;
        // A still image is its picture, colour under alpha 0 included.
        f.blend = animated && it.blend_method == WEBP_MUX_BLEND;
        f.hasAlpha = it.has_alpha != 0;
        f.data = it.fragment.bytes;
        f.size = it.fragment.size;
        const int32_t duration = animated ? WebpHundredths(uint32_t(std::max(it.duration, 0))) : 0;
        WebPDemuxReleaseIterator(&it);
        frames_.push_back(f);

        FrameEntry entry;
        entry.position = k - 1;
        entry.dispose = f.dispose;
        entry.coversScreen = f.rect.left == 0 && f.rect.top == 0 &&
                             uint32_t(f.rect.width) == width && uint32_t(f.rect.height) == height;
        // Drawn without blending, a frame replaces its rectangle whatever
        // it holds, so it hides the canvas below as an opaque one does.
        entry.opaque = !f.hasAlpha || !f.blend;
        // The frame's chunks in the file: its bitstream, and for an
        // animation the ANMF chunk's header and fields in front of it.
        entry.dataBytes = uint32_t(f.size + (animated ? 24 : 0));
        index.frames.push_back(entry);
        time = std::min<int64_t>(time + duration, std::numeric_limits<int32_t>::max());
        index.keyTimes.push_back(int32_t(time));
    }
    index.length = int32_t(time);
    next_ = 0;
    return true;
}

bool WebpFrames::SeekFrame(int32_t k, const FrameEntry&) {
    if (demux_ == nullptr && !Demux()) return false;
    if (k < 0 || size_t(k) >= frames_.size()) return false;
    next_ = k;
    return true;
}

bool WebpFrames::ReadFrameHeader(FrameHeader& header) {
    if (demux_ == nullptr || next_ < 0 || size_t(next_) >= frames_.size()) return false;
    header.rect = frames_[size_t(next_)].rect;
    header.dispose = frames_[size_t(next_)].dispose;
    return true;
}

DrawResult WebpFrames::DrawFrame(const CanvasView& canvas) {
    if (demux_ == nullptr || next_ < 0 || size_t(next_) >= frames_.size())
        return DrawResult::Failed;
    const Frame& f = frames_[size_t(next_++)];
    // The bitstream must be exactly the rectangle it is drawn into.
    WebPDecoderConfig config;
    if (!WebPInitDecoderConfig(&config)) return DrawResult::Failed;
    if (WebPGetFeatures(f.data, f.size, &config.input) != VP8_STATUS_OK ||
        config.input.width != f.rect.width || config.input.height != f.rect.height)
        return DrawResult::Partial;
    config.output.colorspace = MODE_BGRA;
    config.output.is_external_memory = 1;
    const size_t rowBytes = size_t(f.rect.width) * 4;
    const bool blend = f.blend && f.hasAlpha;
    if (!blend) {
        // Replaced outright: libwebp writes the canvas rows itself.
        const size_t pitch = size_t(canvas.width) * 4;
        config.output.u.RGBA.rgba = reinterpret_cast<uint8_t*>(canvas.Row(f.rect.top) + f.rect.left);
        config.output.u.RGBA.stride = int(pitch);
        config.output.u.RGBA.size = pitch * size_t(f.rect.height - 1) + rowBytes;
        return Drawn(WebPDecode(f.data, f.size, &config));
    }
    try {
        decoded_.resize(rowBytes * size_t(f.rect.height));
    } catch (const std::bad_alloc&) {
        return DrawResult::Failed;
    }
    config.output.u.RGBA.rgba = decoded_.data();
    config.output.u.RGBA.stride = int(rowBytes);
    config.output.u.RGBA.size = decoded_.size();
    const DrawResult decoded = Drawn(WebPDecode(f.data, f.size, &config));
    if (decoded != DrawResult::Complete) return decoded;
    for (int32_t y = 0; y < f.rect.height; ++y) {
        const uint8_t* src = decoded_.data() + size_t(y) * rowBytes;
        auto* dst = reinterpret_cast<uint8_t*>(canvas.Row(f.rect.top + y) + f.rect.left);
        for (size_t x = 0; x < rowBytes; x += 4) BlendPixel(src + x, dst + x);
    }
    return DrawResult::Complete;
}
