// Host-side ImageStream helpers: a stream over a memory buffer (growable when
// written) and one over a FILE*. Header-only, outside the library's exports;
// used by the tool, the tests, the benchmarks and the fuzzers.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <utility>
#include <vector>

#include "ktimage.h"

namespace kthost {

// A stream over bytes in memory. Reading never passes the end; writing past
// the end grows the buffer (a gap left by a seek is filled with zeros).
// Positions outside 0..size are clamped by seek.
class MemoryStream {
public:
    MemoryStream() { Bind(); }
    explicit MemoryStream(std::vector<uint8_t> bytes) : data_(std::move(bytes)) { Bind(); }
    MemoryStream(const void* bytes, size_t size)
        : data_(static_cast<const uint8_t*>(bytes), static_cast<const uint8_t*>(bytes) + size) {
        Bind();
    }
    MemoryStream(const MemoryStream&) = delete;
    MemoryStream& operator=(const MemoryStream&) = delete;

    ImageStream* stream() { return &table_; }
    const std::vector<uint8_t>& data() const { return data_; }
    std::vector<uint8_t>& data() { return data_; }
    size_t position() const { return pos_; }
    void Rewind() { pos_ = 0; }

private:
    void Bind() {
        table_.read = &Read;
        table_.write = &Write;
        table_.tell = &Tell;
        table_.seek = &Seek;
        table_.extra = &Extra;
        table_.user = this;
    }
    static int32_t Read(void* user, void* buffer, int32_t count) {
        auto* self = static_cast<MemoryStream*>(user);
        if (count <= 0 || self->pos_ >= self->data_.size()) return 0;
        size_t n = std::min(static_cast<size_t>(count), self->data_.size() - self->pos_);
        std::memcpy(buffer, self->data_.data() + self->pos_, n);
        self->pos_ += n;
        return static_cast<int32_t>(n);
    }
    static int32_t Write(void* user, void* buffer, int32_t count) {
        auto* self = static_cast<MemoryStream*>(user);
        if (count <= 0) return 0;
        size_t end = self->pos_ + static_cast<size_t>(count);
        if (end > self->data_.size()) self->data_.resize(end);
        std::memcpy(self->data_.data() + self->pos_, buffer, static_cast<size_t>(count));
        self->pos_ = end;
        return count;
    }
    static int32_t Tell(void* user) {
        return static_cast<int32_t>(static_cast<MemoryStream*>(user)->pos_);
    }
    static int32_t Seek(void* user, int32_t offset, int32_t whence) {
        auto* self = static_cast<MemoryStream*>(user);
        int64_t target = whence == 0 ? offset : static_cast<int64_t>(self->pos_) + offset;
        if (target < 0) target = 0;
        // Writers may seek past the end before writing; readers then see end
        // of data.
        self->pos_ = static_cast<size_t>(target);
        return static_cast<int32_t>(self->pos_);
    }
    static int32_t Extra(void*) { return 0; }

    std::vector<uint8_t> data_;
    size_t pos_ = 0;
    ImageStream table_{};
};

// A stream over an open FILE*, which the caller owns.
class FileStream {
public:
    explicit FileStream(std::FILE* file) : file_(file) {
        table_.read = &Read;
        table_.write = &Write;
        table_.tell = &Tell;
        table_.seek = &Seek;
        table_.extra = &Extra;
        table_.user = this;
    }
    FileStream(const FileStream&) = delete;
    FileStream& operator=(const FileStream&) = delete;

    ImageStream* stream() { return &table_; }
    // True when a write came back short.
    bool write_failed() const { return write_failed_; }

private:
    static int32_t Read(void* user, void* buffer, int32_t count) {
        if (count <= 0) return 0;
        auto* self = static_cast<FileStream*>(user);
        return static_cast<int32_t>(std::fread(buffer, 1, static_cast<size_t>(count), self->file_));
    }
    static int32_t Write(void* user, void* buffer, int32_t count) {
        if (count <= 0) return 0;
        auto* self = static_cast<FileStream*>(user);
        size_t n = std::fwrite(buffer, 1, static_cast<size_t>(count), self->file_);
        if (n != static_cast<size_t>(count)) self->write_failed_ = true;
        return static_cast<int32_t>(n);
    }
    static int32_t Tell(void* user) {
        return static_cast<int32_t>(std::ftell(static_cast<FileStream*>(user)->file_));
    }
    static int32_t Seek(void* user, int32_t offset, int32_t whence) {
        auto* self = static_cast<FileStream*>(user);
        return std::fseek(self->file_, offset, whence == 0 ? SEEK_SET : SEEK_CUR) == 0 ? 0 : -1;
    }
    static int32_t Extra(void*) { return 0; }

    std::FILE* file_;
    bool write_failed_ = false;
    ImageStream table_{};
};

}  // namespace kthost
