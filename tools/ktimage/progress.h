// A progress bar on standard error, shown only on a terminal and only once
// the work has taken a while.
#pragma once

#include <chrono>
#include <string>

namespace ktool {

class Progress {
public:
    Progress(std::string label, int total, bool enabled);
    ~Progress() { Finish(); }
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    // done of total items finished.
    void Update(int done);
    // Clears the bar's line, if shown, so that other output can follow.
    void Finish();

private:
    std::string label_;
    int total_;
    bool enabled_;
    bool shown_ = false;
    std::chrono::steady_clock::time_point start_, last_;
};

}  // namespace ktool
