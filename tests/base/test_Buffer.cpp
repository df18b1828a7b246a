/*
 * Unit tests for Buffer, a growable byte block described by data, length, capacity and step. They
 * pin when storage is allocated, how capacity grows in whole steps through _Buffer_RoundUp, the
 * zero-step and 32-bit overflow cases, the zero byte of Buffer_AppendNull, and copying, attaching
 * and appending a Buffer's own bytes. Failures are checked through the thread's last QelError
 * record.
 */
#include "Buffer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "QelError_linux.h"
#include "TestSupport.h"

namespace {

using namespace testsupport;

TEST(Buffer, NewIsEmptyAndAppendingNothingAllocatesNothing)
{
    BufPtr buf(Buffer_New());
    ASSERT_TRUE(buf);
    EXPECT_EQ(buf->data, nullptr);
    EXPECT_EQ(buf->length, 0u);
    EXPECT_EQ(buf->capacity, 0u);
    // Buffer_New uses a step of 256; Buffer_NewWithSize sets the step, not a starting capacity, so
    // neither allocates until bytes arrive.
    EXPECT_EQ(buf->step, 256u);

    // A zero count succeeds and still allocates nothing.
    EXPECT_TRUE(Buffer_Append(buf.get(), "x", 0));
    EXPECT_EQ(buf->data, nullptr);
    EXPECT_EQ(buf->capacity, 0u);

    BufPtr big(Buffer_NewWithSize(1024));
    ASSERT_TRUE(big);
    EXPECT_EQ(big->step, 1024u);
    EXPECT_EQ(big->capacity, 0u);
}

TEST(Buffer, ZeroStepStillGrows)
{
    BufPtr buf(Buffer_NewWithSize(0));
    ASSERT_TRUE(buf);
    ASSERT_TRUE(Buffer_Append(buf.get(), "abc", 3));
    EXPECT_EQ(Content(buf.get()), "abc");
    // With step 0, rounding leaves the size unchanged (the {5, 0} case in RoundUp), so capacity
    // may be exactly 3.
    EXPECT_GE(buf->capacity, 3u);

    // A record whose step was zeroed by hand must not divide by it either.
    buf->step = 0;
    ASSERT_TRUE(Buffer_Append(buf.get(), "de", 2));
    ASSERT_TRUE(Buffer_AppendNull(buf.get()));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf->data)), "abcde");
}

// Capacity after each append, from a new Buffer.
TEST(Buffer, GrowthKeepsWholeSteps)
{
    struct Case {
        uint32_t step;
        std::vector<uint32_t> appends;
        std::vector<uint32_t> capacities;
    };
    // Growth happens only when bytes do not fit, and then to old capacity + count rounded up to
    // the step: in {10, 300}, 256 + 300 = 556 becomes 768, where length + count = 310 would give
    // 512; with step 1, 3 + 4 = 7 stays 7.
    const Case cases[] = {
        {256, {10}, {256}},
        {256, {300}, {512}},
        {256, {10, 300}, {256, 768}},  // old capacity + count, not length + count
        {256, {256, 1}, {256, 512}},
        {256, {100, 100, 56, 1}, {256, 256, 256, 512}},
        {1024, {1, 1023, 1}, {1024, 1024, 2048}},
        {1, {3, 4}, {3, 7}},
    };
    for (const Case& c : cases) {
        BufPtr buf(Buffer_NewWithSize(c.step));
        ASSERT_TRUE(buf);
        std::string expected;
        for (size_t i = 0; i < c.appends.size(); ++i) {
            std::string chunk(c.appends[i], static_cast<char>('a' + i));
            ASSERT_TRUE(Buffer_Append(buf.get(), chunk.data(), static_cast<uint32_t>(chunk.size())));
            expected += chunk;
            EXPECT_EQ(buf->capacity, c.capacities[i]) << "step " << c.step << " append #" << i;
        }
        EXPECT_EQ(Content(buf.get()), expected);
    }
}

TEST(Buffer, ManyShortAppendsKeepTheText)
{
    BufPtr buf(Buffer_New());
    std::string expected;
    for (int i = 0; i < 1000; ++i) {
        std::string word = std::to_string(i) + ",";
        ASSERT_TRUE(Buffer_AppendStr(buf.get(), word.c_str()));
        expected += word;
        // Capacity starts at 0 and grows only in whole 256-byte steps; the 1000 words total 3890
        // bytes (20 + 270 + 3600).
        ASSERT_EQ(buf->capacity % 256, 0u);
        ASSERT_LE(buf->length, buf->capacity);
    }
    EXPECT_EQ(Content(buf.get()), expected);
}

TEST(Buffer, AppendStrLeavesOutTheTerminator)
{
    BufPtr buf(Buffer_New());
    ASSERT_TRUE(Buffer_AppendStr(buf.get(), "key=value"));
    ASSERT_TRUE(Buffer_AppendStr(buf.get(), ""));
    // Nine bytes: no terminator is stored, and the empty string adds none.
    EXPECT_EQ(buf->length, 9u);
    EXPECT_EQ(Content(buf.get()), "key=value");
}

TEST(Buffer, AppendNullCountsTheZero)
{
    BufPtr buf(Buffer_New());
    ASSERT_TRUE(Buffer_AppendNull(buf.get()));
    EXPECT_EQ(buf->length, 1u);
    // A single zero byte in a new Buffer takes one full step of 256.
    EXPECT_EQ(buf->capacity, 256u);
    EXPECT_EQ(buf->data[0], 0);

    // Full Buffer: grows by one step.
    BufPtr full(Buffer_New());
    std::string text(256, 'x');
    ASSERT_TRUE(Buffer_Append(full.get(), text.data(), 256));
    ASSERT_EQ(full->capacity, 256u);
    ASSERT_TRUE(Buffer_AppendNull(full.get()));
    EXPECT_EQ(full->capacity, 512u);
    EXPECT_EQ(full->length, 257u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(full->data)), text);

    // Two calls, two zero bytes.
    BufPtr two(Buffer_New());
    ASSERT_TRUE(Buffer_AppendStr(two.get(), "ab"));
    ASSERT_TRUE(Buffer_AppendNull(two.get()));
    ASSERT_TRUE(Buffer_AppendNull(two.get()));
    EXPECT_EQ(Content(two.get()), std::string("ab\0\0", 4));
}

TEST(Buffer, CopyIsIndependent)
{
    BufPtr src(Buffer_NewWithSize(16));
    ASSERT_TRUE(Buffer_AppendStr(src.get(), "twenty characters!!!"));
    BufPtr copy(Buffer_Copy(src.get()));
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->length, src->length);
    EXPECT_EQ(copy->capacity, 32u);
    // The copy keeps the step and capacity: 20 bytes at step 16 round up to 32.
    EXPECT_EQ(copy->step, 16u);
    EXPECT_NE(copy->data, src->data);
    EXPECT_EQ(Content(copy.get()), Content(src.get()));

    ASSERT_TRUE(Buffer_AppendStr(copy.get(), "more"));
    EXPECT_EQ(Content(src.get()), "twenty characters!!!");

    BufPtr empty(Buffer_New());
    BufPtr empty_copy(Buffer_Copy(empty.get()));
    ASSERT_TRUE(empty_copy);
    // Copying an empty Buffer allocates nothing either.
    EXPECT_EQ(empty_copy->data, nullptr);
    EXPECT_EQ(empty_copy->length, 0u);
    EXPECT_EQ(empty_copy->capacity, 0u);
}

TEST(Buffer, AttachTakesTheBlockAndGrowsFromItsSize)
{
    BufPtr buf(Buffer_New());
    ASSERT_TRUE(Buffer_AppendStr(buf.get(), "old"));  // freed by the attach (ASan would see a leak)
    auto* block = static_cast<uint8_t*>(std::malloc(10));
    std::memcpy(block, "0123456789", 10);
    Buffer_Attach(buf.get(), block, 10);
    EXPECT_EQ(buf->data, block);
    EXPECT_EQ(buf->length, 10u);
    EXPECT_EQ(buf->capacity, 10u);

    ASSERT_TRUE(Buffer_Append(buf.get(), "abcde", 5));
    // Attach sets capacity to the block's size, 10; the append needs 10 + 5 = 15, rounded up by
    // the step of 256 kept from Buffer_New.
    EXPECT_EQ(buf->capacity, 256u);
    EXPECT_EQ(Content(buf.get()), "0123456789abcde");
}

// Sizes beyond 32 bits fail instead of wrapping to a small block. The records lie about their
// size; the operations must refuse before touching the bytes.
TEST(Buffer, SizesBeyond32BitsFail)
{
    uint8_t small[16] = {};
    Buffer fake{small, UINT32_MAX - 8, UINT32_MAX - 8, 256};
    // Capacity + 10 exceeds the 32-bit range, so the append fails with the allocation error before
    // writing, leaving data, length and capacity as they were.
    EXPECT_FALSE(Buffer_Append(&fake, "0123456789", 10));
    EXPECT_EQ(QelGetLastError()->code, QEL_ERR_SYSTEM);
    EXPECT_STREQ(QelGetLastError()->message, "alloc failed :Cannot allocate memory");
    EXPECT_EQ(fake.data, small);
    EXPECT_EQ(fake.length, UINT32_MAX - 8);
    EXPECT_EQ(fake.capacity, UINT32_MAX - 8);

    Buffer full{small, UINT32_MAX, UINT32_MAX, 256};
    // At UINT32_MAX not even one more byte can be counted; the failure carries the realloc message
    // and the length stays put.
    EXPECT_FALSE(Buffer_AppendNull(&full));
    EXPECT_EQ(QelGetLastError()->code, QEL_ERR_SYSTEM);
    EXPECT_STREQ(QelGetLastError()->message, "realloc failed :Cannot allocate memory");
    EXPECT_EQ(full.length, UINT32_MAX);
}

TEST(Buffer, RoundUp)
{
    struct Case {
        uint64_t n;
        uint32_t step;
        bool ok;
        uint32_t out;
    };
    // UINT32_MAX at step 1 still fits, but rounding it up to 256 would need 2^32 and fails; an n
    // of 2^32 fails even at step 1.
    const Case cases[] = {
        {0, 256, true, 0},         {1, 256, true, 256},         {256, 256, true, 256},
        {257, 256, true, 512},     {5, 0, true, 5},             {5, 1, true, 5},
        {UINT32_MAX, 1, true, UINT32_MAX}, {UINT32_MAX, 256, false, 0}, {1ULL << 32, 1, false, 0},
    };
    for (const Case& c : cases) {
        uint32_t out = 12345;
        EXPECT_EQ(_Buffer_RoundUp(c.n, c.step, &out), c.ok) << c.n << "/" << c.step;
        if (c.ok) {
            EXPECT_EQ(out, c.out) << c.n << "/" << c.step;
        }
    }
}

}  // namespace

TEST(BufferSelfAppend, AppendingItsOwnBytesSurvivesGrowth)
{
    Buffer* buf = Buffer_NewWithSize(4);
    ASSERT_TRUE(Buffer_Append(buf, "abcd", 4));
    // The source is the Buffer's own data: 4 + 4 = 8 exceeds the capacity of 4, so the block may
    // move during growth and the bytes must still come out right.
    ASSERT_TRUE(Buffer_Append(buf, buf->data, buf->length));
    ASSERT_EQ(buf->length, 8u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf->data), 8), "abcdabcd");
    Buffer_Free(buf);
}
