/*
 * Describes the outputs of a Vamp key and tempo plug-in and turns analysis snapshots into the
 * features for them. describeOutputs sets up the list a host reads. A FeatureMaker then follows
 * one stream: start reports the initial values, step runs for each analysis step, and finish adds
 * the features that span the whole stream. Key, tonic, mode, tempo and tuning pass through
 * changed, which remembers what was last reported per output and stays quiet when nothing differs.
 * The confidences and the key strengths are reported at each step.
 */
#include "vamp/KeyFeatures.h"

#include "analysis/KeyRanking.h"
#include "analysis/ResultTerms.h"
#include "analysis/TuningEstimator.h"

#include <cmath>

namespace vampkey
{
namespace
{
using Descriptor = Vamp::Plugin::OutputDescriptor;

// Starts a descriptor with one value per feature. Extents and sample type are left to the helpers
// below, and an output with more bins overwrites binCount afterwards.
Descriptor describe (const char* identifier, const char* name, const char* description, const char* unit)
{
    Descriptor d;
    d.identifier = identifier;
    d.name = name;
    d.description = description;
    d.unit = unit;
    d.hasFixedBinCount = true;
    d.binCount = 1;
    return d;
}

// With whole set, the values are declared as steps of 1, as for key numbers; otherwise they are
// continuous between the two limits.
void extents (Descriptor& d, float lowest, float highest, bool whole)
{
    d.hasKnownExtents = true;
    d.minValue = lowest;
    d.maxValue = highest;
    d.isQuantized = whole;
    d.quantizeStep = whole ? 1.0f : 0.0f;
}

// A feature at each key analysis step.
void everyStep (Descriptor& d, double stepsPerSecond)
{
    // A fixed rate needs a positive value, so without a known step rate the output is declared as
    // variable.
    d.sampleType = stepsPerSecond > 0.0 ? Descriptor::FixedSampleRate : Descriptor::VariableSampleRate;
    d.sampleRate = static_cast<float> (stepsPerSecond);
}

// A feature whenever the value changes, on the key analysis steps' grid.
void onChange (Descriptor& d, double stepsPerSecond)
{
    // With a variable sample type, Vamp reads the rate as the resolution of the timestamps, not as
    // a promise of a feature per step.
    d.sampleType = Descriptor::VariableSampleRate;
    d.sampleRate = static_cast<float> (stepsPerSecond);
}

// One feature covering the whole stream.
void once (Descriptor& d)
{
    d.sampleType = Descriptor::VariableSampleRate;
    // A rate of 0 means the timestamps have no particular grid. hasDuration goes with the
    // durations that finish sets.
    d.sampleRate = 0.0f;
    d.hasDuration = true;
}

// Scales 0.87 to 87 and turns NaN or infinity into 0, so a host gets a finite number. It does not
// limit the range.
float percent (float fraction)
{
    return std::isfinite (fraction) ? fraction * 100.0f : 0.0f;
}

// Folds zero, negative and non-finite tempos into a single 0, the value tempoLabel words as no
// clear pulse.
float tempoValue (const AnalysisSnapshot& s)
{
    return s.bpm > 0.0f && std::isfinite (s.bpm) ? s.bpm : 0.0f;
}

std::string tempoLabel (float bpm)
{
    return bpm > 0.0f ? bpmText (bpm) : noClearPulseText;
}

Vamp::Plugin::Feature feature (Vamp::RealTime time, float value, std::string label)
{
    Vamp::Plugin::Feature f;
    f.hasTimestamp = true;
    f.timestamp = time;
    f.values.push_back (value);
    f.label = std::move (label);
    return f;
}
} // namespace

// The order of the push_back calls is part of the interface: Vamp keys a FeatureSet by an output's
// position in this list, so the positions must agree with the Output values FeatureMaker uses. A
// new output inserted in the middle would shift those after it.
Vamp::Plugin::OutputList describeOutputs (double sampleRate, std::size_t stepFrames)
{
    // For example, 48000 Hz with 24000 frames per step gives 2 steps per second. A step size of 0
    // gives 0 instead of a division by zero.
    const double stepsPerSecond = stepFrames > 0 ? sampleRate / static_cast<double> (stepFrames) : 0.0;
    Vamp::Plugin::OutputList list;

    auto key = describe ("key", "Key",
                         "The key the plug-in window shows, whenever it changes: 1 = C major ... 12 = B major, 13 = C minor ... "
                         "24 = B minor, 0 = none yet. The label names it, with \"(not sure yet)\" while the analysis is not sure.",
                         "");
    extents (key, 0.0f, 24.0f, true);
    onChange (key, stepsPerSecond);
    list.push_back (key);

    auto tonic = describe ("tonic", "Tonic", "The tonic of the shown key, whenever it changes: 1 = C ... 12 = B, 0 = none yet.", "");
    extents (tonic, 0.0f, 12.0f, true);
    onChange (tonic, stepsPerSecond);
    list.push_back (tonic);

    auto mode = describe ("mode", "Key Mode", "The mode of the shown key, whenever it changes: 0 = major, 1 = minor (0 with the label \"none yet\" while there is no key).", "");
    extents (mode, 0.0f, 1.0f, true);
    onChange (mode, stepsPerSecond);
    list.push_back (mode);

    auto strength = describe ("keystrength", "Key Strength", "How well each of the 24 keys matches the audio so far, at each analysis step (about -1 to 1).", "");
    // One bin per key, named in key index order: the twelve majors from C, then the twelve minors.
    // FeatureMaker::step fills its values in the same order.
    strength.binCount = keyCount;
    for (std::size_t i = 0; i < keyCount; ++i)
        strength.binNames.push_back (keyName (static_cast<int> (i % 12), i >= 12));
    everyStep (strength, stepsPerSecond);
    list.push_back (strength);

    auto confidence = describe ("confidence", "Key Confidence", "The shown key's confidence at each analysis step.", "%");
    extents (confidence, 0.0f, 100.0f, false);
    everyStep (confidence, stepsPerSecond);
    list.push_back (confidence);

    auto tempo = describe ("tempo", "Tempo", "The tempo in beats per minute, whenever it changes: 0 = no clear pulse.", "bpm");
    // No extents are declared for the tempo, so a host has to scale it by the values it receives.
    onChange (tempo, stepsPerSecond);
    list.push_back (tempo);

    auto tempoConfidence = describe ("tempoconfidence", "Tempo Confidence", "How strongly the audio repeats at the tempo's period, at each analysis step.", "%");
    extents (tempoConfidence, 0.0f, 100.0f, false);
    everyStep (tempoConfidence, stepsPerSecond);
    list.push_back (tempoConfidence);

    auto globalKey = describe ("globalkey", "Key of the Whole",
                               "The key shown at the end, as brackmoor-key reports it for a file: numbered as the key output, "
                               "labelled with its confidence and whether it is sure.",
                               "");
    extents (globalKey, 0.0f, 24.0f, true);
    once (globalKey);
    list.push_back (globalKey);

    auto globalTempo = describe ("globaltempo", "Tempo of the Whole", "The tempo shown at the end, as brackmoor-key reports it for a file: 0 = no clear pulse.", "bpm");
    once (globalTempo);
    list.push_back (globalTempo);

    // The tuning is estimated from -50 to +50 cents.
    const auto lowestA4 = static_cast<float> (tunedA4Hz (-50.0)), highestA4 = static_cast<float> (tunedA4Hz (50.0));
    auto tuning = describe ("tuning", "Tuning",
                            "The recording's tuning once its tonal audio agrees on one, whenever it changes by a tenth of a cent: the "
                            "frequency of A4, labelled with its distance from 440 Hz in cents. None while there is none (silence, noise, drums).",
                            "Hz");
    extents (tuning, lowestA4, highestA4, false);
    onChange (tuning, stepsPerSecond);
    list.push_back (tuning);

    auto globalTuning = describe ("globaltuning", "Tuning of the Whole",
                                  "The tuning at the end, as brackmoor-key reports it for a file: the frequency of A4, labelled with its "
                                  "distance from 440 Hz in cents. None when the audio gave no tuning (silence, noise, drums).",
                                  "Hz");
    extents (globalTuning, lowestA4, highestA4, false);
    once (globalTuning);
    list.push_back (globalTuning);

    return list;
}

// Shifts the key index up by one so that 0 is free for no key: C major, index 0, becomes 1 and B
// minor, index 23, becomes 24.
int keyNumber (const AnalysisSnapshot& shown) noexcept
{
    return hasResult (shown) ? keyIndex (shown.candidates[0]) + 1 : 0;
}

// The origin is the stream frame at which the counting of analysed frames begins; timeOf adds it
// to each count.
FeatureMaker::FeatureMaker (double rate, std::int64_t originFrame) : sampleRate (rate), origin (originFrame) {}

// Converts a count of analysed frames to stream time. With origin 96000 at 48000 Hz, 24000 frames
// give frame 120000, or 2.5 seconds.
Vamp::RealTime FeatureMaker::timeOf (std::uint64_t frames) const
{
    const auto frame = origin + static_cast<std::int64_t> (frames);
    // frame2RealTime takes the rate as an unsigned integer, so it suits whole rates only. A rate
    // such as 44099.5 would lose its fraction there and drift, and is divided in floating point
    // instead.
    if (std::floor (sampleRate) >= sampleRate) // a whole number of hertz
        return Vamp::RealTime::frame2RealTime (static_cast<long> (frame), static_cast<unsigned int> (sampleRate));
    return Vamp::RealTime::fromSeconds (static_cast<double> (frame) / sampleRate);
}

// Reports a value only when its number or label differs from the last one for that output. An
// output with nothing recorded yet differs from any value, so its first call always reports.
void FeatureMaker::changed (Output output, const Shown& now, std::uint64_t frames, Vamp::Plugin::FeatureSet& features)
{
    if (last[output] == now)
        return;
    last[output] = now;
    features[output].push_back (feature (timeOf (frames), now.value, now.label));
}

// Each output is compared on its own. A move from C major to C minor reports key 13 and mode 1 but
// no tonic, which is still C.
void FeatureMaker::showKeyAndTempo (const AnalysisSnapshot& shown, std::uint64_t frames, Vamp::Plugin::FeatureSet& features)
{
    const int number = keyNumber (shown);
    if (number == 0)
    {
        changed (keyOutput, { 0.0f, noKeyYetText }, frames, features);
        changed (tonicOutput, { 0.0f, noKeyYetText }, frames, features);
        changed (modeOutput, { 0.0f, noKeyYetText }, frames, features);
    }
    else
    {
        const auto& key = shown.candidates[0];
        auto name = keyName (key.root, key.minor);
        // The suffix is part of the compared label, so the key output reports again when the
        // analysis becomes sure, even though the number stays the same.
        if (shown.notSureYet)
            name += std::string (" (") + notSureYetText + ")";
        changed (keyOutput, { static_cast<float> (number), name }, frames, features);
        changed (tonicOutput, { static_cast<float> (key.root + 1), noteName (key.root) }, frames, features);
        changed (modeOutput, { key.minor ? 1.0f : 0.0f, key.minor ? "minor" : "major" }, frames, features);
    }
    // Runs with or without a key, so a tempo can be reported before the first key.
    const auto bpm = tempoValue (shown);
    changed (tempoOutput, { bpm, tempoLabel (bpm) }, frames, features);
}

// Gives the change-driven outputs a value at the stream's origin, taken from the default snapshot.
// It also records them as last shown, so the first step reports only what differs. Call it before
// the first step.
void FeatureMaker::start (Vamp::Plugin::FeatureSet& features)
{
    showKeyAndTempo (defaultSnapshot(), 0, features);
}

// Reports the state after one analysis step; frames is the total analysed so far, not the length
// of this step.
void FeatureMaker::step (const AnalysisSnapshot& shown, std::uint64_t frames, Vamp::Plugin::FeatureSet& features)
{
    showKeyAndTempo (shown, frames, features);
    const auto time = timeOf (frames);

    // The match values by key number, not in the ranked order of the snapshot.
    Vamp::Plugin::Feature strength;
    strength.hasTimestamp = true;
    strength.timestamp = time;
    // The slots start at 0, and each candidate puts its score at its key index, so the bins keep
    // their meaning while the ranking changes. A key missing from the candidates would stay at 0.
    strength.values.resize (keyCount);
    for (const auto& candidate : shown.candidates)
        strength.values[static_cast<std::size_t> (keyIndex (candidate))] = candidate.score;
    features[keyStrengthOutput].push_back (std::move (strength));

    features[confidenceOutput].push_back (feature (time, percent (shown.confidence), {}));
    features[tempoConfidenceOutput].push_back (feature (time, percent (shown.bpmConfidence), {}));
    // The tuning: a feature only when its text, to a tenth of a hertz and of a cent, changes.
    if (shown.hasTuning)
    {
        auto text = tuningText (shown.tuningCents);
        // Compares the text alone before calling changed, because changed also compares the
        // unrounded frequency, and a tiny movement of it would otherwise report the same label
        // again. While there is no tuning nothing is reported, and the last one stays remembered.
        if (! last[tuningOutput] || last[tuningOutput]->label != text)
            changed (tuningOutput, { static_cast<float> (tunedA4Hz (shown.tuningCents)), std::move (text) }, frames, features);
    }
}

// Closes the stream: brings the change-driven key and tempo outputs up to the final snapshot, then
// adds one feature per whole-stream output.
void FeatureMaker::finish (const AnalysisSnapshot& shown, std::uint64_t frames, Vamp::Plugin::FeatureSet& features)
{
    // Both start and step fill this entry through showKeyAndTempo. If neither has run, no closing
    // key or tempo change is reported, but the whole-stream features below still are.
    if (last[keyOutput]) // the stream was analysed
        showKeyAndTempo (shown, frames, features);
    const auto whole = [&] (float value, std::string label) {
        auto f = feature (timeOf (0), value, std::move (label));
        f.hasDuration = true;
        // The difference of two stream times takes the origin out again, so the duration covers
        // just the analysed frames while the timestamp stays at the origin.
        f.duration = timeOf (frames) - timeOf (0);
        return f;
    };
    const int number = keyNumber (shown);
    const auto& key = shown.candidates[0];
    // Without a key the value is 0 and the label is the plain "none yet" text, with no confidence
    // behind it.
    features[globalKeyOutput].push_back (
        whole (static_cast<float> (number), number == 0 ? std::string (noKeyYetText) : keyName (key.root, key.minor) + " (" + confidenceText (shown) + ")"));
    const auto bpm = tempoValue (shown);
    features[globalTempoOutput].push_back (whole (bpm, tempoLabel (bpm)));
    // The whole-stream tuning is left out altogether when there is none, unlike key and tempo,
    // which report 0.
    if (shown.hasTuning)
        features[globalTuningOutput].push_back (whole (static_cast<float> (tunedA4Hz (shown.tuningCents)), tuningText (shown.tuningCents)));
}
} // namespace vampkey
