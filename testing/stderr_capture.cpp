/*
 * Points descriptor 2 at a temporary file and keeps a duplicate of the old target, so stream
 * output and direct writes are caught alike. finish() restores the descriptor before it reads the
 * file back; lines() and the destructor go through it, and later calls return the stored text.
 */
#include "testing/stderr_capture.hpp"

#include <unistd.h>

#include <stdexcept>

namespace vendrask::testing {

StderrCapture::StderrCapture() {
    // Text buffered earlier goes to the old target, not into the capture.
    std::fflush(stderr);
    file_ = std::tmpfile();
    if (file_ == nullptr) throw std::runtime_error("StderrCapture: cannot create a temporary file");
    saved_fd_ = ::dup(2);
    if (saved_fd_ < 0 || ::dup2(::fileno(file_), 2) < 0) {
        std::fclose(file_);
        throw std::runtime_error("StderrCapture: cannot redirect standard error");
    }
}

StderrCapture::~StderrCapture() {
    try {
        finish();
    } catch (...) {
    }
}

std::string StderrCapture::finish() {
    if (done_) return text_;
    done_ = true;
    std::fflush(stderr);
    ::dup2(saved_fd_, 2);
    ::close(saved_fd_);
    std::rewind(file_);
    char buf[4096];
    std::size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) text_.append(buf, n);
    std::fclose(file_);
    file_ = nullptr;
    return text_;
}

std::vector<std::string> StderrCapture::lines() {
    const std::string& text = finish();
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            out.push_back(text.substr(start));
            break;
        }
        // "a\n\nb" gives "a", "" and "b": empty lines in the middle are kept.
        out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

}  // namespace vendrask::testing
