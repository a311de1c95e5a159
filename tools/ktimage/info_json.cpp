// The JSON form of `info`.
#include "tools/ktimage/errors.h"
#include "tools/ktimage/info.h"

namespace ktool {

namespace {

using Json = nlohmann::ordered_json;

// Each inner pair starts with a string, so the library builds an object with four keys and not
// nested arrays.
Json RectJson(const WrzRect& r) {
    return Json{{"left", r.left}, {"top", r.top}, {"right", r.right}, {"bottom", r.bottom}};
}

}  // namespace

Json InfoJson(const Info& info) {
    // ordered_json writes keys in the order they are first assigned, so moving an assignment below
    // changes the layout of the output.
    Json j;
    j["file"] = DisplayName(info.file);
    j["format"] = FormatName(info.format);
    if (info.format == Format::Wrz) {
        // Created as an array so that an empty chain prints [] and not null; other formats have no
        // such key at all.
        Json chain = Json::array();
        for (Format f : info.wrapped) chain.push_back(FormatName(f));
        j["wrapped"] = chain;
    }
    j["fileSize"] = info.fileSize;
    j["width"] = info.width;
    j["height"] = info.height;
    j["alpha"] = AlphaText(info);
    j["frames"] = info.frames;
    if (IsAnimation(info)) {
        j["lengthCentiseconds"] = info.length;
        j["frameEndTimesCentiseconds"] = info.frameTimes;
    }
    // A container's times are in frame interval units, so they get a key of their own and stay out
    // of the centisecond fields.
    if (info.container) {
        j["timeline"] = Json{{"entries", info.frameCount},
                             {"length", info.length},
                             {"storedTimes", info.frameTimes}};
    }
    // The decoder record's fields as they came.
    j["record"] = Json{{"hasAlpha", info.hasAlpha != 0},
                       {"frameCount", info.frameCount},
                       {"length", info.length},
                       {"frameTimes", info.frameTimes}};
    if (info.container) {
        Json c;
        c["headerWord0"] = info.headerWord0;
        c["headerWord1"] = info.headerWord1;
        c["ninePatch"] = RectJson(info.ninePatch);
        c["key"] = Printable(info.key, 4);
        // Key bytes 65, 66, 67, 0 read ABC\x00 above and [65,66,67,0] here, which needs no
        // unescaping.
        c["keyBytes"] = Json::array({info.key[0], info.key[1], info.key[2], info.key[3]});
        Json rects = Json::array();
        for (const WrzRect& r : info.rects) rects.push_back(RectJson(r));
        c["rects"] = rects;
        c["frameInterval"] = info.frameInterval;
        c["flag"] = info.flag;
        Json extra = Json::array();
        for (const ChunkSummary& ch : info.extra) extra.push_back({{"tag", ch.tag}, {"size", ch.size}});
        c["extraChunks"] = extra;
        c["extraSize"] = info.extraSize;
        j["container"] = c;
    }
    return j;
}

}  // namespace ktool
