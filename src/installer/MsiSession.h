// The installer session that the custom actions talk to: properties, records,
// messages to the installer log and the error table. The runner (or a test)
// opens a session and hands its handle to an installer entry; the entries use
// the Msi* calls below, as a custom action does with the installer's own API.
#pragma once

#include <cstdint>
#include <cwchar>

extern "C" {

typedef uint32_t MSIHANDLE;

// Installer message kinds (the high byte of the message type).
#define INSTALLMESSAGE_ERROR 0x01000000
#define INSTALLMESSAGE_WARNING 0x02000000
#define INSTALLMESSAGE_INFO 0x04000000

// Windows error codes the session answers with.
#define ERROR_SUCCESS 0u
#define ERROR_INVALID_HANDLE 6u
#define ERROR_INVALID_PARAMETER 87u
#define ERROR_MORE_DATA 234u

// Copies the property (empty when not set) into buf; ERROR_MORE_DATA with *cch =
// its length without the NUL when buf (*cch characters) is too small.
unsigned MsiGetPropertyW(MSIHANDLE session, const wchar_t* name, wchar_t* buf, uint32_t* cch);
// Sets (or, with an empty value, clears) a property; 0 or a Windows error.
unsigned MsiSetPropertyW(MSIHANDLE session, const wchar_t* name, const wchar_t* value);
// A record of fields 1..fields (0 when out of memory); closed with MsiCloseHandle.
MSIHANDLE MsiCreateRecord(unsigned fields);
unsigned MsiRecordSetInteger(MSIHANDLE record, unsigned field, int value);
unsigned MsiRecordSetStringA(MSIHANDLE record, unsigned field, const char* value);
// INFO: field 1 is one log line. ERROR: field 1 is an error number of the error
// table, field 2 the failing code; the message is shown on standard error.
// WARNING: field 1 is a text shown on standard error (unless the log goes there).
// Without a session (handle 0) a line goes to standard error. Returns 0 or -1.
int MsiProcessMessage(MSIHANDLE session, int type, MSIHANDLE record);
unsigned MsiCloseHandle(MSIHANDLE handle);

// ---- the installer's side

// A session whose log lines go to logFd (standard error when -1). 0 when out of memory.
MSIHANDLE MsiSession_Open(int logFd);
// Seeds a property before an action runs (not reported as set by the action).
unsigned MsiSession_SetPropertyW(MSIHANDLE session, const wchar_t* name, const wchar_t* value);
// Calls fn for each property that an action set during the session.
void MsiSession_ForEachSetProperty(MSIHANDLE session, void (*fn)(const wchar_t* name, const wchar_t* value, void* ctx),
                                   void* ctx);
// The error table's text for an error number (a fallback text for unknown ones).
const char* MsiSession_ErrorText(int number);
}
