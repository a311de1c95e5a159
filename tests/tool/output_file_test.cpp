// The tool's output files: Windows device names, UTF-8 names, and what a
// replaced file keeps. Runs on Linux and, under Wine, on Windows.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tools/ktimage/errors.h"
#include "tools/ktimage/output_file.h"
#include "tools/ktimage/platform.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;
using ktool::IsWindowsDeviceName;

// Checks the device-name test against a table, then writes real files through WriteOutput and
// reads them back. The fixture gives each test a fresh folder named after it. ReadBack shows what
// a file holds after a write, and Listing shows that nothing else was left beside it.
TEST(WindowsDeviceName, Table) {
    struct Case {
        const char* name;
        bool device;
    };
    // Only the last path component counts, cut at its first dot, with case and spaces before the
    // dot ignored: "dir\COM1.x.y" gives COM1, a device, while "x.NUL" gives x. The bytes C2 B9, C2
    // B2 and C2 B3 are the superscripts 1 to 3 in UTF-8 and count as port digits; C2 B4 does not.
    // The literal ending in "1" is split because the hex escape would otherwise take in that
    // digit.
    const Case cases[] = {
        {"NUL", true},          {"nul", true},           {"NuL.png", true},
        {"NUL:", true},         {"nul:", true},          {"COM1:", true},
        {"NUL .txt", true},     {"CON", true},           {"PRN.bmp", true},
        {"AUX", true},          {"CONIN$", true},        {"conout$.png", true},
        {"COM0", true},         {"COM9.png", true},      {"LPT0", true},
        {"lpt5.jpg", true},     {"COM\xC2\xB9", true},   {"com\xC2\xB2.png", true},
        {"LPT\xC2\xB3:", true}, {"out/NUL", true},       {"C:\\kt\\NUL.png", true},
        {"C:NUL", true},        {"dir\\COM1.x.y", true},
        {"NULL", false},        {"NUL1", false},         {"COM", false},
        {"COM10", false},       {"LPT", false},          {"COMA", false},
        {"COM\xC2\xB4", false}, {"COM\xC2\xB9" "1", false}, {"nul-file.png", false},
        {"CONSOLE", false},     {"photo.png", false},    {"NUL/photo.png", false},
        {"x.NUL", false},       {"C:", false},           {"", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(IsWindowsDeviceName(c.name), c.device) << c.name;
    }
}

namespace {

std::vector<uint8_t> Bytes(const char* text) {
    return std::vector<uint8_t>(text, text + std::char_traits<char>::length(text));
}

std::string ReadBack(const std::string& utf8) {
    std::FILE* f = ktool::OpenFile(utf8, "rb");
    // A failed open comes back as text, so the caller's comparison fails with a readable value.
    if (f == nullptr) return "<cannot open>";
    std::string out;
    char buf[256];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    std::fclose(f);
    return out;
}

// A scratch folder of the test's own, under the current one.
class OutputFile : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = std::string("output_file_test_") +
               ::testing::UnitTest::GetInstance()->current_test_info()->name();
        // Clears what a run that ended before TearDown may have left, so Listing sees this run's
        // files only.
        fs::remove_all(ktool::PathOf(dir_));
        fs::create_directories(ktool::PathOf(dir_));
    }
    void TearDown() override {
        std::error_code ec;
        // Restores the write access that the read-only test takes away, as Windows can refuse to
        // delete such a file. Where there is no target.png the call fails, and ec absorbs that.
        fs::permissions(ktool::PathOf(dir_ + "/target.png"), fs::perms::owner_all, ec);
        fs::remove_all(ktool::PathOf(dir_), ec);
    }
    // The names in the folder, sorted.
    std::vector<std::string> Listing() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(ktool::PathOf(dir_))) {
            names.push_back(ktool::PathText(e.path().filename()));
        }
        // Directory iteration has no specified order.
        std::sort(names.begin(), names.end());
        return names;
    }
    std::string dir_;
};

}  // namespace

TEST_F(OutputFile, UnicodeNamesAreWrittenAndReplaced) {
    const std::string name = "r\xC3\xA9sum\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC.png";  // résumé 日本.png
    ktool::WriteOutput(dir_ + "/" + name, Bytes("first"));
    ktool::WriteOutput(dir_ + "/" + name, Bytes("second"));
    EXPECT_EQ(ReadBack(dir_ + "/" + name), "second");
    // One entry means the second write replaced the first file, and the name survived the round
    // trip as the same UTF-8.
    EXPECT_EQ(Listing(), std::vector<std::string>{name});
}

TEST_F(OutputFile, ReadOnlyFileIsRefusedAndKept) {
#ifndef _WIN32
    if (::geteuid() == 0) GTEST_SKIP() << "root may write any file (tests/tool checks as another user)";
#endif
    const std::string target = dir_ + "/target.png";
    ktool::WriteOutput(target, Bytes("old"));
    // On Windows this sets the read-only attribute.
    fs::permissions(ktool::PathOf(target), fs::perms::owner_read | fs::perms::group_read |
                                               fs::perms::others_read);
    try {
        ktool::WriteOutput(target, Bytes("new"));
        ADD_FAILURE() << "a read-only file was replaced";
    } catch (const ktool::FileError& e) {
        EXPECT_EQ(e.what, "write refused: the file is read-only");
    }
    // The refusal must come before the old content is touched.
    EXPECT_EQ(ReadBack(target), "old");
    EXPECT_EQ(Listing(), std::vector<std::string>{"target.png"});
}

#ifndef _WIN32
TEST_F(OutputFile, ReplacedFileKeepsItsMode) {
    const std::string target = dir_ + "/target.png";
    // Each mode keeps the owner's write bit, without which the second write would be refused. None
    // is 0644, the usual result for a new file under umask 022.
    for (mode_t mode : {0600, 0640, 0755, 0604}) {
        ktool::WriteOutput(target, Bytes("old"));
        ASSERT_EQ(::chmod(target.c_str(), mode), 0);
        ktool::WriteOutput(target, Bytes("new"));
        struct stat st;
        ASSERT_EQ(::stat(target.c_str(), &st), 0);
        // The mask drops the file type bits: 0100640 becomes 0640.
        EXPECT_EQ(st.st_mode & 07777, mode) << std::oct << mode;
        EXPECT_EQ(ReadBack(target), "new");
    }
}
#endif
