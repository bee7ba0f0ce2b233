/*
 * Replaces the global operator new and delete so that allocations are counted before malloc or
 * aligned_alloc serves them. note() adds to a per-thread tally while that thread has a scope open,
 * and to a shared tally while another thread is watching. AllocationScope reports how far the
 * first has moved since it opened; OtherThreadsScope clears the second and reads it directly.
 */
#include "support/AllocationCounter.h"

#include <atomic>
#include <cstdlib>
#include <new>
#include <pthread.h>

namespace
{
thread_local int openScopes = 0;
thread_local std::int64_t allocations = 0;

std::atomic<bool> watchingOthers { false };
std::atomic<pthread_t> watcher {};
std::atomic<std::int64_t> otherAllocations { 0 };

void note() noexcept
{
    // A depth rather than a flag, so closing an inner scope leaves the outer one counting.
    if (openScopes > 0)
        ++allocations;
    // The acquire pairs with the release store in OtherThreadsScope's constructor: a thread that
    // sees the flag set also sees the cleared tally and the watcher's id.
    if (watchingOthers.load (std::memory_order_acquire) && ! pthread_equal (pthread_self(), watcher.load()))
        otherAllocations.fetch_add (1);
}

void* allocate (std::size_t size)
{
    note();
    // malloc (0) may return null, which would be taken for exhaustion, so an empty request asks
    // for one byte.
    if (void* p = std::malloc (size == 0 ? 1 : size))
        return p;
    throw std::bad_alloc();
}

void* allocateAligned (std::size_t size, std::align_val_t alignment)
{
    note();
    const auto a = static_cast<std::size_t> (alignment);
    // The size is rounded up to a multiple of the alignment: 40 bytes aligned to 32 become (40 +
    // 31) / 32 * 32 = 64.
    if (void* p = std::aligned_alloc (a, (size + a - 1) / a * a))
        return p;
    throw std::bad_alloc();
}
} // namespace

namespace testsupport
{
// The tally is thread-local and never reset, so count() has to run on the thread that opened the
// scope.
AllocationScope::AllocationScope() noexcept : start (allocations) { ++openScopes; }
AllocationScope::~AllocationScope() { --openScopes; }
std::int64_t AllocationScope::count() const noexcept { return allocations - start; }

OtherThreadsScope::OtherThreadsScope() noexcept
{
    otherAllocations.store (0);
    watcher.store (pthread_self());
    watchingOthers.store (true, std::memory_order_release);
}
OtherThreadsScope::~OtherThreadsScope() { watchingOthers.store (false); }
std::int64_t OtherThreadsScope::count() const noexcept { return otherAllocations.load(); }
} // namespace testsupport

void* operator new (std::size_t size) { return allocate (size); }
void* operator new[] (std::size_t size) { return allocate (size); }
void* operator new (std::size_t size, std::align_val_t a) { return allocateAligned (size, a); }
void* operator new[] (std::size_t size, std::align_val_t a) { return allocateAligned (size, a); }

void* operator new (std::size_t size, const std::nothrow_t&) noexcept
{
    note();
    return std::malloc (size == 0 ? 1 : size);
}
void* operator new[] (std::size_t size, const std::nothrow_t&) noexcept
{
    note();
    return std::malloc (size == 0 ? 1 : size);
}

// free accepts memory from both malloc and aligned_alloc, so every form of delete can share it.
void operator delete (void* p) noexcept { std::free (p); }
void operator delete[] (void* p) noexcept { std::free (p); }
void operator delete (void* p, std::size_t) noexcept { std::free (p); }
void operator delete[] (void* p, std::size_t) noexcept { std::free (p); }
void operator delete (void* p, std::align_val_t) noexcept { std::free (p); }
void operator delete[] (void* p, std::align_val_t) noexcept { std::free (p); }
void operator delete (void* p, std::size_t, std::align_val_t) noexcept { std::free (p); }
void operator delete[] (void* p, std::size_t, std::align_val_t) noexcept { std::free (p); }
void operator delete (void* p, const std::nothrow_t&) noexcept { std::free (p); }
void operator delete[] (void* p, const std::nothrow_t&) noexcept { std::free (p); }
