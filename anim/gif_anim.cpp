#include "anim/gif_anim.h"

#include <gif_lib.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

#include "api/stream_io.h"

namespace {

// giflib's input function. giflib treats any count other than the one it
// asked for as a failed read, so a short read is reported as none at all.
int ReadInput(GifFileType* gif, GifByteType* buffer, int count) {
    auto* stream = static_cast<ImageStream*>(gif->UserData);
    if (stream == nullptr || count <= 0) return 0;
    return kt::ReadExact(stream, buffer, count) ? count : 0;
}

GifFileType* OpenReader(ImageStream* stream) {
    int error = 0;
    return DGifOpen(stream, &ReadInput, &error);
}

void CloseReader(GifFileType*& gif) {
    if (gif == nullptr) return;
    int error = 0;
    DGifCloseFile(gif, &error);
    gif = nullptr;
}

// giflib's record-level reader still appends every image descriptor (and a
// copy of its local colour table) to the handle's saved-image array, growing
// it by one element per image; the player never reads that array, so it is
// dropped after each descriptor, keeping memory and time per image constant.
void ForgetSavedImages(GifFileType* gif) {
    GifFreeSavedImages(gif);
    gif->ImageCount = 0;
}

// A pixel's four bytes B, G, R, A as one word in memory order, so that a
// whole pixel moves with one store on any byte order.
uint32_t PackPixel(uint8_t b, uint8_t g, uint8_t r, uint8_t a) {
    const uint8_t bytes[4] = {b, g, r, a};
    uint32_t word;
    std::memcpy(&word, bytes, 4);
    return word;
}

Dispose DisposeOf(uint8_t disposal) {
    if (disposal == 2) return Dispose::Background;
    if (disposal == 3) return Dispose::Previous;
    return Dispose::Keep;
}

}  // namespace

GifFrames::~GifFrames() { Close(); }

void GifFrames::Close() {
    CloseReader(gif_);
    ResetControl();
    betweenRecords_ = false;
}

void GifFrames::ResetControl() {
    transparent_ = false;
    transparentIndex_ = -1;
    disposal_ = 0;
}

int32_t GifFrames::Position() const { return kt::Tell(stream_) - base_; }

bool GifFrames::Reopen() {
    CloseReader(gif_);
    ResetControl();
    betweenRecords_ = false;
    if (stream_ == nullptr) return false;
    kt::Seek(stream_, base_, 0);
    gif_ = OpenReader(stream_);
    if (gif_ == nullptr) return false;
    betweenRecords_ = true;
    return true;
}

bool GifFrames::Open(ImageStream* stream, AnimIndex& index) {
    stream_ = stream;
    base_ = std::max(kt::Tell(stream), 0);
    gif_ = OpenReader(stream);
    if (gif_ == nullptr) return false;
    // The size every frame is drawn at: the screen of this first read, not
    // that of a reader reopened later over bytes that may have changed.
    screenWidth_ = gif_->SWidth;
    screenHeight_ = gif_->SHeight;
    index.width = screenWidth_;
    index.height = screenHeight_;
    const int32_t firstRecord = kt::Tell(stream);
    const bool scanned = Scan(index);
    // giflib reports lack of memory as it reports damaged data; a scan that
    // stopped for it would pass off the frames before it as the whole file.
    if (gif_->Error == D_GIF_ERR_NOT_ENOUGH_MEM) return false;
    if (!scanned) return false;
    // Drawing starts from a clean reader at the first record.
    if (!Reopen()) return false;
    kt::Seek(stream, firstRecord, 0);
    return true;
}

bool GifFrames::Scan(AnimIndex& index) {
    index.frames.clear();
    index.keyTimes.clear();
    index.length = 0;
    // Where the records of the next frame start: its control extension
    // stands in front of its image.
    int32_t frameStart = Position();
    // A frame that cannot be drawn is dropped with the delays in front of
    // it; the frames before it play.
    auto endBefore = [&] {
        index.length = index.keyTimes.empty() ? 0 : index.keyTimes.back();
        return !index.frames.empty();
    };
    for (;;) {
        GifRecordType type = UNDEFINED_RECORD_TYPE;
        // A damaged or cut file plays the images found before the damage.
        if (DGifGetRecordType(gif_, &type) == GIF_ERROR) return !index.frames.empty();
        switch (type) {
        case IMAGE_DESC_RECORD_TYPE: {
            if (!ReadImageDesc()) return endBefore();
            FrameEntry entry;
            entry.position = uint32_t(std::max(frameStart, 0));
            entry.dispose = DisposeOf(imageDisposal_);
            entry.coversScreen = rect_.left == 0 && rect_.top == 0 &&
                                 rect_.width == screenWidth_ && rect_.height == screenHeight_;
            entry.opaque = imageTransparent_ < 0;
            index.frames.push_back(entry);
            index.keyTimes.push_back(index.length);
            // Data cut off inside the image: it counts, drawn as far as it
            // decodes, and nothing after it can be read.
            const bool whole = SkipImageData();
            index.frames.back().dataBytes = uint32_t(std::max(Position() - frameStart, 0));
            if (!whole) return true;
            frameStart = Position();
            break;
        }
        case EXTENSION_RECORD_TYPE: {
            int32_t delay = 0;
            if (!ReadExtension(&delay)) return endBefore();
            // Saturates instead of wrapping on files with absurd delay sums.
            index.length = int32_t(std::min<int64_t>(int64_t(index.length) + delay,
                                                     std::numeric_limits<int32_t>::max()));
            break;
        }
        case TERMINATE_RECORD_TYPE:
            return true;
        default:
            return !index.frames.empty();
        }
    }
}

bool GifFrames::ReadExtension(int32_t* delay) {
    int code = 0;
    GifByteType* block = nullptr;
    if (DGifGetExtension(gif_, &code, &block) == GIF_ERROR) return false;
    if (block == nullptr) return true;
    // block[0] is the sub-block's length; a control block shorter than the
    // four bytes it must hold is ignored rather than read past its end.
    if (code == GRAPHICS_EXT_FUNC_CODE && block[0] >= 4) {
        const uint8_t packed = block[1];
        transparent_ = (packed & 1) != 0;
        transparentIndex_ = transparent_ ? block[4] : -1;
        if (delay != nullptr) {
            const int32_t d = block[2] | (block[3] << 8);
            *delay = d == 0 ? 10 : d;
        }
        disposal_ = uint8_t((packed >> 2) & 7);
    }
    while (block != nullptr) {
        if (DGifGetExtensionNext(gif_, &block) == GIF_ERROR) return false;
    }
    return true;
}

bool GifFrames::SkipImageData() {
    int codeSize = 0;
    GifByteType* block = nullptr;
    if (DGifGetCode(gif_, &codeSize, &block) == GIF_ERROR) return false;
    while (block != nullptr) {
        if (DGifGetCodeNext(gif_, &block) == GIF_ERROR) return false;
    }
    return true;
}

// The descriptor of the image record giflib just reported, checked against
// the screen before anything sized by it is allocated.
bool GifFrames::ReadImageDesc() {
    betweenRecords_ = false;
    if (DGifGetImageDesc(gif_) == GIF_ERROR) return false;
    ForgetSavedImages(gif_);
    const GifImageDesc& desc = gif_->Image;
    rect_ = FrameRect{desc.Left, desc.Top, desc.Width, desc.Height};
    interlaced_ = desc.Interlace;
    // The control extension read before this image applies to it alone.
    imageTransparent_ = transparent_ ? transparentIndex_ : -1;
    imageDisposal_ = disposal_;
    ResetControl();
    return screenWidth_ <= kMaxScreen && screenHeight_ <= kMaxScreen && rect_.left >= 0 &&
           rect_.top >= 0 && rect_.left + rect_.width <= screenWidth_ &&
           rect_.top + rect_.height <= screenHeight_;
}

bool GifFrames::SeekFrame(int32_t k, const FrameEntry& entry) {
    (void)k;
    if (gif_ == nullptr || !betweenRecords_) {
        if (!Reopen()) return false;
    }
    ResetControl();
    kt::Seek(stream_, int32_t(int64_t(base_) + entry.position), 0);
    return true;
}

bool GifFrames::ReadFrameHeader(FrameHeader& header) {
    if (gif_ == nullptr) return false;
    for (;;) {
        GifRecordType type = UNDEFINED_RECORD_TYPE;
        if (DGifGetRecordType(gif_, &type) == GIF_ERROR) return false;
        switch (type) {
        case IMAGE_DESC_RECORD_TYPE: {
            if (!ReadImageDesc()) return false;
            const GifImageDesc& desc = gif_->Image;
            const ColorMapObject* map = desc.ColorMap != nullptr ? desc.ColorMap : gif_->SColorMap;
            tableSize_ = 0;
            if (map != nullptr && map->Colors != nullptr) {
                tableSize_ = std::min(std::max(map->ColorCount, 0), 256);
                for (int32_t i = 0; i < tableSize_; ++i) {
                    const GifColorType& c = map->Colors[i];
                    table_[i] = PackPixel(c.Blue, c.Green, c.Red, 255);
                }
            }
            header.rect = rect_;
            header.dispose = DisposeOf(imageDisposal_);
            return true;
        }
        case EXTENSION_RECORD_TYPE:
            if (!ReadExtension(nullptr)) return false;
            break;
        default:
            // The index has a frame here: the data has changed.
            return false;
        }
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

bool GiflibBlocks::Next(const uint8_t** data, int32_t* size) {
    if (started_ && DGifGetCodeNext(gif_, &block_) == GIF_ERROR) return false;
    started_ = true;
    *data = block_ != nullptr ? block_ + 1 : nullptr;
    *size = block_ != nullptr ? block_[0] : 0;
    return true;
}

DrawResult GifFrames::DrawFrame(const CanvasView& canvas) {
    int codeSize = 0;
    GifByteType* first = nullptr;
    if (DGifGetCode(gif_, &codeSize, &first) == GIF_ERROR) return DrawResult::Partial;
    GiflibBlocks blocks(gif_, first);
    LzwTarget target;
    // An empty image writes nothing; its canvas may have no rows at all.
    const bool empty = rect_.width <= 0 || rect_.height <= 0;
    target.pixels = empty ? nullptr : canvas.Row(rect_.top) + rect_.left;
    target.pitch = size_t(canvas.width);
    target.width = rect_.width;
    target.height = rect_.height;
    target.interlaced = interlaced_;
    target.colours = table_;
    target.colourCount = tableSize_;
    target.transparent = imageTransparent_;
    CanvasRows rows(canvas.guard, rect_.top);
    if (canvas.guard != nullptr) target.rowHook = &rows;
    LzwOutcome outcome;
    try {
        outcome = lzw_.Decode(codeSize, blocks, target);
    } catch (const std::bad_alloc&) {
        return DrawResult::Failed;
    }
    switch (outcome.result) {
    case LzwResult::Complete:
        betweenRecords_ = true;
        return DrawResult::Complete;
    case LzwResult::Damaged:
        betweenRecords_ = true;
        return DrawResult::Partial;
    default:
        return DrawResult::Partial;
    }
}
