/*
 * Hands out one LF-terminated line per call from chunks that the callback puts into the reader's
 * buffer. cursor and last track the current chunk across calls, and a null cursor asks for a
 * refill. When the callback has nothing, a line begun in this call is saved in partial and put
 * back in front at the next call. A line stops at its LF or at CLIENT_SOCKET_READER_LINE_MAX
 * bytes.
 */
#include "ClientSocketReader.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "QelError_linux.h"
#include "QelLogger.h"

ClientSocketReader* ClientSocketReader_New(void* context, ClientSocketReaderReadFunc read)
{
    // calloc zeroes cursor and partial_len, so the first Read starts by calling the callback.
    auto* reader = static_cast<ClientSocketReader*>(std::calloc(1, sizeof(ClientSocketReader)));
    if (!reader) {
        QEL_SET_ERROR(QEL_ERR_SYSTEM, errno, "malloc failed");
        return nullptr;
    }
    reader->context = context;
    reader->read = read;
    return reader;
}

int32_t ClientSocketReader_Read(ClientSocketReader* reader, char* line)
{
    int32_t copied = 0;
    // A saved prefix is always shorter than CLIENT_SOCKET_READER_LINE_MAX, since a full piece is
    // returned rather than kept.
    if (reader->partial_len > 0) {
        copied = reader->partial_len;
        std::memcpy(line, reader->partial, static_cast<size_t>(copied));
        reader->partial_len = 0;
    }

    for (;;) {
        if (!reader->cursor) {
            // Each refill starts at the buffer's start with the full room, so it happens only
            // after the last chunk is used up.
            reader->write_pos = reader->buffer;
            reader->room = CLIENT_SOCKET_READER_BUFFER_SIZE;
            int32_t got = reader->read(reader);
            if (got <= 0) {
                // A pipe may simply have nothing yet in the middle of a line.
                if (copied > 0) {
                    std::memcpy(reader->partial, line, static_cast<size_t>(copied));
                    reader->partial_len = copied;
                }
                return got;
            }
            if (got > CLIENT_SOCKET_READER_BUFFER_SIZE) got = CLIENT_SOCKET_READER_BUFFER_SIZE;
            reader->cursor = reader->buffer;
            // last is inclusive: a 5-byte chunk gives last at buffer + 4.
            reader->last = reader->buffer + got - 1;
            if (!std::memchr(reader->buffer, '\n', static_cast<size_t>(got))) QEL_LOG_INFO("LF not found");
        }

        const char c = *reader->cursor;
        line[copied++] = c;
        reader->cursor = reader->cursor == reader->last ? nullptr : reader->cursor + 1;
        // With LINE_MAX 1023, a 2000-byte line comes back as 1023 bytes, then 977 ending in its
        // LF.
        if (c == '\n' || copied == CLIENT_SOCKET_READER_LINE_MAX) return copied;
    }
}
