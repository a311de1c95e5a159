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
    int width = 0, height = 0, hasAlpha = 0, frameCount = 0, length = 0;
    std::vector<int32_t> frameTimes;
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

// Printable ASCII as it is, other bytes as \xNN.
std::string Printable(const uint8_t* b, size_t n);

nlohmann::ordered_json InfoJson(const Info& info);

}  // namespace ktool
