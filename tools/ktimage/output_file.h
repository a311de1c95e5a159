// Output files. A new file or a regular one is written under a temporary
// name in its folder and renamed into place, so a failure never leaves a
// partial file under the final name; a symbolic link is followed and its
// target replaced that way. A replaced file keeps its mode (and its owner
// and group where the user may set them); its other hard links, if any,
// keep the old contents. A file the user may not write (on Windows: with
// the read-only attribute) is refused. Devices, FIFOs and sockets (and on
// Windows the reserved device names such as NUL and CON) are written
// directly.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ktool {

// Removes the temporary file being written when SIGINT or SIGTERM ends the
// run.
void RemoveTempOnSignals();

// True for the names Windows reserves for devices (CON, PRN, AUX, NUL,
// CONIN$, CONOUT$, COM0 to COM9 and LPT0 to LPT9, with the superscripts
// ¹ ² ³ as digits too), in any case, in any folder, with any extension and
// with a trailing colon. The name is UTF-8.
bool IsWindowsDeviceName(const std::string& path);

// Writes bytes to path ("-": standard output); throws FileError.
void WriteOutput(const std::string& path, const std::vector<uint8_t>& bytes);

}  // namespace ktool
