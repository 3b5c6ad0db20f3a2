// Runs a piece of a test in a child process of its own (fork), for what must happen in
// another process (a lock held elsewhere, a file-size limit, a changed user):
//
//     EXPECT_EQ(testing::in_child([&] { return do_something() ? 0 : 1; }), 0);
//
// The child runs `body` and exits with what it returns (99 when it throws); the result is
// that exit status, or 128 + the number of the signal that ended the child.
#pragma once

#include <cerrno>
#include <utility>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace vendrask::testing {

// Starts `body` in a child process and returns the child's id (-1 when fork fails), for
// tests that run several children at once; wait_child collects each one.
template <class F>
pid_t start_child(F body) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        int rc = 99;
        try {
            rc = body();
        } catch (...) {
        }
        ::_exit(rc);
    }
    return pid;
}

// The child's exit status, or 128 + the number of the signal that ended it (-1 when it
// cannot be collected).
inline int wait_child(pid_t pid) {
    if (pid < 0) return -1;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Starts `count` children, the i-th running body(i), that begin together: each waits
// until all of them have been started. Returns their ids for wait_child (-1 for a fork
// that failed); none when the pipe they wait on cannot be made.
template <class F>
std::vector<pid_t> start_children_together(int count, F body) {
    int go[2];
    if (::pipe(go) != 0) return {};
    std::vector<pid_t> children;
    for (int i = 0; i < count; ++i) {
        children.push_back(start_child([&, i] {
            ::close(go[1]);
            char byte;
            (void)!::read(go[0], &byte, 1);   // end of file once the parent closes its end
            return body(i);
        }));
    }
    ::close(go[0]);
    ::close(go[1]);
    return children;
}

template <class F>
int in_child(F body) {
    return wait_child(start_child(std::move(body)));
}

}  // namespace vendrask::testing
