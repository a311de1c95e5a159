#include "anim/gif_lzw.h"

#include <algorithm>
#include <cstring>
#include <type_traits>

namespace {

constexpr uint32_t kMaxCodes = 4096;
constexpr uint32_t kMaxWidth = 12;
// Indices a large image keeps at least: room for several tables' worth of
// strings even in flat pictures, whose strings are long, so that few have
// to be rebuilt.
constexpr size_t kWindow = 245760;
// Room a row needs past its end: the longest string, started on its last
// pixel, and the copy's overrun.
constexpr size_t kStringRoom = 4096 + 32;

#if defined(__GNUC__)
#define KT_LIKELY(x) __builtin_expect(!!(x), 1)
#define KT_UNLIKELY(x) __builtin_expect(!!(x), 0)
#define KT_NOINLINE __attribute__((noinline))
#else
#define KT_LIKELY(x) (x)
#define KT_UNLIKELY(x) (x)
#define KT_NOINLINE
#endif

// Eight bytes as a little-endian word: the code stream packs codes from the
// lowest bit of each byte up.
uint64_t Load64(const uint8_t* p) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
#else
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
    return v;
#endif
}

// Image rows in the order the data holds them: top to bottom, or the four
// interlace passes (every 8th row from 0, every 8th from 4, every 4th from
// 2, every 2nd from 1).
class RowOrder {
public:
    RowOrder(int32_t height, bool interlaced) : height_(height), interlaced_(interlaced) {}
    int32_t Take() {
        static const int32_t kStart[4] = {0, 4, 2, 1};
        static const int32_t kStep[4] = {8, 8, 4, 2};
        const int32_t row = y_;
        if (!interlaced_) {
            ++y_;
        } else {
            y_ += kStep[pass_];
            while (y_ >= height_ && pass_ < 3) y_ = kStart[++pass_];
        }
        return row;
    }

private:
    int32_t height_;
    bool interlaced_;
    int32_t pass_ = 0;
    int32_t y_ = 0;
};

// Four indices to four pixels; v holds them in its low bytes, first lowest.
inline void Put4(uint32_t* dst, const uint32_t* colours, uint32_t v) {
    dst[0] = colours[v & 255];
    dst[1] = colours[(v >> 8) & 255];
    dst[2] = colours[(v >> 16) & 255];
    dst[3] = colours[v >> 24];
}

inline uint32_t Load32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    v = __builtin_bswap32(v);
#endif
    return v;
}

// How many of the n indices come before the first one beyond the colours
// (n when there is none). The transparent index is allowed whatever it is.
int32_t ValidPrefix(const uint8_t* indices, int32_t n, int32_t colourCount, int32_t transparent) {
    if (colourCount >= 256) return n;
    // The largest index decides for the usual row in one pass the compiler
    // vectorises; only a row holding a high index is searched.
    uint8_t high = 0;
    for (int32_t x = 0; x < n; ++x) high = std::max(high, indices[x]);
    if (high < colourCount) return n;
    for (int32_t x = 0; x < n; ++x) {
        const int32_t i = indices[x];
        if (i >= colourCount && i != transparent) return x;
    }
    return n;
}

// Draws n indices onto a row; returns how many were drawn before an index
// beyond the colours (n when there was none). runs: the row came in long
// strings, as flat pictures do, so runs of one index are likely. Kept out
// of the decoding loop, which needs its registers.
KT_NOINLINE int32_t DrawIndices(const uint8_t* indices, int32_t n, uint32_t* dst,
                                const LzwTarget& t, bool runs) {
    const uint32_t* colours = t.colours;
    const int32_t transparent = t.transparent;
    n = ValidPrefix(indices, n, t.colourCount, transparent);
    int32_t x = 0;
    if (transparent < 0 && runs) {
        // Eight equal indices take one lookup.
        for (; x + 8 <= n; x += 8) {
            uint64_t v;
            std::memcpy(&v, indices + x, 8);
            if (v == (v & 255) * 0x0101010101010101u) {
                const uint32_t c = colours[v & 255];
                for (int32_t k = 0; k < 8; ++k) dst[x + k] = c;
            } else {
                Put4(dst + x, colours, Load32(indices + x));
                Put4(dst + x + 4, colours, Load32(indices + x + 4));
            }
        }
    }
    if (transparent < 0) {
        for (; x + 8 <= n; x += 8) {
            Put4(dst + x, colours, Load32(indices + x));
            Put4(dst + x + 4, colours, Load32(indices + x + 4));
        }
        for (; x < n; ++x) dst[x] = colours[indices[x]];
        return n;
    }
    // Eight indices at a time: all transparent, none, or mixed. Transparent
    // pixels come in runs, so most groups take one of the first two ways.
    const uint64_t pattern = uint64_t(uint8_t(transparent)) * 0x0101010101010101u;
    for (; x + 8 <= n; x += 8) {
        uint64_t v;
        std::memcpy(&v, indices + x, 8);
        const uint64_t diff = v ^ pattern;
        const uint64_t zeroBytes = (diff - 0x0101010101010101u) & ~diff & 0x8080808080808080u;
        if (diff == 0) continue;
        if (zeroBytes == 0) {
            Put4(dst + x, colours, Load32(indices + x));
            Put4(dst + x + 4, colours, Load32(indices + x + 4));
        } else {
            for (int32_t k = 0; k < 8; ++k) {
                const int32_t i = indices[x + k];
                if (i != transparent) dst[x + k] = colours[i];
            }
        }
    }
    for (; x < n; ++x) {
        const int32_t i = indices[x];
        if (i != transparent) dst[x] = colours[i];
    }
    return n;
}

// Copies an earlier string forward; src lies before dst. A table entry's
// string ends before the place it is copied to, so sixteen bytes can move
// at once whatever the distance; the bytes past the string are scratch,
// which the buffer leaves room for. The one string that runs into its copy
// is that of the entry being made (a code equal to the next free entry:
// the previous string and its own first index); the caller rewrites its
// last byte. A string longer than sixteen bytes starts at least that far
// back.
inline void CopyString(uint8_t* dst, const uint8_t* src, size_t length) {
    uint8_t v[16];
    std::memcpy(v, src, 16);
    std::memcpy(dst, v, 16);
    for (size_t i = 16; KT_UNLIKELY(i < length); i += 16) {
        std::memcpy(v, src + i, 16);
        std::memcpy(dst + i, v, 16);
    }
}

// A table entry: where its string starts in the indices (the low
// kPositionBits) and its length (the bits above, 13 of them: a string holds
// at most 4097 indices). Nineteen bits of position cover every window.
using Entry = uint32_t;
constexpr int kPositionBits = 19;
constexpr Entry kGone = (Entry(1) << kPositionBits) - 1;  // no string starts there
constexpr Entry kOne = Entry(1) << kPositionBits;         // a length of 1
inline size_t At(Entry e) { return size_t(e & kGone); }
inline size_t Length(Entry e) { return size_t(e >> kPositionBits); }

}  // namespace

void GifLzw::Release() {
    entries_.reset();
    prefixes_.reset();
    lasts_.reset();
    indices_.reset();
    indicesSize_ = 0;
}

// Buffers without initial values: every entry and index is written before
// it is read.
void GifLzw::Reserve(size_t indices, bool windowed) {
    if (indicesSize_ < indices) {
        indices_.reset();
        indicesSize_ = 0;
        indices_.reset(new uint8_t[indices]);
        indicesSize_ = indices;
    }
    if (!entries_) entries_.reset(new uint32_t[kMaxCodes + 1]);
    if (windowed && !prefixes_) {
        prefixes_.reset(new uint16_t[kMaxCodes + 1]);
        lasts_.reset(new uint8_t[kMaxCodes + 1]);
    }
}

template <bool kWindowed>
LzwOutcome GifLzw::DecodeWith(size_t windowSize, int minCodeSize, GifBlockReader& blocks,
                              const LzwTarget& t) {
    LzwOutcome out;
    const uint64_t total = uint64_t(std::max(t.width, 0)) * uint64_t(std::max(t.height, 0));
    bool atTerminator = false;
    LzwResult result = LzwResult::Complete;

    if (total > 0 && minCodeSize >= 0 && minCodeSize <= 11) {
        const uint32_t clear = 1u << minCodeSize;
        const uint32_t end = clear + 1;
        // The literals, one byte each, then the image's indices in data
        // order with room for the last string to run past the end; or, with
        // a window, the indices from base on, moved down whenever the next
        // row and a string past it might not fit.
        const size_t first = clear;
        const size_t cap = first + (kWindowed ? windowSize : size_t(total) + kStringRoom);
        Reserve(cap, kWindowed);
        uint8_t* buf = indices_.get();
        Entry* ent = entries_.get();
        for (uint32_t i = 0; i < clear; ++i) {
            buf[i] = uint8_t(i);
            ent[i] = Entry(i) | kOne;
        }
        // A literal's copy reads past the literals; those bytes are only
        // ever written past the string, but they are defined.
        std::memset(buf + first, 0, 16);
        uint16_t* prefixes = prefixes_.get();
        const uint8_t* lasts = lasts_.get();
        const size_t width = size_t(t.width);
        size_t wr = first, rowEnd = first + width;
        uint64_t base = 0;  // the image's pixel at buf[first]
        int32_t rowsLeft = t.height;
        RowOrder rows(t.height, t.interlaced);

        // After a clear code the first code makes no entry; starting the
        // next free entry one lower lets it make one in the end code's
        // unused slot instead, so no code needs a test for a previous one.
        uint32_t codeWidth = uint32_t(minCodeSize) + 1;
        uint32_t mask = (1u << codeWidth) - 1;
        uint32_t limit = mask;  // past it the width grows, or the table is full
        uint32_t next = end;
        Entry prev = 0;         // the previous code's string
        uint32_t codes = 0;     // codes read since the last row was drawn
        uint64_t fullAt = ~uint64_t(0);  // where the table filled up

        uint64_t acc = 0;
        uint32_t bits = 0;
        const uint8_t* p = nullptr;
        const uint8_t* blockEnd = nullptr;

        // Two loops of the same steps: while every entry's string is in the
        // window, codes copy without looking; once a move drops one, they
        // check, until the next clear code.
        auto run = [&](auto checkedTag) -> bool {
            constexpr bool kChecked = decltype(checkedTag)::value;
            for (;;) {
                if (bits < codeWidth) {
                    if (KT_LIKELY(blockEnd - p >= 8)) {
                        acc |= Load64(p) << bits;
                        p += (63 - bits) >> 3;
                        bits |= 56;
                    } else {
                        while (bits <= 56 && p < blockEnd) {
                            acc |= uint64_t(*p++) << bits;
                            bits += 8;
                        }
                        if (bits < codeWidth) {
                            const uint8_t* data = nullptr;
                            int32_t size = 0;
                            if (!blocks.Next(&data, &size)) {
                                result = LzwResult::ReadFailed;
                                break;
                            }
                            if (size <= 0) {
                                // The sub-blocks ended before the image did.
                                atTerminator = true;
                                result = LzwResult::Damaged;
                                break;
                            }
                            p = data;
                            blockEnd = data + size;
                            continue;
                        }
                    }
                }
                const uint32_t code = uint32_t(acc) & mask;
                acc >>= codeWidth;
                bits -= codeWidth;
                ++codes;

                // The entry this code makes, should it be a string: the
                // previous string and this one's first index, which the
                // copy below puts at buf[wr]. A code equal to the next free
                // entry copies it.
                ent[next] = prev + kOne;
                if (KT_LIKELY(code <= next && code - clear >= 2u &&
                              (!kChecked || At(ent[code]) != kGone))) {
                    const Entry e = ent[code];
                    const size_t length = Length(e);
                    CopyString(buf + wr, buf + At(e), length);
                    // Only here: a byte stored into every string would stall
                    // the next loads of it, which span that store and the copy's.
                    if (code == next) buf[wr + length - 1] = buf[wr];
                    next += next < kMaxCodes;
                    // The entry the next code makes starts with this string.
                    if (kWindowed) prefixes[next] = uint16_t(code);
                    prev = (e & ~kGone) | Entry(wr);
                    wr += length;
                } else if (code == clear) {
                    // A clear code right where the table filled up is the usual way.
                    if (fullAt == base + (wr - first)) fullAt = ~uint64_t(0);
                    codeWidth = uint32_t(minCodeSize) + 1;
                    mask = limit = (1u << codeWidth) - 1;
                    next = end;
                    prev = 0;
                    if (kChecked) return true;  // every string is in the window again
                    continue;
                } else if (code == end) {
                    result = LzwResult::Damaged;  // the end code came before the last pixel
                    break;
                } else if (kChecked && code <= next && code > end) {
                    // The string has left the window: copy the first of its
                    // prefixes still in it (or the literal it starts with),
                    // then each later prefix's last index. Those prefixes'
                    // strings are in the window again from here.
                    const Entry e = ent[code];
                    const size_t length = Length(e);
                    uint32_t head = prefixes[code];
                    while (At(ent[head]) == kGone) head = prefixes[head];
                    CopyString(buf + wr, buf + At(ent[head]), Length(ent[head]));
                    for (uint32_t c = code; c != head; c = prefixes[c]) {
                        buf[wr + Length(ent[c]) - 1] = lasts[c];
                        ent[c] = (ent[c] & ~kGone) | Entry(wr);
                    }
                    next += next < kMaxCodes;
                    prefixes[next] = uint16_t(code);
                    prev = (e & ~kGone) | Entry(wr);
                    wr += length;
                } else {
                    out.firstUnusual = std::min(out.firstUnusual, base + (wr - first));
                    result = LzwResult::Damaged;
                    break;
                }
                if (next > limit) {
                    if (codeWidth < kMaxWidth) {
                        ++codeWidth;
                        mask = limit = (1u << codeWidth) - 1;
                    } else {
                        limit = ~0u;
                        if (fullAt == ~uint64_t(0)) fullAt = base + (wr - first);
                    }
                }

                if (wr >= rowEnd) {
                    bool stop = false;
                    // Eight pixels a code or more: long strings.
                    const bool runs = uint64_t(codes) * 8 <= width;
                    codes = 0;
                    while (wr >= rowEnd) {
                        const int32_t row = rows.Take();
                        if (t.rowHook != nullptr) t.rowHook->BeforeRow(row);
                        uint32_t* dst = t.pixels + size_t(row) * t.pitch;
                        if (t.keep != nullptr)
                            std::memcpy(t.keep + size_t(row) * size_t(t.width), buf + rowEnd - width,
                                        size_t(t.width));
                        if (DrawIndices(buf + rowEnd - width, t.width, dst, t, runs) < t.width) {
                            result = LzwResult::Damaged;
                            stop = true;
                            break;
                        }
                        rowEnd += width;
                        if (--rowsLeft == 0) {
                            stop = true;
                            break;
                        }
                    }
                    if (stop) break;
                    if (kWindowed && rowEnd + kStringRoom > cap) {
                        bool dropped = false;
                        const size_t shift = Compact(
                            clear, std::min<uint32_t>(next, kMaxCodes),
                            std::min(rowEnd - width, At(prev)), wr, windowSize,
                            !kChecked, &dropped);
                        wr -= shift;
                        rowEnd -= shift;
                        prev -= Entry(shift);
                        base += shift;
                        if (!kChecked && dropped) return true;
                    }
                }
            }
            return false;
        };
        bool checked = false;
        while (checked ? run(std::true_type{}) : run(std::false_type{})) checked = !checked;
        out.pixels = std::min(base + (wr - first), total);
        out.firstUnusual = std::min(out.firstUnusual, fullAt);
    } else if (total > 0) {
        result = LzwResult::Damaged;
    }

    // The rest of the image's sub-blocks, so that the next record follows.
    while (!atTerminator && result != LzwResult::ReadFailed) {
        const uint8_t* data = nullptr;
        int32_t size = 0;
        if (!blocks.Next(&data, &size)) result = LzwResult::ReadFailed;
        else if (size <= 0) atTerminator = true;
    }
    out.result = result;
    return out;
}

// Moves the window's live tail to its front, just after the literals.
// Kept: everything from keepBy on (the row not yet drawn and the previous
// string), and before it the strings of the table's entries, back to half
// the window at most. An entry whose string is dropped keeps its last
// index; its string is rebuilt from its prefixes when used. ordered: no
// entry has been dropped or rebuilt since the clear code, so the entries'
// positions rise with their codes. Returns how far the indices moved.
size_t GifLzw::Compact(uint32_t clear, uint32_t next, size_t keepBy, size_t wr,
                       size_t windowSize, bool ordered, bool* dropped) {
    Entry* ent = entries_.get();
    const size_t first = clear;
    const uint32_t firstEntry = clear + 2;
    size_t oldest = kGone;  // dropped entries are the highest
    if (ordered) {
        if (firstEntry < next) oldest = At(ent[firstEntry]);
    } else {
        for (uint32_t e = firstEntry; e < next; ++e) oldest = std::min(oldest, At(ent[e]));
    }
    const size_t keep = windowSize / 2;
    const size_t from =
        std::min(keepBy, std::max<size_t>(oldest, wr > first + keep ? wr - keep : first));
    if (from <= first) return 0;
    const size_t shift = from - first;
    uint8_t* buf = indices_.get();
    uint8_t* lasts = lasts_.get();
    uint32_t e = firstEntry;
    if (from > oldest) {
        *dropped = true;
        for (; e < next; ++e) {
            const Entry v = ent[e];
            const size_t a = At(v);
            if (a >= from) {
                // In order, the rest lie in the window too.
                if (ordered) break;
                if (a != kGone) ent[e] = v - Entry(shift);
                continue;
            }
            lasts[e] = buf[a + Length(v) - 1];
            ent[e] = v | kGone;
        }
    }
    if (ordered) {
        for (; e < next; ++e) ent[e] -= Entry(shift);
    } else {
        for (; e < next; ++e)
            if (At(ent[e]) != kGone) ent[e] -= Entry(shift);
    }
    std::memmove(buf + first, buf + from, wr - from);
    return shift;
}

// Images of up to kWholePixels keep all their indices. Larger ones decode
// through a window of recent indices: at least kWindow, and four times a
// row and the longest string, so that each move frees a quarter of it.
int32_t DrawIndexRow(const uint8_t* indices, uint32_t* dst, const LzwTarget& target) {
    return DrawIndices(indices, target.width, dst, target, false);
}

LzwOutcome GifLzw::Decode(int minCodeSize, GifBlockReader& blocks, const LzwTarget& t) {
    const uint64_t total = uint64_t(std::max(t.width, 0)) * uint64_t(std::max(t.height, 0));
    if (total <= kWholePixels) return DecodeWith<false>(0, minCodeSize, blocks, t);
    const size_t window = std::max<size_t>(kWindow, (size_t(t.width) + kStringRoom) * 4);
    return DecodeWith<true>(window, minCodeSize, blocks, t);
}
