// Captures what the process writes to its standard error (file descriptor 2) while
// the object lives, for tests that check real output lines:
//
//     vendrask::testing::StderrCapture err;
//     log.warning("...");
//     std::vector<std::string> lines = err.lines();   // stops capturing
//
// fd 2 is redirected to a temporary file and put back by finish() (or the destructor).
// Not for concurrent use by two captures at once.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace vendrask::testing {

class StderrCapture {
public:
    StderrCapture();
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;
    ~StderrCapture();

    // Stops capturing (once) and returns everything written since construction.
    std::string finish();
    // finish(), split on "\n" (a final line break ends the last line; it does not
    // start an empty one).
    std::vector<std::string> lines();

private:
    std::FILE* file_ = nullptr;
    int saved_fd_ = -1;
    bool done_ = false;
    std::string text_;
};

}  // namespace vendrask::testing
