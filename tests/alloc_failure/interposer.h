// A test-only allocator that counts, fails and tracks the allocations made
// inside library calls. On ELF systems malloc, calloc, realloc, free and the
// global operator new and delete are replaced for the whole process; on
// Windows the imports of malloc, calloc, realloc and free of ktimage.dll,
// which holds the image libraries and the C++ runtime, are pointed at it.
// Either way the library's own allocations and those of libpng,
// libjpeg-turbo, giflib and zlib all pass through it. Outside a counted
// call it only forwards.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ktalloc {

// Starts a run: counting from 0, with allocation number failAt (1-based)
// failing, or none for failAt 0, and with from set every one after it too
// (memory that stays exhausted); the set of live blocks is emptied.
void StartRun(int64_t failAt, bool from = false);
// Allocations counted in this run, and whether the chosen one has failed.
int64_t Count();
bool Failed();
// Blocks allocated inside counted calls of this run and not yet freed.
size_t Live();
// Whether a failed allocation was asked for by code of the shared object
// whose file name contains objectName.
// (Windows: never; CallersKnown tells whether callers can be told apart.)
bool FailedInside(const char* objectName);
bool CallersKnown();

// Counts the allocations of one library call; host work outside it is not
// counted and never fails.
class Counted {
public:
    Counted();
    ~Counted();
    Counted(const Counted&) = delete;
    Counted& operator=(const Counted&) = delete;
};

template <typename Call>
auto Lib(Call call) {
    Counted counted;
    return call();
}

}  // namespace ktalloc
