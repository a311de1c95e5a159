#include "anim/gif_lzw.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr uint32_t kMaxCodes = 4096;
constexpr uint32_t kMaxWidth = 12;
constexpr uint32_t kNoCode = ~uint32_t(0);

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
// overlap (a code's string repeating the one just written), so eight bytes
// move at a time only when src is at least eight bytes back; up to seven
// (fifteen) bytes past the end may be written, which the buffer leaves room for.
inline void CopyString(uint8_t* dst, const uint8_t* src, uint32_t length) {
    if (length > 8 && dst - src >= 16) {
        for (uint32_t i = 0; i < length; i += 16) {
            uint8_t v[16];
            std::memcpy(v, src + i, 16);
            std::memcpy(dst + i, v, 16);
        }
    } else if (dst - src >= 8) {
        for (uint32_t i = 0; i < length; i += 8) {
            uint64_t v;
            std::memcpy(&v, src + i, 8);
            std::memcpy(dst + i, &v, 8);
        }
    } else {
        for (uint32_t i = 0; i < length; ++i) dst[i] = src[i];
    }
}

LzwOutcome GifLzw::Decode(int minCodeSize, GifBlockReader& blocks, const LzwTarget& t) {
    LzwOutcome out;
    const uint64_t total = uint64_t(std::max(t.width, 0)) * uint64_t(std::max(t.height, 0));
    bool atTerminator = false;
    LzwResult result = LzwResult::Complete;

    if (total > 0 && minCodeSize >= 0 && minCodeSize <= 8) {
        const uint32_t clear = 1u << minCodeSize;
        const uint32_t end = clear + 1;
        for (uint32_t i = 0; i < clear; ++i) length_[i] = 1;

        // The image's indices in data order, and room for the last string
        // to run past its end: every string is a copy of an earlier one.
        const size_t cap = size_t(total) + kMaxCodes + 16;
        if (indices_.size() < cap) indices_.resize(cap);
        uint8_t* buf = indices_.data();
        const size_t width = size_t(t.width);
        size_t wr = 0, rowEnd = width;
        int32_t rowsLeft = t.height;
        RowOrder rows(t.height, t.interlaced);

        uint32_t codeWidth = uint32_t(minCodeSize) + 1;
        uint32_t mask = (1u << codeWidth) - 1;
        uint32_t next = end + 1;
        uint32_t prev = kNoCode;
        size_t prevAt = 0;

        uint64_t acc = 0;
        uint32_t bits = 0;
        const uint8_t* p = nullptr;
        const uint8_t* blockEnd = nullptr;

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
                if (next == kMaxCodes) out.firstUnusual = std::min(out.firstUnusual, uint64_t(wr));
                buf[wr] = uint8_t(code);
                if (prev != kNoCode && next < kMaxCodes) {
                    at_[next] = uint32_t(prevAt);
                    length_[next] = uint16_t(length_[prev] + 1);
                    ++next;
                }
                prevAt = wr;
                ++wr;
            } else if (code == clear) {
                codeWidth = uint32_t(minCodeSize) + 1;
                mask = (1u << codeWidth) - 1;
                next = end + 1;
                prev = kNoCode;
                continue;
            } else if (code == end) {
                result = LzwResult::Damaged;  // the end code came before the last pixel
                break;
            } else if (code < next) {
                if (next == kMaxCodes) out.firstUnusual = std::min(out.firstUnusual, uint64_t(wr));
                const uint32_t length = length_[code];
                CopyString(buf + wr, buf + at_[code], length);
                if (prev != kNoCode && next < kMaxCodes) {
                    at_[next] = uint32_t(prevAt);
                    length_[next] = uint16_t(length_[prev] + 1);
                    ++next;
                }
                prevAt = wr;
                wr += length;
            } else if (code == next && prev != kNoCode) {
                // The string of the previous code and its own first index.
                at_[next] = uint32_t(prevAt);
                length_[next] = uint16_t(length_[prev] + 1);
                ++next;
                const uint32_t length = length_[code];
                CopyString(buf + wr, buf + prevAt, length);
                prevAt = wr;
                wr += length;
            } else {
                out.firstUnusual = std::min(out.firstUnusual, uint64_t(wr));
                result = LzwResult::Damaged;
                break;
            }
            prev = code;
            if (next > mask && codeWidth < kMaxWidth) {
                ++codeWidth;
                mask = (1u << codeWidth) - 1;
            }

            if (wr >= rowEnd) {
                bool stop = false;
                while (wr >= rowEnd) {
                    uint32_t* dst = t.pixels + size_t(rows.Take()) * t.pitch;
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
            }
        }
        out.pixels = std::min(uint64_t(wr), total);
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
