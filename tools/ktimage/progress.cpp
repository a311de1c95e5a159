/*
 * Redraws one terminal line in place, with shown_ telling Finish whether there is a bar to erase.
 */
#include "tools/ktimage/progress.h"

#include <cstdint>
#include <cstdio>
#include <utility>

#include "tools/ktimage/platform.h"

namespace ktool {

Progress::Progress(std::string label, int total, bool enabled)
    : label_(std::move(label)), total_(total), enabled_(enabled && IsTerminal(stderr)),
      start_(std::chrono::steady_clock::now()) {}

void Progress::Update(int done) {
    if (!enabled_) return;
    auto now = std::chrono::steady_clock::now();
    if (!shown_ && now - start_ < std::chrono::milliseconds(500)) return;
    // The last item skips the 100 ms limit, so a visible bar ends full.
    if (shown_ && now - last_ < std::chrono::milliseconds(100) && done < total_) return;
    last_ = now;
    shown_ = true;
    const int width = 30;
    // 7 of 20 gives 7 * 30 / 20 = 10 marks; 64 bits keep the product from overflowing.
    int filled = total_ > 0 ? static_cast<int>(static_cast<int64_t>(done) * width / total_) : width;
    std::string bar(static_cast<size_t>(filled), '#');
    bar.append(static_cast<size_t>(width - filled), '.');
    std::fprintf(stderr, "\r%s [%s] %d/%d", label_.c_str(), bar.c_str(), done, total_);
    std::fflush(stderr);
}

void Progress::Finish() {
    if (shown_) {
        std::fprintf(stderr, "\r\033[K");
        std::fflush(stderr);
        // Lets the destructor call Finish again without effect.
        shown_ = false;
    }
}

}  // namespace ktool
