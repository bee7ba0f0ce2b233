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
namespace detail
{
inline std::string privateArea;
inline juce::ScopedJuceInitialiser_GUI* initialiser = nullptr;
inline void (*releaseTarget)() = nullptr;
} // namespace detail

inline void initialiseJuce()
{
    if (std::getenv (linkAreaVariable) == nullptr)
    {
        const auto value = "brackmoor-fuzz-" + std::to_string (::getpid());
        ::setenv (linkAreaVariable, value.c_str(), 1);
        detail::privateArea = linkAreaObjectName (value.c_str()).value_or ("");
    }
    detail::initialiser = new juce::ScopedJuceInitialiser_GUI();
}

// At exit: first `release` (the target's own objects), then JUCE's shutdown and the removal of the
// private Link area. Exit handlers and static objects go in the reverse order of their creation,
// so call this last, once the target has built everything that uses JUCE.
inline void shutDownAtExit (void (*release)())
{
    detail::releaseTarget = release;
    std::atexit ([] {
        detail::releaseTarget();
        delete std::exchange (detail::initialiser, nullptr);
        if (! detail::privateArea.empty())
            removeSharedMemory (detail::privateArea);
    });
}
} // namespace fuzzsupport
