// GoogleTest entry point for tests that use JUCE: the calling thread becomes JUCE's message thread.
// Unless the caller chose one, every test program gets a Link area of its own, removed at the end,
// so tests never touch the user's real Link area. Programs that load the built plug-in bundles
// (BRACKMOOR_HOSTED_HOME) run with a home of their own: an LV2 host finds plug-ins by URI, ~/.lv2
// first, and a copy installed there by scripts/run must not stand in for the build's.
#include "link/LinkArea.h"
#include "link/SharedMemory.h"

#include <juce_events/juce_events.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <unistd.h>

int main (int argc, char** argv)
{
#ifdef BRACKMOOR_HOSTED_HOME
    // The X server's cookie stays where it was.
    if (const char* home = std::getenv ("HOME"); home != nullptr && std::getenv ("XAUTHORITY") == nullptr)
        ::setenv ("XAUTHORITY", (std::string (home) + "/.Xauthority").c_str(), 1);
    ::setenv ("HOME", BRACKMOOR_HOSTED_HOME, 1);
#endif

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
