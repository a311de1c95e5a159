// Inputs: a file read through kthost::FileStream, or standard input read
// whole into a kthost::MemoryStream (the library needs to seek).
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "ktimage.h"
#include "tools/host_streams.h"

namespace ktool {

class Source {
public:
    // Opens the file (or "-" for standard input); throws FileError.
    explicit Source(const std::string& path);
    ~Source();
    Source(const Source&) = delete;
    Source& operator=(const Source&) = delete;

    const std::string& path() const { return path_; }
    uint64_t size() const { return size_; }
    const uint8_t* head() const { return head_; }
    size_t headSize() const { return headSize_; }

    // The stream, standing at position 0 of the file.
    ImageStream* Rewound();

    // Up to n bytes at offset, for the tool's own look at headers.
    size_t ReadAt(uint64_t offset, uint8_t* out, size_t n);

    // The whole input, for the raw pass-through; throws FileError.
    std::vector<uint8_t> ReadAll();

private:
    void OpenFile();
    void ReadStdin();

    std::string path_;
    std::FILE* file_ = nullptr;
    std::unique_ptr<kthost::FileStream> fileStream_;
    std::unique_ptr<kthost::MemoryStream> memory_;
    uint64_t size_ = 0;
    uint8_t head_[32] = {};
    size_t headSize_ = 0;
};

}  // namespace ktool
