#pragma once

#include "analysis/AnalysisSnapshot.h"
#include "analysis/KeyRanking.h"
#include "analysis/SampleRates.h"
#include "analysis/SpectralFrames.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

// The spectrum bins that measure one note: bins loBin .. hiBin − 1, from a quarter-tone below the
// note to a quarter-tone above it. When that range is empty the note's energy is interpolated at
// centreBin, the note's frequency as a fractional bin index.
struct NoteBand
{
    std::uint64_t loBin = 0;
    std::uint64_t hiBin = 0;
    double centreBin = 0.0;
};

// Key detection. Takes the stereo sample stream one sample at a time and, every quarter window,
// turns the newest window into pitch-class evidence: a power spectrum of both channels, gated on
// level and spectral flatness; the bass fundamental (28..100 Hz) votes for its pitch class;
// 73 note energies (MIDI 36..108) are compressed, whitened and folded with
// their 2nd, 3rd and 4th harmonics into a chroma, which accumulates with a 60-second decay. The
// 24 keys are then ranked and the displayed key decided into the working snapshot.
//
// Used by the analysis worker thread alone. prepare allocates; nothing else does.
class KeyAnalyser
{
public:
    static constexpr std::size_t noteCount = 73;   // MIDI 36 (C2) .. 108 (C8)
    static constexpr int lowestNote = 36;
    static constexpr std::size_t chromaNotes = 49; // MIDI 36..84 fold into the chroma with their harmonics

    // Sizes the window (the smallest power of two not below 0.34 s of audio), the transform, the
    // buffers and the note bands for the rate, then resets. Allocates. A rate outside the analysis
    // range (SampleRates.h) is refused: the analyser is left unprepared, holding no buffers, and
    // push does nothing; returns false then.
    bool prepare (double newSampleRate);

    // Forgets all audio and all evidence; the working snapshot becomes the default snapshot.
    void reset() noexcept;

    // Takes one stereo sample whose position is `seconds` on the plug-in's sample clock.
    // Non-finite samples are stored as 0. Returns true when this sample completed an analysis step
    // (the first once the window is full, then every hop), whose result is getSnapshot().
    bool push (float left, float right, double seconds) noexcept;

    // One analysis step on the newest window.
    void analyse() noexcept;

    // The bass fundamental of the current power spectrum, in Hz, or 0 when there is no clear
    // one: the strongest bin between 28 and 100 Hz, accepted only when it is at least ten times
    // the median of the 28..400 Hz range, refined by a parabola through the logarithms of its
    // neighbours. Leaves the power spectrum as it is.
    double estimateBassFundamental (double binHz) noexcept;

    // The working result of the last analysis step; the worker publishes a copy after each step.
    const AnalysisSnapshot& getSnapshot() const noexcept { return snapshot; }

    double getSampleRate() const noexcept { return sampleRate; }
    std::size_t getWindowSize() const noexcept { return windowSize; }
    std::size_t getHopSize() const noexcept { return hopSize; }

    // The power spectrum of the current frame (both channels, windowSize / 2 bins, bin 0 unused).
    // Writable so that estimateBassFundamental can be run on a given spectrum.
    std::span<double> getPower() noexcept { return power; }
    std::span<const double> getPower() const noexcept { return power; }

    const std::array<NoteBand, noteCount>& getNoteBands() const noexcept { return noteBands; }
    const std::array<double, 12>& getChromaSum() const noexcept { return chromaSum; }
    const std::array<double, 12>& getBassVotes() const noexcept { return bassVotes; }
    std::int32_t getChangeCount() const noexcept { return changeCount; }
    double getEvidenceSeconds() const noexcept { return evidenceSeconds; }
    double getSecondsSinceTonal() const noexcept { return secondsSinceTonal; }
    double getEvidenceStart() const noexcept { return evidenceStart; }
    const KeyDecisionState& getDecision() const noexcept { return decision; }

private:
    void forgetEvidence() noexcept;

    PackedRealFft transform;
    std::vector<float> ringLeft, ringRight;
    std::vector<float> window;
    std::vector<float> frame;
    std::vector<ComplexBin> spectrum;
    std::vector<double> power;
    std::vector<double> medianScratch;
    std::array<NoteBand, noteCount> noteBands {};
    std::array<double, 12> chromaSum {};
    std::array<double, 12> bassVotes {};
    std::array<double, 12> referenceChroma {};
    AnalysisSnapshot snapshot = defaultSnapshot();
    double sampleRate = 48000.0;
    double evidenceSeconds = 0.0;       // audio analysed since the evidence began, in hop steps
    double secondsSinceTonal = 0.0;     // since the last frame that produced chroma
    double secondsSinceReference = 0.0; // since referenceChroma was last replaced
    double silenceSeconds = 0.0;        // current run of frames below the level gate
    double evidenceStart = 0.0;         // position where the current evidence began
    std::size_t windowSize = 0;
    std::size_t hopSize = 0;
    std::size_t writePos = 0;           // next ring slot; once the rings are full, the oldest sample
    std::size_t samplesSeen = 0;
    std::size_t hopCounter = 0;
    std::int32_t changeCount = 0;       // harmonic changes since the evidence began
    KeyDecisionState decision;          // held key, challenger, confirmed pair, rival lead
};
