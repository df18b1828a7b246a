// The root-owned settings file (INI text, section "tovra-access") that the
// package writes and both the client and the launcher read.
#pragma once

// *value receives a malloc'ed copy of the key's value, or null when the file or
// the key is missing (the caller then uses its default). False (code 255) when
// the file exists but cannot be read, or when memory runs out.
bool ConfigFile_Read(const char* key, char** value);
