// A small GIF writer for building fixtures in tests: header, colour tables,
// control and other extensions, images with a trivial LZW encoding (every
// index a literal code, with a clear code before the code width would grow)
// or, with `compress` set, a real one (strings grow, codes widen to 12 bits,
// a clear code when the table is full), for files as tight as encoders make.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kttest {

struct Rgb {
    uint8_t r, g, b;
};

class GifWriter {
public:
    GifWriter(int width, int height, const std::vector<Rgb>& global = {}, bool gif89 = true) {
        const char* sig = gif89 ? "GIF89a" : "GIF87a";
        bytes.assign(sig, sig + 6);
        Word(width);
        Word(height);
        int bits = TableBits(global.size());
        bytes.push_back(uint8_t((global.empty() ? 0 : 0x80) | 0x70 | (global.empty() ? 0 : bits - 1)));
        bytes.push_back(0);  // background colour
        bytes.push_back(0);  // aspect
        Table(global, bits);
    }

    // Graphic control extension; transparent < 0 for none.
    GifWriter& Control(int disposal, int delay, int transparent = -1) {
        const uint8_t packed = uint8_t(((disposal & 7) << 2) | (transparent >= 0 ? 1 : 0));
        return Extension(0xF9, {{packed, uint8_t(delay), uint8_t(delay >> 8),
                                 uint8_t(transparent >= 0 ? transparent : 0)}});
    }

    GifWriter& Extension(uint8_t label, const std::vector<std::vector<uint8_t>>& blocks) {
        bytes.push_back(0x21);
        bytes.push_back(label);
        for (const auto& b : blocks) {
            bytes.push_back(uint8_t(b.size()));
            bytes.insert(bytes.end(), b.begin(), b.end());
        }
        bytes.push_back(0);
        return *this;
    }

    GifWriter& Comment(const std::string& text) {
        return Extension(0xFE, {std::vector<uint8_t>(text.begin(), text.end())});
    }

    // indices: row-major, top row first (reordered here when interlaced).
    // Fewer or more indices than width * height are encoded as given.
    GifWriter& Image(int left, int top, int width, int height, const std::vector<uint8_t>& indices,
                     bool interlace = false, const std::vector<Rgb>& local = {}) {
        imageStarts.push_back(bytes.size());
        bytes.push_back(0x2C);
        Word(left);
        Word(top);
        Word(width);
        Word(height);
        int bits = TableBits(local.size());
        bytes.push_back(uint8_t((local.empty() ? 0 : 0x80) | (interlace ? 0x40 : 0) |
                                (local.empty() ? 0 : bits - 1)));
        Table(local, bits);
        std::vector<uint8_t> stored = indices;
        if (interlace && width > 0 && int(indices.size()) == width * height) {
            stored.clear();
            static const int start[4] = {0, 4, 2, 1}, step[4] = {8, 8, 4, 2};
            for (int p = 0; p < 4; ++p)
                for (int y = start[p]; y < height; y += step[p])
                    stored.insert(stored.end(), indices.begin() + y * width,
                                  indices.begin() + (y + 1) * width);
        }
        Lzw(stored);
        return *this;
    }

    GifWriter& Trailer() {
        bytes.push_back(0x3B);
        return *this;
    }

    std::vector<uint8_t> bytes;
    std::vector<size_t> imageStarts;  // offset of each image descriptor
    bool compress = false;

private:
    void Word(int v) {
        bytes.push_back(uint8_t(v));
        bytes.push_back(uint8_t(v >> 8));
    }
    static int TableBits(size_t n) {
        int bits = 1;
        while ((size_t(1) << bits) < n && bits < 8) ++bits;
        return bits;
    }
    void Table(const std::vector<Rgb>& t, int bits) {
        if (t.empty()) return;
        for (size_t i = 0; i < (size_t(1) << bits); ++i) {
            Rgb c = i < t.size() ? t[i] : Rgb{0, 0, 0};
            bytes.push_back(c.r);
            bytes.push_back(c.g);
            bytes.push_back(c.b);
        }
    }
    void Lzw(const std::vector<uint8_t>& indices) {
        int maxIndex = 1;
        for (uint8_t i : indices) maxIndex = i > maxIndex ? i : maxIndex;
        int codeSize = 2;
        while ((1 << codeSize) <= maxIndex) ++codeSize;
        bytes.push_back(uint8_t(codeSize));
        const int clear = 1 << codeSize;
        int width = codeSize + 1;
        std::vector<uint8_t> packed;
        uint32_t acc = 0;
        int nbits = 0;
        if (compress) {
            // The decoder reads each code at the width its table has then,
            // one entry behind the encoder's.
            auto widthFor = [&](int tableSize) {
                int w = codeSize + 1;
                while (w < 12 && tableSize >= (1 << w)) ++w;
                return w;
            };
            auto put = [&](int code, int w) {
                acc |= uint32_t(code) << nbits;
                nbits += w;
                while (nbits >= 8) {
                    packed.push_back(uint8_t(acc));
                    acc >>= 8;
                    nbits -= 8;
                }
            };
            std::vector<int16_t> table(size_t(4096) * 256, -1);
            int next = clear + 2;
            put(clear, codeSize + 1);
            int prefix = indices.empty() ? -1 : indices[0];
            for (size_t i = 1; i < indices.size(); ++i) {
                const uint8_t c = indices[i];
                int16_t& entry = table[size_t(prefix) * 256 + c];
                if (entry >= 0) {
                    prefix = entry;
                    continue;
                }
                put(prefix, widthFor(next - 1));
                entry = int16_t(next++);
                if (next == 4096) {
                    put(clear, 12);
                    std::fill(table.begin(), table.end(), int16_t(-1));
                    next = clear + 2;
                }
                prefix = c;
            }
            if (prefix >= 0) put(prefix, widthFor(next - 1));
            put(clear + 1, widthFor(next));
            if (nbits > 0) packed.push_back(uint8_t(acc));
            Blocks(packed);
            return;
        }
        auto emit = [&](int code) {
            acc |= uint32_t(code) << nbits;
            nbits += width;
            while (nbits >= 8) {
                packed.push_back(uint8_t(acc));
                acc >>= 8;
                nbits -= 8;
            }
        };
        // Literal codes only; a clear code before the decoder's table would
        // reach the next code width keeps every code at codeSize + 1 bits.
        const int perClear = clear - 2;
        emit(clear);
        int run = 0;
        for (uint8_t i : indices) {
            if (run == perClear) {
                emit(clear);
                run = 0;
            }
            emit(i);
            ++run;
        }
        emit(clear + 1);
        if (nbits > 0) packed.push_back(uint8_t(acc));
        Blocks(packed);
    }
    void Blocks(const std::vector<uint8_t>& packed) {
        for (size_t at = 0; at < packed.size(); at += 255) {
            size_t n = packed.size() - at < 255 ? packed.size() - at : 255;
            bytes.push_back(uint8_t(n));
            bytes.insert(bytes.end(), packed.begin() + at, packed.begin() + at + n);
        }
        bytes.push_back(0);
    }
};

}  // namespace kttest
