/*
 * Appends fixed-size elements to a growable array and hands back pointers into it by index.
 * List_Add copies each element's bytes in, growing the array four slots at a time with realloc;
 * List_Get only reads. A pointer from List_Get points into data and so stays valid only until a
 * later List_Add moves the array.
 */
#include "List.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "QelError_linux.h"

namespace {
constexpr uint32_t kGrowth = 4;
}

bool List_Add(List* list, const void* element)
{
    // A zero or negative element size is refused before any arithmetic, since it would turn into a
    // huge size_t.
    if (list->element_size <= 0) return QEL_SET_ERROR(QEL_ERR_SYSTEM, EINVAL, "alloc failed");
    const size_t size = static_cast<size_t>(list->element_size);
    if (list->count == UINT32_MAX) return QEL_SET_ERROR(QEL_ERR_SYSTEM, ENOMEM, "alloc failed");

    // Grows one element before strictly needed, as the stored lists always have.
    if (list->count + 1 >= list->capacity) {
        // Growth is checked for overflow in both the slot count and the byte count; for example,
        // at capacity 4 and count 3 the array becomes 8 slots.
        uint32_t capacity = 0;
        size_t bytes = 0;
        if (__builtin_add_overflow(list->capacity, kGrowth, &capacity) ||
            __builtin_mul_overflow(static_cast<size_t>(capacity), size, &bytes)) {
            return QEL_SET_ERROR(QEL_ERR_SYSTEM, ENOMEM, "alloc failed");
        }
        void* data = std::realloc(list->data, bytes);
        if (!data) return QEL_SET_ERROR(QEL_ERR_SYSTEM, errno, "alloc failed");
        list->data = data;
        list->capacity = capacity;
    }
    std::memcpy(static_cast<char*>(list->data) + static_cast<size_t>(list->count) * size, element, size);
    list->count++;
    return true;
}

void* List_Get(const List* list, int index)
{
    if (index < 0 || static_cast<uint32_t>(index) >= list->count) {
        QEL_SET_ERROR(QEL_ERR_SYSTEM, 0, "index %d is out of range", index);
        return nullptr;
    }
    return static_cast<char*>(list->data) + static_cast<size_t>(index) * static_cast<size_t>(list->element_size);
}
