// Growable array of fixed-size elements, copied in by value.
//
// The owner zeroes the record and sets element_size and free_element. Emptying
// it is the owner's task: call free_element (when set) on each of the count
// elements, then free data.
#pragma once

#include <cstdint>

typedef void (*ListFreeElement)(void* element);

struct List {
    uint32_t capacity;
    uint32_t count;
    int32_t element_size;
    ListFreeElement free_element;
    void* data;
};

// Appends a copy of element_size bytes at element. On failure the list keeps its
// array and count.
bool List_Add(List* list, const void* element);
// The element at a zero-based index, or null when out of range.
void* List_Get(const List* list, int index);
