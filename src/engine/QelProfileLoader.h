// Version line and dispatch of connection definition files.
#pragma once

#include <cstdint>

// Parses the first line of a definition file: "TRK 1" anywhere is version 1.0;
// otherwise "TRK<major> <minor>". False (code 16) for any other line.
bool _LoadVersion(const char* line, int32_t* major, int32_t* minor);
