/*
 * Tests the array list used through List_Add and List_Get. List_Add copies each element by value
 * into a buffer that grows by four slots as soon as an add fills it. List_Get returns a pointer
 * into that buffer, or null with an error record when the index is out of range. A growth that
 * cannot be made leaves the buffer, count and capacity as they were. The local Empty helper
 * releases a list by running its free_element hook on every stored element, freeing the buffer and
 * zeroing the struct.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>

#include "List.h"
#include "QelError_linux.h"

namespace {

// Element that owns a heap string, so the list's free_element hook has something to release.
struct Hop {
    int number;
    char* address;
};

void FreeHop(void* element)
{
    std::free(static_cast<Hop*>(element)->address);
}

// Because the memset clears element_size too, a list emptied here must have element_size set again
// before any further add.
void Empty(List* list)
{
    for (uint32_t i = 0; i < list->count; ++i) {
        if (list->free_element) list->free_element(static_cast<char*>(list->data) + i * list->element_size);
    }
    std::free(list->data);
    std::memset(list, 0, sizeof *list);
}

TEST(List, GrowsByFourOneElementEarly)
{
    // Capacity after each add: grown when the add fills the array.
    const uint32_t expected[] = {4, 4, 4, 8, 8, 8, 8, 12, 12, 12, 12, 16};
    List list{};
    list.element_size = sizeof(int);
    // Each i is both the value stored and its index, so the read-back loop below also checks the
    // order.
    for (int i = 0; i < static_cast<int>(std::size(expected)); ++i) {
        ASSERT_TRUE(List_Add(&list, &i));
        EXPECT_EQ(list.count, static_cast<uint32_t>(i + 1));
        EXPECT_EQ(list.capacity, expected[i]) << "after add " << i + 1;
    }
    for (int i = 0; i < static_cast<int>(list.count); ++i) {
        ASSERT_NE(List_Get(&list, i), nullptr);
        EXPECT_EQ(*static_cast<int*>(List_Get(&list, i)), i);
    }
    Empty(&list);
}

TEST(List, CopiesElementsByValueAndOwnerFreesThem)
{
    List list{};
    list.element_size = sizeof(Hop);
    list.free_element = FreeHop;
    const char* texts[] = {"198.18.0.1", "198.18.0.2", "198.18.0.3", "198.18.0.4", "198.18.0.5"};
    for (int i = 0; i < 5; ++i) {
        Hop hop{i + 1, strdup(texts[i])};
        ASSERT_TRUE(List_Add(&list, &hop));
        hop.number = -1;  // the list holds its own copy
    }
    for (int i = 0; i < 5; ++i) {
        auto* hop = static_cast<Hop*>(List_Get(&list, i));
        ASSERT_NE(hop, nullptr);
        EXPECT_EQ(hop->number, i + 1);
        EXPECT_STREQ(hop->address, texts[i]);
    }
    Empty(&list);
}

TEST(List, GetOutOfRange)
{
    List list{};
    list.element_size = sizeof(int);
    struct Case {
        int added;
        int index;
    } cases[] = {{0, 0}, {3, 3}, {3, 4}, {3, -1}, {4, 100}};
    for (const Case& c : cases) {
        for (int i = 0; i < c.added; ++i) ASSERT_TRUE(List_Add(&list, &i));
        // Seeds the record with another message, so the checks prove List_Get wrote its own error.
        QelSetLastError("x", "x.cpp", 1, 0, 0, "clean");
        EXPECT_EQ(List_Get(&list, c.index), nullptr) << c.index;
        EXPECT_EQ(QelGetLastError()->code, QEL_ERR_SYSTEM);
        EXPECT_EQ(std::string(QelGetLastError()->message), "index " + std::to_string(c.index) + " is out of range");
        Empty(&list);
        list.element_size = sizeof(int);
    }
}

TEST(List, FailedGrowthKeepsArrayAndCount)
{
    // A capacity at the top of its range cannot grow by four without wrapping.
    List list{};
    list.element_size = sizeof(int);
    int value = 7;
    ASSERT_TRUE(List_Add(&list, &value));
    void* data = list.data;
    // With count at UINT32_MAX-2, the add fills the array up to capacity and needs growth, but
    // UINT32_MAX-1 plus 4 wraps to 2.
    list.capacity = UINT32_MAX - 1;
    list.count = UINT32_MAX - 2;
    EXPECT_FALSE(List_Add(&list, &value));
    EXPECT_EQ(QelGetLastError()->code, QEL_ERR_SYSTEM);
    EXPECT_EQ(std::string(QelGetLastError()->message).rfind("alloc failed", 0), 0u);
    EXPECT_EQ(list.data, data);
    EXPECT_EQ(list.count, UINT32_MAX - 2);
    EXPECT_EQ(list.capacity, UINT32_MAX - 1);
    // Restores the real count and capacity of the one allocated block, so Get and Empty work on
    // the buffer that exists.
    list.count = 1;
    list.capacity = 4;
    EXPECT_EQ(*static_cast<int*>(List_Get(&list, 0)), 7);

    // An element size that was never set is refused rather than copied.
    List unset{};
    // element_size of zero, as left by List{}.
    EXPECT_FALSE(List_Add(&unset, &value));
    EXPECT_EQ(unset.data, nullptr);
    EXPECT_EQ(unset.count, 0u);
    Empty(&list);
}

}  // namespace
