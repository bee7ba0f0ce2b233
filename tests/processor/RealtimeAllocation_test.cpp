// The audio thread must never allocate: count allocations made on the calling thread while
// processBlock runs with the transport starting, moving, jumping and stopping.
#include "ProcessorFixture.h"
#include "support/AllocationCounter.h"

#include <gtest/gtest.h>

TEST (RealtimeAllocation, ProcessBlockAllocatesNothing)
{
    for (const int channels : { 1, 2 })
    {
        testsupport::ProcessorHarness h (48000.0, channels, 256);
        h.block(); // anything lazily created by the first call is the host's business, not per block

        testsupport::AllocationScope scope;
        for (int i = 0; i < 4000; ++i)
        {
            switch (i % 1000)
            {
                case 0:
                    h.playHead.playing = true;
                    h.playHead.timeInSamples = 0;
                    h.playHead.bpm = 120.0;
                    break;
                case 300: h.playHead.timeInSamples = 1'000'000; break; // jump
                case 600: h.playHead.playing = false; break;
                case 700: h.playHead.hasPosition = false; break;
                case 800: h.playHead.hasPosition = true; break;
                default: break;
            }
            h.block (0.25f, i % 1000 == 900);
        }
        EXPECT_EQ (scope.count(), 0) << channels << " channel(s)";
        EXPECT_GT (h.processor.worker().currentGeneration(), 4);
    }
}
