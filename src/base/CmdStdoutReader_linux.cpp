/*
 * Read callback for ClientSocketReader over a pipe: context points to the descriptor. A
 * zero-timeout poll makes it return 0 at once when nothing is ready, instead of blocking. Ready
 * data is read up to room bytes, and end of file or a hard error becomes -1 with the error record
 * set.
 */
#include "CmdStdoutReader_linux.h"

#include <cerrno>
#include <poll.h>
#include <unistd.h>

#include "QelError_linux.h"

int32_t _CmdStdoutReader_Read(ClientSocketReader* reader)
{
    // context must point to an int that holds the descriptor.
    const int fd = *static_cast<const int*>(reader->context);

    pollfd pfd{fd, POLLIN, 0};
    int ready = poll(&pfd, 1, 0);
    if (ready < 0) {
        // An interrupted poll counts as nothing to read yet.
        if (errno == EINTR) return 0;
        QEL_SET_ERROR(QEL_ERR_SYSTEM, errno, "PeekNamedPipe failed");
        return -1;
    }
    if (ready == 0) return 0;
    if (pfd.revents & POLLNVAL) {
        QEL_SET_ERROR(QEL_ERR_SYSTEM, EBADF, "PeekNamedPipe failed");
        return -1;
    }

    // POLLIN, or POLLHUP/POLLERR: the read tells data from end of file.
    ssize_t got = read(fd, reader->write_pos, static_cast<size_t>(reader->room));
    if (got > 0) return static_cast<int32_t>(got);
    // End of file is reported as an EPIPE failure, not as 0, so the caller stops instead of
    // polling again.
    if (got == 0) {
        QEL_SET_ERROR(QEL_ERR_SYSTEM, EPIPE, "ReadFile failed");
        return -1;
    }
    // A read that would block or was interrupted counts as nothing yet.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
    QEL_SET_ERROR(QEL_ERR_SYSTEM, errno, "ReadFile failed");
    return -1;
}
