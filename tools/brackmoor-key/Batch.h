#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

// Work on many items by several threads, handed back in the items' order whatever finishes first.
namespace cli
{
// What the threads are doing, for a progress line.
struct BatchStatus
{
    std::size_t count = 0;
    std::size_t done = 0;
    struct Running
    {
        std::size_t index = 0;
        double fraction = 0.0; // of the item done, as its work last said
    };
    std::vector<Running> running; // in the order they were started
};

template <typename Outcome>
class OrderedBatch
{
public:
    // Runs on a worker thread; must not throw. `fraction` may be called now and then with the
    // part of the item done.
    using Work = std::function<Outcome (std::size_t index, const std::function<void (double)>& fraction)>;
    // Runs on the calling thread, in index order.
    using Deliver = std::function<void (std::size_t index, Outcome&&)>;
    // Runs on the calling thread after each delivery and, while it waits, every `tick`.
    using Idle = std::function<void (const BatchStatus&)>;

    // How far the threads may run ahead of the item to deliver next: outcomes waiting for an
    // earlier one are held in memory, so this bounds what is held.
    static constexpr std::size_t aheadLimit = 256;

    // Works on items 0 … count - 1 with `threads` threads (at least one) and returns when all are
    // delivered.
    static void run (std::size_t count, int threads, const Work& work, const Deliver& deliver, const Idle& idle,
                     std::chrono::milliseconds tick = std::chrono::milliseconds (200))
    {
        OrderedBatch batch (count);
        const auto workers = static_cast<std::size_t> (std::clamp<long long> (threads, 1, static_cast<long long> (std::max<std::size_t> (count, 1))));
        batch.running.resize (workers);
        std::vector<std::thread> pool;
        for (std::size_t w = 0; w < workers && count > 0; ++w)
            pool.emplace_back ([&batch, &work, w] { batch.workOn (work, w); });
        batch.deliverAll (deliver, idle, tick);
        for (auto& thread : pool)
            thread.join();
    }

private:
    explicit OrderedBatch (std::size_t itemCount) : count (itemCount) {}

    struct Slot
    {
        bool busy = false;
        std::size_t index = 0;
        double fraction = 0.0;
    };

    void workOn (const Work& work, std::size_t w)
    {
        for (;;)
        {
            std::size_t index = 0;
            {
                std::unique_lock lock (mutex);
                changed.wait (lock, [this] { return next >= count || next < delivered + aheadLimit; });
                if (next >= count)
                    return;
                index = next++;
                running[w] = { true, index, 0.0 };
            }
            const std::function<void (double)> fraction = [this, w] (double f) {
                const std::scoped_lock lock (mutex);
                running[w].fraction = f;
            };
            auto outcome = work (index, fraction);
            {
                const std::scoped_lock lock (mutex);
                finished.emplace (index, std::move (outcome));
                running[w].busy = false;
                ++done;
            }
            changed.notify_all();
        }
    }

    void deliverAll (const Deliver& deliver, const Idle& idle, std::chrono::milliseconds tick)
    {
        while (delivered < count)
        {
            std::unique_lock lock (mutex);
            const bool ready = changed.wait_for (lock, tick, [this] { return finished.count (delivered) > 0; });
            if (! ready)
            {
                const auto now = status();
                lock.unlock();
                idle (now);
                continue;
            }
            auto node = finished.extract (delivered);
            const auto index = delivered++;
            lock.unlock();
            changed.notify_all(); // a thread may go further ahead now
            deliver (index, std::move (node.mapped()));

            lock.lock();
            const auto now = status();
            lock.unlock();
            idle (now);
        }
    }

    BatchStatus status() const
    {
        BatchStatus s;
        s.count = count;
        s.done = done;
        for (const auto& slot : running)
            if (slot.busy)
                s.running.push_back ({ slot.index, slot.fraction });
        std::sort (s.running.begin(), s.running.end(), [] (const auto& a, const auto& b) { return a.index < b.index; });
        return s;
    }

    const std::size_t count;
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t next = 0, delivered = 0, done = 0;
    std::map<std::size_t, Outcome> finished;
    std::vector<Slot> running;
};
} // namespace cli
