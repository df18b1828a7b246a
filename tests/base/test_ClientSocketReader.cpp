/*
 * Checks ClientSocketReader_Read, which cuts LF-terminated lines out of the chunks that a read
 * callback puts into the reader's buffer. It also checks _CmdStdoutReader_Read, a callback that
 * reads a pipe descriptor without blocking. The scripted PlayBack callback feeds chunks or bare
 * results and records how it was called, so the tests can see which reads reach the callback and
 * whether it gets the whole buffer each time. Every result follows one rule: a positive count is a
 * line or a 1023-byte piece of one, 0 means nothing complete yet with any half line kept, and a
 * negative value is a failure. The pipe tests use real descriptors and a FIFO to show how an empty
 * pipe, a closed writer and a bad descriptor map onto these results.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "ClientSocketReader.h"
#include "CmdStdoutReader_linux.h"
#include "QelError_linux.h"

namespace {

// A read callback that plays back a script: a chunk of bytes, or a bare result
// (0 nothing to read, negative failure).
struct Step {
    // Copied into the buffer when non-empty; the result field is then ignored and the byte count
    // is returned instead.
    std::string bytes;
    // Returned as is only when bytes is empty, which is how Result() steps reach the reader.
    int32_t result;
};

struct Script {
    std::deque<Step> steps;
    // Counts every invocation; OneCallPerChunk uses it to show that lines already buffered need no
    // new read.
    int calls = 0;
    // Cleared by any call that is not offered the buffer from its start with its full size.
    bool room_ok = true;
};

Step Chunk(std::string bytes) { return Step{std::move(bytes), 0}; }
Step Result(int32_t r) { return Step{std::string(), r}; }

int32_t PlayBack(ClientSocketReader* reader)
{
    auto* script = static_cast<Script*>(reader->context);
    script->calls++;
    // The reader must hand the callback the whole buffer even while it keeps a half line, as
    // several cases below do, so the kept bytes cannot sit in the write area.
    if (reader->room != CLIENT_SOCKET_READER_BUFFER_SIZE || reader->write_pos != reader->buffer) script->room_ok = false;
    // An exhausted script reads as nothing yet, which is where the trailing {0, ""} expectations
    // come from.
    if (script->steps.empty()) return 0;
    Step step = script->steps.front();
    script->steps.pop_front();
    if (step.bytes.empty()) return step.result;
    std::memcpy(reader->write_pos, step.bytes.data(), step.bytes.size());
    return static_cast<int32_t>(step.bytes.size());
}

// Reads one line; returns the result and puts the bytes in *text.
int32_t ReadLine(ClientSocketReader* reader, std::string* text)
{
    // Sized like the reader's buffer so the longest piece a read returns fits.
    char line[CLIENT_SOCKET_READER_BUFFER_SIZE] = {};
    int32_t n = ClientSocketReader_Read(reader, line);
    *text = n > 0 ? std::string(line, static_cast<size_t>(n)) : std::string();
    // The text stays empty for 0 and negative results, so the cases compare "" there.
    return n;
}

struct ReadCase {
    const char* name;
    std::deque<Step> steps;
    std::deque<std::pair<int32_t, std::string>> reads;  // result and bytes of each read in turn
};

TEST(ClientSocketReader, CutsLinesOutOfChunks)
{
    // 1499 bytes: the first chunk of 1024 yields a 1023-byte piece and leaves 1 byte, which joins
    // the other 475 and the LF for 477.
    const std::string x1499(1499, 'x');
    // With "ab" kept, 1021 of the first 1024 y's fill the 1023-byte piece; the 3 left over, the 76
    // of the next chunk and the LF make 80.
    const std::string y1100(1100, 'y');
    const ReadCase cases[] = {
        {"line across a chunk boundary", {Chunk("a\nbc"), Chunk("d\n")}, {{2, "a\n"}, {4, "bcd\n"}}},
        {"long line in pieces",
         {Chunk(x1499.substr(0, 1024)), Chunk(x1499.substr(1024) + "\n")},
         {{1023, x1499.substr(0, 1023)}, {477, x1499.substr(1023) + "\n"}}},
        {"several lines in one chunk, CR kept",
         {Chunk("x\ny\r\nz\n")},
         {{2, "x\n"}, {3, "y\r\n"}, {2, "z\n"}, {0, ""}}},
        {"nothing to read at the start", {Result(0), Chunk("z\n")}, {{0, ""}, {2, "z\n"}}},
        {"failure at the start", {Result(-1), Chunk("z\n")}, {{-1, ""}, {2, "z\n"}}},
        // The half line read before the callback had nothing more is kept.
        {"half line, then nothing yet", {Chunk("ab"), Result(0), Chunk("c\n")}, {{0, ""}, {4, "abc\n"}}},
        {"half line, then a failure", {Chunk("ab"), Result(-1), Chunk("c\n")}, {{-1, ""}, {4, "abc\n"}}},
        {"half line kept over several empty reads",
         {Chunk("a"), Result(0), Chunk("b"), Result(0), Result(0), Chunk("c\nd\n")},
         {{0, ""}, {0, ""}, {0, ""}, {4, "abc\n"}, {2, "d\n"}}},
        {"kept half line still counts toward the 1023-byte piece",
         {Chunk("ab"), Result(0), Chunk(y1100.substr(0, 1024)), Chunk(y1100.substr(1024) + "\n")},
         {{0, ""}, {1023, "ab" + y1100.substr(0, 1021)}, {80, y1100.substr(1021) + "\n"}}},
    };
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(c.name);
        Script script;
        script.steps = c.steps;
        // Value-initialized so cursor, partial_len and the rest start at zero, the same state
        // ClientSocketReader_New gives.
        ClientSocketReader reader{};
        reader.context = &script;
        reader.read = PlayBack;
        for (const auto& [result, bytes] : c.reads) {
            std::string text;
            EXPECT_EQ(ReadLine(&reader, &text), result);
            EXPECT_EQ(text, bytes);
        }
        // Every scripted step must be used up, so a case cannot pass by reading fewer chunks than
        // planned.
        EXPECT_TRUE(script.steps.empty());
        EXPECT_TRUE(script.room_ok) << "the callback must get the whole buffer";
    }
}

TEST(ClientSocketReader, OneCallPerChunk)
{
    Script script;
    script.steps = {Chunk("x\ny\n")};
    ClientSocketReader reader{};
    reader.context = &script;
    reader.read = PlayBack;
    std::string text;
    EXPECT_EQ(ReadLine(&reader, &text), 2);
    EXPECT_EQ(ReadLine(&reader, &text), 2);
    // Both lines come from one chunk; the second is cut from the bytes left in the buffer without
    // calling the callback again.
    EXPECT_EQ(script.calls, 1);
}

TEST(ClientSocketReader, NewGivesZeroedReader)
{
    Script script;
    ClientSocketReader* reader = ClientSocketReader_New(&script, PlayBack);
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(reader->context, &script);
    EXPECT_EQ(reader->read, PlayBack);
    EXPECT_EQ(reader->cursor, nullptr);
    EXPECT_EQ(reader->partial_len, 0);
    // Freed with std::free, so the reader is a plain heap block.
    std::free(reader);
}

// ---- the pipe callback ----

struct PipeFixture : ::testing::Test {
    int fds[2] = {-1, -1};
    int read_fd = -1;
    ClientSocketReader reader{};

    void SetUp() override
    {
        ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
        read_fd = fds[0];
        // The pipe callback takes a pointer to an int descriptor as its context; only the read end
        // is handed over.
        reader.context = &read_fd;
        reader.read = _CmdStdoutReader_Read;
    }
    void TearDown() override
    {
        // Tests may close an end early and set it to -1, so only the ends still open are closed
        // here.
        for (int fd : fds) {
            if (fd >= 0) close(fd);
        }
    }
    void Write(const std::string& s) { ASSERT_EQ(write(fds[1], s.data(), s.size()), static_cast<ssize_t>(s.size())); }
    int32_t Callback()
    {
        // Resets the write area the way the reader does before each call, so the callback can be
        // driven directly.
        reader.write_pos = reader.buffer;
        reader.room = CLIENT_SOCKET_READER_BUFFER_SIZE;
        return _CmdStdoutReader_Read(&reader);
    }
};

TEST_F(PipeFixture, EmptyPipeGivesZeroWithoutBlocking)
{
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Callback(), 0);
    // A blocking read would hang far past this bound; 900 ms leaves slack for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
}

TEST_F(PipeFixture, ReadsAtMostTheRoom)
{
    Write(std::string(2000, 'a'));
    // 2000 bytes come back as 1024 and then 976, never more than the room, and then 0 once the
    // pipe is drained.
    EXPECT_EQ(Callback(), 1024);
    EXPECT_EQ(Callback(), 976);
    EXPECT_EQ(Callback(), 0);
}

TEST_F(PipeFixture, WriterGoneIsEndOfOutput)
{
    Write("last\n");
    close(fds[1]);
    fds[1] = -1;
    std::string text;
    EXPECT_EQ(ReadLine(&reader, &text), 5);
    EXPECT_EQ(text, "last\n");
    // Once the writer has closed, end of output is a -1 result, not 0, so callers can tell it
    // apart from an idle pipe.
    EXPECT_EQ(ReadLine(&reader, &text), -1);
    EXPECT_EQ(QelGetLastError()->code, QEL_ERR_SYSTEM);
    EXPECT_EQ(std::string(QelGetLastError()->message).rfind("ReadFile failed", 0), 0u);
}

TEST_F(PipeFixture, InvalidDescriptorFails)
{
    close(fds[0]);
    fds[0] = -1;
    // A closed read end fails with a message of its own, different from the end-of-output one.
    EXPECT_EQ(Callback(), -1);
    EXPECT_EQ(QelGetLastError()->code, QEL_ERR_SYSTEM);
    EXPECT_EQ(std::string(QelGetLastError()->message).rfind("PeekNamedPipe failed", 0), 0u);
}

TEST_F(PipeFixture, LineWrittenInTwoPartsComesBackWhole)
{
    std::string text;
    Write(" 1  198.1");
    // The 9 bytes " 1  198.1" have no LF, so both reads give 0 while keeping them.
    EXPECT_EQ(ReadLine(&reader, &text), 0);
    EXPECT_EQ(ReadLine(&reader, &text), 0);
    Write("8.0.1  0.1 ms\n 2  ");
    // The 9 kept bytes plus the 14 up to the LF make 23; " 2  " stays kept for the next line.
    EXPECT_EQ(ReadLine(&reader, &text), 23);
    EXPECT_EQ(text, " 1  198.18.0.1  0.1 ms\n");
    EXPECT_EQ(ReadLine(&reader, &text), 0);
}

TEST_F(PipeFixture, DescriptorZeroIsUsable)
{
    int saved = dup(0);
    ASSERT_GE(saved, 0);
    // Standard input is swapped for the pipe's read end, so the callback must accept a descriptor
    // value of 0.
    ASSERT_EQ(dup2(fds[0], 0), 0);
    int zero = 0;
    reader.context = &zero;
    Write("in\n");
    std::string text;
    EXPECT_EQ(ReadLine(&reader, &text), 3);
    // Standard input is restored before the test ends so later tests see the original.
    dup2(saved, 0);
    close(saved);
}

TEST(CmdStdoutReader, FifoBeforeAndAfterItsWriter)
{
    char dir[] = "/tmp/tovra_fifo_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string path = std::string(dir) + "/out";
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);

    // With O_NONBLOCK the open succeeds before any writer exists; a blocking open would wait for
    // one.
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ClientSocketReader reader{};
    reader.context = &fd;
    reader.read = _CmdStdoutReader_Read;
    std::string text;
    EXPECT_EQ(ReadLine(&reader, &text), 0);  // no writer yet: nothing to read, not the end

    int wfd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(wfd, 0);
    ASSERT_EQ(write(wfd, "x\n", 2), 2);
    close(wfd);
    // After the writer closes, its buffered line is still delivered first, and only then does end
    // of output fail.
    EXPECT_EQ(ReadLine(&reader, &text), 2);
    EXPECT_EQ(ReadLine(&reader, &text), -1);

    close(fd);
    unlink(path.c_str());
    rmdir(dir);
}

}  // namespace
