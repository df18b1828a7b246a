// Feeds bytes to a reader of a child program's output: a pipe whose writer has
// written them all and gone.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

namespace fuzz {

// The read end; the caller closes it. size must fit the pipe (64 KiB).
inline int PipeWith(const uint8_t* data, size_t size)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) std::abort();
    size_t done = 0;
    while (done < size) {
        ssize_t n = write(fds[1], data + done, size - done);
        if (n <= 0) std::abort();
        done += static_cast<size_t>(n);
    }
    close(fds[1]);
    return fds[0];
}

}  // namespace fuzz
