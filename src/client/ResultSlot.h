// The last result record of one kind of engine operation. Touched on the GUI thread only: the
// engine's callback hands the record over with a queued call.
#pragma once

#include <cstdlib>

template <typename Record, void (*FreeRecord)(Record*)>
class ResultSlot {
public:
    ResultSlot() = default;
    ResultSlot(const ResultSlot&) = delete;
    ResultSlot& operator=(const ResultSlot&) = delete;
    ~ResultSlot() { Replace(nullptr); }

    // Frees the record of the previous operation and keeps this one (null: the record could not be
    // allocated, which counts as a failure).
    void Replace(Record* record)
    {
        if (m_last) FreeRecord(m_last);
        m_last = record;
    }
    Record* Last() const { return m_last; }

private:
    Record* m_last = nullptr;
};

// A record on its way to the GUI thread: Take hands it over; one never taken (its receiver went
// first, or the queued call was dropped) is freed with this.
template <typename Record, void (*FreeRecord)(Record*)>
class PendingRecord {
public:
    explicit PendingRecord(Record* record) : m_record(record) {}
    PendingRecord(const PendingRecord&) = delete;
    PendingRecord& operator=(const PendingRecord&) = delete;
    ~PendingRecord()
    {
        if (m_record) FreeRecord(m_record);
    }
    Record* Take()
    {
        Record* r = m_record;
        m_record = nullptr;
        return r;
    }

private:
    Record* m_record;
};

inline void FreeWithFree(void* record)
{
    std::free(record);
}
