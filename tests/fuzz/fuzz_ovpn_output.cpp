// OpenVPN's output as the connection reads it from the output FIFO: lines cut out of
// the stream, each looked at for the texts that end or hold up the start.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "ClientSocketReader.h"
#include "OvpnConn.h"
#include "PipeInput.h"
#include "QelUtil.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 60 * 1024) return 0;
    int fd = fuzz::PipeWith(data, size);
    ClientSocketReader* reader = ClientSocketReader_New(&fd, _OvpnConn_ReadOutput);
    if (!reader) std::abort();
    char line[CLIENT_SOCKET_READER_LINE_MAX + 1];
    size_t seen = 0;
    for (;;) {
        int32_t n = ClientSocketReader_Read(reader, line);
        if (n <= 0) break;
        if (n > CLIENT_SOCKET_READER_LINE_MAX) std::abort();
        seen += static_cast<size_t>(n);
        line[n] = '\0';
        str_cut_crlf(line);
        _OvpnConn_ClassifyLine(line);
    }
    // The end of OpenVPN's output: its last piece without a line feed.
    if (reader->partial_len > 0) {
        if (reader->partial_len > CLIENT_SOCKET_READER_LINE_MAX) std::abort();
        std::memcpy(line, reader->partial, static_cast<size_t>(reader->partial_len));
        seen += static_cast<size_t>(reader->partial_len);
        line[reader->partial_len] = '\0';
        str_cut_crlf(line);
        _OvpnConn_ClassifyLine(line);
    }
    // Every byte comes out once, in a line or in the last piece.
    if (seen != size) std::abort();
    std::free(reader);
    close(fd);
    return 0;
}
