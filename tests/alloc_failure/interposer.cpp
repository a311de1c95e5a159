#include "interposer.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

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
#ifndef _WIN32
bool resolving;
#endif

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

#ifdef _WIN32
bool Ready() { return realFree != nullptr; }
#else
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
#endif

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

void* CountedCalloc(size_t count, size_t size, const void* caller) {
    if (!Ready()) return BootstrapAlloc(count * size);
    if (CountOne(caller)) return nullptr;
    void* p = realCalloc(count, size);
    if (p != nullptr && depth > 0) Track(p);
    return p;
}

void* CountedRealloc(void* old, size_t n, const void* caller) {
    if (old == nullptr) return Allocate(n, caller);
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
    if (CountOne(caller)) return nullptr;
    Untrack(old);
    void* p = realRealloc(old, n);
    if (p == nullptr) {
        if (depth > 0) Track(old);
        return nullptr;
    }
    if (depth > 0) Track(p);
    return p;
}

#ifdef _WIN32
// Windows has no symbol interposition: the import table of ktimage.dll is
// pointed at these instead. The DLL links the image libraries and the C++
// runtime statically, so their allocations (operator new included) all go
// through its imports of msvcrt.dll.
void* __cdecl HookMalloc(size_t n) { return Allocate(n, __builtin_return_address(0)); }
void* __cdecl HookCalloc(size_t count, size_t size) {
    return CountedCalloc(count, size, __builtin_return_address(0));
}
void* __cdecl HookRealloc(void* old, size_t n) {
    return CountedRealloc(old, n, __builtin_return_address(0));
}
void __cdecl HookFree(void* p) { Release(p); }

void* HookFor(const char* name) {
    if (std::strcmp(name, "malloc") == 0) return reinterpret_cast<void*>(&HookMalloc);
    if (std::strcmp(name, "calloc") == 0) return reinterpret_cast<void*>(&HookCalloc);
    if (std::strcmp(name, "realloc") == 0) return reinterpret_cast<void*>(&HookRealloc);
    if (std::strcmp(name, "free") == 0) return reinterpret_cast<void*>(&HookFree);
    return nullptr;
}

// Points the DLL's msvcrt.dll imports of the four functions at the hooks;
// false when the DLL or any of them is not found.
bool PatchImports(const char* moduleName) {
    auto* base = reinterpret_cast<uint8_t*>(GetModuleHandleA(moduleName));
    if (base == nullptr) return false;
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    int patched = 0;
    for (auto* imp = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + dir.VirtualAddress);
         imp->Name != 0; ++imp) {
        if (_stricmp(reinterpret_cast<const char*>(base + imp->Name), "msvcrt.dll") != 0) continue;
        auto* names = reinterpret_cast<const IMAGE_THUNK_DATA*>(base + imp->OriginalFirstThunk);
        auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + imp->FirstThunk);
        for (; names->u1.AddressOfData != 0; ++names, ++slots) {
            if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
            const auto* byName =
                reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
            void* hook = HookFor(reinterpret_cast<const char*>(byName->Name));
            if (hook == nullptr) continue;
            DWORD old = 0;
            if (!VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, PAGE_READWRITE,
                                &old))
                return false;
            slots->u1.Function = reinterpret_cast<uintptr_t>(hook);
            VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, old, &old);
            ++patched;
        }
    }
    return patched == 4;
}

void Install() {
    if (realFree != nullptr) return;
    realMalloc = &std::malloc;
    realCalloc = &std::calloc;
    realRealloc = &std::realloc;
    realFree = &std::free;
    if (!PatchImports("ktimage.dll")) std::abort();
}
#else
void Install() {}
#endif

}  // namespace

namespace ktalloc {

void StartRun(int64_t fail, bool from) {
    Install();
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

#ifdef _WIN32
bool CallersKnown() { return false; }
bool FailedInside(const char*) { return false; }
#else
bool CallersKnown() { return true; }
bool FailedInside(const char* objectName) {
    for (size_t i = 0; i < failedCount; ++i) {
        Dl_info info{};
        if (failedCallers[i] != nullptr && dladdr(failedCallers[i], &info) != 0 &&
            info.dli_fname != nullptr && std::strstr(info.dli_fname, objectName) != nullptr)
            return true;
    }
    return false;
}
#endif

Counted::Counted() { ++depth; }
Counted::~Counted() { --depth; }

}  // namespace ktalloc

#ifndef _WIN32
// The process-wide replacements.
extern "C" {

void* malloc(size_t n) { return Allocate(n, __builtin_return_address(0)); }
void* calloc(size_t count, size_t size) {
    return CountedCalloc(count, size, __builtin_return_address(0));
}
void* realloc(void* old, size_t n) { return CountedRealloc(old, n, __builtin_return_address(0)); }
void free(void* p) { Release(p); }

}  // extern "C"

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
#endif
