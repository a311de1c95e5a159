// What `info` reports about one file, read through the decoder exports.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ktimage.h"
#include "tools/ktimage/formats.h"
#include "tools/ktimage/source.h"

namespace ktool {

struct ChunkSummary {
    std::string tag;
    uint32_t size;
};

struct Info {
    std::string file;
    Format format = Format::Unknown;
    std::vector<Format> wrapped;
    uint64_t fileSize = 0;
    int width = 0, height = 0;
    // The decoder record's own values: for a GIF its frames, length and the
    // times frames end (1/100 s); for a container its timeline in frame
    // interval units; 0 and none for other files.
    int hasAlpha = 0, frameCount = 0, length = 0;
    std::vector<int32_t> frameTimes;
    // The frames the tool delivers: 1 but for a GIF.
    int frames = 0;
    bool container = false;
    uint16_t headerWord0 = 0, headerWord1 = 0;
    WrzRect ninePatch{};
    uint8_t key[4] = {};
    std::vector<WrzRect> rects;
    uint16_t frameInterval = 0;
    uint8_t flag = 0;
    std::vector<ChunkSummary> extra;
    int extraSize = 0;
};

Info ReadInfo(Source& src);

// "yes" or "no" where the record tells (PNG; BMP and JPEG have none),
// "not reported" for GIFs and containers.
const char* AlphaText(const Info& info);
// A GIF, or a WebP with an animation: length and frame times are its own.
bool IsAnimation(const Info& info);

// Printable ASCII as it is, other bytes as \xNN.
std::string Printable(const uint8_t* b, size_t n);

nlohmann::ordered_json InfoJson(const Info& info);

}  // namespace ktool
