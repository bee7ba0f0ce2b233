// GoogleTest entry point for tests that use JUCE: the calling thread becomes JUCE's message thread.
// Unless the caller chose one, every test program gets a Link area of its own, removed at the end,
// so tests never touch the user's real Link area.
#include "link/LinkArea.h"
#include "link/SharedMemory.h"

#include <juce_events/juce_events.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <unistd.h>

int main (int argc, char** argv)
{
    std::optional<std::string> privateArea;
    if (std::getenv (linkAreaVariable) == nullptr)
    {
        const auto value = "brackmoor-test-" + std::to_string (::getpid());
        ::setenv (linkAreaVariable, value.c_str(), 1);
        privateArea = linkAreaObjectName (value.c_str());
    }

    int result = 0;
    {
        juce::ScopedJuceInitialiser_GUI juceInitialiser;
        ::testing::InitGoogleTest (&argc, argv);
        result = RUN_ALL_TESTS();
    }

    if (privateArea)
        removeSharedMemory (*privateArea);
    return result;
}
