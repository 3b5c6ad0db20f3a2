// Runs a piece of a test in a child process of its own (fork), for what must happen in
// another process (a lock held elsewhere, a file-size limit, a changed user):
//
//     EXPECT_EQ(testing::in_child([&] { return do_something() ? 0 : 1; }), 0);
//
// The child runs `body` and exits with what it returns (99 when it throws); the result is
// that exit status, or 128 + the number of the signal that ended the child.
#pragma once

#include <cerrno>

#include <sys/wait.h>
#include <unistd.h>

namespace vendrask::testing {

template <class F>
int in_child(F body) {
    const pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        int rc = 99;
        try {
            rc = body();
        } catch (...) {
        }
        ::_exit(rc);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace vendrask::testing
