#include "tools/ktimage/output_file.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "tools/ktimage/errors.h"
#include "tools/ktimage/platform.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace ktool {

namespace {

// The temporary file being written, removed if a signal ends the run.
char g_tempPath[4096];

extern "C" void RemoveTempAndExit(int sig) {
    if (g_tempPath[0] != '\0') {
#ifdef _WIN32
        _unlink(g_tempPath);
#else
        unlink(g_tempPath);
#endif
    }
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

void WriteStdout(const std::vector<uint8_t>& bytes) {
    if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), stdout) != bytes.size()) {
        throw FileError{"write failed: " + ErrnoText(errno)};
    }
    if (std::fflush(stdout) != 0) throw FileError{"write failed: " + ErrnoText(errno)};
}

}  // namespace

void RemoveTempOnSignals() {
    std::signal(SIGINT, RemoveTempAndExit);
    std::signal(SIGTERM, RemoveTempAndExit);
}

void WriteOutput(const std::string& path, const std::vector<uint8_t>& bytes) {
    if (path == "-") {
        WriteStdout(bytes);
        return;
    }
    fs::path target(path);
    fs::path dir = target.parent_path();
    if (dir.empty()) dir = ".";
    static unsigned counter = 0;
    std::string temp;
    std::FILE* file = nullptr;
    for (int attempt = 0; attempt < 100 && file == nullptr; ++attempt) {
        temp = (dir / ("." + target.filename().string() + ".ktimage-" +
                       std::to_string(ProcessId()) + "-" + std::to_string(counter++) + ".tmp"))
                   .string();
#ifdef _WIN32
        file = std::fopen(temp.c_str(), "wb");
        if (file == nullptr) break;
#else
        int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            break;
        }
        file = ::fdopen(fd, "wb");
        if (file == nullptr) ::close(fd);
#endif
    }
    if (file == nullptr) {
        throw FileError{"write failed: cannot create a file in " + dir.string() + ": " +
                        ErrnoText(errno)};
    }
    if (temp.size() < sizeof g_tempPath) std::memcpy(g_tempPath, temp.c_str(), temp.size() + 1);
    bool ok = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    int err = ok ? 0 : errno;
    if (std::fclose(file) != 0 && ok) {
        ok = false;
        err = errno;
    }
    std::error_code ec;
    if (ok) {
        fs::rename(temp, target, ec);
        if (ec) {
            ok = false;
            err = ec.value();
        }
    }
    if (!ok) std::remove(temp.c_str());
    g_tempPath[0] = '\0';
    if (!ok) throw FileError{"write failed: " + ErrnoText(err)};
}

}  // namespace ktool
