/*
 * Carries container metadata from a decoded record, through command-line overrides, to the record
 * an encoder takes. Copy puts the rectangles and extra chunks into vectors, ApplyOverrides lays
 * parsed option text over such a copy, and Record points a fresh record at the vectors. That
 * record borrows from its ContainerMeta, which must stay alive and unchanged while the record is
 * in use. The option checks and the overrides share the same parsers, so they agree on what is
 * well formed. ClampWarnings only reports what readers will take differently and changes no
 * metadata.
 */
#include "tools/ktimage/container_meta.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace ktool {

ContainerMeta ContainerMeta::Copy(const WrzInfo* w) {
    ContainerMeta out;
    if (w == nullptr) return out;
    out.present = true;
    out.info = *w;
    if (w->rects != nullptr) out.rects.assign(w->rects, w->rects + w->rectCount);
    // The size is signed, so a negative one must be kept out of the pointer arithmetic below.
    if (w->extraChunks != nullptr && w->extraSize > 0) {
        out.extra.assign(w->extraChunks, w->extraChunks + w->extraSize);
    }
    // The copied pointers still refer to the decoder's memory; cleared, they cannot dangle once
    // that is released.
    out.info.rects = nullptr;
    out.info.extraChunks = nullptr;
    return out;
}

WrzInfo ContainerMeta::Record() {
    WrzInfo w = info;
    // Count and size come from the vectors, not from info, because ApplyOverrides may have
    // replaced the rectangles since Copy.
    w.rectCount = static_cast<uint16_t>(rects.size());
    w.rects = rects.empty() ? nullptr : rects.data();
    w.extraChunks = extra.empty() ? nullptr : extra.data();
    w.extraSize = static_cast<int32_t>(extra.size());
    return w;
}

ContainerMeta ApplyOverrides(ContainerMeta meta, const WrzOverrides& o) {
    if (!meta.present) meta = ContainerMeta{};
    meta.present = true;
    if (!o.nine.empty()) ParseQuad(o.nine, meta.info.ninePatch);
    if (!o.rects.empty()) {
        // Given rectangles replace the base's whole list; they are not added to it.
        meta.rects.clear();
        for (const std::string& r : o.rects) {
            WrzRect rect;
            ParseQuad(r, rect);
            meta.rects.push_back(rect);
        }
    }
    // Zero counts as given; only a negative interval leaves the base's value.
    if (o.interval >= 0) meta.info.frameInterval = static_cast<uint16_t>(o.interval);
    if (!o.key.empty()) ParseKey(o.key, meta.info.key);
    if (o.flag >= 0) meta.info.clrzFlag = static_cast<uint8_t>(o.flag);
    return meta;
}

namespace {

std::string QuadText(const WrzRect& r) {
    return std::to_string(r.left) + "," + std::to_string(r.top) + "," + std::to_string(r.right) +
           "," + std::to_string(r.bottom);
}

// The readers' rules for the insets: an edge outside the picture becomes 0,
// then right and bottom shrink so that opposite insets fit.
WrzRect ClampedNinePatch(WrzRect n, int width, int height) {
    if (n.left > width) n.left = 0;
    if (n.right > width) n.right = 0;
    if (n.top > height) n.top = 0;
    if (n.bottom > height) n.bottom = 0;
    // The edges were limited above, so the difference cannot go negative: with width 100, left 70
    // and right 50 add up to 120, and right becomes 30.
    if (n.left + n.right > width) n.right = width - n.left;
    if (n.top + n.bottom > height) n.bottom = height - n.top;
    return n;
}

// For a rectangle: left and top outside become 0, right and bottom the
// picture's size.
WrzRect ClampedRect(WrzRect r, int width, int height) {
    if (r.left > width) r.left = 0;
    if (r.right > width) r.right = width;
    if (r.top > height) r.top = 0;
    if (r.bottom > height) r.bottom = height;
    return r;
}

bool SameRect(const WrzRect& a, const WrzRect& b) {
    return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

}  // namespace

std::vector<std::string> ClampWarnings(const WrzOverrides& o, int width, int height) {
    std::vector<std::string> out;
    const std::string size = std::to_string(width) + " x " + std::to_string(height);
    WrzRect given;
    if (!o.nine.empty() && ParseQuad(o.nine, given)) {
        WrzRect taken = ClampedNinePatch(given, width, height);
        if (!SameRect(given, taken)) {
            out.push_back("--nine " + o.nine + " does not fit the " + size +
                          " picture; readers take it as " + QuadText(taken));
        }
    }
    for (const std::string& text : o.rects) {
        if (!ParseQuad(text, given)) continue;
        WrzRect taken = ClampedRect(given, width, height);
        if (!SameRect(given, taken)) {
            out.push_back("--rect " + text + " reaches outside the " + size +
                          " picture; readers take it as " + QuadText(taken));
        }
        // Tested after clamping, since that can undo an inversion: 120,0,50,10 in a picture 100
        // wide becomes 0,0,50,10 and is not reported here.
        if (taken.left > taken.right || taken.top > taken.bottom) {
            out.push_back("--rect " + text +
                          " is inverted (left after right or top below bottom); it is kept as it is");
        }
    }
    // 100 is left out because it reads back unchanged.
    if (o.interval >= 1 && o.interval < 100) {
        out.push_back("--interval " + std::to_string(o.interval) +
                      " is read back as 100 (readers take 1 to 100 as 100)");
    }
    return out;
}

bool ParseQuad(const std::string& text, WrzRect& out) {
    long v[4];
    const char* p = text.c_str();
    for (int i = 0; i < 4; ++i) {
        char* end = nullptr;
        // strtol would skip leading spaces and accept a sign, so each field has to start with a
        // digit; this also rejects an empty field.
        if (*p < '0' || *p > '9') return false;
        // strtol sets errno on overflow but never clears it, so an old error would otherwise look
        // like a new one.
        errno = 0;
        v[i] = std::strtol(p, &end, 10);
        if (errno != 0 || v[i] < 0 || v[i] > 65535) return false;
        p = end;
        if (i < 3) {
            if (*p != ',') return false;
            ++p;
        }
    }
    if (*p != '\0') return false;
    // Written only once all four fields and the end of the text have passed, so a failed parse
    // leaves out as it was.
    out = WrzRect{static_cast<int32_t>(v[0]), static_cast<int32_t>(v[1]),
                  static_cast<int32_t>(v[2]), static_cast<int32_t>(v[3])};
    return true;
}

bool ParseKey(const std::string& text, uint8_t out[4]) {
    // Length decides first, so "0x12" is taken as four plain characters and not as hex.
    if (text.size() == 4) {
        std::memcpy(out, text.data(), 4);
        return true;
    }
    if (text.size() == 10 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        for (int i = 0; i < 4; ++i) {
            unsigned v = 0;
            for (int k = 0; k < 2; ++k) {
                // Skips the prefix and takes two digits per byte, in the order written: for i = 1
                // the characters are at 4 and 5, and "41" gives 4 * 16 + 1 = 65.
                char c = text[2 + 2 * i + k];
                int d = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                        : (c >= 'a' && c <= 'f')                    ? c - 'a' + 10
                        : (c >= 'A' && c <= 'F')                    ? c - 'A' + 10
                                                                    : -1;
                if (d < 0) return false;
                v = v * 16 + static_cast<unsigned>(d);
            }
            out[i] = static_cast<uint8_t>(v);
        }
        return true;
    }
    return false;
}

std::string CheckQuad(const std::string& text) {
    WrzRect r;
    return ParseQuad(text, r) ? std::string()
                              : "expected L,T,R,B with values 0 to 65535, got '" + text + "'";
}

std::string CheckKey(const std::string& text) {
    uint8_t k[4];
    return ParseKey(text, k) ? std::string()
                             : "expected four characters or 0x and eight hex digits, got '" + text +
                                   "'";
}

}  // namespace ktool
