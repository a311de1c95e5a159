// Failures as the tool reports them: one line per failure, naming the file.
#pragma once

#include <string>

namespace ktool {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// A failure of one file: the message goes out as "ktimage: FILE: what".
struct FileError {
    std::string what;
};

// A usage error found after parsing (for example a format the output name
// does not imply): exit status 2.
struct UsageError {
    std::string what;
};

std::string ErrnoText(int err);

// "-" is shown as <stdin>.
std::string DisplayName(const std::string& path);

// "ktimage: FILE: what" on standard error.
void ReportError(const std::string& file, const std::string& what);

// "ktimage: FILE: warning: what" on standard error; the run still succeeds.
void ReportWarning(const std::string& file, const std::string& what);

}  // namespace ktool
