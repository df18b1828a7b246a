// The exports the installer and the runner call. Only these names leave the
// library (see Instalix64.map).
#include <unistd.h>

#include <clocale>
#include <new>

#include "InstalixModule.h"

// extern "C" keeps each name unmangled so callers find it by its plain name, and default
// visibility marks it for export.
#define INSTALIX_EXPORT extern "C" __attribute__((visibility("default")))

// A single module object for the whole library, and every entry below calls a member of it.
CInstalixModule g_module;

namespace {

using Member = HRESULT (CInstalixModule::*)(void*, const ActionDataMap&);

// Runs when the library is loaded, before any entry. setlocale with "" takes the locale from the
// environment, which governs wide-text conversion such as %ls.
__attribute__((constructor)) void OnLoad()
{
    g_logger.threshold = LOG_INFO;
    setlocale(LC_ALL, "");
}

void Banner(MSIHANDLE session)
{
    g_logger.session = session;
    g_logger.Log(LOG_BANNER, "####### Instalix log PID=%08x #######", static_cast<unsigned>(getpid()));
}

// Returns an installer status. A negative HRESULT from reading HelpUrl or from parsing gives its
// low 16 bits (0x80070002 gives 2). A failing module call or bad_alloc gives
// ERROR_INSTALL_FAILURE. Otherwise the result is the low 16 bits of the call's result.
uint32_t RunInstallerEntry(MSIHANDLE session, const char* name, Member member)
{
    Banner(session);
    CLogScope scope(name);
    try {
        std::wstring text, helpUrl;
        GetMsiProperty(session, L"InstalixData", &text);
        HRESULT hr = GetMsiProperty(session, L"HelpUrl", &helpUrl);
        if (hr < 0) {
            g_logger.LogText(LOG_ERROR, FormatErrorText(hr));
            return static_cast<uint32_t>(hr) & 0xffffu;
        }
        // The help address joins the map after parsing, not as text: a quote in
        // it would otherwise end the quoted value early and break every action.
        std::wstring shown = text;
        if (!helpUrl.empty()) shown += L" /HelpUrl=\"" + helpUrl + L"\"";
        // The logged line shows the help address as an extra quoted option, while the map receives
        // it separately below.
        g_logger.Log(LOG_INFO, "InstalixData:%ls", shown.c_str());
        ActionDataMap map;
        hr = ParseActionData(text.c_str(), &map);
        if (hr < 0) return static_cast<uint32_t>(hr) & 0xffffu;
        // Set after parsing, so a HelpUrl inside InstalixData is replaced by the property's value.
        if (!helpUrl.empty()) map["HelpUrl"] = helpUrl;
        hr = (g_module.*member)(nullptr, map);
        if (hr < 0) {
            g_logger.LogText(LOG_ERROR, FormatErrorText(hr));
            ReportMsiError(session, INSTALLMESSAGE_ERROR, hr);
            return ERROR_INSTALL_FAILURE;
        }
        return static_cast<uint32_t>(hr) & 0xffffu;
    } catch (const std::bad_alloc&) {
        g_logger.LogText(LOG_ERROR, FormatErrorText(E_OUTOFMEMORY));
        ReportMsiError(session, INSTALLMESSAGE_ERROR, E_OUTOFMEMORY);
        return ERROR_INSTALL_FAILURE;
    }
}

HRESULT RunRundllEntry(void* window, const wchar_t* commandLine, const char* name, Member member)
{
    CLogScope scope(name);
    try {
        ActionDataMap map;
        // A null command line parses as empty text, so the member runs with whatever map that
        // yields.
        HRESULT hr = ParseActionData(commandLine ? commandLine : L"", &map);
        if (hr < 0) {
            g_logger.LogText(LOG_ERROR, FormatErrorText(hr));
            return hr;
        }
        return (g_module.*member)(window, map);
    } catch (const std::bad_alloc&) {
        g_logger.LogText(LOG_ERROR, FormatErrorText(E_OUTOFMEMORY));
        return E_OUTOFMEMORY;
    }
}

}  // namespace

INSTALIX_EXPORT uint32_t InstallDevice(MSIHANDLE session)
{
    return RunInstallerEntry(session, "InstallDevice", &CInstalixModule::InstallDevice);
}

INSTALIX_EXPORT uint32_t UninstallDevice(MSIHANDLE session)
{
    return RunInstallerEntry(session, "UninstallDevice", &CInstalixModule::UninstallDevice);
}

INSTALIX_EXPORT uint32_t CheckMultiExec(MSIHANDLE session)
{
    return RunInstallerEntry(session, "CheckMultiExec", &CInstalixModule::CheckMultiExec);
}

INSTALIX_EXPORT uint32_t RemoveRakAll(MSIHANDLE session)
{
    return RunInstallerEntry(session, "RemoveRakAll", &CInstalixModule::RemoveRakAll);
}

INSTALIX_EXPORT uint32_t ShowHelp(MSIHANDLE session)
{
    return RunInstallerEntry(session, "ShowHelp", &CInstalixModule::ShowHelp);
}

// This entry skips property parsing and the module, and hands the session straight to
// CheckQelExecWork.
INSTALIX_EXPORT uint32_t CheckQelExec(MSIHANDLE session)
{
    Banner(session);
    CLogScope scope("CheckQelExec");
    return CheckQelExecWork(session);
}

// The W entries receive a window, an unused pointer, the wide command line and an unused int, and
// only the window and the command line are passed on.
INSTALIX_EXPORT HRESULT RunInstallDeviceW(void* window, void*, const wchar_t* commandLine, int)
{
    return RunRundllEntry(window, commandLine, "RunInstallDeviceW", &CInstalixModule::InstallDevice);
}

INSTALIX_EXPORT HRESULT RunUninstallDeviceW(void* window, void*, const wchar_t* commandLine, int)
{
    return RunRundllEntry(window, commandLine, "RunUninstallDeviceW", &CInstalixModule::UninstallDevice);
}

INSTALIX_EXPORT HRESULT RunCheckMultiExecW(void* window, void*, const wchar_t* commandLine, int)
{
    return RunRundllEntry(window, commandLine, "RunCheckMultiExecW", &CInstalixModule::CheckMultiExec);
}

INSTALIX_EXPORT HRESULT RunRemoveRakAllW(void* window, void*, const wchar_t* commandLine, int)
{
    return RunRundllEntry(window, commandLine, "RunRemoveRakAllW", &CInstalixModule::RemoveRakAll);
}

INSTALIX_EXPORT HRESULT RunShowHelpW(void* window, void*, const wchar_t* commandLine, int)
{
    return RunRundllEntry(window, commandLine, "RunShowHelpW", &CInstalixModule::ShowHelp);
}

// Exported with the rest, it does no work and returns 0.
INSTALIX_EXPORT int DebugEntryPointW() { return 0; }
