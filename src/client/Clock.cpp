#include "Clock.h"

#include <QTimer>
#include <chrono>
#include <map>
#include <memory>
#include <vector>

namespace {

// A repeating timer of any length: QTimer takes at most INT_MAX ms, so long periods are waited in
// steps towards one deadline.
class LongTimer {
public:
    LongTimer(int64_t periodMs, std::function<void()> onTick) : m_period(periodMs), m_onTick(std::move(onTick))
    {
        m_timer.setSingleShot(true);
        m_timer.setTimerType(Qt::CoarseTimer);
        QObject::connect(&m_timer, &QTimer::timeout, [this] { Step(); });
        m_deadline = Now() + m_period;
        Arm();
    }

private:
    static int64_t Now()
    {
        using namespace std::chrono;
        return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
    }
    void Arm()
    {
        int64_t left = m_deadline - Now();
        if (left < 0) left = 0;
        constexpr int64_t kStep = 24LL * 3600 * 1000;
        m_timer.start(static_cast<int>(left > kStep ? kStep : left));
    }
    void Step()
    {
        if (Now() >= m_deadline) {
            m_deadline += m_period;
            if (m_deadline < Now()) m_deadline = Now() + m_period;
            Arm();
            m_onTick();  // may kill this timer: nothing of it is used afterwards
            return;
        }
        Arm();
    }

    int64_t m_period;
    int64_t m_deadline = 0;
    std::function<void()> m_onTick;
    QTimer m_timer;
};

class RealClock : public Clock {
public:
    int64_t TickMs() override
    {
        using namespace std::chrono;
        return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
    }
    time_t Now() override { return time(nullptr); }
    int StartTimer(int64_t periodMs, std::function<void()> onTick) override
    {
        if (periodMs <= 0) return 0;
        int id = ++m_lastId;
        if (id <= 0) id = m_lastId = 1;
        // The callback runs from the timer; keep the timer alive while it runs.
        m_timers[id] = std::make_unique<LongTimer>(periodMs, [this, id, cb = std::move(onTick)] {
            if (m_timers.find(id) == m_timers.end()) return;
            ++m_running;
            cb();
            --m_running;
        });
        return id;
    }
    void KillTimer(int id) override
    {
        auto it = m_timers.find(id);
        if (it == m_timers.end()) return;
        // Deleted later: the timer may be the one whose callback is running now.
        m_dead.push_back(std::move(it->second));
        m_timers.erase(it);
        QTimer::singleShot(0, [this] { ReapDead(); });
    }

private:
    // A callback may run a modal loop and kill its own timer there: free only when none runs.
    void ReapDead()
    {
        if (m_running > 0) {
            QTimer::singleShot(100, [this] { ReapDead(); });
            return;
        }
        m_dead.clear();
    }

    int m_running = 0;
    int m_lastId = 0;
    std::map<int, std::unique_ptr<LongTimer>> m_timers;
    std::vector<std::unique_ptr<LongTimer>> m_dead;
};

Clock* g_clock = nullptr;

}  // namespace

Clock& TheClock()
{
    static RealClock real;
    return g_clock ? *g_clock : real;
}

void SetClock(Clock* clock)
{
    g_clock = clock;
}
