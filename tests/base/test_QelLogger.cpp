/*
 * Tests the file logger. QelLogger_Open opens or appends to the live file and records its size.
 * Before each QelLogger_Write adds a stamped line of tag and message, the live file is rotated
 * into numbered generations when it is over the size limit or was last written on an earlier day.
 * The error, debug and process-wide instance paths build on that write. The routing-table dump and
 * the ICMP echo diagnostics are checked inside network namespaces of their own. LoggerTest gives
 * each test a new temporary folder and closes whatever file the logger left open.
 */
#include "QelLogger.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <linux/capability.h>
#include <sched.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// A local time stamp is "YYYY/MM/DD HH:MM:SS " and 20 characters long, which is why a stamp is
// taken below with substr(0, 20).
const std::string kStamp = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )";

std::string ReadAll(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void WriteAll(const fs::path& p, const std::string& content)
{
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << content;
}

// A final LF yields no empty last line, and a '\r' would stay inside its line.
std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

void SetMtime(const fs::path& p, time_t when)
{
    // Sets both the access and modification times to when.
    timeval tv[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(utimes(p.c_str(), tv), 0) << std::strerror(errno);
}

// The one line a fresh log file holds after one write, with the stamp stripped.
std::string StripStamp(const std::string& line)
{
    std::smatch m;
    // A line without a stamp comes back marked, so a comparison fails and shows the line instead
    // of matching by chance.
    if (!std::regex_search(line, m, std::regex("^" + kStamp))) return "<no stamp>" + line;
    return line.substr(static_cast<size_t>(m.length(0)));
}

class LoggerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the XXXXXX in place, giving each test a folder of its own.
        char tmpl[] = "/tmp/qellogger-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        log_ = dir_ / "tovra.log";
    }
    void TearDown() override
    {
        // The logger's fields are reached directly. A test may have left a file open, and closing
        // it here lets remove_all delete the folder.
        if (lg_.file) std::fclose(lg_.file);
        lg_.file = nullptr;
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    // Generation names are the live path with a suffix such as ".1" appended.
    std::string Gen(const std::string& suffix) const { return log_.string() + suffix; }

    // Every name in the folder, as suffixes of the live file's name ("" for the live file itself).
    std::set<std::string> Suffixes() const
    {
        std::set<std::string> out;
        const std::string base = log_.filename().string();
        for (const auto& e : fs::directory_iterator(dir_)) {
            std::string name = e.path().filename().string();
            // A name that does not start with the live name gets a "?" prefix, so an unexpected
            // file makes a set comparison fail.
            out.insert(name.rfind(base, 0) == 0 ? name.substr(base.size()) : "?" + name);
        }
        return out;
    }

    fs::path dir_;
    fs::path log_;
    // The value-initialised logger has a null file, which the tests treat as not open.
    QelLogger lg_{};
};

TEST_F(LoggerTest, LineHasLocalStampTagBlankMessageAndLf)
{
    ASSERT_TRUE(QelLogger_Open(&lg_, log_.c_str(), 7, 1048576, false));
    char before[64], after[64];
    // The stamps taken before and after bracket the line's stamp. Plain string comparison orders
    // them because every field is fixed-width, most significant first.
    ASSERT_TRUE(_QelLogger_GetTimeStr(before, sizeof before));
    QelLogger_Write(&lg_, "[info]", "System Routing Table");
    // The message is text, never a format.
    QelLogger_Write(&lg_, "0000abcd [warn]", "100% done %s %d %n %%");
    ASSERT_TRUE(_QelLogger_GetTimeStr(after, sizeof after));

    std::string text = ReadAll(log_);
    EXPECT_EQ(text.find('\r'), std::string::npos);
    ASSERT_EQ(text.back(), '\n');
    auto lines = Lines(text);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(kStamp + R"(\[info\] System Routing Table)"))) << lines[0];
    std::string stamp = lines[0].substr(0, 20);
    EXPECT_GE(stamp, std::string(before));
    EXPECT_LE(stamp, std::string(after));
    EXPECT_EQ(StripStamp(lines[1]), "0000abcd [warn] 100% done %s %d %n %%");
    // current_size counts every byte in the file, including the LFs.
    EXPECT_EQ(lg_.current_size, text.size());
}

TEST_F(LoggerTest, OpenAppendsToExistingFileAndCountsItsSize)
{
    WriteAll(log_, "earlier line\n");
    // A size limit of 0 rotates by day only, as TodaysLogKeepsGrowing shows. The existing "earlier
    // line\n" is 12 characters plus LF, which is 13.
    ASSERT_TRUE(QelLogger_Open(&lg_, log_.c_str(), 7, 0, false));
    EXPECT_EQ(lg_.current_size, 13u);
    QelLogger_Write(&lg_, "[info]", "next");
    auto lines = Lines(ReadAll(log_));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "earlier line");
    EXPECT_EQ(StripStamp(lines[1]), "[info] next");
}

TEST_F(LoggerTest, WritesNothingWithoutAnOpenFile)
{
    // Before any Open, and after an Open that failed, lines are dropped quietly.
    QelLogger_Write(&lg_, "[info]", "dropped");
    // The folder does not exist, so fopen fails with ENOENT.
    std::string missing = (dir_ / "no-such-folder" / "x.log").string();
    EXPECT_FALSE(QelLogger_Open(&lg_, missing.c_str(), 7, 0, false));
    EXPECT_EQ(QelGetLastError()->code, QEL_ERR_SYSTEM);
    EXPECT_EQ(std::string(QelGetLastError()->message), "fopen failed :No such file or directory");
    QelLogger_Write(&lg_, "[info]", "dropped");
    // Neither drop nor the failed Open created any file in the folder.
    EXPECT_TRUE(Suffixes().empty());

    // Null tag or message writes nothing either.
    ASSERT_TRUE(QelLogger_Open(&lg_, log_.c_str(), 7, 0, false));
    // After a good Open, a null tag, a null message or a null logger each still leaves the file
    // empty.
    QelLogger_Write(&lg_, nullptr, "m");
    QelLogger_Write(&lg_, "[info]", nullptr);
    QelLogger_Write(nullptr, "[info]", "m");
    EXPECT_EQ(ReadAll(log_), "");
}

// One rotation scenario: the files laid down, the Open parameters, one written line, and every
// file expected afterwards.
struct RotationCase {
    const char* name;
    uint32_t generations;
    uint32_t size_limit;
    std::vector<std::pair<std::string, std::string>> before;  // suffix → content; "" is the live file
    long mtime_offset;                                        // applied to the live file; 0 leaves it
    std::map<std::string, std::string> after;                 // for "": what precedes the new line
};

const std::string kOneMiB(1048576, 'x');
const std::string kOneMiBPlus(1048577, 'x');

// Worked cases. With a limit of 1, a 5-byte live file rotates and each generation moves up one, so
// g6 drops out because 7 generations keep only .1 to .6. A missing .3 moves up as a gap to .4.
// Exactly 1048576 bytes stays, one more byte rotates. With 0 generations, an 11-character line
// plus LF (12 bytes) over a limit of 10 deletes the live file and leaves .1 alone, and a day
// change rotates nothing. With 1 generation, the live file replaces .0.
const RotationCase kRotationCases[] = {
    {"SevenGenerationsShiftByOne",
     7, 1,
     {{"", "live\n"}, {".1", "g1\n"}, {".2", "g2\n"}, {".3", "g3\n"}, {".4", "g4\n"}, {".5", "g5\n"}, {".6", "g6\n"}},
     0,
     {{"", ""}, {".1", "live\n"}, {".2", "g1\n"}, {".3", "g2\n"}, {".4", "g3\n"}, {".5", "g4\n"}, {".6", "g5\n"}}},
    {"MissingMiddleGenerationLeavesItsGapMoving",
     7, 1,
     {{"", "live\n"}, {".1", "g1\n"}, {".2", "g2\n"}, {".4", "g4\n"}, {".5", "g5\n"}, {".6", "g6\n"}},
     0,
     {{"", ""}, {".1", "live\n"}, {".2", "g1\n"}, {".3", "g2\n"}, {".5", "g4\n"}, {".6", "g5\n"}}},
    {"YesterdaysLogRotatesAtFirstLine", 7, 0, {{"", "old\n"}}, -86400, {{"", ""}, {".1", "old\n"}}},
    {"TodaysLogKeepsGrowing", 7, 0, {{"", "old\n"}}, 0, {{"", "old\n"}}},
    {"AtSizeLimitNoRotation", 7, 1048576, {{"", kOneMiB}}, 0, {{"", kOneMiB}}},
    {"OverSizeLimitRotates", 7, 1048576, {{"", kOneMiBPlus}}, 0, {{"", ""}, {".1", kOneMiBPlus}}},
    {"ZeroGenerationsDeletesLiveFile", 0, 10, {{"", "0123456789A\n"}, {".1", "stray\n"}}, 0,
     {{"", ""}, {".1", "stray\n"}}},
    {"ZeroGenerationsIgnoresTheDay", 0, 100, {{"", "old\n"}}, -86400, {{"", "old\n"}}},
    {"OneGenerationBecomesDotZero", 1, 1, {{"", "live\n"}, {".0", "older\n"}}, 0, {{"", ""}, {".0", "live\n"}}},
};

class RotationTest : public LoggerTest, public ::testing::WithParamInterface<RotationCase> {};

TEST_P(RotationTest, OneLineAfterOpen)
{
    const RotationCase& c = GetParam();
    for (const auto& [suffix, content] : c.before) WriteAll(Gen(suffix), content);
    // An offset of 0 keeps the file's fresh mtime, so only the size can decide.
    if (c.mtime_offset != 0) SetMtime(log_, time(nullptr) + c.mtime_offset);

    ASSERT_TRUE(QelLogger_Open(&lg_, log_.c_str(), c.generations, c.size_limit, false));
    QelLogger_Write(&lg_, "[info]", "probe");

    std::set<std::string> expected_names;
    for (const auto& [suffix, content] : c.after) expected_names.insert(suffix);
    EXPECT_EQ(Suffixes(), expected_names);
    for (const auto& [suffix, content] : c.after) {
        std::string got = ReadAll(Gen(suffix));
        if (suffix.empty()) {
            ASSERT_GE(got.size(), content.size());
            // The live file must still start with its earlier content, or be empty after a
            // rotation, with the probe line following.
            EXPECT_TRUE(got.compare(0, content.size(), content) == 0) << "live file lost its earlier content";
            EXPECT_EQ(StripStamp(got.substr(content.size())), "[info] probe\n");
        } else {
            // Compared with == and reported by size, so a mismatch does not print a megabyte of
            // text.
            EXPECT_TRUE(got == content) << suffix << ": " << got.size() << " bytes, expected " << content.size();
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, RotationTest, ::testing::ValuesIn(kRotationCases),
                         [](const auto& info) { return std::string(info.param.name); });

// At exactly the limit the first write goes into the live file and takes it past the limit. The
// size is checked before each write, so only the second write rotates.
TEST_F(LoggerTest, LinePassingTheLimitStaysAndTheNextRotates)
{
    WriteAll(log_, kOneMiB);
    ASSERT_TRUE(QelLogger_Open(&lg_, log_.c_str(), 7, 1048576, false));
    QelLogger_Write(&lg_, "[info]", "first");
    EXPECT_EQ(Suffixes(), (std::set<std::string>{""}));
    QelLogger_Write(&lg_, "[info]", "second");
    EXPECT_EQ(Suffixes(), (std::set<std::string>{"", ".1"}));

    std::string old = ReadAll(Gen(".1"));
    ASSERT_GT(old.size(), kOneMiB.size());
    EXPECT_EQ(StripStamp(old.substr(kOneMiB.size())), "[info] first\n");
    EXPECT_EQ(StripStamp(ReadAll(log_)), "[info] second\n");
    // After the rotation, current_size restarts from the new live file.
    EXPECT_EQ(lg_.current_size, ReadAll(log_).size());
}

TEST_F(LoggerTest, DebugLinesOnlyWithTheFlag)
{
    // Each pass clears the folder and the open file by hand, because the fixture sets up only once
    // per test.
    for (bool debug : {false, true}) {
        SCOPED_TRACE(debug ? "debug set" : "debug clear");
        if (lg_.file) std::fclose(lg_.file);
        lg_.file = nullptr;
        for (const auto& s : Suffixes()) fs::remove(Gen(s));
        // 15 bytes against a limit of 4, so any line written would rotate first.
        WriteAll(log_, "over the limit\n");  // a line would rotate first

        // The debug flag given to Open decides whether QelLogger_WriteDebug writes, and with it
        // whether rotation happens at all.
        ASSERT_TRUE(QelLogger_Open(&lg_, log_.c_str(), 7, 4, debug));
        QelLogger_WriteDebug(&lg_, "detail");
        if (!debug) {
            EXPECT_EQ(Suffixes(), (std::set<std::string>{""}));
            EXPECT_EQ(ReadAll(log_), "over the limit\n");
        } else {
            EXPECT_EQ(Suffixes(), (std::set<std::string>{"", ".1"}));
            EXPECT_EQ(StripStamp(ReadAll(log_)), "[debug] detail\n");
        }
    }
}

// A generation that cannot be removed (a non-empty folder where the oldest file belongs) fails the
// rotation; the log must go on in the live file and rotate once the obstacle is gone.
struct BlockedCase {
    const char* name;
    uint32_t size_limit;
    long mtime_offset;
};

class BlockedRotationTest : public LoggerTest, public ::testing::WithParamInterface<BlockedCase> {};

TEST_P(BlockedRotationTest, KeepsWritingAndRetriesLater)
{
    const BlockedCase& c = GetParam();
    // Worked: 49 characters plus LF is 50 bytes, over the limit of 40. A new line is a
    // 20-character stamp, "[info] A" and LF, which is 29 bytes.
    const std::string old_line(49, 'o');  // over the size limit below, while one new line is not
    WriteAll(log_, old_line + "\n");
    if (c.mtime_offset != 0) SetMtime(log_, time(nullptr) + c.mtime_offset);
    // .6 is the oldest of 7 generations, and a non-empty folder there cannot be removed.
    fs::create_directory(Gen(".6"));
    WriteAll(fs::path(Gen(".6")) / "pinned", "x");

    ASSERT_TRUE(QelLogger_Open(&lg_, log_.c_str(), 7, c.size_limit, false));
    // A log line never disturbs the caller's error record or errno.
    QEL_SET_ERROR(QEL_ERR_NETWORK, 0, "keep me");
    errno = EAGAIN;
    QelLogger_Write(&lg_, "[info]", "A");
    QelLogger_Write(&lg_, "[info]", "B");
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_EQ(QelGetLastError()->code, QEL_ERR_NETWORK);
    EXPECT_STREQ(QelGetLastError()->message, "keep me");

    // No generation was made and the live file was not renamed, so a failed rotation leaves the
    // files as they were.
    EXPECT_EQ(Suffixes(), (std::set<std::string>{"", ".6"}));
    auto lines = Lines(ReadAll(log_));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], old_line);
    EXPECT_EQ(StripStamp(lines[1]), "[info] A");
    EXPECT_EQ(StripStamp(lines[2]), "[info] B");

    // Once the folder is gone, the next write retries. .1 then gets the old line plus A and B,
    // three lines.
    fs::remove_all(Gen(".6"));
    QelLogger_Write(&lg_, "[info]", "C");
    EXPECT_EQ(Suffixes(), (std::set<std::string>{"", ".1"}));
    EXPECT_EQ(Lines(ReadAll(Gen(".1"))).size(), 3u);
    EXPECT_EQ(StripStamp(ReadAll(log_)), "[info] C\n");

    // Rotated once: the next line stays in the new live file.
    QelLogger_Write(&lg_, "[info]", "D");
    EXPECT_EQ(Lines(ReadAll(log_)).size(), 2u);
    EXPECT_EQ(Suffixes(), (std::set<std::string>{"", ".1"}));
}

INSTANTIATE_TEST_SUITE_P(Cases, BlockedRotationTest,
                         ::testing::Values(BlockedCase{"BySize", 40, 0}, BlockedCase{"ByDay", 0, -86400}),
                         [](const auto& info) { return std::string(info.param.name); });

// 8 threads each write 250 lines with 4096 as the limit. 200 generations are enough that no
// rotated file is dropped before it is read.
TEST_F(LoggerTest, ConcurrentLinesNeverInterleaveAcrossRotations)
{
    // A small limit makes many rotations race with writers; enough generations keep every line.
    constexpr int kThreads = 8;
    constexpr int kLines = 250;
    constexpr uint32_t kLimit = 4096;
    ASSERT_TRUE(QelLogger_Open(&lg_, log_.c_str(), 200, kLimit, false));

    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([this, t] {
            for (int i = 0; i < kLines; ++i) {
                std::string msg = "T" + std::to_string(t) + " " + std::to_string(i) + " " + std::string(i % 40, 'x');
                QelLogger_Write(&lg_, "[info]", msg.c_str());
            }
        });
    }
    for (auto& th : threads) th.join();

    // Oldest generation first, the live file last: each thread's lines must come in order.
    std::vector<std::string> names;
    // Read from .199 down to .1, so the oldest text comes first.
    for (int n = 199; n >= 1; --n) {
        if (fs::exists(Gen("." + std::to_string(n)))) names.push_back(Gen("." + std::to_string(n)));
    }
    names.push_back(log_.string());
    EXPECT_GT(names.size(), 10u);

    const std::regex line_re("^" + kStamp + R"(\[info\] T(\d+) (\d+) (x*)$)");
    std::vector<int> next(kThreads, 0);
    for (const auto& name : names) {
        std::string text = ReadAll(name);
        // A file may pass the limit by the one line that crossed it, and every line here is under
        // 100 bytes.
        EXPECT_LE(text.size(), kLimit + 100) << name;
        for (const auto& line : Lines(text)) {
            std::smatch m;
            ASSERT_TRUE(std::regex_match(line, m, line_re)) << name << ": " << line;
            int t = std::stoi(m[1]);
            int i = std::stoi(m[2]);
            ASSERT_LT(t, kThreads);
            // If any line is missing, repeated or out of order within a thread, across all the
            // files together, writes or rotations overlapped.
            EXPECT_EQ(i, next[t]) << "thread " << t << " out of order in " << name;
            EXPECT_EQ(m[3].length(), i % 40);
            next[t] = i + 1;
        }
    }
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kLines) << "thread " << t;
}

TEST_F(LoggerTest, WriteErrorShowsCodeMessageAndLocation)
{
    ASSERT_TRUE(QelLogger_Open(&lg_, log_.c_str(), 7, 0, false));
    // The code prints as two hex digits. The message is printed literally, "%" included, and an
    // empty location still leaves the "@".
    const struct {
        int32_t code;
        const char* message;
        const char* location;
        const char* text;
    } cases[] = {
        {QEL_ERR_NETWORK, "connect timout", "ClientSocket_Connect at ClientSocket.cpp line 88",
         "[error] 0x02: connect timout @ClientSocket_Connect at ClientSocket.cpp line 88"},
        {QEL_ERR_AAA_AUTH, "100% wrong", "f at g.cpp line 1", "[error] 0x21: 100% wrong @f at g.cpp line 1"},
        {QEL_ERR_SYSTEM, "malloc failed :Cannot allocate memory", "",
         "[error] 0xff: malloc failed :Cannot allocate memory @"},
    };
    for (const auto& c : cases) {
        QelError err{};
        err.code = c.code;
        std::snprintf(err.message, sizeof err.message, "%s", c.message);
        std::snprintf(err.location, sizeof err.location, "%s", c.location);
        QelLogger_WriteError(&lg_, &err);
    }
    // A null record writes nothing, so there is one line per case.
    QelLogger_WriteError(&lg_, nullptr);

    auto lines = Lines(ReadAll(log_));
    ASSERT_EQ(lines.size(), std::size(cases));
    for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(StripStamp(lines[i]), cases[i].text);
}

TEST_F(LoggerTest, ProcessLoggerIsOneAndTheShorthandsUseIt)
{
    // Four threads and the main thread must all get the same instance.
    std::vector<QelLogger*> seen(4, nullptr);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&seen, i] { seen[i] = QelLogger_GetInstance(); });
    for (auto& th : threads) th.join();
    QelLogger* inst = QelLogger_GetInstance();
    ASSERT_NE(inst, nullptr);
    for (auto* p : seen) EXPECT_EQ(p, inst);

    ASSERT_TRUE(QelLogger_Open(inst, log_.c_str(), 7, 1048576, false));
    // Open was given debug false, so the debug shorthand writes nothing.
    QEL_LOG_INFO("i");
    QEL_LOG_WARN("w");
    QEL_LOG_ERROR("e");
    QEL_LOG_DEBUG("d");
    {
        // Closes the process-wide logger under its own lock and clears its path, so no later test
        // writes into this test's removed folder.
        std::lock_guard<std::mutex> guard(inst->lock);
        std::fclose(inst->file);
        inst->file = nullptr;
        inst->path[0] = '\0';
    }
    auto lines = Lines(ReadAll(log_));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(StripStamp(lines[0]), "[info] i");
    EXPECT_EQ(StripStamp(lines[1]), "[warn] w");
    EXPECT_EQ(StripStamp(lines[2]), "[error] e");
}

// ---- Diagnostics that touch the network stack: run inside a network namespace of their own. ----

// Runs body on a thread of its own inside a fresh network namespace; the namespace, with anything made
// in it, goes away when the thread ends. False when no namespace can be made (not root).
bool InFreshNetns(const std::function<void()>& body)
{
    // unshare fails without the privilege to make a namespace, and the body is then skipped.
    bool made = false;
    std::thread t([&] {
        if (unshare(CLONE_NEWNET) != 0) return;
        made = true;
        body();
    });
    t.join();
    return made;
}

bool RunQuietly(const std::string& cmd)
{
    // system returns 0 only when the command exits with status 0.
    return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0;
}

bool WriteProc(const char* path, const char* value)
{
    // The stream state after the flush shows whether the proc file accepted the value.
    std::ofstream out(path);
    out << value;
    out.flush();
    return static_cast<bool>(out);
}

// Drops CAP_NET_RAW from the calling thread only.
bool DropNetRaw()
{
    // Version 3 of the header uses two data words. CAP_NET_RAW / 32 picks the word and % 32 the
    // bit. Only the effective set is cleared.
    __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (syscall(SYS_capget, &hdr, data) != 0) return false;
    data[CAP_NET_RAW / 32].effective &= ~(1u << (CAP_NET_RAW % 32));
    return syscall(SYS_capset, &hdr, data) == 0;
}

TEST_F(LoggerTest, RoutingTableListsMainTableSortedByDestination)
{
    ASSERT_TRUE(QelLogger_Open(&lg_, log_.c_str(), 7, 0, false));
    bool made = InFreshNetns([this] {
        // Only main-table routes are dumped, so the route in table 100 must not appear.
        const char* setup[] = {
            "ip link set lo up",
            "ip link add tvl0 type veth peer name tvl1",
            "ip link set tvl0 up",
            "ip link set tvl1 up",
            "ip addr add 198.18.0.1/15 dev tvl0",
            "ip route add 198.19.5.0/24 via 198.18.0.2 metric 7",
            "ip route add 198.19.9.0/24 nexthop via 198.18.0.3 nexthop via 198.18.0.2",
            "ip route add default via 198.18.0.3",
            "ip route add 198.18.128.0/24 via 198.18.0.3 proto static",
            "ip route add 198.18.64.0/24 dev tvl0 metric 20",
            "ip route add 198.19.100.0/24 via 198.18.0.2 table 100",
        };
        for (const char* cmd : setup) ASSERT_TRUE(RunQuietly(cmd)) << cmd;
        // Dumped inside the namespace, so only the routes made here appear.
        QelLogger_DumpRoutingTable(&lg_);
    });
    if (!made) GTEST_SKIP() << "no network namespace (needs root)";

    // Lines are sorted by destination, with masks dotted, so /15 becomes 255.254.0.0. For the same
    // destination they go by gateway, .2 before .3. Type is 4 with a gateway and 3 without. Proto
    // is 2 for the link's own route, 3 for routes added without one, and 4 for proto static.
    const char* expected[] = {
        "[info] System Routing Table",
        "[info] "
        "0.0.0.0/0.0.0.0 198.18.0.3 dwForwardMetric1=0 dwForwardType=4 dwForwardProto=3 dwForwardPolicy=0",
        "[info] "
        "198.18.0.0/255.254.0.0 0.0.0.0 dwForwardMetric1=0 dwForwardType=3 dwForwardProto=2 dwForwardPolicy=0",
        "[info] "
        "198.18.64.0/255.255.255.0 0.0.0.0 dwForwardMetric1=20 dwForwardType=3 dwForwardProto=3 dwForwardPolicy=0",
        "[info] "
        "198.18.128.0/255.255.255.0 198.18.0.3 dwForwardMetric1=0 dwForwardType=4 dwForwardProto=4 dwForwardPolicy=0",
        "[info] "
        "198.19.5.0/255.255.255.0 198.18.0.2 dwForwardMetric1=7 dwForwardType=4 dwForwardProto=3 dwForwardPolicy=0",
        "[info] "
        "198.19.9.0/255.255.255.0 198.18.0.2 dwForwardMetric1=0 dwForwardType=4 dwForwardProto=3 dwForwardPolicy=0",
        "[info] "
        "198.19.9.0/255.255.255.0 198.18.0.3 dwForwardMetric1=0 dwForwardType=4 dwForwardProto=3 dwForwardPolicy=0",
    };
    auto lines = Lines(ReadAll(log_));
    ASSERT_EQ(lines.size(), std::size(expected)) << ReadAll(log_);
    for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(StripStamp(lines[i]), expected[i]);
}

TEST_F(LoggerTest, IcmpEchoToLoopbackLogsTheReply)
{
    ASSERT_TRUE(QelLogger_Open(&lg_, log_.c_str(), 7, 0, false));
    // Loopback in the test's own namespace answers echo requests.
    _QelLogger_IcmpEcho(&lg_, "127.0.0.1");
    std::string line = StripStamp(ReadAll(log_));
    const std::regex reply(R"(\[info\] Reply from 127\.0\.0\.1 time=\d+ms status=0\n)");
    EXPECT_TRUE(std::regex_match(line, reply)) << line;
}

struct EchoCase {
    const char* name;
    bool datagram_allowed;  // the namespace lets every group open ICMP datagram sockets
    bool drop_net_raw;      // the thread may not open raw sockets
    bool ignore_echo;       // the namespace answers no echo request
    const char* expected;   // regex of the line after the stamp
    bool waits;             // the full time-out passes
};

// The datagram socket is tried first, then the raw one. With neither, the failure is at socket
// creation. Without a reply, the wait lasts about three seconds.
const EchoCase kEchoCases[] = {
    {"DatagramSocketWithoutPrivilege", true, true, false,
     R"(\[info\] Reply from 127\.0\.0\.1 time=\d+ms status=0\n)", false},
    {"RawSocketWhenDatagramRefused", false, false, false,
     R"(\[info\] Reply from 127\.0\.0\.1 time=\d+ms status=0\n)", false},
    {"NoReplyOverDatagram", true, true, true,
     R"(\[error\] 0xff: IcmpSendEcho failed :Connection timed out @_QelLogger_IcmpEcho at QelLogger\.cpp line \d+\n)",
     true},
    {"NoReplyOverRaw", false, false, true,
     R"(\[error\] 0xff: IcmpSendEcho failed :Connection timed out @_QelLogger_IcmpEcho at QelLogger\.cpp line \d+\n)",
     true},
    {"NeitherSocketAllowed", false, true, false,
     R"(\[error\] 0xff: IcmpCreateFile failed :Operation not permitted )"
     R"(@_QelLogger_IcmpEcho at QelLogger\.cpp line \d+\n)",
     false},
};

class IcmpEchoTest : public LoggerTest, public ::testing::WithParamInterface<EchoCase> {};

TEST_P(IcmpEchoTest, InOwnNamespace)
{
    const EchoCase& c = GetParam();
    ASSERT_TRUE(QelLogger_Open(&lg_, log_.c_str(), 7, 0, false));
    std::chrono::milliseconds took{};
    int code = -1;
    bool made = InFreshNetns([&] {
        // A new namespace starts with lo down.
        ASSERT_TRUE(RunQuietly("ip link set lo up"));
        if (c.datagram_allowed) {
            // The range covers every group id, so any thread may open ICMP datagram sockets.
            ASSERT_TRUE(WriteProc("/proc/sys/net/ipv4/ping_group_range", "0 2147483647"));
        }
        if (c.ignore_echo) {
            ASSERT_TRUE(WriteProc("/proc/sys/net/ipv4/icmp_echo_ignore_all", "1"));
        }
        if (c.drop_net_raw) {
            ASSERT_TRUE(DropNetRaw());
        }
        // Resets the record, so the code read afterwards shows only what the echo set.
        QEL_SET_ERROR(QEL_ERR_NONE, 0, "clean");
        auto start = std::chrono::steady_clock::now();
        _QelLogger_IcmpEcho(&lg_, "127.0.0.1");
        took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        code = QelGetLastError()->code;
    });
    if (!made) GTEST_SKIP() << "no network namespace (needs root)";

    std::string line = StripStamp(ReadAll(log_));
    EXPECT_TRUE(std::regex_match(line, std::regex(c.expected))) << line;
    bool failed = line.rfind("[error]", 0) == 0;
    // A logged error line and the record's code must agree.
    EXPECT_EQ(code, failed ? QEL_ERR_SYSTEM : QEL_ERR_NONE);
    if (c.waits) {
        // Bounds allow for scheduling around a time-out of about three seconds.
        EXPECT_GE(took.count(), 2900);
        EXPECT_LT(took.count(), 10000);
    } else {
        EXPECT_LT(took.count(), 2000);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, IcmpEchoTest, ::testing::ValuesIn(kEchoCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(LoggerTest, IcmpEchoRefusesAddressTextThatIsNotDottedIpv4)
{
    ASSERT_TRUE(QelLogger_Open(&lg_, log_.c_str(), 7, 0, false));
    // Both a host name and null are refused as EINVAL before any socket is opened.
    _QelLogger_IcmpEcho(&lg_, "box.example");
    _QelLogger_IcmpEcho(&lg_, nullptr);
    auto lines = Lines(ReadAll(log_));
    ASSERT_EQ(lines.size(), 2u);
    for (const auto& line : lines) {
        EXPECT_TRUE(std::regex_match(StripStamp(line),
                                     std::regex(R"(\[error\] 0xff: IcmpSendEcho failed :Invalid argument @.*)")))
            << line;
    }
}

}  // namespace
