#include "anim/anim_player.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

// Large pixel blocks are mapped with their pages filled in on Linux; the
// sanitizer builds keep them on the heap, where overruns are caught.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KT_HEAP_PIXELS 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define KT_HEAP_PIXELS 1
#endif
#if defined(__linux__) && !defined(KT_HEAP_PIXELS)
#define KT_MAPPED_PIXELS 1
#include <sys/mman.h>
#endif

namespace {

#if defined(KT_MAPPED_PIXELS)
constexpr size_t kMapBytes = size_t(256) << 10;
// Blocks start this far into their first page, as the C library's large
// blocks do: a copy between a canvas and a host's buffer whose addresses
// differ by a multiple of the page size plus a few bytes runs slower.
constexpr size_t kMapOffset = 16;
#endif

}  // namespace

void* AllocatePixels(size_t bytes) {
#if defined(KT_MAPPED_PIXELS)
    if (bytes >= kMapBytes) {
        void* p = mmap(nullptr, bytes + kMapOffset, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
        if (p == MAP_FAILED) throw std::bad_alloc();
        return static_cast<char*>(p) + kMapOffset;
    }
#endif
    return ::operator new(bytes);
}

void FreePixels(void* p, size_t bytes) noexcept {
#if defined(KT_MAPPED_PIXELS)
    if (bytes >= kMapBytes) {
        munmap(static_cast<char*>(p) - kMapOffset, bytes + kMapOffset);
        return;
    }
#else
    (void)bytes;
#endif
    ::operator delete(p);
}

namespace {

bool Inside(const FrameRect& r, int32_t width, int32_t height) {
    return r.left >= 0 && r.top >= 0 && r.width >= 0 && r.height >= 0 &&
           int64_t(r.left) + r.width <= width && int64_t(r.top) + r.height <= height;
}

}  // namespace

bool AnimPlayer::Open(ImageStream* stream, bool loop) {
    if (stream == nullptr) return false;
    loop_ = loop;
    index_ = AnimIndex{};
    snapshots_.clear();
    spares_.clear();
    snapshotBytes_ = 0;
    snapshotting_ = false;
    keptAllowance_ = 0;
    ClearUndo();
    pending_ = Pending{};
    dirty_ = Box{};
    delivered_ = Delivery{};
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
    ClearUndo();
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
    const int32_t target = TimeToFrame(time);
    // The host's buffer still holds this frame: nothing to do but the lookup.
    if (buffer != nullptr && stride > 0 && target == currFrame_ && delivered_.frame == target &&
        delivered_.buffer == buffer && delivered_.stride == stride)
        return true;
    return SetCurrFrame(target, buffer, stride);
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

bool AnimPlayer::HasSnapshot(int32_t frame) const {
    for (const Snapshot& s : snapshots_)
        if (s.frame == frame) return true;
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
    // A seek refused for its work may have left another frame on the canvas.
    const bool redraw = draw && target == currFrame_ && drawn_ != currFrame_;
    if (target != currFrame_ || redraw) {
        if (target != currFrame_) {
            if (currFrame_ > target && target != 0 && !snapshotting_) {
                snapshotting_ = true;
                // Part of the budget goes to what the source keeps of the
                // frames it decodes, where it can keep anything and the
                // canvas is small enough that snapshots keep their room.
                const uint64_t canvasBytes = uint64_t(index_.width) * uint64_t(index_.height) * 4;
                if (canvasBytes <= kSnapshotBudget / 8)
                    keptAllowance_ = source_.KeepDecoded(kSnapshotBudget / 4);
            }
            // Two short steps back by the same count in a row: the host
            // walks backward (seeks at random seldom repeat a distance).
            const int32_t back =
                snapshotting_ && currFrame_ > target && currFrame_ - target <= Spacing()
                    ? currFrame_ - target
                    : 0;
            walkingBack_ = back != 0 && back == steppedBack_;
            steppedBack_ = back;
        }
        const uint64_t canvasPixels = uint64_t(index_.width) * uint64_t(index_.height);
        budgeted_ = !redraw && !(currFrame_ >= 0 && target == currFrame_ + 1);
        work_ = 0;
        budget_ = kWorkCanvases * canvasPixels + kWorkPixels;
        refused_ = false;
        const bool reached = Reach(target);
        budgeted_ = false;
        if (!reached) {
            // Stopped for its work: the player stands at the frame it drew
            // last, so that the next step costs one frame.
            if (refused_ && drawn_ >= 0) currFrame_ = drawn_;
            return false;
        }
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
        if (canvas_.size() != pixels) {
            canvas_.assign(pixels, 0);
            dirty_ = Box{};
        }
    } catch (const std::bad_alloc&) {
        return Fail();
    }
    // A keyframe candidate found damaged costs one frame; after it only
    // certain starts are tried, so a file of such frames does not make
    // every seek step back through all of them.
    bool candidates = true;
    for (;;) {
        // Ties go to the frame on the canvas, then to a snapshot. The
        // search for a keyframe stops where none could be cheaper, so that
        // playing forward does not look back through the animation.
        enum { kContinue, kUndo, kSnapshot, kKeyframe } how = kKeyframe;
        int64_t best = std::numeric_limits<int64_t>::max();
        if (drawn_ >= 0 && drawn_ < target && continuable_) {
            how = kContinue;
            best = 2 * int64_t(target - drawn_) + (readerAt_ == drawn_ + 1 ? 0 : 1);
        }
        // An undo copies what one step changed: cheaper than a snapshot.
        if (UndoCount() > 0 && undoTop_ == drawn_ && target < drawn_ &&
            int64_t(drawn_ - target) <= int64_t(UndoCount())) {
            how = kUndo;
            best = drawn_ - target;
        }
        const Snapshot* snap = NearestSnapshot(target);
        if (snap != nullptr && 2 * int64_t(target - snap->frame) + 1 < best) {
            how = kSnapshot;
            best = 2 * int64_t(target - snap->frame) + 1;
        }
        int32_t key = target;
        for (; key >= 0 && 2 * int64_t(target - key + 1) + 1 < best; --key) {
            if (key == 0 || (marks_[size_t(key)] & kClearBelow) ||
                (candidates && IsStart(key, target))) {
                how = kKeyframe;
                break;
            }
        }

        int32_t from;
        if (how == kUndo) {
            while (drawn_ > target) UndoStep();
            continuable_ = true;
            return true;
        }
        if (how == kContinue) {
            from = drawn_;
        } else if (how == kSnapshot) {
            ClearUndo();
            from = snap->frame;
            const size_t at = size_t(snap - snapshots_.data());
            if (walkingBack_ && from == target && snap->pixels.size() == canvas_.size()) {
                // Walking backward, this snapshot of the whole canvas is not
                // needed again: its pixels become the canvas, the canvas
                // a spare buffer.
                Snapshot used = std::move(snapshots_[at]);
                snapshots_.erase(snapshots_.begin() + long(at));
                snapshotBytes_ -= HeldBytes(used);
                canvas_.swap(used.pixels);
                dirty_ = used.dirty;
                pending_.header = used.pending.header;
                std::swap(pending_.saved, used.pending.saved);
                KeepSpare(std::move(used));
            } else {
                if (!StartFromSnapshot(*snap)) return Fail();
                if (walkingBack_ && from == target) {
                    // Walking backward, this snapshot is not needed again:
                    // its buffers become the spare ones.
                    Snapshot used = std::move(snapshots_[at]);
                    snapshots_.erase(snapshots_.begin() + long(at));
                    snapshotBytes_ -= HeldBytes(used);
                    KeepSpare(std::move(used));
                }
            }
            drawn_ = from;
            readerAt_ = -1;
            continuable_ = true;
        } else {
            if (OverBudget()) return Refuse();
            // The canvas below a keyframe is clear, or hidden by it.
            if (marks_[size_t(key)] & kClearBelow || key == 0) ClearCanvas();
            pending_.header = FrameHeader{};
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
                candidates = false;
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
// the way once the host has seeked backward. Stops between two frames once
// the call has done the work it may do.
bool AnimPlayer::DrawFrom(int32_t from, int32_t target) {
    if (snapshotting_ && Walking()) return DrawWalking(from, target);
    int32_t plan[kMaxSnapshots];
    const int32_t planned = snapshotting_ ? PlanSnapshots(from, target, plan) : 0;
    int32_t p = 0;
    for (int32_t k = from + 1; k <= target; ++k) {
        if (OverBudget()) return Refuse();
        if (DrawNext(k) == DrawResult::Failed) return false;
        if (p < planned && plan[p] == k) {
            TakeSnapshot(k, target);
            ++p;
        }
    }
    return true;
}

// The same for a host walking backward. The steps at the top of the range
// keep their undo, so that the next steps back cost a small copy each; the
// steps below them, whose undo would not fit, keep none, but snapshots
// split them into stretches that can each be drawn again with their undo
// once the walk gets there. A stretch may hold as much undo as the budget
// leaves beside the snapshots below it, so the lowest are the longest.
// Snapshots above the target a walk needs no more.
bool AnimPlayer::DrawWalking(int32_t from, int32_t target) {
    uint64_t total = 0;
    for (int32_t k = from + 1; k <= target; ++k) total += UndoEstimate(k);
    if (walkingBack_) {
        while (!snapshots_.empty() && snapshots_.back().frame > target) {
            Snapshot used = std::move(snapshots_.back());
            snapshots_.pop_back();
            snapshotBytes_ -= HeldBytes(used);
            if (spares_.empty()) KeepSpare(std::move(used));
        }
        // One spare buffer is kept for the next snapshot, unless the undo
        // needs its room.
        while (spares_.size() > 1 || (!spares_.empty() && total > StretchRoom())) {
            snapshotBytes_ -= HeldBytes(spares_.back());
            spares_.pop_back();
        }
    }
    const int32_t lastWithout = LastStepWithoutUndo(from, target, total);
    const uint64_t room = StretchRoom(), canvasBytes = uint64_t(canvas_.size()) * 4;
    uint64_t since = 0, snapshots = 0;
    for (int32_t k = from + 1; k <= target; ++k) {
        recording_ = k > lastWithout;
        if (OverBudget()) {
            recording_ = false;
            return Refuse();
        }
        if (DrawNext(k) == DrawResult::Failed) {
            recording_ = false;
            return false;
        }
        if (k <= lastWithout && EndsStretch(k, room - std::min(room, snapshots * canvasBytes), since)) {
            TakeSnapshot(k, target);
            ++snapshots;
        }
    }
    recording_ = false;
    return true;
}

// What the undo of the step to frame k holds at most, from the index: the
// rows the frame writes (held by the next step instead when it restores to
// previous), and what the disposal before it changes.
uint64_t AnimPlayer::UndoEstimate(int32_t k) const {
    const FrameEntry& f = index_.frames[size_t(k)];
    uint64_t bytes = sizeof(Undo);
    if (f.dispose != Dispose::Previous) bytes += 4 * uint64_t(f.rectPixels);
    if (k > 0) {
        const FrameEntry& before = index_.frames[size_t(k) - 1];
        if (before.dispose == Dispose::Background) bytes += 4 * uint64_t(before.rectPixels);
        else if (before.dispose == Dispose::Previous) bytes += 8 * uint64_t(before.rectPixels);
    }
    return bytes;
}

// The undo a stretch above the snapshots held now may keep when it is drawn
// again.
uint64_t AnimPlayer::StretchRoom() const { return Budget() - std::min(Budget(), snapshotBytes_); }

// Adds the step to frame k to the stretch since the last start point or
// snapshot; true when the stretch would outgrow room with it, so that a
// snapshot goes at k and a new stretch begins, where room is left for one.
bool AnimPlayer::EndsStretch(int32_t k, uint64_t room, uint64_t& since) const {
    if (IsStart(k, k + 1)) {
        since = 0;
        return false;
    }
    since += UndoEstimate(k);
    if (since <= room || room < uint64_t(canvas_.size()) * 4) return false;
    since = 0;
    return true;
}

// Where a walk drawing from + 1 .. target, whose steps' undo comes to total
// bytes, starts keeping undo: after the step returned (from when every step
// fits). The loop in DrawWalking is played through on the estimates, with a
// whole canvas per snapshot, up to the first step whose undo and the undo
// of all above it fit beside the snapshots taken below.
int32_t AnimPlayer::LastStepWithoutUndo(int32_t from, int32_t target, uint64_t total) const {
    const uint64_t room = StretchRoom();
    if (total <= room) return from;
    const uint64_t canvasBytes = uint64_t(canvas_.size()) * 4;
    uint64_t below = 0, since = 0, snapshots = 0;
    for (int32_t h = from + 1; h < target; ++h) {
        below += UndoEstimate(h);
        if (EndsStretch(h, room - std::min(room, snapshots * canvasBytes), since)) ++snapshots;
        if (total - below + snapshots * canvasBytes <= room) return h;
    }
    return target - 1;
}

// Notes the picture before the step to the frame about to be drawn: the
// pending disposal and the pixels it is about to change.
void AnimPlayer::RecordStep(Undo& u) {
    u.before.header = pending_.header;
    u.dirtyBefore = dirty_;
    const FrameRect& fr = pending_.header.rect;
    Box b;
    if (pending_.header.dispose == Dispose::Background) {
        b = {std::max(fr.left, dirty_.left), std::max(fr.top, dirty_.top),
             std::min(fr.left + fr.width, dirty_.right), std::min(fr.top + fr.height, dirty_.bottom)};
    } else if (pending_.header.dispose == Dispose::Previous && !pending_.saved.rows.empty()) {
        int32_t top = std::numeric_limits<int32_t>::max(), bottom = 0;
        for (int32_t y : pending_.saved.rows) {
            top = std::min(top, y >= 0 ? y : ~y);
            bottom = std::max(bottom, (y >= 0 ? y : ~y) + 1);
        }
        b = {fr.left, top, fr.left + fr.width, bottom};
    }
    if (b.Empty()) b = Box{};
    u.disposed = b;
    u.disposedPixels.reserve(size_t(b.Area()));
    for (int32_t y = b.top; y < b.bottom; ++y) {
        const uint32_t* row = canvas_.data() + size_t(y) * size_t(index_.width) + size_t(b.left);
        u.disposedPixels.insert(u.disposedPixels.end(), row, row + (b.right - b.left));
    }
    work_ += b.Area();
}

// Takes the canvas one frame back along the undo.
void AnimPlayer::UndoStep() {
    Undo& u = undo_.back();
    undoBytes_ -= HeldBytes(u);
    const bool previous = pending_.header.dispose == Dispose::Previous;
    RestoreRows(previous ? pending_.saved : u.drawn, pending_.header.rect);
    const Box& b = u.disposed;
    const size_t w = size_t(std::max(b.right - b.left, 0));
    for (int32_t y = b.top; y < b.bottom; ++y)
        std::memcpy(canvas_.data() + size_t(y) * size_t(index_.width) + size_t(b.left),
                    u.disposedPixels.data() + size_t(y - b.top) * w, w * 4);
    work_ += b.Area();
    pending_.header = u.before.header;
    pending_.saved = std::move(u.before.saved);
    dirty_ = u.dirtyBefore;
    undo_.pop_back();
    drawn_ = --undoTop_;
    if (UndoCount() == 0) ClearUndo();
}

// Gives up the oldest undo until room bytes fit the budget beside it.
void AnimPlayer::TrimUndo(uint64_t room) {
    while (UndoCount() > 0 && snapshotBytes_ + undoBytes_ + room > Budget()) {
        undoBytes_ -= HeldBytes(undo_[undoFirst_]);
        undo_[undoFirst_++] = Undo{};
    }
    if (UndoCount() == 0) {
        ClearUndo();
    } else if (undoFirst_ * 2 >= undo_.size()) {
        undo_.erase(undo_.begin(), undo_.begin() + long(undoFirst_));
        undoFirst_ = 0;
    }
}

void AnimPlayer::ClearUndo() {
    undo_.clear();
    undoFirst_ = 0;
    undoBytes_ = 0;
    undoTop_ = -1;
}

uint64_t AnimPlayer::HeldBytes(const Undo& u) {
    return sizeof(Undo) +
           4 * uint64_t(u.before.saved.rows.capacity() + u.before.saved.pixels.capacity() +
                        u.disposedPixels.capacity() + u.drawn.rows.capacity() +
                        u.drawn.pixels.capacity());
}

// Puts the picture a snapshot keeps on the canvas.
bool AnimPlayer::StartFromSnapshot(const Snapshot& snap) {
    const Box& b = snap.dirty;
    const bool inside = dirty_.Empty() || (b.left <= dirty_.left && b.top <= dirty_.top &&
                                           b.right >= dirty_.right && b.bottom >= dirty_.bottom);
    if (!inside) ClearBox(dirty_);
    if (!b.Empty()) {
        const size_t w = size_t(b.right - b.left);
        for (int32_t y = b.top; y < b.bottom; ++y)
            std::memcpy(canvas_.data() + size_t(y) * size_t(index_.width) + size_t(b.left),
                        snap.pixels.data() + size_t(y - b.top) * w, w * 4);
        work_ += b.Area();
    }
    dirty_ = b;
    try {
        pending_.header = snap.pending.header;
        pending_.saved.rows = snap.pending.saved.rows;
        pending_.saved.pixels = snap.pending.saved.pixels;
        pending_.saved.dirtyBefore = snap.pending.saved.dirtyBefore;
    } catch (const std::bad_alloc&) {
        pending_ = Pending{};
        return false;
    }
    return true;
}

// Held bytes count capacity: the bound holds for what is allocated.
uint64_t AnimPlayer::HeldBytes(const Snapshot& s) {
    return uint64_t(s.pixels.capacity() + s.pending.saved.pixels.capacity()) * 4 +
           uint64_t(s.pending.saved.rows.capacity()) * 4;
}

// As many whole canvases as the budget holds: seeks at random keep a fixed
// set, and a walk backward few besides its undo.
int32_t AnimPlayer::SnapshotCapacity() const {
    const uint64_t canvasBytes = uint64_t(canvas_.size()) * 4;
    if (canvasBytes == 0) return 0;
    const uint64_t fit = Budget() / canvasBytes;
    return int32_t(std::min<uint64_t>(kMaxSnapshots, fit));
}

// Snapshots spread over the whole animation lie this many frames apart.
int32_t AnimPlayer::Spacing() const {
    const int32_t capacity = std::max(SnapshotCapacity(), 1);
    const int32_t n = int32_t(index_.frames.size());
    return std::max<int32_t>(2, (n + capacity - 1) / capacity);
}

// Where to keep snapshots while drawing from + 1 .. target, in increasing
// order: on a fixed grid over the animation, so that the snapshots earlier
// seeks took serve the later ones and none has to be given up. Frames that
// are start points themselves need none.
int32_t AnimPlayer::PlanSnapshots(int32_t from, int32_t target, int32_t* plan) const {
    const int32_t capacity = SnapshotCapacity();
    if (capacity == 0 || target - from < 2) return 0;
    const int64_t n = int64_t(index_.frames.size());
    int32_t planned = 0;
    for (int64_t i = 1; i <= capacity; ++i) {
        int32_t k = int32_t((i * n + capacity) / (capacity + 1));
        // A frame restoring to previous would keep its saved rows too.
        if (k + 1 < n && index_.frames[size_t(k)].dispose == Dispose::Previous) ++k;
        if (k > from && k <= target && !IsStart(k, k + 1) && !HasSnapshot(k)) plan[planned++] = k;
    }
    return planned;
}

// Keeps buffers for the next snapshots while they fit the budget beside
// the snapshots, so that a walk backward, which uses up a snapshot per step
// and takes new ones, does not allocate (and fault in) a canvas each time;
// otherwise they are given back.
void AnimPlayer::KeepSpare(Snapshot&& spare) {
    if (spare.pixels.capacity() == 0 || int32_t(spares_.size()) >= kMaxSnapshots ||
        snapshotBytes_ + HeldBytes(spare) > Budget())
        return;
    try {
        spares_.push_back(std::move(spare));
        snapshotBytes_ += HeldBytes(spares_.back());
    } catch (const std::bad_alloc&) {
    }
}

// Keeps the picture of frame (on the canvas now) with its pending
// disposal. When the bound is reached, the snapshot given up is one above
// the target (a host walking backward needs it no more), else the one
// whose loss leaves the smallest gap.
void AnimPlayer::TakeSnapshot(int32_t frame, int32_t target) {
    const int32_t capacity = SnapshotCapacity();
    const Saved& saved = pending_.saved;
    const bool previous = pending_.header.dispose == Dispose::Previous;
    const uint64_t bytes =
        dirty_.Area() * 4 +
        (previous ? uint64_t(saved.pixels.size() + saved.rows.size()) * 4 : 0);
    if (capacity == 0 || bytes > Budget()) return;
    // Buffers to fill: the spare ones, or those of a snapshot given up.
    Snapshot spare;
    if (!spares_.empty()) {
        spare = std::move(spares_.back());
        spares_.pop_back();
        snapshotBytes_ -= HeldBytes(spare);
    }
    // Spare buffers beyond this one give way to snapshots.
    while (!spares_.empty() &&
           snapshotBytes_ + undoBytes_ + std::max(bytes, HeldBytes(spare)) > Budget()) {
        snapshotBytes_ -= HeldBytes(spares_.back());
        spares_.pop_back();
    }
    auto full = [&] {
        return int32_t(snapshots_.size()) >= capacity ||
               snapshotBytes_ + undoBytes_ + std::max(bytes, HeldBytes(spare)) > Budget();
    };
    while (!snapshots_.empty() && full()) {
        size_t victim = snapshots_.size() - 1;
        if (snapshots_.back().frame <= target) {
            // A host walking backward (from its first step back by one)
            // still needs every snapshot below.
            if (Walking()) {
                KeepSpare(std::move(spare));
                return;
            }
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
        snapshotBytes_ -= HeldBytes(snapshots_[victim]);
        if (spare.pixels.capacity() < dirty_.Area()) spare = std::move(snapshots_[victim]);
        snapshots_.erase(snapshots_.begin() + long(victim));
    }
    // Spare buffers larger than the room left are given back first.
    if (full()) spare = Snapshot{};
    if (full()) return;
    try {
        const Box& b = dirty_;
        spare.pixels.resize(size_t(b.Area()));
        if (!b.Empty()) {
            const size_t w = size_t(b.right - b.left);
            for (int32_t y = b.top; y < b.bottom; ++y)
                std::memcpy(spare.pixels.data() + size_t(y - b.top) * w,
                            canvas_.data() + size_t(y) * size_t(index_.width) + size_t(b.left),
                            w * 4);
            work_ += b.Area();
        }
        spare.dirty = b;
        spare.pending.header = pending_.header;
        if (previous) {
            spare.pending.saved.rows.assign(saved.rows.begin(), saved.rows.end());
            spare.pending.saved.pixels.assign(saved.pixels.begin(), saved.pixels.end());
            spare.pending.saved.dirtyBefore = saved.dirtyBefore;
        } else {
            spare.pending.saved = Saved{};
        }
        spare.frame = frame;
        auto at = std::lower_bound(snapshots_.begin(), snapshots_.end(), frame,
                                   [](const Snapshot& s, int32_t f) { return s.frame < f; });
        if (at != snapshots_.end() && at->frame == frame) {
            snapshotBytes_ -= HeldBytes(*at);
            *at = std::move(spare);
            snapshotBytes_ += HeldBytes(*at);
        } else {
            const uint64_t added = HeldBytes(spare);
            snapshots_.insert(at, std::move(spare));
            snapshotBytes_ += added;
        }
    } catch (const std::bad_alloc&) {
        // Snapshots only save time: without memory for one, play on.
    }
}

void AnimPlayer::Guard::BeforeRow(int32_t y) {
    AnimPlayer& p = player_;
    const FrameRect& r = p.drawing_;
    if (y < r.top || y >= r.top + r.height) return;
    ++p.writtenRows_;
    p.writtenTop_ = std::min(p.writtenTop_, y);
    p.writtenBottom_ = std::max(p.writtenBottom_, y + 1);
    if (p.keep_ == nullptr) return;
    Saved& s = *p.keep_;
    const Box& d = p.dirty_;
    // The dirty box is the one from before this frame: rows outside it are
    // transparent black and need no copy.
    if (y < d.top || y >= d.bottom || r.left + r.width <= d.left || r.left >= d.right) {
        s.rows.push_back(~y);
        return;
    }
    // A frame that writes a row mostly writes them all: room for the whole
    // rectangle up front, which the buffer then keeps, instead of growing
    // it by doubling to up to twice that.
    if (s.pixels.empty()) s.pixels.reserve(size_t(r.width) * size_t(r.height));
    s.rows.push_back(y);
    const uint32_t* row = p.canvas_.data() + size_t(y) * size_t(p.index_.width) + size_t(r.left);
    s.pixels.insert(s.pixels.end(), row, row + r.width);
    p.work_ += uint64_t(r.width);
}

DrawResult AnimPlayer::DrawNext(int32_t k) {
    FrameHeader header;
    if (!source_.ReadFrameHeader(header) || !Inside(header.rect, index_.width, index_.height)) {
        Fail();
        return DrawResult::Failed;
    }
    const CanvasView canvas = View();
    // Drawn over the picture of the frame before, the step extends the undo.
    Undo* undo = nullptr;
    // At most what the undo of this step holds.
    const FrameRect& was = pending_.header.rect;
    const uint64_t room = sizeof(Undo) + 4 * (uint64_t(header.rect.width) + 1) * uint64_t(header.rect.height) +
                          (pending_.header.dispose == Dispose::Keep ? 0 : 4 * uint64_t(was.width) * uint64_t(was.height));
    if (recording_ && k > 0 && drawn_ == k - 1 && room <= Budget()) {
        if (undoTop_ != drawn_) ClearUndo();
        // The oldest undo makes room first, so that the budget holds at
        // every moment.
        TrimUndo(room);
        try {
            undo_.emplace_back();
            undo = &undo_.back();
            RecordStep(*undo);
        } catch (const std::bad_alloc&) {
            ClearUndo();
            undo = nullptr;
        }
    } else if (UndoCount() > 0) {
        ClearUndo();
    }
    ApplyPending();
    if (undo != nullptr) {
        undo->before.saved = std::move(pending_.saved);
        pending_.saved = Saved{};
    }
    const FrameRect& r = header.rect;
    budget_ += source_.WorkPerByte() * uint64_t(index_.frames[size_t(k)].dataBytes);
    drawing_ = r;
    keep_ = header.dispose == Dispose::Previous ? &pending_.saved : undo != nullptr ? &undo->drawn : nullptr;
    if (keep_ != nullptr) {
        keep_->rows.clear();
        keep_->pixels.clear();
        keep_->dirtyBefore = dirty_;
        // Room up front: the rows are many, and fresh memory costs.
        try {
            if (undo != nullptr) {
                keep_->rows.reserve(size_t(r.height));
                keep_->pixels.reserve(size_t(r.width) * size_t(r.height));
            }
        } catch (const std::bad_alloc&) {
        }
    }
    writtenTop_ = std::numeric_limits<int32_t>::max();
    writtenBottom_ = std::numeric_limits<int32_t>::min();
    writtenRows_ = 0;
    DrawResult result = DrawResult::Failed;
    try {
        if (!source_.ReportsRows())
            for (int32_t y = r.top; y < r.top + r.height; ++y) guard_.BeforeRow(y);
        result = source_.DrawFrame(canvas);
    } catch (const std::bad_alloc&) {
        result = DrawResult::Failed;
    }
    keep_ = nullptr;
    // The rows written may hold anything now, pixels of a failed frame too.
    if (writtenRows_ > 0 && r.width > 0) {
        const Box w{r.left, writtenTop_, r.left + r.width, writtenBottom_};
        if (dirty_.Empty()) {
            dirty_ = w;
        } else {
            dirty_.left = std::min(dirty_.left, w.left);
            dirty_.top = std::min(dirty_.top, w.top);
            dirty_.right = std::max(dirty_.right, w.right);
            dirty_.bottom = std::max(dirty_.bottom, w.bottom);
        }
    }
    work_ += writtenRows_ * uint64_t(r.width);
    if (result == DrawResult::Failed) {
        pending_.header = FrameHeader{};
        Fail();
        return result;
    }
    pending_.header = header;
    drawn_ = k;
    continuable_ = true;
    readerAt_ = k + 1;
    if (undo != nullptr) {
        undoTop_ = k;
        undoBytes_ += HeldBytes(*undo);
        TrimUndo(0);
    }
    return result;
}

void AnimPlayer::ClearBox(const Box& box) {
    if (box.Empty()) return;
    for (int32_t y = box.top; y < box.bottom; ++y)
        std::fill_n(canvas_.data() + size_t(y) * size_t(index_.width) + size_t(box.left),
                    size_t(box.right - box.left), 0u);
    work_ += box.Area();
}

void AnimPlayer::ClearCanvas() {
    ClearBox(dirty_);
    dirty_ = Box{};
}

void AnimPlayer::ApplyPending() {
    const FrameRect& fr = pending_.header.rect;
    const Box r{fr.left, fr.top, fr.left + fr.width, fr.top + fr.height};
    if (pending_.header.dispose == Dispose::Background) {
        Box& d = dirty_;
        const Box hit{std::max(r.left, d.left), std::max(r.top, d.top), std::min(r.right, d.right),
                      std::min(r.bottom, d.bottom)};
        if (!hit.Empty()) {
            ClearBox(hit);
            // The dirty box shrinks where the rectangle spans it.
            if (r.top <= d.top && r.bottom >= d.bottom) {
                if (r.left <= d.left) d.left = std::min(std::max(d.left, r.right), d.right);
                else if (r.right >= d.right) d.right = std::max(std::min(d.right, r.left), d.left);
            } else if (r.left <= d.left && r.right >= d.right) {
                if (r.top <= d.top) d.top = std::min(std::max(d.top, r.bottom), d.bottom);
                else if (r.bottom >= d.bottom) d.bottom = std::max(std::min(d.bottom, r.top), d.top);
            }
            if (d.Empty()) d = Box{};
        }
    } else if (pending_.header.dispose == Dispose::Previous) {
        RestoreRows(pending_.saved, fr);
        dirty_ = pending_.saved.dirtyBefore;
    }
    pending_.header.dispose = Dispose::Keep;
}

// Puts back the rows a frame over fr wrote, as they were; back to front, so
// that a row written twice ends as it first was.
void AnimPlayer::RestoreRows(const Saved& s, const FrameRect& fr) {
    const size_t w = size_t(std::max(fr.width, 0));
    size_t at = s.pixels.size();
    for (size_t i = s.rows.size(); i-- > 0;) {
        const int32_t y = s.rows[i];
        uint32_t* row = canvas_.data() + size_t(y >= 0 ? y : ~y) * size_t(index_.width) + size_t(fr.left);
        if (y >= 0) {
            at -= w;
            std::memcpy(row, s.pixels.data() + at, w * 4);
        } else {
            std::fill_n(row, w, 0u);
        }
    }
    work_ += uint64_t(s.rows.size()) * w;
}

void AnimPlayer::CopyOut(uint8_t* buffer, int32_t stride) {
    const size_t rowBytes = size_t(index_.width) * 4;
    if (rowBytes == 0 || canvas_.empty()) return;
    delivered_ = Delivery{buffer, stride, currFrame_};
    const auto* src = reinterpret_cast<const uint8_t*>(canvas_.data());
    if (size_t(stride) == rowBytes) {
        std::memcpy(buffer, src, rowBytes * size_t(index_.height));
        return;
    }
    for (int32_t y = 0; y < index_.height; ++y)
        std::memcpy(buffer + size_t(y) * size_t(stride), src + size_t(y) * rowBytes, rowBytes);
}
