// The IPv6 prefix policy of the machine: glibc's address-selection table
// (gai.conf). While OpenVPN runs, IPv4-mapped addresses ("::ffff:0:0/96") are
// preferred, because the tunnel carries IPv4 only. The change is a bind mount
// over the gai.conf path, so it never outlives a reboot and the real file is
// never edited.
#pragma once

#include <cstdint>
#include <functional>

constexpr const char NETSH_CMD_MAPPED_PREFIX[] = "::ffff:0:0/96";
// The table written in place of gai.conf, in the runtime dir.
constexpr const char NETSH_CMD_GAI_FILE_NAME[] = "brenmoor.tovra.tovra-duvuva.gai.conf";
constexpr int32_t NETSH_CMD_MAX_POLICIES = 128;

struct PrefixPolicy {
    int32_t precedence;
    char prefix[64];  // as written, e.g. "::ffff:0:0/96"
};

struct PrefixPolicyTable {
    int32_t count;
    bool builtIn;  // gai.conf has no precedence line: glibc's own table
    PrefixPolicy entries[NETSH_CMD_MAX_POLICIES];
};

// The precedence table in force: gai.conf's precedence lines, or glibc's built-in
// table when it has none.
bool NetshCmd_ShowPrefixPolicies(PrefixPolicyTable* table);
// Saves the precedence of "::ffff:0:0/96" and raises it to the highest other one + 10;
// note gets the saved value before the raise is made. A prefix that is not listed: true,
// nothing changed, nothing noted.
bool NetshCmd_SetPrefixPolicy(const std::function<void(int32_t saved)>& note = {});
// Puts the saved precedence back (drops the bind mount). Nothing saved: true.
bool NetshCmd_RestorePrefixPolicy();
// Takes over the raise that an earlier run of the service noted with its saved precedence,
// so that the next restore puts it back.
void NetshCmd_TakeOverRaise(int32_t saved);

// The precedence saved by the last raise; negative when none.
int32_t NetshCmd_GetSavedPrecedence();

// Internal, open for the tests.
// One gai.conf line "precedence <prefix> <value>" (comments and blanks allowed).
bool _ParsePrefixPolicyLine(const char* line, int32_t* precedence, char* prefix, uint32_t room);
// Whether the mount in view at the gai.conf path is a bind mount of our table.
bool _NetshCmd_IsRaised(bool* raised);
// Unmounts our tables from the gai.conf path, however many are stacked there.
bool _NetshCmd_DropMounts();
