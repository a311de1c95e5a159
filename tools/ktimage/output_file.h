// Output files. A new file or a regular one is written under a temporary
// name in its folder and renamed into place, so a failure never leaves a
// partial file under the final name; a symbolic link is followed and its
// target replaced that way. Devices, FIFOs and sockets (and on Windows the
// reserved device names such as NUL and CON) are written directly.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ktool {

// Removes the temporary file being written when SIGINT or SIGTERM ends the
// run.
void RemoveTempOnSignals();

// True for the names Windows reserves for devices (NUL, CON, COM1, ...), in
// any case and with any extension.
bool IsWindowsDeviceName(const std::string& path);

// Writes bytes to path ("-": standard output); throws FileError.
void WriteOutput(const std::string& path, const std::vector<uint8_t>& bytes);

}  // namespace ktool
