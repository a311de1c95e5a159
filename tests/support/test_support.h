// Shared pieces of the test suites: test data access, reference images and
// misbehaving streams.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ktimage.h"
#include "tools/host_streams.h"

namespace kttest {

// Folder of the bundled test images (tests/data), overridable with the
// environment variable KT_TEST_DATA.
std::string DataDir();
std::string DataPath(const std::string& relative);

// Whole file, or empty when it cannot be read.
std::vector<uint8_t> ReadFile(const std::string& path);
// A file that may be gzip-compressed (name ending in .gz), inflated.
std::vector<uint8_t> ReadMaybeGz(const std::string& path);

// One line of tests/data/index.tsv.
struct IndexEntry {
    std::string path, format, expect;
    int width = -1, height = -1, frames = -1;  // -1 where the index says "-"
    std::string ref, notes;
    int refFrames = 0;
    std::vector<int> delays;
};
std::vector<IndexEntry> LoadIndex(const std::string& format = "");
// For gtest parameter names: path with non-alphanumerics replaced.
std::string SafeName(const std::string& path);

// Decodes frame 0 (or all frames for an animation) into tightly packed
// buffers. info: result of ktReadImageInfo; frameOk: per frame read result.
struct DecodeResult {
    int info = 0;
    int width = 0, height = 0, hasAlpha = 0, frameCount = 0, length = 0;
    std::vector<int> frameOk;
    std::vector<std::vector<uint8_t>> frames;
};
DecodeResult DecodeBytes(const std::vector<uint8_t>& bytes, int maxFrames = 1,
                         int chunk = 0);

// The header read, then one frame read into a buffer of bufferSize bytes
// filled with 0xAB, at the given stride (after setting the record's width to
// resizeWidth, when not 0). info and frame: the two calls' results.
struct BufferDecode {
    int info = 0, frame = 0, width = 0, height = 0, hasAlpha = 0;
    void* codec = nullptr;
    std::vector<uint8_t> pixels;
};
BufferDecode DecodeIntoBuffer(const std::vector<uint8_t>& bytes, int32_t stride, size_t bufferSize,
                              int32_t index = 0, int32_t resizeWidth = 0);

// A stream over bytes that misbehaves on request: fails every read once
// failAt bytes were delivered (the read that crosses it delivers up to it),
// delivers at most chunk bytes per read (0: no limit), refuses seeks
// (position stays), and records every call.
class FaultyStream {
public:
    explicit FaultyStream(std::vector<uint8_t> bytes);
    ImageStream* stream() { return &table_; }
    int64_t failAt = -1;   // -1: never
    int32_t chunk = 0;
    int64_t chunkFrom = 0;  // chunk applies to reads that start at or after this position
    bool refuseSeek = false;
    bool lieLarge = false;  // reads report count + 1000 (hostile callback)
    bool lieNegative = false;  // reads report -5
    std::vector<std::string> log;
    bool logging = false;
    std::vector<uint8_t> data;
    size_t pos = 0;
    // Writes: fail (accept 0 bytes) once failWriteAt bytes were written.
    int64_t failWriteAt = -1;
    std::vector<uint8_t> written;

private:
    static int32_t Read(void* user, void* buffer, int32_t count);
    static int32_t Write(void* user, void* buffer, int32_t count);
    static int32_t Tell(void* user);
    static int32_t Seek(void* user, int32_t offset, int32_t whence);
    static int32_t Extra(void* user);
    ImageStream table_{};
};

// A player over bytes (anim null when ktCreateAnim refused them), released
// at the end of its scope.
struct AnimPlayer {
    explicit AnimPlayer(std::vector<uint8_t> bytes, bool loop = true);
    ~AnimPlayer();
    AnimPlayer(const AnimPlayer&) = delete;
    AnimPlayer& operator=(const AnimPlayer&) = delete;
    // Frame index drawn by SetAnimCurrFrame into a fresh buffer filled with
    // 0xCD (empty on failure).
    std::vector<uint8_t> Frame(int index);
    FaultyStream source;
    ImageAnim* anim = nullptr;
    int32_t width = 0, height = 0;
};

}  // namespace kttest
