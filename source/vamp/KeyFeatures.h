#pragma once

#include "analysis/AnalysisSnapshot.h"

#include <vamp-sdk/Plugin.h>

#include <cstdint>
#include <optional>
#include <string>

// What the Vamp plug-in's outputs say: their descriptions, and the features made from the
// results the analysis publishes. Key and tempo come as a feature whenever what they show changes;
// so does the tuning once there is one; the match values and confidences at every key analysis
// step; the key, tempo and tuning of the whole stream once at the end.
namespace vampkey
{
// The outputs, in the order the plug-in lists them.
enum Output : int
{
    keyOutput,
    tonicOutput,
    modeOutput,
    keyStrengthOutput,
    confidenceOutput,
    tempoOutput,
    tempoConfidenceOutput,
    globalKeyOutput,
    globalTempoOutput,
    tuningOutput,
    globalTuningOutput,
    outputCount
};

// The outputs for a stream at `sampleRate` with a key analysis step every `stepFrames` frames
// (0 when the rate is outside the analysis range).
Vamp::Plugin::OutputList describeOutputs (double sampleRate, std::size_t stepFrames);

// The number a key goes by in the key outputs: C major = 1 … B major = 12, C minor = 13 …
// B minor = 24; 0 when the snapshot holds no key.
int keyNumber (const AnalysisSnapshot& shown) noexcept;

// Turns the shown results of one stream into features, remembering what the change outputs last
// said. Timestamps are frames of the stream's own clock, from `origin` (the first frame the host
// handed over) on.
class FeatureMaker
{
public:
    FeatureMaker (double sampleRate, std::int64_t origin);

    // The state before anything is analysed: no key, no tempo, at the stream's start.
    void start (Vamp::Plugin::FeatureSet& features);

    // One key analysis step's results, `frames` into the stream.
    void step (const AnalysisSnapshot& shown, std::uint64_t frames, Vamp::Plugin::FeatureSet& features);

    // The key, tempo and tuning of the whole stream of `frames` frames, as the command-line
    // analyser reports them for a file; no tuning feature when the stream gave none. A key that
    // the stream's end changed (the chord it stopped on) is also the key outputs' last change.
    void finish (const AnalysisSnapshot& shown, std::uint64_t frames, Vamp::Plugin::FeatureSet& features);

private:
    struct Shown
    {
        float value = 0.0f;
        std::string label;
        bool operator== (const Shown&) const = default;
    };

    Vamp::RealTime timeOf (std::uint64_t frames) const;
    void changed (Output output, const Shown& now, std::uint64_t frames, Vamp::Plugin::FeatureSet& features);
    void showKeyAndTempo (const AnalysisSnapshot& shown, std::uint64_t frames, Vamp::Plugin::FeatureSet& features);

    double sampleRate;
    std::int64_t origin;
    std::optional<Shown> last[outputCount];
};
} // namespace vampkey
