// Container metadata: copies that outlive a decoder record, the options that
// override them, and the record handed to the encoder.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ktimage.h"

namespace ktool {

// A container's metadata with its own storage for rectangles and chunks.
struct ContainerMeta {
    bool present = false;
    WrzInfo info{};  // rects and extraChunks are left null; see Record()
    std::vector<WrzRect> rects;
    std::vector<uint8_t> extra;

    // A copy of the reader's record (an empty one for null).
    static ContainerMeta Copy(const WrzInfo* w);
    // The record for the encoder, pointing into this object's storage.
    WrzInfo Record();
};

// Metadata given on the command line, as text; empty or negative when not
// given.
struct WrzOverrides {
    std::string nine;
    std::vector<std::string> rects;
    int interval = -1;
    std::string key;
    int flag = -1;
    bool any() const {
        return !nine.empty() || !rects.empty() || interval >= 0 || !key.empty() || flag >= 0;
    }
};

// The base metadata (an input container's, or none) with the options laid
// over it.
ContainerMeta ApplyOverrides(ContainerMeta base, const WrzOverrides& o);

// What readers will not take as given among the options, for a wrapped
// picture of width x height: one sentence each. Readers clamp nine-patch
// insets and rectangle edges to the picture and read an interval of 1 to 100
// as 100; an inverted rectangle is kept but is likely a mistake.
std::vector<std::string> ClampWarnings(const WrzOverrides& o, int width, int height);

// "L,T,R,B" as four values 0 to 65535 (the container stores 16 bits).
bool ParseQuad(const std::string& text, WrzRect& out);
// Four characters, or 0x and eight hex digits for arbitrary bytes.
bool ParseKey(const std::string& text, uint8_t out[4]);

// Option validators: an empty string when the text parses, else why not.
std::string CheckQuad(const std::string& text);
std::string CheckKey(const std::string& text);

}  // namespace ktool
