/*
 * Interposes the allocation and pthread lock functions and charges each call to the calling
 * thread's slot, if it has one. watch() claims a slot in a fixed table, the hooks find it by
 * kernel thread id and add to its atomic counters, and countsFor() reads them from whichever
 * thread asks. Lock hooks also keep a per-thread count of held locks, from which nested ones are
 * recognised. When the probe is compiled out the table still works, but nothing feeds it.
 */
#include "support/RealtimeProbe.h"

#include <atomic>
#include <sys/syscall.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define BRACKMOOR_REALTIME_PROBE 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define BRACKMOOR_REALTIME_PROBE 0
#endif
#endif
#ifndef BRACKMOOR_REALTIME_PROBE
#define BRACKMOOR_REALTIME_PROBE 1
#endif

#if BRACKMOOR_REALTIME_PROBE
#include <dlfcn.h>
#include <pthread.h>
#endif

namespace
{
constexpr int maxWatched = 8;

// A thread id of 0 marks a free slot. The counters are atomic because the watched thread adds to
// them while another may be reading.
struct Slot
{
    std::atomic<pid_t> thread { 0 };
    std::atomic<std::int64_t> allocations { 0 };
    std::atomic<std::int64_t> locks { 0 };
    std::atomic<std::int64_t> nestedLocks { 0 };
};

Slot slots[maxWatched];
std::atomic<int> watchedCount { 0 }; // quick exit for the common case: nobody watched

pid_t kernelThreadId() noexcept
{
    thread_local pid_t id = 0;
    // The system call is made once per thread; later hooks on that thread use the cached id.
    if (id == 0)
        id = static_cast<pid_t> (::syscall (SYS_gettid));
    return id;
}

Slot* watchedSlot() noexcept
{
    if (watchedCount.load (std::memory_order_relaxed) == 0)
        return nullptr;
    const auto self = kernelThreadId();
    for (auto& slot : slots)
        if (slot.thread.load (std::memory_order_relaxed) == self)
            return &slot;
    return nullptr;
}

[[maybe_unused]] void noteAllocation() noexcept
{
    if (auto* slot = watchedSlot())
        slot->allocations.fetch_add (1, std::memory_order_relaxed);
}

// Mutexes held by this thread, counted by the lock hooks of every thread.
thread_local int heldMutexes = 0;

// Runs before the lock is attempted, so heldMutexes covers just the locks taken earlier, and a
// trylock is counted whatever its outcome.
[[maybe_unused]] void noteLock() noexcept
{
    if (auto* slot = watchedSlot())
    {
        slot->locks.fetch_add (1, std::memory_order_relaxed);
        if (heldMutexes > 0)
            slot->nestedLocks.fetch_add (1, std::memory_order_relaxed);
    }
}
} // namespace

namespace realtimeprobe
{
// Without the hooks every count stays zero, so a test has to ask here before it reads zero as a
// result.
bool available() noexcept { return BRACKMOOR_REALTIME_PROBE != 0; }

pid_t currentThread() noexcept { return kernelThreadId(); }

void watch (pid_t thread) noexcept
{
    for (auto& slot : slots)
    {
        pid_t free = 0;
        if (slot.thread.load() == 0)
        {
            // Cleared before the id is stored, because the hooks start adding as soon as they can
            // match the slot. If another caller takes the slot first, the exchange fails and the
            // search moves on; with all 8 taken, the thread is simply not watched.
            slot.allocations = 0;
            slot.locks = 0;
            slot.nestedLocks = 0;
            if (slot.thread.compare_exchange_strong (free, thread))
            {
                watchedCount.fetch_add (1);
                return;
            }
        }
    }
}

void unwatch (pid_t thread) noexcept
{
    for (auto& slot : slots)
    {
        // Set afresh for each slot, since a failed exchange overwrites it with the id found there.
        // The loop does not stop at a match, so a thread watched twice is released from both
        // slots.
        pid_t expected = thread;
        if (slot.thread.compare_exchange_strong (expected, 0))
            watchedCount.fetch_sub (1);
    }
}

Counts countsFor (pid_t thread) noexcept
{
    for (auto& slot : slots)
        if (slot.thread.load() == thread)
            return { slot.allocations.load(), slot.locks.load(), slot.nestedLocks.load() };
    // A thread that is not watched reads as all zeros, so counts have to be fetched before
    // unwatch().
    return {};
}
} // namespace realtimeprobe

#if BRACKMOOR_REALTIME_PROBE
// The interposed functions. The allocator's own entry points do the work; the mutex functions are
// looked up once in the next object (libc).
extern "C"
{
    // Calling these directly avoids a dlsym lookup, which may itself allocate and re-enter the
    // hook.
    void* __libc_malloc (size_t);
    void* __libc_calloc (size_t, size_t);
    void* __libc_realloc (void*, size_t);
    void* __libc_memalign (size_t, size_t);

    void* malloc (size_t size)
    {
        noteAllocation();
        return __libc_malloc (size);
    }

    void* calloc (size_t count, size_t size)
    {
        noteAllocation();
        return __libc_calloc (count, size);
    }

    void* realloc (void* p, size_t size)
    {
        // One call counts as one allocation, even if the block shrinks or stays in place.
        noteAllocation();
        return __libc_realloc (p, size);
    }

    void* memalign (size_t alignment, size_t size)
    {
        noteAllocation();
        return __libc_memalign (alignment, size);
    }

    void* aligned_alloc (size_t alignment, size_t size)
    {
        noteAllocation();
        return __libc_memalign (alignment, size);
    }

    int posix_memalign (void** result, size_t alignment, size_t size)
    {
        noteAllocation();
        // A power of two shares no bit with the number below it: 16 & 15 is 0 and passes, while 24
        // & 23 is 16 and is refused.
        if (alignment < sizeof (void*) || (alignment & (alignment - 1)) != 0)
            return 22; // EINVAL
        *result = __libc_memalign (alignment, size);
        return *result != nullptr || size == 0 ? 0 : 12; // ENOMEM
    }
}

namespace
{
template <class Function>
Function next (Function& cached, const char* name) noexcept
{
    // RTLD_NEXT searches the objects after this one; an ordinary lookup could find the hook itself
    // and recurse without end.
    if (cached == nullptr)
        cached = reinterpret_cast<Function> (::dlsym (RTLD_NEXT, name));
    return cached;
}

int (*realLock) (pthread_mutex_t*) = nullptr;
int (*realTryLock) (pthread_mutex_t*) = nullptr;
int (*realUnlock) (pthread_mutex_t*) = nullptr;
int (*realReadLock) (pthread_rwlock_t*) = nullptr;
int (*realWriteLock) (pthread_rwlock_t*) = nullptr;
int (*realRwUnlock) (pthread_rwlock_t*) = nullptr;

// Resolved before main, while there is one thread.
[[gnu::constructor]] void resolveMutexFunctions()
{
    next (realLock, "pthread_mutex_lock");
    next (realTryLock, "pthread_mutex_trylock");
    next (realUnlock, "pthread_mutex_unlock");
    next (realReadLock, "pthread_rwlock_rdlock");
    next (realWriteLock, "pthread_rwlock_wrlock");
    next (realRwUnlock, "pthread_rwlock_unlock");
}

// A lock taken through the real function, counted for the watched thread and as held by this one.
template <class Object>
int counted (int (*&real) (Object*), const char* name, Object* object) noexcept
{
    noteLock();
    // Goes through next() again so that a lock taken before resolveMutexFunctions() has run still
    // finds the real function.
    const int result = next (real, name) (object);
    // A failed attempt, such as a busy trylock, leaves nothing held.
    if (result == 0)
        ++heldMutexes;
    return result;
}

template <class Object>
int released (int (*&real) (Object*), const char* name, Object* object) noexcept
{
    // The guard keeps the count from going negative when a lock was taken by a call that is not
    // hooked here.
    if (heldMutexes > 0)
        --heldMutexes;
    return next (real, name) (object);
}
} // namespace

extern "C"
{
    int pthread_mutex_lock (pthread_mutex_t* m) { return counted (realLock, "pthread_mutex_lock", m); }
    int pthread_mutex_trylock (pthread_mutex_t* m) { return counted (realTryLock, "pthread_mutex_trylock", m); }
    int pthread_mutex_unlock (pthread_mutex_t* m) { return released (realUnlock, "pthread_mutex_unlock", m); }
    // Read and write locks share heldMutexes with the mutexes, so a mutex taken under a read lock
    // counts as nested.
    int pthread_rwlock_rdlock (pthread_rwlock_t* l) { return counted (realReadLock, "pthread_rwlock_rdlock", l); }
    int pthread_rwlock_wrlock (pthread_rwlock_t* l) { return counted (realWriteLock, "pthread_rwlock_wrlock", l); }
    int pthread_rwlock_unlock (pthread_rwlock_t* l) { return released (realRwUnlock, "pthread_rwlock_unlock", l); }
}
#endif
