// The ranking and the decision run on the analysis thread, which must never allocate. This
// executable replaces the global allocation functions to count every allocation.
#include "analysis/KeyRanking.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <new>

namespace
{
std::atomic<int> allocations { 0 };
}

void* operator new (std::size_t size)
{
    allocations.fetch_add (1);
    if (void* p = std::malloc (size == 0 ? 1 : size))
        return p;
    throw std::bad_alloc();
}

void* operator new (std::size_t size, const std::nothrow_t&) noexcept
{
    allocations.fetch_add (1);
    return std::malloc (size == 0 ? 1 : size);
}

void operator delete (void* p) noexcept { std::free (p); }
void operator delete (void* p, std::size_t) noexcept { std::free (p); }
void operator delete (void* p, const std::nothrow_t&) noexcept { std::free (p); }

TEST (KeyRankingAllocation, ScoringAndDecidingAllocateNothing)
{
    const std::array<double, 12> chroma { 5, 0.2, 3, 0.1, 4, 2.5, 0.3, 4.5, 0.2, 2.8, 0.4, 1.9 };
    const std::array<double, 12> bass { 2, 0, 0, 0, 0, 1, 0, 3, 0, 0.5, 0, 0 };
    KeyDecisionState state;
    AnalysisSnapshot snapshot = defaultSnapshot();
    snapshot.hasEvidence = true;
    const double hop = 4096.0 / 48000.0;

    const int before = allocations.load();
    for (int n = 0; n < 400; ++n)
    {
        snapshot.endSeconds += hop;
        decideKey (scoreKeys (chroma, bass), hop,
                   { .chromaSum = chroma, .changeCount = 3, .evidenceSeconds = snapshot.endSeconds,
                     .secondsSinceTonal = 0.0, .evidenceStart = 0.0 },
                   state, snapshot);
    }
    EXPECT_EQ (allocations.load() - before, 0);
    EXPECT_FALSE (snapshot.notSureYet);
}
