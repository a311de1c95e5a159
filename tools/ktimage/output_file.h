// Output files: written under a temporary name in the same folder and
// renamed into place, so a failure never leaves a partial file under the
// final name.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ktool {

// Removes the temporary file being written when SIGINT or SIGTERM ends the
// run.
void RemoveTempOnSignals();

// Writes bytes to path ("-": standard output); throws FileError.
void WriteOutput(const std::string& path, const std::vector<uint8_t>& bytes);

}  // namespace ktool
