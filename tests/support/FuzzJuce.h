#pragma once

// Set-up shared by the fuzz targets that build a KeyProcessor: JUCE's message manager on the
// calling thread (which becomes the message thread) and a Link area of the fuzzer's own, so that
// fuzzing never touches the user's real Link area. Both are taken down at exit.
#include "link/LinkArea.h"
#include "link/SharedMemory.h"

#include <juce_events/juce_events.h>

#include <cstdlib>
#include <string>
#include <unistd.h>

namespace fuzzsupport
{
inline void initialiseJuce()
{
    static std::string privateArea;
    if (std::getenv (linkAreaVariable) == nullptr)
    {
        const auto value = "brackmoor-fuzz-" + std::to_string (::getpid());
        ::setenv (linkAreaVariable, value.c_str(), 1);
        privateArea = linkAreaObjectName (value.c_str()).value_or ("");
    }

    static juce::ScopedJuceInitialiser_GUI* initialiser = new juce::ScopedJuceInitialiser_GUI();
    // Handlers registered later run earlier: the targets' own clean-up comes before this one.
    std::atexit ([] {
        delete std::exchange (initialiser, nullptr);
        if (! privateArea.empty())
            removeSharedMemory (privateArea);
    });
}

inline void atExit (void (*cleanUp)())
{
    std::atexit (cleanUp);
}
} // namespace fuzzsupport
