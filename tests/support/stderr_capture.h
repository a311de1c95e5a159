// Redirects fd 2 into a temporary file, so that tests can check that nothing
// was printed (by the library or the image libraries under it).
#pragma once

#include <cstdio>
#include <string>

#ifdef _WIN32
#include <io.h>
#define KT_DUP _dup
#define KT_DUP2 _dup2
#define KT_CLOSE _close
#define KT_FILENO _fileno
#else
#include <unistd.h>
#define KT_DUP dup
#define KT_DUP2 dup2
#define KT_CLOSE close
#define KT_FILENO fileno
#endif

namespace kttest {

class StderrCapture {
public:
    StderrCapture() {
        std::fflush(stderr);
        file_ = std::tmpfile();
        saved_ = KT_DUP(2);
        if (file_ != nullptr && saved_ >= 0) KT_DUP2(KT_FILENO(file_), 2);
    }
    ~StderrCapture() { Finish(); }
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;

    // Restores fd 2 and returns what was written meanwhile.
    std::string Finish() {
        std::string text;
        if (file_ == nullptr) return text;
        std::fflush(stderr);
        if (saved_ >= 0) {
            KT_DUP2(saved_, 2);
            KT_CLOSE(saved_);
            saved_ = -1;
        }
        std::rewind(file_);
        char buf[512];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) text.append(buf, n);
        std::fclose(file_);
        file_ = nullptr;
        return text;
    }

private:
    std::FILE* file_ = nullptr;
    int saved_ = -1;
};

}  // namespace kttest
