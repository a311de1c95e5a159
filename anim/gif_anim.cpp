#include "anim/gif_anim.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

#include "api/stream_io.h"

namespace {

// The three bytes that open each record.
constexpr uint8_t kImageRecord = 0x2C;
constexpr uint8_t kExtensionRecord = 0x21;
constexpr uint8_t kTrailer = 0x3B;
constexpr uint8_t kGraphicControl = 0xF9;

// LZW code sizes above this leave no room for the table's first entry.
constexpr int32_t kMaxCodeSize = 11;

// A pixel's four bytes B, G, R, A as one word in memory order, so that a
// whole pixel moves with one store on any byte order.
uint32_t PackPixel(uint8_t b, uint8_t g, uint8_t r, uint8_t a) {
    const uint8_t bytes[4] = {b, g, r, a};
    uint32_t word;
    std::memcpy(&word, bytes, 4);
    return word;
}

// A colour table of count R, G, B triples as pixel words.
void PackTable(const uint8_t* rgb, int32_t count, uint32_t* table) {
    for (int32_t i = 0; i < count; ++i)
        table[i] = PackPixel(rgb[3 * i + 2], rgb[3 * i + 1], rgb[3 * i], 255);
}

Dispose DisposeOf(uint8_t disposal) {
    if (disposal == 2) return Dispose::Background;
    if (disposal == 3) return Dispose::Previous;
    return Dispose::Keep;
}

// An image's data through the reader's buffer.
class InputBlocks : public GifBlockReader {
public:
    explicit InputBlocks(GifInput& input) : input_(input) {}
    bool Next(const uint8_t** data, int32_t* size) override { return input_.NextData(data, size); }

private:
    GifInput& input_;
};

}  // namespace

// ---------------------------------------------------------------- input

void GifInput::Start(ImageStream* stream, int64_t position) {
    stream_ = stream;
    streamAt_ = position;
    limit_ = INT64_MAX;
    begin_ = end_ = 0;
    position_ = position;
}

void GifInput::Release() {
    buffer_.reset();
    begin_ = end_ = 0;
}

// At least need bytes (at most the buffer's size) in the buffer; reads
// ahead up to the limit.
bool GifInput::Fill(size_t need) {
    const size_t have = end_ - begin_;
    if (have >= need) return true;
    if (stream_ == nullptr) return false;
    // Zeroed, so that a host reporting bytes it did not deliver gives
    // the same picture each time.
    if (!buffer_) buffer_.reset(new uint8_t[kBufferSize]());
    if (begin_ > 0) {
        std::memmove(buffer_.get(), buffer_.get() + begin_, have);
        begin_ = 0;
        end_ = have;
    }
    const int64_t at = position_ + int64_t(have);
    if (streamAt_ != at) {
        if (at > std::numeric_limits<int32_t>::max()) return false;
        kt::Seek(stream_, int32_t(at), 0);
        streamAt_ = at;
    }
    const size_t room = kBufferSize - end_;
    const size_t ahead = limit_ > at ? size_t(std::min<int64_t>(limit_ - at, int64_t(room))) : 0;
    const size_t want = std::min(room, std::max(need - have, ahead));
    while (end_ - begin_ < need) {
        const int32_t got = kt::ReadAtMost(stream_, buffer_.get() + end_, int32_t(want - (end_ - have)));
        if (got <= 0) {
            // The stream position after a failed read is unknown.
            streamAt_ = -1;
            return false;
        }
        end_ += size_t(got);
        streamAt_ += got;
    }
    return true;
}

bool GifInput::Read(uint8_t* out, size_t n) {
    if (!Fill(n)) return false;
    std::memcpy(out, buffer_.get() + begin_, n);
    begin_ += n;
    position_ += int64_t(n);
    return true;
}

bool GifInput::Skip(size_t n) {
    while (n > 0) {
        if (!Fill(1)) return false;
        const size_t take = std::min(n, end_ - begin_);
        begin_ += take;
        position_ += int64_t(take);
        n -= take;
    }
    return true;
}

bool GifInput::NextData(const uint8_t** data, int32_t* size) {
    if (!Fill(1)) return false;
    const size_t n = buffer_[begin_];
    if (n == 0) {
        ++begin_;
        ++position_;
        *data = nullptr;
        *size = 0;
        return true;
    }
    if (!Fill(1 + n)) return false;
    // The sub-blocks after this one that are wholly buffered move down
    // over the length bytes between them: the decoder then sees long runs.
    uint8_t* buf = buffer_.get();
    uint8_t* out = buf + begin_ + 1;
    size_t length = n;
    size_t q = begin_ + 1 + n;
    while (q < end_ && buf[q] != 0 && q + 1 + buf[q] <= end_) {
        const size_t m = buf[q];
        std::memmove(out + length, buf + q + 1, m);
        length += m;
        q += 1 + m;
    }
    position_ += int64_t(q - begin_);
    begin_ = q;
    *data = out;
    *size = int32_t(length);
    return true;
}

// ---------------------------------------------------------------- frames

GifFrames::~GifFrames() { Close(); }

void GifFrames::Close() {
    input_.Release();
    lzw_.Release();
    ResetControl();
    open_ = false;
    lost_ = false;
    frame_ = -1;
}

void GifFrames::ResetControl() {
    transparent_ = false;
    transparentIndex_ = -1;
    disposal_ = 0;
}

bool GifFrames::Open(ImageStream* stream, AnimIndex& index) {
    index_ = nullptr;
    KeepDecoded(0);
    stream_ = stream;
    index_ = &index;
    base_ = std::max(kt::Tell(stream), 0);
    input_.Start(stream, base_);
    bool scanned = false;
    try {
        // The signature ("GIF" and a version, which is not checked) and
        // the logical screen descriptor, then the global colour table.
        // Read on their own: a host that reports more bytes than asked
        // for shows it here, before anything is buffered ahead.
        uint8_t head[13];
        input_.SetLimit(base_ + int64_t(sizeof head));
        const bool headRead = input_.Read(head, sizeof head);
        input_.SetLimit(INT64_MAX);
        if (!headRead || std::memcmp(head, "GIF", 3) != 0) {
            input_.Release();
            return false;
        }
        screenWidth_ = kt::LoadU16(head + 6);
        screenHeight_ = kt::LoadU16(head + 8);
        globalSize_ = 0;
        if (head[10] & 0x80) {
            const int32_t count = 2 << (head[10] & 7);
            uint8_t rgb[768];
            if (!input_.Read(rgb, size_t(count) * 3)) {
                input_.Release();
                return false;
            }
            PackTable(rgb, count, global_);
            globalSize_ = count;
        }
        // The size every frame is drawn at.
        index.width = screenWidth_;
        index.height = screenHeight_;
        const int64_t firstRecord = input_.Position();
        scanned = Scan(index);
        input_.Release();
        if (firstRecord <= std::numeric_limits<int32_t>::max())
            kt::Seek(stream, int32_t(firstRecord), 0);
        input_.Start(stream, firstRecord);
    } catch (const std::bad_alloc&) {
        // Without memory for the index the frames found would pass off as
        // the whole file.
        input_.Release();
        return false;
    }
    if (!scanned) return false;
    ResetControl();
    open_ = true;
    lost_ = false;
    frame_ = -1;
    return true;
}

bool GifFrames::Scan(AnimIndex& index) {
    index.frames.clear();
    index.keyTimes.clear();
    index.length = 0;
    // Where the records of the next frame start: its control extension
    // stands in front of its image.
    int64_t frameStart = input_.Position() - base_;
    // A frame that cannot be drawn is dropped with the delays in front of
    // it; the frames before it play.
    auto endBefore = [&] {
        index.length = index.keyTimes.empty() ? 0 : index.keyTimes.back();
        return !index.frames.empty();
    };
    for (;;) {
        uint8_t type = 0;
        // A damaged or cut file plays the images found before the damage.
        if (!input_.Read(&type, 1)) return !index.frames.empty();
        switch (type) {
        case kImageRecord: {
            if (!ReadImageDesc(false)) return endBefore();
            FrameEntry entry;
            entry.position = uint32_t(std::min<int64_t>(std::max<int64_t>(frameStart, 0),
                                                        std::numeric_limits<uint32_t>::max()));
            entry.dispose = DisposeOf(imageDisposal_);
            entry.coversScreen = rect_.left == 0 && rect_.top == 0 &&
                                 rect_.width == screenWidth_ && rect_.height == screenHeight_;
            entry.opaque = imageTransparent_ < 0;
            entry.rectPixels = RectPixels(rect_.width, rect_.height);
            index.frames.push_back(entry);
            index.keyTimes.push_back(index.length);
            // Data cut off inside the image: it counts, drawn as far as it
            // decodes, and nothing after it can be read.
            const bool whole = SkipSubBlocks();
            index.frames.back().dataBytes =
                uint32_t(std::min<int64_t>(std::max<int64_t>(input_.Position() - base_ - frameStart, 0), UINT32_MAX));
            if (!whole) return true;
            frameStart = input_.Position() - base_;
            break;
        }
        case kExtensionRecord: {
            int32_t delay = 0;
            if (!ReadExtension(&delay)) return endBefore();
            // Saturates instead of wrapping on files with absurd delay sums.
            index.length = int32_t(std::min<int64_t>(int64_t(index.length) + delay,
                                                     std::numeric_limits<int32_t>::max()));
            break;
        }
        case kTrailer:
            return true;
        default:
            return !index.frames.empty();
        }
    }
}

// An extension: its label, then sub-blocks up to the terminator. Of a
// graphic control extension the first sub-block holds the packed fields,
// the delay and the transparent index; one shorter than that is ignored
// rather than read past.
bool GifFrames::ReadExtension(int32_t* delay) {
    uint8_t label = 0, length = 0;
    if (!input_.Read(&label, 1) || !input_.Read(&length, 1)) return false;
    if (length == 0) return true;
    uint8_t block[255];
    if (!input_.Read(block, length)) return false;
    if (label == kGraphicControl && length >= 4) {
        const uint8_t packed = block[0];
        transparent_ = (packed & 1) != 0;
        transparentIndex_ = transparent_ ? block[3] : -1;
        if (delay != nullptr) {
            const int32_t d = block[1] | (block[2] << 8);
            *delay = d == 0 ? 10 : d;
        }
        disposal_ = uint8_t((packed >> 2) & 7);
    }
    return SkipSubBlocks();
}

bool GifFrames::SkipSubBlocks() {
    for (;;) {
        uint8_t length = 0;
        if (!input_.Read(&length, 1)) return false;
        if (length == 0) return true;
        if (!input_.Skip(length)) return false;
    }
}

// The image descriptor after its record byte, its local colour table and
// the LZW code size, checked against the screen before anything sized by
// it is allocated.
bool GifFrames::ReadImageDesc(bool keepColours) {
    uint8_t desc[9];
    if (!input_.Read(desc, sizeof desc)) return false;
    rect_ = FrameRect{kt::LoadU16(desc), kt::LoadU16(desc + 2), kt::LoadU16(desc + 4),
                      kt::LoadU16(desc + 6)};
    const uint8_t packed = desc[8];
    interlaced_ = (packed & 0x40) != 0;
    if (packed & 0x80) {
        const int32_t count = 2 << (packed & 7);
        if (keepColours) {
            uint8_t rgb[768];
            if (!input_.Read(rgb, size_t(count) * 3)) return false;
            PackTable(rgb, count, table_);
            tableSize_ = count;
        } else if (!input_.Skip(size_t(count) * 3)) {
            return false;
        }
    } else if (keepColours) {
        std::memcpy(table_, global_, sizeof table_);
        tableSize_ = globalSize_;
    }
    uint8_t codeSize = 0;
    if (!input_.Read(&codeSize, 1) || codeSize > kMaxCodeSize) return false;
    codeSize_ = codeSize;
    // The control extension read before this image applies to it alone.
    imageTransparent_ = transparent_ ? transparentIndex_ : -1;
    imageDisposal_ = disposal_;
    ResetControl();
    return screenWidth_ <= kMaxScreen && screenHeight_ <= kMaxScreen &&
           rect_.left + rect_.width <= screenWidth_ && rect_.top + rect_.height <= screenHeight_;
}

bool GifFrames::SeekFrame(int32_t k, const FrameEntry& entry) {
    if (stream_ == nullptr || index_ == nullptr) return false;
    ResetControl();
    const int64_t at = base_ + int64_t(entry.position);
    if (at > std::numeric_limits<int32_t>::max()) return false;
    kt::Seek(stream_, int32_t(at), 0);
    input_.Start(stream_, at);
    open_ = true;
    lost_ = false;
    frame_ = k;
    return true;
}

bool GifFrames::ReadFrameHeader(FrameHeader& header) {
    if (!open_ || lost_) return false;
    // Reading ahead stops where the next frame starts.
    const auto& frames = index_->frames;
    const bool known = frame_ >= 0 && size_t(frame_) + 1 < frames.size();
    input_.SetLimit(known ? base_ + int64_t(frames[size_t(frame_) + 1].position) : INT64_MAX);
    try {
        for (;;) {
            uint8_t type = 0;
            if (!input_.Read(&type, 1)) return false;
            switch (type) {
            case kImageRecord:
                if (!ReadImageDesc(true)) return false;
                header.rect = rect_;
                header.dispose = DisposeOf(imageDisposal_);
                return true;
            case kExtensionRecord:
                if (!ReadExtension(nullptr)) return false;
                break;
            default:
                // The index has a frame here: the data has changed.
                return false;
            }
        }
    } catch (const std::bad_alloc&) {
        return false;
    }
}

namespace {

// Image rows as canvas rows for the player's guard.
class CanvasRows : public LzwRowHook {
public:
    CanvasRows(RowGuard* guard, int32_t top) : guard_(guard), top_(top) {}
    void BeforeRow(int32_t row) override { guard_->BeforeRow(top_ + row); }

private:
    RowGuard* guard_;
    int32_t top_;
};

}  // namespace

uint64_t GifFrames::KeepDecoded(uint64_t bytes) {
    kept_.clear();
    kept_.shrink_to_fit();
    keptBytes_ = keepLimit_ = 0;
    if (bytes == 0 || index_ == nullptr) return 0;
    const size_t n = index_->frames.size();
    const uint64_t table = uint64_t(n) * sizeof(kept_[0]);
    if (table >= bytes) return 0;
    try {
        kept_.resize(n);
    } catch (const std::bad_alloc&) {
        return 0;
    }
    keptBytes_ = table;
    keepLimit_ = bytes;
    return bytes;
}

DrawResult GifFrames::DrawFrame(const CanvasView& canvas) {
    const size_t k = size_t(frame_);
    if (frame_ < 0 || k >= kept_.size())
        return DrawOnto(canvas.pixels, size_t(canvas.width), canvas.guard);
    if (kept_[k] != nullptr) return DrawKept(canvas, kept_[k].get());
    // Room to keep the indices, if they fit.
    const uint64_t area = uint64_t(std::max(rect_.width, 0)) * uint64_t(std::max(rect_.height, 0));
    std::unique_ptr<uint8_t[]> keep;
    if (area > 0 && keptBytes_ + area <= keepLimit_) keep.reset(new (std::nothrow) uint8_t[area]);
    const DrawResult r = DrawOnto(canvas.pixels, size_t(canvas.width), canvas.guard, keep.get());
    if (r == DrawResult::Complete && keep != nullptr) {
        kept_[k] = std::move(keep);
        keptBytes_ += area;
    }
    return r;
}

// Composites kept indices as decoding them did, then puts the reader at
// the next frame's records, past the data it did not need.
DrawResult GifFrames::DrawKept(const CanvasView& canvas, const uint8_t* indices) {
    LzwTarget target;
    target.width = rect_.width;
    target.colours = table_;
    target.colourCount = tableSize_;
    target.transparent = imageTransparent_;
    const size_t w = size_t(rect_.width);
    for (int32_t y = 0; y < rect_.height; ++y) {
        if (canvas.guard != nullptr) canvas.guard->BeforeRow(rect_.top + y);
        DrawIndexRow(indices + size_t(y) * w, canvas.Row(rect_.top + y) + rect_.left, target);
    }
    input_.Release();
    const size_t next = size_t(frame_) + 1;
    if (next < index_->frames.size()) {
        if (!SeekFrame(int32_t(next), index_->frames[next])) return DrawResult::Failed;
    } else {
        // Nothing follows that the player reads without a seek.
        lost_ = true;
    }
    return DrawResult::Complete;
}

DrawResult GifFrames::DrawOnto(uint32_t* pixels, size_t pitch, RowGuard* guard, uint8_t* keep) {
    LzwTarget target;
    // An empty image writes nothing; its canvas may have no rows at all.
    const bool empty = rect_.width <= 0 || rect_.height <= 0;
    target.pixels = empty ? nullptr : pixels + size_t(rect_.top) * pitch + size_t(rect_.left);
    target.pitch = pitch;
    target.width = rect_.width;
    target.height = rect_.height;
    target.interlaced = interlaced_;
    target.colours = table_;
    target.colourCount = tableSize_;
    target.transparent = imageTransparent_;
    target.keep = keep;
    CanvasRows rows(guard, rect_.top);
    if (guard != nullptr) target.rowHook = &rows;
    LzwOutcome outcome;
    InputBlocks blocks(input_);
    try {
        outcome = lzw_.Decode(codeSize_, blocks, target);
    } catch (const std::bad_alloc&) {
        lzw_.Release();
        input_.Release();
        return DrawResult::Failed;
    }
    // Between calls only the position is kept.
    lzw_.Release();
    input_.Release();
    switch (outcome.result) {
    case LzwResult::Complete:
        if (frame_ >= 0) ++frame_;
        return DrawResult::Complete;
    case LzwResult::Damaged:
        if (frame_ >= 0) ++frame_;
        return DrawResult::Partial;
    default:
        lost_ = true;
        return DrawResult::Partial;
    }
}

bool GifFrames::DrawOnly(uint32_t* pixels, size_t pitch) {
    if (!open_ || index_ == nullptr || index_->frames.empty()) return false;
    const FrameEntry& entry = index_->frames[0];
    FrameHeader header;
    if (!SeekFrame(0, entry) || !ReadFrameHeader(header)) return false;
    // A frame that hides the whole screen needs no clearing below it.
    const bool hides = entry.opaque && entry.coversScreen;
    if (!hides) {
        for (int32_t y = 0; y < screenHeight_; ++y)
            std::fill_n(pixels + size_t(y) * pitch, size_t(screenWidth_), 0u);
    }
    const DrawResult r = DrawOnto(pixels, pitch);
    return r == DrawResult::Complete || (r == DrawResult::Partial && !hides);
}

bool GifAnim::DrawStill(uint8_t* buffer, int32_t stride) {
    if (buffer == nullptr || GetFrameCount() != 1 || !frames_.IsOpen()) return false;
    int32_t width = 0, height = 0;
    if (!GetSize(&width, &height) || int64_t(stride) < int64_t(width) * 4) return false;
    if (reinterpret_cast<uintptr_t>(buffer) % alignof(uint32_t) != 0 || stride % 4 != 0)
        return false;
    return frames_.DrawOnly(reinterpret_cast<uint32_t*>(buffer), size_t(stride) / 4);
}
