/*
 * Writes failures and warnings as single lines on standard error; both reporters pass the file
 * through DisplayName, so standard input gets a readable name instead of "-".
 */
#include "tools/ktimage/errors.h"

#include <cstring>
#include <iostream>

namespace ktool {

std::string ErrnoText(int err) { return std::strerror(err); }

std::string DisplayName(const std::string& path) { return path == "-" ? "<stdin>" : path; }

void ReportError(const std::string& file, const std::string& what) {
    std::cerr << "ktimage: " << DisplayName(file) << ": " << what << std::endl;
}

void ReportWarning(const std::string& file, const std::string& what) {
    std::cerr << "ktimage: " << DisplayName(file) << ": warning: " << what << std::endl;
}

}  // namespace ktool
