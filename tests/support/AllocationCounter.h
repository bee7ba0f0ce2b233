#pragma once

#include <cstdint>

// Counts heap allocations (operator new and malloc family) made by the calling thread while a
// scope is open. Linking this file replaces the global allocation functions of the test program.
namespace testsupport
{
class AllocationScope
{
public:
    AllocationScope() noexcept;
    ~AllocationScope();
    AllocationScope (const AllocationScope&) = delete;
    AllocationScope& operator= (const AllocationScope&) = delete;

    // Allocations made by this thread since the scope opened.
    std::int64_t count() const noexcept;

private:
    std::int64_t start;
};

// Counts heap allocations made by every thread except the one that opened it (for example a
// worker thread that the test cannot instrument itself). One such scope at a time.
class OtherThreadsScope
{
public:
    OtherThreadsScope() noexcept;
    ~OtherThreadsScope();
    OtherThreadsScope (const OtherThreadsScope&) = delete;
    OtherThreadsScope& operator= (const OtherThreadsScope&) = delete;

    std::int64_t count() const noexcept;
};
} // namespace testsupport
