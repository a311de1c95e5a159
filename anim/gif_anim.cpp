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

}  // namespace

GifAnim::~GifAnim() { Close(); }

bool GifAnim::Open(ImageStream* stream, bool loop) {
    if (stream == nullptr) return false;
    loop_ = loop;
    stream_ = stream;
    kt::Seek(stream, 0, 0);
    gif_ = OpenReader(stream);
    if (gif_ == nullptr) return false;
    screenWidth_ = gif_->SWidth;
    screenHeight_ = gif_->SHeight;
    canvasBytes_ = uint64_t(uint32_t(screenWidth_)) * uint32_t(screenHeight_) * 4;
    const int32_t firstRecord = kt::Tell(stream);
    if (!ScanFrames()) {
        Close();
        return false;
    }
    // Drawing starts from a clean reader at the first record.
    CloseReader(gif_);
    ResetControl();
    kt::Seek(stream, 0, 0);
    gif_ = OpenReader(stream);
    if (gif_ == nullptr) return false;
    kt::Seek(stream, firstRecord, 0);
    return true;
}

bool GifAnim::Close() {
    CloseReader(gif_);
    ResetControl();
    currFrame_ = -1;
    length_ = 0;
    loop_ = true;
    return true;
}

void GifAnim::ResetControl() {
    transparent_ = false;
    transparentIndex_ = -1;
    disposal_ = 0;
}

// The size every frame is drawn at: the screen of the first read, not that of
// a reader reopened later over bytes that may have changed since.
bool GifAnim::GetSize(int32_t* width, int32_t* height) {
    if (gif_ == nullptr) return false;
    if (width != nullptr) *width = screenWidth_;
    if (height != nullptr) *height = screenHeight_;
    return true;
}

int32_t GifAnim::GetFrameCount() { return int32_t(keyFrameTimes_.size()); }

int32_t GifAnim::GetLength() { return length_; }

bool GifAnim::GetKeyFrameTimes(int32_t* destination, int32_t first, int32_t count) {
    if (first < 0) return false;
    const int64_t end = std::min<int64_t>(int64_t(first) + count, int64_t(keyFrameTimes_.size()));
    if (end <= first) return true;
    if (destination == nullptr) return false;
    std::copy(keyFrameTimes_.begin() + first, keyFrameTimes_.begin() + end, destination);
    return true;
}

bool GifAnim::ScanFrames() {
    if (gif_ == nullptr) return false;
    length_ = 0;
    keyFrameTimes_.clear();
    for (;;) {
        GifRecordType type = UNDEFINED_RECORD_TYPE;
        if (DGifGetRecordType(gif_, &type) == GIF_ERROR) {
            // A damaged or cut file plays the images found before the damage.
            if (!keyFrameTimes_.empty()) return true;
            Close();
            return false;
        }
        switch (type) {
        case IMAGE_DESC_RECORD_TYPE:
            keyFrameTimes_.push_back(length_);
            // A rejected image still counts; data that breaks off ends the
            // scan at this image.
            if (!DecodeImage(false) || damaged_) return true;
            break;
        case EXTENSION_RECORD_TYPE: {
            int32_t delay = 0;
            if (!ReadExtension(&delay)) {
                length_ = 0;
                keyFrameTimes_.clear();
                Close();
                return false;
            }
            // Saturates instead of wrapping on files with absurd delay sums.
            length_ = int32_t(std::min<int64_t>(int64_t(length_) + delay,
                                                std::numeric_limits<int32_t>::max()));
            break;
        }
        case TERMINATE_RECORD_TYPE:
            return true;
        default:
            Close();
            return false;
        }
    }
}

bool GifAnim::ReadExtension(int32_t* delay) {
    int code = 0;
    GifByteType* block = nullptr;
    if (DGifGetExtension(gif_, &code, &block) == GIF_ERROR) {
        Close();
        return false;
    }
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
        if (DGifGetExtensionNext(gif_, &block) == GIF_ERROR) {
            Close();
            return false;
        }
    }
    return true;
}

bool GifAnim::SkipImageData() {
    int codeSize = 0;
    GifByteType* block = nullptr;
    if (DGifGetCode(gif_, &codeSize, &block) == GIF_ERROR) return false;
    while (block != nullptr) {
        if (DGifGetCodeNext(gif_, &block) == GIF_ERROR) return false;
    }
    return true;
}

bool GifAnim::DecodeImage(bool draw) {
    damaged_ = false;
    if (gif_ == nullptr) {
        Close();
        return false;
    }
    if (DGifGetImageDesc(gif_) == GIF_ERROR) {
        Close();
        return false;
    }
    ForgetSavedImages(gif_);
    const GifImageDesc& desc = gif_->Image;
    const Rect rect{desc.Left, desc.Top, desc.Width, desc.Height};
    const bool interlaced = desc.Interlace;
    const ColorMapObject* map = desc.ColorMap != nullptr ? desc.ColorMap : gif_->SColorMap;
    // The control extension read before this image applies to it alone.
    const int32_t transparentIndex = transparent_ ? transparentIndex_ : -1;
    const uint8_t disposal = disposal_;
    ResetControl();

    // Checked before anything sized by the screen is allocated.
    if (screenWidth_ > kMaxScreen || screenHeight_ > kMaxScreen ||
        rect.left + rect.width > screenWidth_ || rect.top + rect.height > screenHeight_) {
        Close();
        return false;
    }

    if (!draw) {
        if (!SkipImageData()) {
            damaged_ = true;
            if (keyFrameTimes_.empty()) {
                Close();
                return false;
            }
        }
        return true;
    }

    const size_t pixels = size_t(screenWidth_) * size_t(screenHeight_);
    bool cleared = false;
    try {
        if (canvas_.size() != pixels) {
            canvas_.assign(pixels, 0);
            cleared = true;
        }
        if (row_.size() < size_t(screenWidth_)) row_.resize(size_t(screenWidth_));
    } catch (const std::bad_alloc&) {
        Close();
        return false;
    }
    if (freshPass_) {
        if (!cleared) std::fill(canvas_.begin(), canvas_.end(), 0u);
        pendingDisposal_ = 0;
        freshPass_ = false;
    }
    currRect_ = rect;
    currDisposal_ = disposal;
    if (!UpdateCanvas()) {
        Close();
        return false;
    }

    uint32_t table[256] = {};
    int32_t tableSize = 0;
    if (map != nullptr && map->Colors != nullptr) {
        tableSize = std::min(std::max(map->ColorCount, 0), 256);
        for (int32_t i = 0; i < tableSize; ++i) {
            const GifColorType& c = map->Colors[i];
            table[i] = PackPixel(c.Blue, c.Green, c.Red, 255);
        }
    }

    if (rect.width == 0 || rect.height == 0) {
        // giflib reads no rows of an empty image; skip its data explicitly
        // so that the next record is found.
        if (!SkipImageData()) damaged_ = true;
    } else {
        DrawRows(interlaced, table, tableSize, transparentIndex);
    }
    shown_ = true;
    pendingDisposal_ = disposal;
    pendingRect_ = rect;
    if (damaged_ && keyFrameTimes_.empty()) {
        Close();
        return false;
    }
    return true;
}

void GifAnim::DrawRows(bool interlaced, const uint32_t* table, int32_t tableSize,
                       int32_t transparentIndex) {
    static const int32_t kStart[4] = {0, 4, 2, 1};
    static const int32_t kStep[4] = {8, 8, 4, 2};
    const Rect& r = currRect_;
    const int32_t passes = interlaced ? 4 : 1;
    const bool checkRange = tableSize < 256;
    uint8_t* row = row_.data();
    bool drawing = true;
    for (int32_t pass = 0; pass < passes; ++pass) {
        const int32_t start = interlaced ? kStart[pass] : 0;
        const int32_t step = interlaced ? kStep[pass] : 1;
        for (int32_t y = r.top + start; y < r.top + r.height; y += step) {
            if (DGifGetLine(gif_, row, r.width) == GIF_ERROR) {
                damaged_ = true;
                return;
            }
            // After an index beyond the table the image is drawn no further,
            // but its rows are still read so that the next record is found.
            if (!drawing) continue;
            int32_t count = r.width;
            if (checkRange) {
                for (int32_t x = 0; x < count; ++x) {
                    const int32_t i = row[x];
                    if (i >= tableSize && i != transparentIndex) {
                        count = x;
                        drawing = false;
                        break;
                    }
                }
            }
            uint32_t* dst = canvas_.data() + size_t(y) * size_t(screenWidth_) + size_t(r.left);
            if (transparentIndex < 0) {
                for (int32_t x = 0; x < count; ++x) dst[x] = table[row[x]];
            } else {
                for (int32_t x = 0; x < count; ++x) {
                    const int32_t i = row[x];
                    dst[x] = i == transparentIndex ? dst[x] : table[i];
                }
            }
        }
    }
}

bool GifAnim::UpdateCanvas() {
    const size_t pitch = size_t(screenWidth_);
    if (pendingDisposal_ == 2 || pendingDisposal_ == 3) {
        const Rect& p = pendingRect_;
        for (int32_t y = 0; y < p.height; ++y) {
            uint32_t* dst = canvas_.data() + size_t(p.top + y) * pitch + size_t(p.left);
            if (pendingDisposal_ == 2)
                std::fill(dst, dst + p.width, 0u);
            else
                std::copy_n(saved_.data() + size_t(y) * size_t(p.width), size_t(p.width), dst);
        }
    }
    pendingDisposal_ = 0;
    if (currDisposal_ == 3) {
        const Rect& c = currRect_;
        try {
            saved_.resize(size_t(c.width) * size_t(c.height));
        } catch (const std::bad_alloc&) {
            return false;
        }
        for (int32_t y = 0; y < c.height; ++y) {
            const uint32_t* src = canvas_.data() + size_t(c.top + y) * pitch + size_t(c.left);
            std::copy_n(src, size_t(c.width), saved_.data() + size_t(y) * size_t(c.width));
        }
    }
    return true;
}

void GifAnim::CopyOut(uint8_t* buffer, int32_t stride) const {
    const size_t rowBytes = size_t(screenWidth_) * 4;
    if (rowBytes == 0 || canvas_.empty()) return;
    const auto* src = reinterpret_cast<const uint8_t*>(canvas_.data());
    if (size_t(stride) == rowBytes) {
        std::memcpy(buffer, src, rowBytes * size_t(screenHeight_));
        return;
    }
    for (int32_t y = 0; y < screenHeight_; ++y)
        std::memcpy(buffer + size_t(y) * size_t(stride), src + size_t(y) * rowBytes, rowBytes);
}

bool GifAnim::StepFrame() {
    if (gif_ == nullptr) return false;
    for (;;) {
        GifRecordType type = UNDEFINED_RECORD_TYPE;
        if (DGifGetRecordType(gif_, &type) == GIF_ERROR) {
            Close();
            return false;
        }
        switch (type) {
        case IMAGE_DESC_RECORD_TYPE:
            if (!DecodeImage(true)) {
                Close();
                return false;
            }
            return true;
        case EXTENSION_RECORD_TYPE:
            if (!ReadExtension(nullptr)) {
                Close();
                return false;
            }
            break;
        case TERMINATE_RECORD_TYPE:
            return true;
        default:
            break;
        }
    }
}

bool GifAnim::Rewind() {
    CloseReader(gif_);
    ResetControl();
    if (stream_ == nullptr) return false;
    kt::Seek(stream_, 0, 0);
    gif_ = OpenReader(stream_);
    if (gif_ == nullptr) return false;
    freshPass_ = true;
    shown_ = false;
    return true;
}

bool GifAnim::SetCurrFrame(int32_t index, uint8_t* buffer, int32_t stride) {
    const bool draw = buffer != nullptr && stride > 0;
    // Rows are copied at the host's pitch; a pitch shorter than a row would
    // overlap them, so it fails before anything is read or written.
    if (draw && int64_t(stride) < int64_t(screenWidth_) * 4) return false;
    const uint32_t n = uint32_t(keyFrameTimes_.size());
    const int32_t target = n == 0 ? 0 : int32_t(uint32_t(index) % n);
    if (target != currFrame_) {
        if (currFrame_ >= 0 && currFrame_ <= target) {
            for (int32_t i = currFrame_ + 1; i <= target; ++i)
                if (!StepFrame()) return false;
        } else {
            if (!Rewind()) return false;
            for (int32_t i = 0; i <= target; ++i)
                if (!StepFrame()) return false;
        }
        currFrame_ = target;
    }
    if (draw && shown_) CopyOut(buffer, stride);
    return true;
}

bool GifAnim::Update(uint32_t time, uint8_t* buffer, int32_t stride) {
    return SetCurrFrame(TimeToFrame(time), buffer, stride);
}

void GifAnim::SetLoop(bool loop) { loop_ = loop; }

int32_t GifAnim::GetCurrFrame() { return currFrame_; }

uint32_t GifAnim::WrapTime(uint32_t time) {
    if (length_ == 0) return 0;
    const uint32_t length = uint32_t(length_);
    if (loop_ && time >= length) return time % length;
    return time;
}

int32_t GifAnim::TimeToFrame(uint32_t time) {
    const size_t n = keyFrameTimes_.size();
    if (length_ == 0 || n <= 1) return 0;
    const uint32_t t = WrapTime(time);
    // Frame i is current from key time i - 1 (0 for frame 0) until key time i.
    for (size_t i = 0; i < n; ++i)
        if (uint32_t(keyFrameTimes_[i]) > t) return int32_t(i);
    return int32_t(n - 1);
}
