// The run-time choice of vector row code against the processor's own report
// (cpuid, and whether the system saves the AVX registers). A runtime whose
// CPU detection never ran (a constructor left out of a DLL or a cross-built
// program) makes every choice the plain code: the decoders lose their speed
// and the suites comparing vector with plain rows silently test nothing.
#include <gtest/gtest.h>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#define KT_TEST_X86 1
#endif

#include "codecs/bmp_pixels.h"
#include "codecs/png_rows.h"

namespace {

struct CpuFeatures {
    bool sse2 = false, ssse3 = false, avx2 = false;
};

CpuFeatures ReadCpuid() {
    CpuFeatures f;
#if KT_TEST_X86
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return f;
    f.sse2 = (d & bit_SSE2) != 0;
    f.ssse3 = (c & bit_SSSE3) != 0;
    bool avxState = false;
    if (c & bit_OSXSAVE) {
        unsigned lo = 0, hi = 0;
        __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
        avxState = (lo & 6) == 6;  // XMM and YMM state
    }
    if (avxState && __get_cpuid_max(0, nullptr) >= 7) {
        __cpuid_count(7, 0, a, b, c, d);
        f.avx2 = (b & bit_AVX2) != 0;
    }
#endif
    return f;
}

TEST(CpuDetect, RowCodeMatchesWhatTheProcessorReports) {
    using kt::bmp::SimdLevel;
    using kt::png::RowSimd;
    const CpuFeatures f = ReadCpuid();
    const RowSimd png = f.ssse3 ? RowSimd::Ssse3 : f.sse2 ? RowSimd::Sse2 : RowSimd::Portable;
    const SimdLevel bmp = f.avx2 ? SimdLevel::Avx2 : f.ssse3 ? SimdLevel::Ssse3 : SimdLevel::Portable;
    EXPECT_EQ(int(kt::png::DetectRowSimd()), int(png))
        << "cpuid: sse2 " << f.sse2 << " ssse3 " << f.ssse3;
    EXPECT_EQ(int(kt::bmp::DetectSimd()), int(bmp))
        << "cpuid: ssse3 " << f.ssse3 << " avx2 (with the system's support) " << f.avx2;
}

}  // namespace
