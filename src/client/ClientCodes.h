// The client's 32-bit failure codes: the client's own (facility 0) and engine failures (facility 12).
#pragma once

#include <cstdint>

using HRESULT = int32_t;

constexpr uint32_t CODE_FAILURE_BIT = 0x80000000u;
constexpr uint32_t CODE_CUSTOMER_BIT = 0x20000000u;
constexpr uint32_t FACILITY_QEL_CLIENT = 0;
constexpr uint32_t FACILITY_QEL_ENGINE = 12;
constexpr uint32_t QEL_CLIENT_CODE_BASE = 0xA0000000u;
constexpr uint32_t QEL_ENGINE_CODE_BASE = 0xA00C0000u;

constexpr uint32_t QelClientCode(uint32_t n) { return QEL_CLIENT_CODE_BASE + n; }
constexpr uint32_t QelEngineCode(uint32_t engineCode) { return QEL_ENGINE_CODE_BASE | engineCode; }
constexpr uint32_t CodeFacility(uint32_t code) { return (code >> 16) & 0x1FFF; }
constexpr bool CodeFailed(uint32_t code) { return (code & CODE_FAILURE_BIT) != 0; }

// A failed system call inside a handler, as an HRESULT of facility 7 with errno in the low bits.
constexpr uint32_t HResultFromErrno(int err) { return err <= 0 ? 0 : (0x80070000u | (uint32_t(err) & 0xFFFF)); }
constexpr uint32_t E_ABORT_CODE = 0x80004004u;
constexpr uint32_t E_FAIL_CODE = 0x80004005u;

// Codes of the client facility.
constexpr uint32_t CODE_UNKNOWN_PROFILE = 0xA0000000u;     // also the general fallback text
constexpr uint32_t CODE_BAD_ARGUMENT = 0xA0000002u;
constexpr uint32_t CODE_NO_BOX_ADDRESS = 0xA0000003u;
constexpr uint32_t CODE_NO_CREDENTIALS = 0xA0000004u;
constexpr uint32_t CODE_BROWSER_FAILED = 0xA0000007u;
constexpr uint32_t CODE_EXPIRED = 0xA0000008u;
constexpr uint32_t CODE_CONNECTION_LOST = 0xA0000009u;
constexpr uint32_t CODE_OVERWRITE_PUBLISHED = 0xA000000Bu;
constexpr uint32_t CODE_MAX_TIME_REACHED = 0xA000000Cu;
constexpr uint32_t CODE_NOT_CONTINUED = 0xA000000Du;
constexpr uint32_t CODE_SESSION_DISCONNECTED = 0xA000000Eu;
constexpr uint32_t CODE_IMPORT_WHILE_CONNECTED = 0xA000000Fu;
constexpr uint32_t CODE_IMPORT_WHILE_WIZARD = 0xA0000010u;
constexpr uint32_t CODE_NO_DOCUMENTS_FOLDER = 0xA0000011u;

// Codes of the engine facility that the client raises itself.
constexpr uint32_t CODE_ENVKEY_RESET = 0xA00C00E1u;
constexpr uint32_t CODE_BROKER_UNREACHABLE = 0xA00C0020u;
constexpr uint32_t CODE_DEFINITION_BROKEN = 0xA00C0100u;

// Thrown inside a handler and caught at its edge.
struct HResultError {
    uint32_t code;
};

// Message box results, with the values the log lines show.
enum : int { IDOK = 1, IDCANCEL = 2, IDYES = 6, IDNO = 7 };
