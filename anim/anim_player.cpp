#include "anim/anim_player.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

namespace {

bool Inside(const FrameRect& r, int32_t width, int32_t height) {
    return r.left >= 0 && r.top >= 0 && r.width >= 0 && r.height >= 0 &&
           int64_t(r.left) + r.width <= width && int64_t(r.top) + r.height <= height;
}

// Copies a rectangle of the canvas into a packed block, or back.
// An empty rectangle has no block and may lie on an empty canvas.
void SaveRect(const CanvasView& canvas, const FrameRect& r, uint32_t* block) {
    if (r.width <= 0 || r.height <= 0) return;
    for (int32_t y = 0; y < r.height; ++y)
        std::memcpy(block + size_t(y) * size_t(r.width), canvas.Row(r.top + y) + r.left,
                    size_t(r.width) * 4);
}

void RestoreRect(const CanvasView& canvas, const FrameRect& r, const uint32_t* block) {
    if (r.width <= 0 || r.height <= 0) return;
    for (int32_t y = 0; y < r.height; ++y)
        std::memcpy(canvas.Row(r.top + y) + r.left, block + size_t(y) * size_t(r.width),
                    size_t(r.width) * 4);
}

}  // namespace

bool AnimPlayer::Open(ImageStream* stream, bool loop) {
    if (stream == nullptr) return false;
    loop_ = loop;
    index_ = AnimIndex{};
    snapshots_.clear();
    spare_ = Snapshot{};
    snapshotBytes_ = 0;
    snapshotting_ = false;
    currFrame_ = drawn_ = readerAt_ = -1;
    if (!source_.Open(stream, index_)) {
        source_.Close();
        return false;
    }
    // The index stays for the player's lifetime: no spare capacity.
    index_.frames.shrink_to_fit();
    index_.keyTimes.shrink_to_fit();
    MarkFrames();
    return true;
}

bool AnimPlayer::Close() {
    source_.Close();
    currFrame_ = drawn_ = readerAt_ = -1;
    return true;
}

bool AnimPlayer::Fail() {
    Close();
    return false;
}

bool AnimPlayer::GetSize(int32_t* width, int32_t* height) {
    if (!source_.IsOpen()) return false;
    if (width != nullptr) *width = index_.width;
    if (height != nullptr) *height = index_.height;
    return true;
}

int32_t AnimPlayer::GetFrameCount() { return int32_t(index_.keyTimes.size()); }

int32_t AnimPlayer::GetLength() { return index_.length; }

bool AnimPlayer::GetKeyFrameTimes(int32_t* destination, int32_t first, int32_t count) {
    if (first < 0) return false;
    const auto& keys = index_.keyTimes;
    const int64_t end = std::min<int64_t>(int64_t(first) + count, int64_t(keys.size()));
    if (end <= first) return true;
    if (destination == nullptr) return false;
    std::copy(keys.begin() + first, keys.begin() + end, destination);
    return true;
}

bool AnimPlayer::Update(uint32_t time, uint8_t* buffer, int32_t stride) {
    return SetCurrFrame(TimeToFrame(time), buffer, stride);
}

void AnimPlayer::SetLoop(bool loop) { loop_ = loop; }

int32_t AnimPlayer::GetCurrFrame() { return currFrame_; }

uint32_t AnimPlayer::WrapTime(uint32_t time) const {
    if (index_.length == 0) return 0;
    const uint32_t length = uint32_t(index_.length);
    if (loop_ && time >= length) return time % length;
    return time;
}

int32_t AnimPlayer::TimeToFrame(uint32_t time) const {
    const auto& keys = index_.keyTimes;
    const size_t n = keys.size();
    if (index_.length == 0 || n <= 1) return 0;
    const uint32_t t = WrapTime(time);
    // Frame i is current from key time i - 1 (0 for frame 0) until key time i.
    for (size_t i = 0; i < n; ++i)
        if (uint32_t(keys[i]) > t) return int32_t(i);
    return int32_t(n - 1);
}

// From the scan alone: which frames are drawn over a transparent black
// canvas whatever came before, and which may not depend on the canvas at
// all. Frame 0 starts from transparent black. Restoring to background
// clears the rectangle, so after a frame covering the screen (or one drawn
// over a clear canvas) the canvas is clear again; restoring to previous
// gives the next frame the canvas this frame was drawn over.
void AnimPlayer::MarkFrames() {
    const auto& frames = index_.frames;
    marks_.assign(frames.size(), 0);
    bool clearBelow = true;
    for (size_t k = 0; k < frames.size(); ++k) {
        const FrameEntry& f = frames[k];
        uint8_t m = clearBelow ? kClearBelow : 0;
        if (f.coversScreen && f.opaque) m |= kCandidate;
        marks_[k] = m;
        if (f.dispose == Dispose::Background) clearBelow = clearBelow || f.coversScreen;
        else if (f.dispose != Dispose::Previous) clearBelow = false;
    }
}

// A frame drawing can start at for a seek to target: drawn over a clear
// canvas, or opaque over the whole screen, which hides the canvas below;
// but a frame that restores to previous needs that canvas for the frame
// after it.
bool AnimPlayer::IsStart(int32_t frame, int32_t target) const {
    const uint8_t m = marks_[size_t(frame)];
    if (frame == 0 || (m & kClearBelow)) return true;
    if (m & kCandidate) return frame == target || index_.frames[size_t(frame)].dispose != Dispose::Previous;
    return false;
}

const AnimPlayer::Snapshot* AnimPlayer::NearestSnapshot(int32_t target) const {
    const Snapshot* best = nullptr;
    for (const Snapshot& s : snapshots_)
        if (s.frame <= target && (best == nullptr || s.frame > best->frame)) best = &s;
    return best;
}

bool AnimPlayer::SetCurrFrame(int32_t index, uint8_t* buffer, int32_t stride) {
    const bool draw = buffer != nullptr && stride > 0;
    // Rows are copied at the host's pitch; a pitch shorter than a row would
    // overlap them, so it fails before anything is read or written.
    if (draw && int64_t(stride) < int64_t(index_.width) * 4) return false;
    const uint32_t n = uint32_t(index_.keyTimes.size());
    if (n == 0) {
        currFrame_ = 0;
        return true;
    }
    const int32_t target = int32_t(uint32_t(index) % n);
    if (target != currFrame_) {
        if (currFrame_ > target && target != 0) snapshotting_ = true;
        // Two short steps back in a row: the host walks backward.
        const bool stepBack = snapshotting_ && currFrame_ > target && currFrame_ - target <= Spacing();
        walkingBack_ = stepBack && steppedBack_;
        steppedBack_ = stepBack;
        if (!Reach(target)) return false;
        currFrame_ = target;
    }
    if (draw && drawn_ == currFrame_) CopyOut(buffer, stride);
    return true;
}

// Brings the picture of target onto the canvas from the cheapest start:
// the frame on the canvas, a snapshot, or a keyframe, counted in frames to
// draw (a seek or a snapshot copy counts half a frame).
bool AnimPlayer::Reach(int32_t target) {
    try {
        const size_t pixels = size_t(index_.width) * size_t(index_.height);
        if (canvas_.size() != pixels) canvas_.assign(pixels, 0);
    } catch (const std::bad_alloc&) {
        return Fail();
    }
    for (;;) {
        // Ties go to the frame on the canvas, then to a snapshot. The
        // search for a keyframe stops where none could be cheaper, so that
        // playing forward does not look back through the animation.
        enum { kContinue, kSnapshot, kKeyframe } how = kKeyframe;
        int64_t best = std::numeric_limits<int64_t>::max();
        if (drawn_ >= 0 && drawn_ < target && continuable_) {
            how = kContinue;
            best = 2 * int64_t(target - drawn_) + (readerAt_ == drawn_ + 1 ? 0 : 1);
        }
        const Snapshot* snap = NearestSnapshot(target);
        if (snap != nullptr && 2 * int64_t(target - snap->frame) + 1 < best) {
            how = kSnapshot;
            best = 2 * int64_t(target - snap->frame) + 1;
        }
        int32_t key = target;
        for (; key >= 0 && 2 * int64_t(target - key + 1) + 1 < best; --key) {
            if (IsStart(key, target)) {
                how = kKeyframe;
                break;
            }
        }

        int32_t from;
        if (how == kContinue) {
            from = drawn_;
        } else if (how == kSnapshot) {
            from = snap->frame;
            pending_ = snap->pending;
            if (walkingBack_ && from == target) {
                // Walking backward, this snapshot is not needed again: its
                // buffers become the canvas, the canvas's the spare ones.
                Snapshot& used = snapshots_[size_t(snap - snapshots_.data())];
                snapshotBytes_ -= HeldBytes(used) + HeldBytes(spare_);
                canvas_.swap(used.canvas);
                saved_.swap(used.saved);
                spare_ = std::move(used);
                snapshotBytes_ += HeldBytes(spare_);
                snapshots_.erase(snapshots_.begin() + (snap - snapshots_.data()));
            } else {
                std::copy(snap->canvas.begin(), snap->canvas.end(), canvas_.begin());
                try {
                    saved_ = snap->saved;
                } catch (const std::bad_alloc&) {
                    return Fail();
                }
            }
            drawn_ = from;
            readerAt_ = -1;
            continuable_ = true;
        } else {
            // The canvas below a keyframe is clear, or hidden by it.
            if (marks_[size_t(key)] & kClearBelow || key == 0)
                std::fill(canvas_.begin(), canvas_.end(), 0u);
            pending_ = FrameHeader{};
            drawn_ = -1;
            if (!source_.SeekFrame(key, index_.frames[size_t(key)])) return Fail();
            readerAt_ = key;
            const DrawResult r = DrawNext(key);
            if (r == DrawResult::Failed) return false;
            const uint8_t m = marks_[size_t(key)];
            if (r != DrawResult::Complete && key != 0 && !(m & kClearBelow)) {
                // It did not hide the canvas below after all.
                marks_[size_t(key)] = uint8_t(m & ~kCandidate);
                drawn_ = -1;
                continue;
            }
            from = key;
            // Drawn over an unknown canvas, a frame that restores to previous
            // cannot be drawn past.
            continuable_ = (m & kClearBelow) || key == 0 ||
                           index_.frames[size_t(key)].dispose != Dispose::Previous;
        }
        if (from < target && readerAt_ != from + 1) {
            if (!source_.SeekFrame(from + 1, index_.frames[size_t(from) + 1])) return Fail();
            readerAt_ = from + 1;
        }
        return DrawFrom(from, target);
    }
}

// Draws from + 1 .. target over the picture of from, keeping snapshots on
// the way once the host has seeked backward.
bool AnimPlayer::DrawFrom(int32_t from, int32_t target) {
    int32_t plan[kMaxSnapshots];
    const int32_t planned = snapshotting_ ? PlanSnapshots(from, target, plan) : 0;
    int32_t p = 0;
    for (int32_t k = from + 1; k <= target; ++k) {
        if (DrawNext(k) == DrawResult::Failed) return false;
        if (p < planned && plan[p] == k) {
            TakeSnapshot(k, target);
            ++p;
        }
    }
    return true;
}

// Held bytes count capacity: the bound holds for what is allocated.
uint64_t AnimPlayer::HeldBytes(const Snapshot& s) {
    return uint64_t(s.canvas.capacity() + s.saved.capacity()) * 4;
}

int32_t AnimPlayer::SnapshotCapacity() const {
    const uint64_t canvasBytes = uint64_t(canvas_.size()) * 4;
    if (canvasBytes == 0) return 0;
    return int32_t(std::min<uint64_t>(kMaxSnapshots, kSnapshotBudget / canvasBytes));
}

// Snapshots spread over the whole animation lie this many frames apart.
int32_t AnimPlayer::Spacing() const {
    const int32_t capacity = std::max(SnapshotCapacity(), 1);
    const int32_t n = int32_t(index_.frames.size());
    return std::max<int32_t>(2, (n + capacity - 1) / capacity);
}

// Where to keep snapshots while drawing from + 1 .. target, in increasing
// order: every Spacing() frames; when the host walks backward, as many as
// the free slots and those above the target allow, spread evenly, so that
// the next steps back start close by. Frames that are start points
// themselves need none.
int32_t AnimPlayer::PlanSnapshots(int32_t from, int32_t target, int32_t* plan) const {
    const int32_t capacity = SnapshotCapacity();
    const int32_t run = target - from;
    if (capacity == 0 || run < 2) return 0;
    int32_t count = (run - 1) / Spacing();
    if (walkingBack_) {
        int32_t spare = capacity - int32_t(snapshots_.size());
        for (const Snapshot& s : snapshots_) spare += s.frame > target ? 1 : 0;
        count = std::max(count, std::min(run - 1, spare));
    }
    count = std::min(count, capacity);
    int32_t planned = 0;
    for (int32_t i = 1; i <= count; ++i) {
        const int32_t k = from + int32_t(int64_t(run) * i / (count + 1));
        if (k <= from || k >= target || (planned > 0 && plan[planned - 1] == k)) continue;
        if (IsStart(k, k + 1)) continue;
        plan[planned++] = k;
    }
    return planned;
}

// Keeps the picture of frame (on the canvas now) with its pending
// disposal. When the bound is reached, the snapshot given up is one above
// the target (a host walking backward needs it no more), else the one
// whose loss leaves the smallest gap.
void AnimPlayer::TakeSnapshot(int32_t frame, int32_t target) {
    const int32_t capacity = SnapshotCapacity();
    const uint64_t bytes = uint64_t(canvas_.size()) * 4 +
                           (pending_.dispose == Dispose::Previous ? uint64_t(saved_.size()) * 4 : 0);
    if (capacity == 0 || bytes > kSnapshotBudget) return;
    auto sizeOf = [](const Snapshot& s) { return HeldBytes(s); };
    // Buffers to fill: the spare ones, or those of a snapshot given up.
    Snapshot spare = std::move(spare_);
    spare_ = Snapshot{};
    snapshotBytes_ -= sizeOf(spare);
    while (int32_t(snapshots_.size()) >= capacity ||
           snapshotBytes_ + std::max(bytes, sizeOf(spare)) > kSnapshotBudget) {
        size_t victim = snapshots_.size() - 1;
        // A host walking backward still needs every snapshot below.
        if (snapshots_.back().frame <= target && walkingBack_) {
            snapshotBytes_ += sizeOf(spare);
            spare_ = std::move(spare);
            return;
        }
        if (snapshots_.back().frame <= target) {
            int32_t smallest = std::numeric_limits<int32_t>::max();
            for (size_t i = 0; i < snapshots_.size(); ++i) {
                const int32_t before = i == 0 ? 0 : snapshots_[i - 1].frame;
                const int32_t after = i + 1 < snapshots_.size() ? snapshots_[i + 1].frame
                                                                : int32_t(index_.frames.size());
                if (after - before < smallest) {
                    smallest = after - before;
                    victim = i;
                }
            }
        }
        snapshotBytes_ -= sizeOf(snapshots_[victim]);
        if (spare.canvas.capacity() < canvas_.size()) spare = std::move(snapshots_[victim]);
        snapshots_.erase(snapshots_.begin() + long(victim));
    }
    try {
        spare.canvas.assign(canvas_.begin(), canvas_.end());
        if (pending_.dispose == Dispose::Previous) spare.saved.assign(saved_.begin(), saved_.end());
        else std::vector<uint32_t>().swap(spare.saved);
        spare.frame = frame;
        spare.pending = pending_;
        auto at = std::lower_bound(snapshots_.begin(), snapshots_.end(), frame,
                                   [](const Snapshot& s, int32_t f) { return s.frame < f; });
        if (at != snapshots_.end() && at->frame == frame) {
            snapshotBytes_ -= sizeOf(*at);
            *at = std::move(spare);
            snapshotBytes_ += sizeOf(*at);
        } else {
            const uint64_t added = sizeOf(spare);
            snapshots_.insert(at, std::move(spare));
            snapshotBytes_ += added;
        }
    } catch (const std::bad_alloc&) {
        // Snapshots only save time: without memory for one, play on.
    }
}

DrawResult AnimPlayer::DrawNext(int32_t k) {
    FrameHeader header;
    if (!source_.ReadFrameHeader(header) || !Inside(header.rect, index_.width, index_.height)) {
        Fail();
        return DrawResult::Failed;
    }
    const CanvasView canvas = View();
    ApplyPending();
    if (header.dispose == Dispose::Previous) {
        try {
            saved_.resize(size_t(header.rect.width) * size_t(header.rect.height));
        } catch (const std::bad_alloc&) {
            Fail();
            return DrawResult::Failed;
        }
        SaveRect(canvas, header.rect, saved_.data());
    }
    const DrawResult r = source_.DrawFrame(canvas);
    if (r == DrawResult::Failed) {
        Fail();
        return r;
    }
    pending_ = header;
    drawn_ = k;
    continuable_ = true;
    readerAt_ = k + 1;
    return r;
}

void AnimPlayer::ApplyPending() {
    const FrameRect& r = pending_.rect;
    const CanvasView canvas = View();
    if (pending_.dispose == Dispose::Background) {
        for (int32_t y = 0; y < r.height; ++y)
            std::fill_n(canvas.Row(r.top + y) + r.left, size_t(r.width), 0u);
    } else if (pending_.dispose == Dispose::Previous) {
        RestoreRect(canvas, r, saved_.data());
    }
    pending_.dispose = Dispose::Keep;
}

void AnimPlayer::CopyOut(uint8_t* buffer, int32_t stride) const {
    const size_t rowBytes = size_t(index_.width) * 4;
    if (rowBytes == 0 || canvas_.empty()) return;
    const auto* src = reinterpret_cast<const uint8_t*>(canvas_.data());
    if (size_t(stride) == rowBytes) {
        std::memcpy(buffer, src, rowBytes * size_t(index_.height));
        return;
    }
    for (int32_t y = 0; y < index_.height; ++y)
        std::memcpy(buffer + size_t(y) * size_t(stride), src + size_t(y) * rowBytes, rowBytes);
}
