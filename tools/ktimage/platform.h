// The few calls that differ between POSIX and Windows. Inside the tool every
// name is UTF-8; on Windows it becomes UTF-16 at the system call, so names
// outside the ANSI code page work.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <process.h>
#else
#include <unistd.h>
#endif

namespace ktool {

inline bool IsTerminal(std::FILE* file) {
#ifdef _WIN32
    return _isatty(_fileno(file)) != 0;
#else
    return isatty(fileno(file)) != 0;
#endif
}

inline int ProcessId() {
#ifdef _WIN32
    return _getpid();
#else
    return static_cast<int>(getpid());
#endif
}

// Windows opens standard input and output in text mode, which would turn
// 0x0A into 0x0D 0x0A and stop reading at 0x1A: '-' carries image bytes.
inline void UseBinaryStdio() {
#ifdef _WIN32
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
#endif
}

// A UTF-8 name as a path, and back. (A std::string given to fs::path would
// be read in the ANSI code page on Windows.)
inline std::filesystem::path PathOf(const std::string& utf8) { return std::filesystem::u8path(utf8); }
inline std::string PathText(const std::filesystem::path& path) { return path.u8string(); }

// fopen of a UTF-8 name.
std::FILE* OpenFile(const std::string& utf8, const char* mode);

#ifdef _WIN32
std::string Utf8FromWide(const wchar_t* text);
std::wstring WideFromUtf8(const std::string& text);

// The console shows the tool's UTF-8 messages as UTF-8 until the run ends.
void UseUtf8Console();
#endif

}  // namespace ktool
