#pragma once

#include "AudioFile.h"

#include "analysis/AnalysisSnapshot.h"

#include <functional>
#include <optional>
#include <string>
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

// A fingerprint of decoded audio: the number of frames and a hash of every sample's bits, both
// channels as read. Two decodings with equal digests gave the same samples.
struct AudioDigest
{
    std::int64_t frames = 0;
    std::uint64_t hash = 0xcbf29ce484222325ull;

    void add (const float* left, const float* right, int n) noexcept;
    bool operator== (const AudioDigest&) const = default;
};

struct FileResult
{
    Container container = Container::wav;
    AudioDigest audio; // the audio as decoded for the analysis
    double sampleRate = 0.0;
    double lengthSeconds = 0.0;             // the audio the file really holds, all of it analysed
    std::optional<double> announcedSeconds; // what its header announces, when the file ends before that
    AnalysisSnapshot shown;                 // what the plug-in would show at the end of the file
    std::vector<TimelinePoint> timeline;
};

// The intervals --timeline takes, in seconds: a point every few thousand samples at most, and
// not beyond a day.
inline constexpr double shortestTimelineInterval = 0.1;
inline constexpr double longestTimelineInterval = 86400.0;

// An MP3 file's length is an estimate unless it carries a frame count; only a shortfall beyond
// this counts as ending early.
inline constexpr double mp3LengthToleranceSeconds = 1.0;

struct Options
{
    double timelineInterval = 0.0; // 0: no timeline; otherwise within the range above
    // Called now and then with the fraction of the file done.
    std::function<void (double)> progress;
};

// Analyses the file at `path` (the name's bytes as the system takes them). Returns nothing when it
// cannot be read or holds no audio, or its sample rate is outside the analysis range; `error`
// then says why.
std::optional<FileResult> analyseFile (const std::string& path, const Options& options, std::string& error);

// Decodes the file at `path` without analysing it. Returns nothing when it cannot be read; `error`
// then says why.
std::optional<AudioDigest> digestFile (const std::string& path, std::string& error);
} // namespace cli
