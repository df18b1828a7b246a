// Read callback of a line reader over a pipe or FIFO that must never block: it
// takes only what the pipe already holds.
#pragma once

#include <cstdint>

#include "ClientSocketReader.h"

// The reader's context points at an int holding the pipe's read descriptor.
// Returns the bytes read (at most the reader's room), 0 when nothing is there
// yet, -1 when the writer has gone (end of file) or the pipe cannot be read.
int32_t _CmdStdoutReader_Read(ClientSocketReader* reader);
