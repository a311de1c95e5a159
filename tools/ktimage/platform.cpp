/*
 * Converts text between UTF-8 and UTF-16 for Windows calls, opens files by UTF-8 name, and
 * switches a Windows console to UTF-8 output until exit. Elsewhere names go to fopen unchanged.
 */
#include "tools/ktimage/platform.h"

#ifdef _WIN32
#include <cstdlib>

#include <windows.h>
#endif

namespace ktool {

#ifdef _WIN32

std::string Utf8FromWide(const wchar_t* text) {
    // Length -1 counts the terminating NUL: "abc" gives n = 4, and the resize below cuts it to 3.
    // An n of 1 is empty text and 0 a failed conversion; both return an empty string.
    int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 1) return std::string();
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, &out[0], n, nullptr, nullptr);
    out.resize(static_cast<size_t>(n - 1));
    return out;
}

std::wstring WideFromUtf8(const std::string& text) {
    int n = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
    if (n <= 1) return std::wstring();
    std::wstring out(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, &out[0], n);
    out.resize(static_cast<size_t>(n - 1));
    return out;
}

std::FILE* OpenFile(const std::string& utf8, const char* mode) {
    return _wfopen(WideFromUtf8(utf8).c_str(), WideFromUtf8(mode).c_str());
}

namespace {
// Global because an atexit handler takes no arguments.
UINT g_consoleCodePage = 0;
void RestoreConsole() { SetConsoleOutputCP(g_consoleCodePage); }
}  // namespace

void UseUtf8Console() {
    // Only a real console has a code page; pipes and files take the bytes.
    g_consoleCodePage = GetConsoleOutputCP();
    if (g_consoleCodePage != 0 && g_consoleCodePage != CP_UTF8 && SetConsoleOutputCP(CP_UTF8)) {
        std::atexit(RestoreConsole);
    }
}

#else

std::FILE* OpenFile(const std::string& utf8, const char* mode) { return std::fopen(utf8.c_str(), mode); }

#endif

}  // namespace ktool
