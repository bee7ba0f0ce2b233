#pragma once

#include "analysis/AnalysisSnapshot.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <functional>
#include <optional>
#include <vector>

// Key and tempo detection of an audio file, fed exactly as the plug-in's analysis worker feeds its
// detectors: the file's own sample rate, the first two channels, one stamped frame at a time.
namespace cli
{
struct TimelinePoint
{
    double seconds = 0.0;
    AnalysisSnapshot shown; // what the plug-in would show at that point of the file
};

struct FileResult
{
    double sampleRate = 0.0;
    double lengthSeconds = 0.0;
    AnalysisSnapshot shown; // what the plug-in would show at the end of the file
    std::vector<TimelinePoint> timeline;
};

struct Options
{
    double timelineInterval = 0.0; // 0: no timeline
    // Called now and then with the fraction of the file done.
    std::function<void (double)> progress;
};

// Analyses a file. Returns nothing when it cannot be read; `error` then says why.
std::optional<FileResult> analyseFile (juce::AudioFormatManager& formats, const juce::File& file, const Options& options,
                                       juce::String& error);
} // namespace cli
