// The three verbs, each in its own file. They return the exit status and
// throw UsageError for a usage fault found after parsing.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/ktimage/container_meta.h"

namespace ktool {

int RunInfo(const std::vector<std::string>& files, bool json, bool brief);

struct ConvertOptions {
    std::string in, out;
    int frame = -1;
    int64_t time = -1;
    bool noLoop = false;
    std::string format;
    bool wrap = false;
    WrzOverrides meta;
    bool store = false;  // PNG through the library's encoder, uncompressed
    bool verbose = false;
};

int RunConvert(const ConvertOptions& o);

struct FramesOptions {
    std::string in, outDir;
    std::string format = "png";
    std::string prefix;
    bool store = false;
    bool progress = true;
    bool verbose = false;
};

int RunFrames(const FramesOptions& o);

}  // namespace ktool
