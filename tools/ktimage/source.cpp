/*
 * Gives a file and standard input one interface: the constructor loads either, which sets size_,
 * then fills head_ through ReadAt. For a file, ReadAt and the stream share file_ and its position,
 * so a ReadAt moves the stream too; Rewound puts it back at the start.
 */
#include "tools/ktimage/source.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <new>

#include "tools/ktimage/errors.h"
#include "tools/ktimage/platform.h"

namespace fs = std::filesystem;

namespace ktool {

// Stream positions are 32-bit signed.
constexpr uint64_t kMaxStreamSize = 0x7FFFFFFFu;

Source::Source(const std::string& path) : path_(path) {
    if (path == "-") {
        ReadStdin();
    } else {
        OpenFile();
    }
    size_t n = static_cast<size_t>(std::min<uint64_t>(size_, sizeof(head_)));
    headSize_ = ReadAt(0, head_, n);
}

Source::~Source() {
    if (file_ != nullptr) std::fclose(file_);
}

ImageStream* Source::Rewound() {
    if (memory_) {
        memory_->Rewind();
        return memory_->stream();
    }
    std::fseek(file_, 0, SEEK_SET);
    return fileStream_->stream();
}

size_t Source::ReadAt(uint64_t offset, uint8_t* out, size_t n) {
    // Past the end nothing is read, which also keeps size_ - offset from wrapping. With size_ 100,
    // offset 90 and n 32, 10 bytes are read.
    if (offset >= size_) return 0;
    n = static_cast<size_t>(std::min<uint64_t>(n, size_ - offset));
    if (memory_) {
        std::memcpy(out, memory_->data().data() + offset, n);
        return n;
    }
    // The cast fits even a 32-bit long, since size_ never exceeds kMaxStreamSize.
    if (std::fseek(file_, static_cast<long>(offset), SEEK_SET) != 0) return 0;
    return std::fread(out, 1, n, file_);
}

std::vector<uint8_t> Source::ReadAll() {
    std::vector<uint8_t> bytes;
    try {
        bytes.resize(static_cast<size_t>(size_));
    } catch (const std::bad_alloc&) {
        throw FileError{"too large: out of memory"};
    }
    if (ReadAt(0, bytes.data(), bytes.size()) != bytes.size()) {
        throw FileError{"cannot read: " + ErrnoText(errno)};
    }
    return bytes;
}

void Source::OpenFile() {
    std::error_code ec;
    const fs::path path = PathOf(path_);
    fs::file_status st = fs::status(path, ec);
    // Checked first because on POSIX fopen can open a folder for reading, and only later reads
    // fail.
    if (!ec && fs::is_directory(st)) throw FileError{"cannot open: it is a folder"};
    errno = 0;
    // Qualified because the member OpenFile hides the namespace's function.
    file_ = ktool::OpenFile(path_, "rb");
    if (file_ == nullptr) {
        throw FileError{"cannot open: " + ErrnoText(errno ? errno : ENOENT)};
    }
    uintmax_t size = fs::file_size(path, ec);
    if (ec) throw FileError{"cannot open: " + ec.message()};
    if (size > kMaxStreamSize) throw FileError{"too large: streams are limited to 2 GiB"};
    size_ = size;
    fileStream_ = std::make_unique<kthost::FileStream>(file_);
}

void Source::ReadStdin() {
    if (IsTerminal(stdin)) throw FileError{"cannot read: standard input is a terminal"};
    std::vector<uint8_t> bytes;
    uint8_t chunk[65536];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof(chunk), stdin)) > 0) {
        // Tested before the insert, so the buffer never grows past the limit.
        if (bytes.size() + n > kMaxStreamSize) {
            throw FileError{"too large: streams are limited to 2 GiB"};
        }
        bytes.insert(bytes.end(), chunk, chunk + n);
    }
    // fread returns 0 at the end and on an error alike; ferror tells them apart.
    if (std::ferror(stdin)) throw FileError{"cannot read: " + ErrnoText(errno)};
    // The size is taken before the move below empties bytes.
    size_ = bytes.size();
    memory_ = std::make_unique<kthost::MemoryStream>(std::move(bytes));
}

}  // namespace ktool
