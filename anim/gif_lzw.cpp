#include "anim/gif_lzw.h"

#include <algorithm>
#include <cstring>
#include <type_traits>

namespace {

constexpr uint32_t kMaxCodes = 4096;
constexpr uint32_t kMaxWidth = 12;
// Indices a large image keeps at least: room for several tables' worth of
// strings in a typical image, so that few strings have to be rebuilt.
constexpr size_t kWindow = 65520;
// Room a row needs past its end: the longest string, started on its last
// pixel, and the copy's overrun.
constexpr size_t kStringRoom = 4096 + 32;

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

// Draws n indices onto a row; returns how many were drawn before an index
// beyond the colours (n when there was none). Kept out of the decoding
// loop, which needs its registers.
#if defined(__GNUC__)
__attribute__((noinline))
#endif
int32_t DrawIndices(const uint8_t* indices, int32_t n, uint32_t* dst, const LzwTarget& t) {
    const uint32_t* colours = t.colours;
    const int32_t transparent = t.transparent;
    if (t.colourCount < 256) {
        for (int32_t x = 0; x < n; ++x) {
            const int32_t i = indices[x];
            if (i >= t.colourCount && i != transparent) {
                n = x;
                break;
            }
        }
    }
    if (transparent < 0) {
        for (int32_t x = 0; x < n; ++x) dst[x] = colours[indices[x]];
        return n;
    }
    // Eight indices at a time: all transparent, none, or mixed. Transparent
    // pixels come in runs, so most groups take one of the first two ways.
    const uint64_t pattern = uint64_t(uint8_t(transparent)) * 0x0101010101010101u;
    int32_t x = 0;
    for (; x + 8 <= n; x += 8) {
        uint64_t v;
        std::memcpy(&v, indices + x, 8);
        const uint64_t diff = v ^ pattern;
        const uint64_t zeroBytes = (diff - 0x0101010101010101u) & ~diff & 0x8080808080808080u;
        if (diff == 0) continue;
        if (zeroBytes == 0) {
            for (int32_t k = 0; k < 8; ++k) dst[x + k] = colours[indices[x + k]];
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

}  // namespace

// Copies an earlier string forward; src lies before dst. Strings may
// overlap (a code's string repeating the one just written), so sixteen or
// eight bytes move at a time only when src is at least that far back; up to
// fifteen bytes past the end may be written, which the buffer leaves room
// for. A string running past the image's end is cut there.
inline void CopyString(uint8_t* dst, const uint8_t* src, uint64_t length) {
    if (length > 8 && dst - src >= 16) {
        for (uint64_t i = 0; i < length; i += 16) {
            uint8_t v[16];
            std::memcpy(v, src + i, 16);
            std::memcpy(dst + i, v, 16);
        }
    } else if (dst - src >= 8) {
        for (uint64_t i = 0; i < length; i += 8) {
            uint64_t v;
            std::memcpy(&v, src + i, 8);
            std::memcpy(dst + i, &v, 8);
        }
    } else {
        for (uint64_t i = 0; i < length; ++i) dst[i] = src[i];
    }
}

template <typename Position, bool kWindowed>
LzwOutcome GifLzw::DecodeWith(std::vector<Position>& positions, size_t windowSize, int minCodeSize,
                              GifBlockReader& blocks, const LzwTarget& t) {
    constexpr Position kGone = Position(~Position(0));
    LzwOutcome out;
    const uint64_t total = uint64_t(std::max(t.width, 0)) * uint64_t(std::max(t.height, 0));
    bool atTerminator = false;
    LzwResult result = LzwResult::Complete;

    if (total > 0 && minCodeSize >= 0 && minCodeSize <= 8) {
        const uint32_t clear = 1u << minCodeSize;
        const uint32_t end = clear + 1;

        // Without a window: the image's indices in data order, and room
        // for the last string to run past its end. With one: the indices
        // from base on, moved down whenever the next row and a string past
        // it might not fit.
        const size_t cap = kWindowed ? windowSize : size_t(total) + 16;
        if (indices_.size() < cap) indices_.resize(cap);
        if (positions.size() < kMaxCodes + 1) positions.resize(kMaxCodes + 1);
        if (lengths_.size() < kMaxCodes + 1) lengths_.resize(kMaxCodes + 1);
        if (kWindowed && prefixes_.size() < kMaxCodes + 1) {
            prefixes_.resize(kMaxCodes + 1);
            lasts_.resize(kMaxCodes + 1);
        }
        uint8_t* buf = indices_.data();
        Position* at = positions.data();
        uint16_t* lengths = lengths_.data();
        uint16_t* prefixes = prefixes_.data();
        const uint8_t* lasts = lasts_.data();
        const size_t width = size_t(t.width);
        size_t wr = 0, rowEnd = width;
        uint64_t base = 0;  // the image's pixel at buf[0]
        int32_t rowsLeft = t.height;
        RowOrder rows(t.height, t.interlaced);

        // After a clear code the first code makes no entry; starting the
        // next free entry one lower lets it make one in the end code's
        // unused slot instead, so no code needs a test for a previous one.
        uint32_t codeWidth = uint32_t(minCodeSize) + 1;
        uint32_t mask = (1u << codeWidth) - 1;
        uint32_t limit = mask;  // past it the width grows, or the table is full
        uint32_t next = end;
        size_t prevAt = 0;
        uint32_t prevLength = 0;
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
                    if (blockEnd - p >= 8) {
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

                if (code < clear) {
                    buf[wr] = uint8_t(code);
                    at[next] = Position(prevAt);
                    lengths[next] = uint16_t(prevLength + 1);
                    next += next < kMaxCodes;
                    if (kWindowed) prefixes[next] = uint16_t(code);
                    prevAt = wr;
                    prevLength = 1;
                    ++wr;
                } else if (code < next && code > end && (!kChecked || at[code] != kGone)) {
                    const uint32_t length = lengths[code];
                    CopyString(buf + wr, buf + at[code],
                               kWindowed ? length : std::min<uint64_t>(length, total - wr));
                    at[next] = Position(prevAt);
                    lengths[next] = uint16_t(prevLength + 1);
                    next += next < kMaxCodes;
                    if (kWindowed) prefixes[next] = uint16_t(code);
                    prevAt = wr;
                    prevLength = length;
                    wr += length;
                } else if (code == clear) {
                    // A clear code right where the table filled up is the usual way.
                    if (fullAt == base + wr) fullAt = ~uint64_t(0);
                    codeWidth = uint32_t(minCodeSize) + 1;
                    mask = limit = (1u << codeWidth) - 1;
                    next = end;
                    prevAt = 0;
                    prevLength = 0;
                    if (kChecked) return true;  // every string is in the window again
                    continue;
                } else if (code == end) {
                    result = LzwResult::Damaged;  // the end code came before the last pixel
                    break;
                } else if (code == next && next > end) {
                    // The string of the previous code and its own first index.
                    const uint32_t length = prevLength + 1;
                    at[next] = Position(prevAt);
                    lengths[next] = uint16_t(length);
                    ++next;
                    if (kWindowed) prefixes[next] = uint16_t(code);
                    CopyString(buf + wr, buf + prevAt,
                               kWindowed ? length : std::min<uint64_t>(length, total - wr));
                    prevAt = wr;
                    prevLength = length;
                    wr += length;
                } else if (kChecked && code < next && code > end) {
                    // The string has left the window: copy the first of its
                    // prefixes still in it (or write the literal it starts
                    // with), then each later prefix's last index. Those
                    // prefixes' strings are in the window again from here.
                    const uint32_t length = lengths[code];
                    uint32_t first = prefixes[code];
                    while (first >= clear && at[first] == kGone) first = prefixes[first];
                    if (first < clear) buf[wr] = uint8_t(first);
                    else CopyString(buf + wr, buf + at[first], lengths[first]);
                    for (uint32_t e = code; e != first; e = prefixes[e]) {
                        buf[wr + lengths[e] - 1] = lasts[e];
                        at[e] = Position(wr);
                    }
                    at[next] = Position(prevAt);
                    lengths[next] = uint16_t(prevLength + 1);
                    next += next < kMaxCodes;
                    prefixes[next] = uint16_t(code);
                    prevAt = wr;
                    prevLength = length;
                    wr += length;
                } else {
                    out.firstUnusual = std::min(out.firstUnusual, base + wr);
                    result = LzwResult::Damaged;
                    break;
                }
                if (next > limit) {
                    if (codeWidth < kMaxWidth) {
                        ++codeWidth;
                        mask = limit = (1u << codeWidth) - 1;
                    } else {
                        limit = ~0u;
                        if (fullAt == ~uint64_t(0)) fullAt = base + wr;
                    }
                }

                if (wr >= rowEnd) {
                    bool stop = false;
                    while (wr >= rowEnd) {
                        const int32_t row = rows.Take();
                        if (t.rowHook != nullptr) t.rowHook->BeforeRow(row);
                        uint32_t* dst = t.pixels + size_t(row) * t.pitch;
                        if (DrawIndices(buf + rowEnd - width, t.width, dst, t) < t.width) {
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
                    if (kWindowed && rowEnd + kStringRoom > windowSize) {
                        bool dropped = false;
                        const size_t shift = Compact(at, clear, std::min<uint32_t>(next, kMaxCodes),
                                                     std::min(rowEnd - width, prevAt), wr, windowSize,
                                                     &dropped);
                        wr -= shift;
                        rowEnd -= shift;
                        prevAt -= shift;
                        base += shift;
                        if (!kChecked && dropped) return true;
                    }
                }
            }
            return false;
        };
        bool checked = false;
        while (checked ? run(std::true_type{}) : run(std::false_type{})) checked = !checked;
        out.pixels = std::min(base + wr, total);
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

// Moves the window's live tail to its front. Kept: everything from keepBy
// on (the row not yet drawn and the previous string), and before it the
// strings of the table's entries, back to half the window at most. An entry
// whose string is dropped keeps its last index; its string is rebuilt from
// its prefixes when used. Returns how far the indices moved.
template <typename Position>
size_t GifLzw::Compact(Position* at, uint32_t clear, uint32_t next, size_t keepBy, size_t wr,
                       size_t windowSize, bool* dropped) {
    constexpr Position kGone = Position(~Position(0));
    const uint32_t first = clear + 2;
    Position oldest = kGone;  // dropped entries are the highest
    for (uint32_t e = first; e < next; ++e) oldest = std::min(oldest, at[e]);
    const size_t keep = windowSize / 2;
    const size_t from = std::min(keepBy, std::max<size_t>(oldest, wr > keep ? wr - keep : 0));
    if (from == 0) return 0;
    uint8_t* buf = indices_.data();
    if (from <= oldest) {
        for (uint32_t e = first; e < next; ++e) at[e] = at[e] == kGone ? kGone : Position(at[e] - from);
    } else {
        *dropped = true;
        for (uint32_t e = first; e < next; ++e) {
            const Position a = at[e];
            if (a < from) {
                lasts_[e] = buf[a + lengths_[e] - 1];
                at[e] = kGone;
            } else if (a != kGone) {
                at[e] = Position(a - from);
            }
        }
    }
    std::memmove(buf, buf + from, wr - from);
    return from;
}

// Images of up to kWindow pixels keep all their indices, with 16-bit
// positions. Larger ones decode through a window of recent indices: at
// least kWindow, and four times a row and the longest string, so that each
// move frees a quarter of it.
LzwOutcome GifLzw::Decode(int minCodeSize, GifBlockReader& blocks, const LzwTarget& t) {
    const uint64_t total = uint64_t(std::max(t.width, 0)) * uint64_t(std::max(t.height, 0));
    if (total <= kWindow) return DecodeWith<uint16_t, false>(at16_, 0, minCodeSize, blocks, t);
    const size_t window = std::max<size_t>(kWindow, (size_t(t.width) + kStringRoom) * 4);
    if (window < 0xFFFF) return DecodeWith<uint16_t, true>(at16_, window, minCodeSize, blocks, t);
    return DecodeWith<uint32_t, true>(at32_, window, minCodeSize, blocks, t);
}
