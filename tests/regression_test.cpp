// Replays every input the fuzz targets ever found (tests/data/regressions/
// <target>/) through the same harness code the target runs; an input that
// breaks an expectation aborts the suite, as it crashed the fuzzer.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "fuzz/harness.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

struct Target {
    const char* name;
    void (*run)(const uint8_t*, size_t);
};

const Target kTargets[] = {
    {"fuzz_decode", &ktfuzz::RunDecode},
    {"fuzz_anim", &ktfuzz::RunAnim},
    {"fuzz_container", &ktfuzz::RunContainer},
    {"fuzz_encode", &ktfuzz::RunEncode},
};

std::vector<fs::path> Inputs(const std::string& target) {
    std::vector<fs::path> files;
    const fs::path dir = kttest::DataPath("regressions/" + target);
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) return files;
    for (const auto& entry : fs::directory_iterator(dir))
        if (entry.is_regular_file()) files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    return files;
}

class Regression : public ::testing::TestWithParam<Target> {};

TEST_P(Regression, EverySavedInputPasses) {
    const Target& target = GetParam();
    for (const fs::path& file : Inputs(target.name)) {
        SCOPED_TRACE(file.string());
        const std::vector<uint8_t> bytes = kttest::ReadFile(file.string());
        ASSERT_FALSE(bytes.empty() && fs::file_size(file) > 0);
        target.run(bytes.data(), bytes.size());
    }
}

INSTANTIATE_TEST_SUITE_P(Targets, Regression, ::testing::ValuesIn(kTargets),
                         [](const ::testing::TestParamInfo<Target>& info) {
                             return std::string(info.param.name);
                         });

// The seeds' layouts at their simplest: the harnesses accept empty and tiny
// inputs without tripping over their own checks.
TEST(Regression, HarnessesTakeTrivialInputs) {
    const uint8_t bytes[3] = {0, 0, 0};
    for (const Target& target : kTargets)
        for (size_t size = 0; size <= sizeof bytes; ++size) target.run(bytes, size);
}

}  // namespace
