// Heap string helpers, a date parser and the signed [AAA] section of
// connection definitions and last-login replies.
#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "Buffer.h"
#include "IniReader.h"

// Heap copies (malloc); the caller frees them with free().
char* strcpy_alloc(const char* text);
char* strcat_alloc(const char* first, const char* second);
// At most n characters, always zero-terminated.
char* strncpy_alloc(const char* text, size_t n);
// Cuts the text at its first CR, then at its first LF.
void str_cut_crlf(char* text);

// Accepts "Y-M-D h:m:s +Z" (zone ignored), "Y-M-D", "Y/M/D h:m:s" and "Y/M/D".
// Fields other than the date and time are 0; values are not range-checked.
bool str_to_tm(const char* text, struct tm* out);

// Appends the values of key, key2, key3, ... of section "AAA" (up to the first
// missing one) to buf. A missing key appends nothing and succeeds.
bool read_aaa_value(IniReader* reader, const char* key, Buffer* buf);

// Reads and verifies section "AAA". addresses receive heap copies of Address and
// Address2 (left with the caller also on failure); both ports receive Port and
// both udp_ports UDPTestPort.
bool read_aaa_section(IniReader* reader, EVP_PKEY* public_key, char* addresses[2], uint16_t ports[2],
                      uint16_t udp_ports[2]);
