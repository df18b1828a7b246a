// File copy.
#pragma once

// Copies source to destination byte for byte (destination created or truncated).
// A partly written destination is left in place on failure.
bool File_Copy(const char* source, const char* destination);
