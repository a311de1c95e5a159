#include "anim/gif_lzw.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr uint32_t kMaxCodes = 4096;
constexpr uint32_t kMaxWidth = 12;
constexpr uint32_t kNoCode = ~uint32_t(0);

constexpr uint32_t Entry(uint32_t prefix, uint32_t last, uint32_t length) {
    return prefix | last << 12 | length << 20;
}
constexpr uint32_t LengthOf(uint32_t entry) { return entry >> 20; }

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
// beyond the colours (n when there was none).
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
    } else {
        for (int32_t x = 0; x < n; ++x) {
            const int32_t i = indices[x];
            dst[x] = i == transparent ? dst[x] : colours[i];
        }
    }
    return n;
}

}  // namespace

LzwOutcome GifLzw::Decode(int minCodeSize, GifBlockReader& blocks, const LzwTarget& t) {
    LzwOutcome out;
    const uint64_t total = uint64_t(std::max(t.width, 0)) * uint64_t(std::max(t.height, 0));
    bool atTerminator = false;
    LzwResult result = LzwResult::Complete;

    if (total > 0 && minCodeSize >= 0 && minCodeSize <= 8) {
        const uint32_t clear = 1u << minCodeSize;
        const uint32_t end = clear + 1;
        for (uint32_t i = 0; i < clear; ++i) table_[i] = Entry(0, i, 1);

        // Room for a row waiting to be completed and the longest string.
        const size_t width = size_t(t.width);
        const size_t cap = width + kMaxCodes + 8;
        if (indices_.size() < cap) indices_.resize(cap);
        uint8_t* buf = indices_.data();
        size_t rd = 0, wr = 0;
        int32_t rowsLeft = t.height;
        RowOrder rows(t.height, t.interlaced);

        uint32_t codeWidth = uint32_t(minCodeSize) + 1;
        uint32_t mask = (1u << codeWidth) - 1;
        uint32_t next = end + 1;
        uint32_t prev = kNoCode;
        uint32_t prevFirst = 0;
        uint64_t decoded = 0;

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

            if (code == clear) {
                codeWidth = uint32_t(minCodeSize) + 1;
                mask = (1u << codeWidth) - 1;
                next = end + 1;
                prev = kNoCode;
                continue;
            }
            if (code == end) {
                result = LzwResult::Damaged;  // the end code came before the last pixel
                break;
            }
            if (next == kMaxCodes) out.firstUnusual = std::min(out.firstUnusual, decoded);

            uint32_t string;
            if (code < next) {
                string = table_[code];
            } else if (code == next && prev != kNoCode) {
                // The string of the previous code and its own first index.
                table_[next] = Entry(prev, prevFirst, LengthOf(table_[prev]) + 1);
                string = table_[next];
                ++next;
                prev = kNoCode;  // its entry is made
            } else {
                out.firstUnusual = std::min(out.firstUnusual, decoded);
                result = LzwResult::Damaged;
                break;
            }

            // Written backwards from its last index, along the prefixes.
            const uint32_t length = LengthOf(string);
            if (wr + length > cap) {
                std::memmove(buf, buf + rd, wr - rd);
                wr -= rd;
                rd = 0;
            }
            uint8_t* start = buf + wr;
            uint8_t* q = start + length;
            uint32_t c = code;
            do {
                const uint32_t e = table_[c];
                *--q = uint8_t(e >> 12);
                c = e & 0xFFF;
            } while (q > start);
            const uint32_t first = *start;
            wr += length;
            decoded += length;

            if (prev != kNoCode && next < kMaxCodes) {
                table_[next] = Entry(prev, first, LengthOf(table_[prev]) + 1);
                ++next;
            }
            prev = code;
            prevFirst = first;
            if (next > mask && codeWidth < kMaxWidth) {
                ++codeWidth;
                mask = (1u << codeWidth) - 1;
            }

            bool stop = false;
            while (wr - rd >= width) {
                uint32_t* dst = t.pixels + size_t(rows.Take()) * t.pitch;
                if (DrawIndices(buf + rd, t.width, dst, t) < t.width) {
                    result = LzwResult::Damaged;
                    stop = true;
                    break;
                }
                rd += width;
                if (--rowsLeft == 0) {
                    stop = true;
                    break;
                }
            }
            if (stop) break;
        }
        out.pixels = std::min(decoded, total);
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
