#include "tools/ktimage/output_file.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "tools/ktimage/errors.h"
#include "tools/ktimage/platform.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace ktool {

namespace {

// The temporary file being written, removed if a signal ends the run.
fs::path::value_type g_tempPath[4096];

extern "C" void RemoveTempAndExit(int sig) {
    if (g_tempPath[0] != 0) {
#ifdef _WIN32
        _wunlink(g_tempPath);
#else
        unlink(g_tempPath);
#endif
    }
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

[[noreturn]] void WriteFailed(int err) { throw FileError{"write failed: " + ErrnoText(err)}; }

// What cp and shell redirection refuse, the tool refuses too, before it
// writes anything.
[[noreturn]] void ReadOnly() { throw FileError{"write refused: the file is read-only"}; }

void WriteStdout(const std::vector<uint8_t>& bytes) {
    if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), stdout) != bytes.size()) {
        WriteFailed(errno);
    }
    if (std::fflush(stdout) != 0) WriteFailed(errno);
}

// Writes the bytes and closes the file: 0, or the errno of the failure.
int WriteAndClose(std::FILE* file, const std::vector<uint8_t>& bytes) {
    errno = 0;
    bool ok = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    int err = ok ? 0 : errno;
    if (std::fclose(file) != 0 && ok) {
        ok = false;
        err = errno;
    }
    // A failure without an errno still fails.
    return ok ? 0 : err != 0 ? err : EIO;
}

// Writes straight into an existing device, FIFO or socket: there is nothing
// to replace, and a temporary file would take the node's place.
void WriteDirect(const std::string& path, const std::vector<uint8_t>& bytes) {
#ifdef _WIN32
    std::FILE* file = OpenFile(path, "wb");
    if (file == nullptr) WriteFailed(errno);
    if (int err = WriteAndClose(file, bytes)) WriteFailed(err);
#else
    // No O_CREAT: should the node vanish meanwhile, nothing is created.
    int fd;
    do {
        fd = ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) WriteFailed(errno);
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            int err = n < 0 ? errno : EIO;
            ::close(fd);
            WriteFailed(err);
        }
        done += static_cast<size_t>(n);
    }
    if (::close(fd) != 0 && errno != EINTR) WriteFailed(errno);
#endif
}

#ifndef _WIN32
// The replaced file's owner, group and permission bits go to the new one:
// the group alone when the owner cannot be given away (an ordinary user's).
// Set-ID bits are not carried over, as a write in place would clear them.
void KeepOwnerAndMode(int fd, const struct stat& old) {
    if (::fchown(fd, old.st_uid, old.st_gid) != 0) {
        (void)!::fchown(fd, static_cast<uid_t>(-1), old.st_gid);
    }
    (void)::fchmod(fd, old.st_mode & 0777);
}
#endif

// Writes bytes under a temporary name in the target's folder and renames the
// file into place once complete. The new file is a new inode: the target's
// other hard links keep the old contents. `old`: the file replaced, whose
// owner and mode the new one takes (POSIX).
void WriteReplacing(const fs::path& target, const std::vector<uint8_t>& bytes,
                    const void* old = nullptr) {
    fs::path dir = target.parent_path();
    if (dir.empty()) dir = ".";
    static unsigned counter = 0;
    fs::path temp;
    std::FILE* file = nullptr;
    for (int attempt = 0; attempt < 100 && file == nullptr; ++attempt) {
        temp = dir / PathOf("." + PathText(target.filename()) + ".ktimage-" +
                            std::to_string(ProcessId()) + "-" + std::to_string(counter++) + ".tmp");
#ifdef _WIN32
        (void)old;
        file = _wfopen(temp.c_str(), L"wb");
        if (file == nullptr) break;
#else
        int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            break;
        }
        if (old != nullptr) KeepOwnerAndMode(fd, *static_cast<const struct stat*>(old));
        file = ::fdopen(fd, "wb");
        if (file == nullptr) ::close(fd);
#endif
    }
    if (file == nullptr) {
        throw FileError{"write failed: cannot create a file in " + PathText(dir) + ": " +
                        ErrnoText(errno)};
    }
    const auto& native = temp.native();
    if (native.size() < sizeof g_tempPath / sizeof g_tempPath[0]) {
        std::copy(native.begin(), native.end(), g_tempPath);
        g_tempPath[native.size()] = 0;
    }
    int err = WriteAndClose(file, bytes);
    bool ok = err == 0;
    std::error_code ec;
    if (ok) {
        fs::rename(temp, target, ec);
        if (ec) {
            ok = false;
            err = ec.value();
        }
    }
    if (!ok) fs::remove(temp, ec);
    g_tempPath[0] = 0;
    if (!ok) WriteFailed(err);
}

#ifndef _WIN32
// Where a chain of symbolic links ends when its last target does not exist
// yet: the name that writing through the link creates.
fs::path DanglingLinkEnd(fs::path path) {
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
        std::error_code ec;
        fs::path next = fs::read_symlink(path, ec);
        if (ec) WriteFailed(ec.value());
        path = next.is_absolute() ? next : path.parent_path() / next;
    }
    WriteFailed(ELOOP);
}
#endif

}  // namespace

bool IsWindowsDeviceName(const std::string& path) {
    // The last component of the path, either separator, a drive aside
    // ("C:NUL" is NUL in the drive's current folder).
    std::string name = path;
    if (name.size() >= 2 && name[1] == ':' && std::isalpha(static_cast<unsigned char>(name[0]))) {
        name.erase(0, 2);
    }
    size_t slash = name.find_last_of("/\\");
    if (slash != std::string::npos) name.erase(0, slash + 1);
    // The device answers to its name with any extension or stream ("NUL.txt",
    // "NUL:"), and spaces before them are ignored.
    name = name.substr(0, name.find_first_of(".:"));
    while (!name.empty() && name.back() == ' ') name.pop_back();
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) {
        return static_cast<char>(c < 0x80 ? std::toupper(c) : c);
    });
    static const char* const kNames[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
    for (const char* reserved : kNames) {
        if (name == reserved) return true;
    }
    if (name.compare(0, 3, "COM") != 0 && name.compare(0, 3, "LPT") != 0) return false;
    const std::string digit = name.substr(3);
    // 0 to 9, and the Latin-1 superscripts 1, 2 and 3 (in UTF-8), which
    // Windows takes as digits too.
    return (digit.size() == 1 && digit[0] >= '0' && digit[0] <= '9') || digit == "\xC2\xB9" ||
           digit == "\xC2\xB2" || digit == "\xC2\xB3";
}

void RemoveTempOnSignals() {
    std::signal(SIGINT, RemoveTempAndExit);
    std::signal(SIGTERM, RemoveTempAndExit);
}

void WriteOutput(const std::string& path, const std::vector<uint8_t>& bytes) {
    if (path == "-") {
        WriteStdout(bytes);
        return;
    }
#ifdef _WIN32
    if (IsWindowsDeviceName(path)) {
        WriteDirect(path, bytes);
        return;
    }
    const fs::path target = PathOf(path);
    // Replacing a file is a rename over it, which Windows refuses for a
    // read-only target and Wine does not: the attribute is checked here.
    DWORD attributes = GetFileAttributesW(target.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES) {
        if (attributes & FILE_ATTRIBUTE_DIRECTORY) WriteFailed(EISDIR);
        if (attributes & FILE_ATTRIBUTE_READONLY) ReadOnly();
    }
    WriteReplacing(target, bytes);
#else
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) WriteFailed(EISDIR);
        if (!S_ISREG(st.st_mode)) {
            WriteDirect(path, bytes);
            return;
        }
        // A file that redirection could not open for writing is not
        // replaced either (the rename would only need the folder).
        if (::access(path.c_str(), W_OK) != 0) {
            if (errno == EACCES) ReadOnly();
            WriteFailed(errno);
        }
        // A regular file, perhaps behind links: replace the file itself, in
        // its own folder, and leave the links in place.
        struct stat link;
        if (::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
            char resolved[PATH_MAX];
            if (::realpath(path.c_str(), resolved) == nullptr) WriteFailed(errno);
            WriteReplacing(resolved, bytes, &st);
            return;
        }
        WriteReplacing(path, bytes, &st);
        return;
    }
    // Nothing there yet, or a link to a name that does not exist yet.
    const int err = errno;
    if (err == ENOENT) {
        WriteReplacing(DanglingLinkEnd(path), bytes);
        return;
    }
    // A link that cannot be followed (a loop) stays as it is; other failures
    // come back from creating the temporary file.
    struct stat link;
    if (::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) WriteFailed(err);
    WriteReplacing(path, bytes);
#endif
}

}  // namespace ktool
