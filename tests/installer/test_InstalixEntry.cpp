// The entry layer: action-data syntax, the installer entry frame, the error
// record, error texts and the log line format.
#include <regex>

#include "InstalixTest.h"

using namespace instalixtest;

namespace {

// One action-data text, whether ParseActionData must accept it, and the pairs the map must then
// hold; pairs are checked only for accepted texts.
struct ParseCase {
    const wchar_t* text;
    bool ok;
    std::vector<std::pair<std::string, std::wstring>> pairs;
};

TEST(ActionData, ParsesPairsAsSpecified)
{
    // A repeated key keeps its last value ("/a=1 /a=2" gives 2), keys differ by letter case, and
    // only the quoted part of a value counts ("ab\"c d\"" gives "c d"); a leading tab or an
    // unclosed quote is refused.
    const ParseCase cases[] = {
        {L"", true, {}},
        {L"   ", true, {}},
        {L"x", false, {}},
        {L"/inf", false, {}},
        {L"/k=", true, {{"k", L""}}},
        {L"/k=\"\"", true, {{"k", L""}}},
        {L"/inf=C:\\Program Files\\a.inf", false, {}},
        {L"/inf=\"C:\\Program Files\\a.inf\"", true, {{"inf", L"C:\\Program Files\\a.inf"}}},
        {L"/k=ab\"c d\"", true, {{"k", L"c d"}}},
        {L"/a=1 /a=2", true, {{"a", L"2"}}},
        {L"/A=1 /a=1", true, {{"A", L"1"}, {"a", L"1"}}},
        {L"\t/a=1", false, {}},
        {L"/a=x\ty", true, {{"a", L"x\ty"}}},
        {L"/a=\"q\"/b=1", true, {{"a", L"q"}, {"b", L"1"}}},
        {L"/a=\"open", false, {}},
        {L"/key with blank=v", true, {{"key with blank", L"v"}}},
        {L"/hwid=tovra-tap /ConnName=\"tovra access\"", true, {{"hwid", L"tovra-tap"}, {"ConnName", L"tovra access"}}},
    };
    for (const auto& c : cases) {
        ActionDataMap map;
        HRESULT hr = ParseActionData(c.text, &map);
        SCOPED_TRACE(Narrow(c.text));
        EXPECT_EQ(hr, c.ok ? S_OK : E_INVALIDARG);
        if (!c.ok) continue;
        // Equal sizes show there are no extra keys, so a key given twice is stored once.
        EXPECT_EQ(map.size(), c.pairs.size());
        for (const auto& [k, v] : c.pairs) EXPECT_EQ(ActionData_Get(map, k.c_str()), v);
    }
}

TEST(ErrorText, NamesTheCodeAndItsText)
{
    // A code with no system text keeps only its number in parentheses; for EBUSY (16) the number
    // ends in 0x0010.
    EXPECT_EQ(FormatErrorText(E_INVALIDARG), "The parameter is incorrect. (0x80070057)");
    EXPECT_EQ(FormatErrorText(HR_SECOND_INSTALLATION), "(0x8000400e)");
    EXPECT_EQ(FormatErrorText(HResultFromErrno(EBUSY)), "Device or resource busy (0xa00e0010)");
}

class EntryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        setenv("TOVRA_INSTALL_LOCK", (dir / "install.lock").c_str(), 1);
        unsetenv("TOVRA_XDG_OPEN");
    }
    TempDir dir;
};

TEST_F(EntryTest, MalformedActionDataEnds87WithoutRunningTheAction)
{
    // Both texts fail to parse: the entry frame still logs its leave line, the action never logs
    // its enter line, and the result is 87, the low word of E_INVALIDARG (0x80070057, 0x57 = 87).
    for (const wchar_t* data : {L"x", L"/inf"}) {
        Session s(dir);
        s.Set(L"InstalixData", data);
        EXPECT_EQ(CheckMultiExec(s.Handle()), 87u);
        EXPECT_FALSE(Contains(s.Log(), "CInstalixModule::CheckMultiExec - enter"));
        EXPECT_TRUE(Contains(s.Log(), "CheckMultiExec - leave"));
    }
    // The W entry returns the HRESULT itself, not the installer code.
    EXPECT_EQ(RunCheckMultiExecW(nullptr, nullptr, L"/inf", 1), E_INVALIDARG);
}

TEST_F(EntryTest, HelpAddressWithAQuoteBreaksNoAction)
{
    Session s(dir);
    // The quote inside HelpUrl shows unescaped in the logged data, and the action still reaches
    // its leave line with result 0.
    s.Set(L"InstalixData", L"/bin=/opt/p");
    s.Set(L"HelpUrl", L"guide\".html");
    EXPECT_EQ(CheckMultiExec(s.Handle()), 0u);
    EXPECT_TRUE(Contains(s.Log(), "InstalixData:/bin=/opt/p /HelpUrl=\"guide\".html\""));
    EXPECT_TRUE(Contains(s.Log(), "CInstalixModule::CheckMultiExec - leave"));
}

TEST_F(EntryTest, HelpAddressReachesShowHelpWhole)
{
    std::string opener = dir / "opener";
    WriteFile(opener, "#!/bin/sh\nprintf '%s' \"$1\" > \"" + (dir / "opened") + "\"\n");
    chmod(opener.c_str(), 0755);
    setenv("TOVRA_XDG_OPEN", opener.c_str(), 1);
    // Not as root: the page opens as whoever runs the action.
    chmod(dir.Path().c_str(), 0777);
    // The child runs the action and only reports a result; the parent restores the folder's mode
    // before checking that result.
    pid_t pid = fork();
    if (pid == 0) {
        // Exit 3 marks a failed drop, so the expected exit 0 also shows the drop to 65534 worked.
        if (IsRoot() && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(3);
        Session s(dir);
        s.Set(L"HelpUrl", L"https://example.invalid/a b\"c;$(id)");
        _exit(ShowHelp(s.Handle()) == 0 ? 0 : 1);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    chmod(dir.Path().c_str(), 0755);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0);
    // Byte for byte, so the blank, quote, semicolon and $(id) reached the opener as one argument,
    // unexpanded.
    EXPECT_EQ(ReadFile(dir / "opened"), "https://example.invalid/a b\"c;$(id)");
}

TEST_F(EntryTest, LongPropertyIsReadWhole)
{
    Session s(dir);
    std::wstring value(1500, L'v');
    // "/bin=" plus 1500 letters makes 1505 characters; the log only needs the first 900 letters,
    // while the property comes back whole.
    s.Set(L"InstalixData", L"/bin=" + value);
    EXPECT_EQ(CheckMultiExec(s.Handle()), 0u);
    EXPECT_TRUE(Contains(s.Log(), "InstalixData:/bin=" + std::string(900, 'v')));
    std::wstring got;
    EXPECT_EQ(GetMsiProperty(s.Handle(), L"InstalixData", &got), S_OK);
    EXPECT_EQ(got.size(), 1505u);
}

TEST_F(EntryTest, SecondInstallationSends25001AndEnds1603)
{
    // Both sessions are in one process; the first holds the lock, so the second must end with
    // 1603.
    Session first(dir), second(dir);
    EXPECT_EQ(CheckMultiExec(first.Handle()), 0u);
    testing::internal::CaptureStderr();
    EXPECT_EQ(CheckMultiExec(second.Handle()), 1603u);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(Contains(err, "tovra-access: error 25001: Another installation of tovra-access is running")) << err;
    EXPECT_TRUE(Contains(err, "(0x8000400e)")) << err;
    EXPECT_TRUE(Contains(second.Log(), "E (0x8000400e)"));
}

TEST_F(EntryTest, ErrorRecordCarriesNumberAndSignedCode)
{
    struct Case {
        HRESULT hr;
        const char* number;
    } cases[] = {{HR_SECOND_INSTALLATION, "25001"}, {HR_CERT_WRONG_USAGE, "25003"}, {E_FAIL, "25000"}};
    for (const auto& c : cases) {
        Session s(dir);
        testing::internal::CaptureStderr();
        ReportMsiError(s.Handle(), INSTALLMESSAGE_ERROR, c.hr);
        std::string err = testing::internal::GetCapturedStderr();
        char code[16];
        // The code as eight hex digits of the unsigned HRESULT, as the error record prints it.
        snprintf(code, sizeof code, "0x%08x", static_cast<unsigned>(c.hr));
        EXPECT_TRUE(Contains(err, std::string("error ") + c.number + ":")) << err;
        EXPECT_TRUE(Contains(err, code)) << err;
    }
}

TEST_F(EntryTest, LogLinesHaveTheirPrefixAndLineEnds)
{
    Session s(dir);
    EXPECT_EQ(CheckMultiExec(s.Handle()), 0u);
    g_logger.Log(LOG_WARNING, "ends in crlf\r\n");
    g_logger.Log(LOG_WARNING, "ends in lf\n");
    g_logger.Log(LOG_ERROR, "%s", std::string(3000, 'x').c_str());
    std::vector<std::string> lines = s.LogLines();
    ASSERT_GE(lines.size(), 5u);
    // Pid 1234 gives 000004d2.
    EXPECT_EQ(lines[0], "####### Instalix log PID=" + [] {
        char b[16];
        snprintf(b, sizeof b, "%08x", static_cast<unsigned>(getpid()));
        return std::string(b);
    }() + " #######");
    // Date, time with milliseconds, eight upper-case hex digits, then the level letter.
    std::regex prefix(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} [0-9A-F]{8} [EWI] .*)");
    for (size_t i = 1; i < lines.size(); ++i) EXPECT_TRUE(std::regex_match(lines[i], prefix)) << lines[i];
    std::string log = s.Log();
    EXPECT_TRUE(Contains(log, "W ends in crlf\n"));
    EXPECT_FALSE(Contains(log, "\r"));
    EXPECT_TRUE(Contains(log, "W ends in lf\n"));
    // The long message arrives cut to the line, not empty.
    const std::string& cut = lines.back();
    // The prefix takes 35 characters (24 for date and time, 9 for the hex and its blank, 2 for the
    // level), so 986 of the 3000 x's remain.
    EXPECT_EQ(cut.size(), 1021u);
    EXPECT_EQ(cut.substr(cut.size() - 10), std::string(10, 'x'));
    // Clears the session the global logger was left with, so later tests do not log through this
    // session's handle.
    g_logger.session = 0;
}

}  // namespace
