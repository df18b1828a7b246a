// What the engine must know about the PC: a stable machine identity turned into
// the machine key, the host name, the charset to announce, the OS version and
// the user-agent text. Client and launcher compute the same values on one PC.
#pragma once

#include <cstddef>
#include <cstdint>

// Machine key: SHA-256 of the machine id text followed by the store key; falls
// back to the machine-id file when the firmware table gives no usable identity.
// False (code 255) when the published firmware image cannot be read: falling
// back then would switch the identity and lose every stored key.
bool SystemInfo_GetUniqueId(uint8_t out[32]);
// Fallback machine key: SHA-256 of the machine-id file's first line with its
// terminating zero byte, followed by the store key.
bool SystemInfo_GetOldUniqueId(uint8_t out[32]);
// The 32 bytes of the store key: the setting "StoreKey" of section
// "tovra-access" in the config file, or the built-in default when not set.
bool SystemInfo_GetStoreKey(uint8_t out[32]);

// Machine id text from the published firmware image: the system UUID, or the
// manufacturer followed by the serial number. False on any problem (logged).
bool _SystemInfo_GetSmbiosId(char out[128]);
// version = major * 256 + minor.
bool _SystemInfo_GetUuidStr(const uint8_t uuid[16], uint32_t version, char out[128]);
// Copies string `number` of the structure at `structure`; nothing at or past
// `table_end` is read.
bool _SystemInfo_GetSmbiosString(const uint8_t* structure, const uint8_t* table_end, uint8_t number, char* out,
                                 size_t room);
// SHA-256 of the bytes followed by the store key.
bool _SystemInfo_Digest(const void* bytes, uint32_t length, uint8_t out[32]);

const char* SystemInfo_Charset();
bool SystemInfo_HostName(char out[128]);
bool SystemInfo_OSVersion(char out[128]);
// "%s %s /%s; %s": the three texts (at most 31 characters each), then the OS version.
bool SystemInfo_UserAgent(char out[128], const char* text1, const char* text2, const char* text3);
// The OS version text from uname's fields.
void _SystemInfo_FormatOSVersion(const char* sysname, const char* release, const char* machine, char out[128]);

// Run by the launcher at its start: writes a world-readable image of the
// firmware table (raw layout: calling method, major, minor, DMI revision,
// 32-bit little-endian length, structure table) that both sides then read.
// Null arguments take the configured paths. A machine without tables gets an
// empty image.
bool SystemInfo_PublishFirmwareImage(const char* tables_dir, const char* image_path);
