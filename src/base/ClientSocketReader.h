// Cuts LF-terminated lines out of whatever a read callback delivers in chunks:
// a socket's replies or a child program's output through a pipe.
#pragma once

#include <cstdint>

constexpr int32_t CLIENT_SOCKET_READER_BUFFER_SIZE = 1024;
// Longest piece one read returns; the caller's line buffer holds at least this.
constexpr int32_t CLIENT_SOCKET_READER_LINE_MAX = 1023;

struct ClientSocketReader;

// Puts 1 to room bytes at write_pos and returns the count; 0 when there is
// nothing to read (peer closed, empty pipe); negative on failure, with the
// error record set.
typedef int32_t (*ClientSocketReaderReadFunc)(ClientSocketReader* reader);

struct ClientSocketReader {
    void* context;  // what the callback reads from
    ClientSocketReaderReadFunc read;
    char* write_pos;  // where the callback puts bytes (buffer's start)
    int32_t room;     // how many it may put there
    char buffer[CLIENT_SOCKET_READER_BUFFER_SIZE];  // the last chunk read
    char* cursor;  // next unread byte of the chunk; null when it is used up
    char* last;    // last byte of the chunk
    // A line whose end has not arrived yet when the callback had nothing more:
    // kept here and handed back whole once its line feed comes.
    char partial[CLIENT_SOCKET_READER_LINE_MAX];
    int32_t partial_len;
};

// A zeroed reader with its context and callback set; it owns nothing and is
// released with free().
ClientSocketReader* ClientSocketReader_New(void* context, ClientSocketReaderReadFunc read);
// Copies the next line, its LF (and CR) included, into line (room for
// CLIENT_SOCKET_READER_LINE_MAX bytes, not zero-terminated) and returns its
// length. A longer line comes in pieces of CLIENT_SOCKET_READER_LINE_MAX bytes.
// Returns the callback's result when it is 0 or less; a line begun before it
// is kept and returned whole by a later call.
int32_t ClientSocketReader_Read(ClientSocketReader* reader, char* line);
