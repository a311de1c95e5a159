#include "interposer.h"

#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <new>

namespace {

using MallocFn = void* (*)(size_t);
using CallocFn = void* (*)(size_t, size_t);
using ReallocFn = void* (*)(void*, size_t);
using FreeFn = void (*)(void*);

MallocFn realMalloc;
CallocFn realCalloc;
ReallocFn realRealloc;
FreeFn realFree;

// dlsym may allocate while the real functions are looked up; those few
// blocks come from here and are never given back.
alignas(16) char bootstrap[16384];
size_t bootstrapUsed;
bool resolving;

void* BootstrapAlloc(size_t n) {
    n = (n + 15) & ~size_t(15);
    if (n > sizeof bootstrap - bootstrapUsed) return nullptr;
    void* p = bootstrap + bootstrapUsed;
    bootstrapUsed += n;
    return p;  // zero: the buffer is static and never reused
}
bool IsBootstrap(const void* p) {
    return p >= static_cast<const void*>(bootstrap) &&
           p < static_cast<const void*>(bootstrap + sizeof bootstrap);
}

void Resolve() {
    resolving = true;
    realMalloc = reinterpret_cast<MallocFn>(dlsym(RTLD_NEXT, "malloc"));
    realCalloc = reinterpret_cast<CallocFn>(dlsym(RTLD_NEXT, "calloc"));
    realRealloc = reinterpret_cast<ReallocFn>(dlsym(RTLD_NEXT, "realloc"));
    realFree = reinterpret_cast<FreeFn>(dlsym(RTLD_NEXT, "free"));
    resolving = false;
    if (!realMalloc || !realCalloc || !realRealloc || !realFree) std::abort();
}
bool Ready() {
    if (realFree != nullptr) return true;
    if (resolving) return false;
    Resolve();
    return true;
}

// The run. Single-threaded by design: the test program starts no threads.
int depth;  // > 0 inside a counted call
int64_t count;
int64_t failAt;
bool failOn;  // every allocation from failAt on fails, not that one alone
bool failed;

// Live blocks of the run: an open-addressing set of pointers in static
// memory (it must not allocate), with tombstones.
constexpr size_t kSlots = size_t(1) << 16;
void* slots[kSlots];
size_t live;
void* const kTomb = reinterpret_cast<void*>(uintptr_t(1));

size_t Hash(const void* p) {
    uint64_t h = uint64_t(reinterpret_cast<uintptr_t>(p)) * 0x9E3779B97F4A7C15ull;
    return size_t(h >> 40) & (kSlots - 1);
}
void Track(void* p) {
    for (size_t i = Hash(p), n = 0; n < kSlots; i = (i + 1) & (kSlots - 1), ++n) {
        if (slots[i] == nullptr || slots[i] == kTomb) {
            slots[i] = p;
            ++live;
            return;
        }
    }
    std::abort();  // more live blocks than a test should ever hold
}
void Untrack(void* p) {
    if (live == 0) return;
    for (size_t i = Hash(p), n = 0; n < kSlots && slots[i] != nullptr;
         i = (i + 1) & (kSlots - 1), ++n) {
        if (slots[i] == p) {
            slots[i] = kTomb;
            --live;
            return;
        }
    }
}

// Who asked for the failed allocations (the first ones of a run).
const void* failedCallers[64];
size_t failedCount;

// A place for a debugger's breakpoint: the chosen allocation fails here.
extern "C" __attribute__((noinline)) void KtAllocFailing() { asm volatile(""); }

// True when this allocation is to fail.
bool CountOne(const void* caller) {
    if (depth == 0) return false;
    ++count;
    if (count == failAt || (failOn && failAt > 0 && count > failAt)) {
        failed = true;
        if (failedCount < 64) failedCallers[failedCount++] = caller;
        KtAllocFailing();
        return true;
    }
    return false;
}

void* Allocate(size_t n, const void* caller) {
    if (!Ready()) return BootstrapAlloc(n);
    if (CountOne(caller)) return nullptr;
    void* p = realMalloc(n);
    if (p != nullptr && depth > 0) Track(p);
    return p;
}

void Release(void* p) {
    if (p == nullptr || IsBootstrap(p)) return;
    Untrack(p);
    realFree(p);
}

}  // namespace

namespace ktalloc {

void StartRun(int64_t fail, bool from) {
    failOn = from;
    std::memset(slots, 0, sizeof slots);
    live = 0;
    count = 0;
    failAt = fail;
    failed = false;
    failedCount = 0;
}
int64_t Count() { return count; }
bool Failed() { return failed; }
size_t Live() { return live; }

bool FailedInside(const char* objectName) {
    for (size_t i = 0; i < failedCount; ++i) {
        Dl_info info{};
        if (failedCallers[i] != nullptr && dladdr(failedCallers[i], &info) != 0 &&
            info.dli_fname != nullptr && std::strstr(info.dli_fname, objectName) != nullptr)
            return true;
    }
    return false;
}

Counted::Counted() { ++depth; }
Counted::~Counted() { --depth; }

}  // namespace ktalloc

extern "C" {

void* malloc(size_t n) { return Allocate(n, __builtin_return_address(0)); }

void* calloc(size_t count, size_t size) {
    if (!Ready()) return BootstrapAlloc(count * size);
    if (CountOne(__builtin_return_address(0))) return nullptr;
    void* p = realCalloc(count, size);
    if (p != nullptr && depth > 0) Track(p);
    return p;
}

void* realloc(void* old, size_t n) {
    if (old == nullptr) return Allocate(n, __builtin_return_address(0));
    if (IsBootstrap(old)) {
        void* p = Allocate(n, nullptr);
        if (p != nullptr) {
            const size_t left = size_t(bootstrap + sizeof bootstrap - static_cast<char*>(old));
            std::memcpy(p, old, n < left ? n : left);
        }
        return p;
    }
    if (n == 0) {
        Release(old);
        return nullptr;
    }
    // A failed realloc leaves the old block as it was.
    if (CountOne(__builtin_return_address(0))) return nullptr;
    Untrack(old);
    void* p = realRealloc(old, n);
    if (p == nullptr) {
        if (depth > 0) Track(old);
        return nullptr;
    }
    if (depth > 0) Track(p);
    return p;
}

void free(void* p) { Release(p); }

}  // extern "C"

// The global operators, on the counted functions above.
void* operator new(size_t n) {
    void* p = Allocate(n == 0 ? 1 : n, __builtin_return_address(0));
    if (p == nullptr) throw std::bad_alloc();
    return p;
}
void* operator new[](size_t n) {
    void* p = Allocate(n == 0 ? 1 : n, __builtin_return_address(0));
    if (p == nullptr) throw std::bad_alloc();
    return p;
}
void* operator new(size_t n, const std::nothrow_t&) noexcept {
    return Allocate(n == 0 ? 1 : n, __builtin_return_address(0));
}
void* operator new[](size_t n, const std::nothrow_t&) noexcept {
    return Allocate(n == 0 ? 1 : n, __builtin_return_address(0));
}
void operator delete(void* p) noexcept { Release(p); }
void operator delete[](void* p) noexcept { Release(p); }
void operator delete(void* p, size_t) noexcept { Release(p); }
void operator delete[](void* p, size_t) noexcept { Release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { Release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { Release(p); }
