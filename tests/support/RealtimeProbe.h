#pragma once

#include <cstdint>
#include <sys/types.h>

// Counts, per watched thread, heap allocations (malloc, calloc, realloc and the aligned forms, so
// also operator new of every library in the process, loaded plug-ins included) and mutex
// acquisitions (pthread_mutex_lock and trylock, pthread rwlocks). Linking RealtimeProbe.cpp into a
// test program interposes those functions for the whole process, dlopen'ed plug-ins included.
//
// Not available in sanitizer builds, whose runtimes own these functions.
namespace realtimeprobe
{
bool available() noexcept;

// The kernel's id of the calling thread.
pid_t currentThread() noexcept;

struct Counts
{
    std::int64_t allocations = 0;
    std::int64_t locks = 0;
    // Acquisitions made while the thread already held another mutex.
    std::int64_t nestedLocks = 0;
};

// Starts counting for a thread (at most 8 at a time); its counts start from zero.
void watch (pid_t thread) noexcept;
void unwatch (pid_t thread) noexcept;
Counts countsFor (pid_t thread) noexcept;
} // namespace realtimeprobe
