#pragma once

#include "analysis/AnalysisSnapshot.h"
#include "analysis/KeyRanking.h"
#include "analysis/RateConverter.h"
#include "analysis/SampleRates.h"
#include "analysis/StereoFrames.h"
#include "analysis/TuningEstimator.h"

#include <array>
#include <bit>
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

// Key detection. Takes the stereo sample stream one sample at a time, converted to analysisRate
// (RateConverter.h) so that every recording rate gives the same analysis in musical terms, and,
// every hop (hopsPerWindow hops a window), turns the newest window into pitch-class evidence: a
// power spectrum of both channels, gated on level and spectral flatness; the bass fundamental
// (bassLowHz .. bassHighHz) votes for its pitch class; noteCount note energies from lowestNote up
// are compressed, whitened and folded with their harmonics into a chroma, which accumulates with a
// decay of time constant decaySeconds. All keys are then ranked and the displayed key decided into
// the working snapshot (KeyRanking.h). When the music stops, the chord it stopped on settles
// between the held key and its relative (endOfMusic).
//
// The note bands and the bass's pitch class follow the recording's tuning (TuningEstimator.h),
// read from the same tonal frames, from its provisional estimate on, so that a detuned recording
// keys like the same music in tune. Within inTuneCents of 440 Hz they stay on the 440 Hz grid. When
// the estimate changes side at the quarter-tone, the evidence so far is renamed with the notes.
//
// Used by the analysis worker thread alone. prepare allocates; nothing else does.
class KeyAnalyser
{
public:
    static constexpr std::size_t noteCount = 73; // MIDI 36 (C2) .. 108 (C8)
    static constexpr int lowestNote = 36;
    static constexpr std::size_t chromaNotes = 49; // MIDI 36..84 fold into the chroma with their harmonics

    // The rate the spectra are taken at, and the band kept: enough for the top note, C8, a
    // quarter-tone up.
    static constexpr RateConverter::Band analysisBand { 11025.0, 4400.0 };
    static constexpr double analysisRate = analysisBand.outputRate;

    // The window: the smallest power of two of samples at analysisRate not below windowSeconds,
    // analysed hopsPerWindow times as it passes.
    static constexpr double windowSeconds = 0.34;
    static constexpr std::size_t hopsPerWindow = 4;

    // The bass fundamental is sought from bassLowHz to bassHighHz and taken when it stands
    // bassPeakOverMedian times above the median of bassLowHz .. bassMedianTopHz.
    static constexpr double bassLowHz = 28.0;
    static constexpr double bassHighHz = 100.0;
    static constexpr double bassMedianTopHz = 400.0;
    static constexpr double bassPeakOverMedian = 10.0;

    // The time constant of the chroma's and the bass votes' exponential decay.
    static constexpr double decaySeconds = 60.0;
    // The same evidence with this time constant names the chord sounding last (endOfMusic).
    static constexpr double finalChordDecaySeconds = 1.0;

    // A tuning estimate within this of A4 = 440 Hz leaves the note bands on the 440 Hz grid: it is
    // as far as estimates of in-tune music stray, and a band (a quarter-tone either side of its
    // note) moved by less catches the same peaks. Further out the bands move with the estimate
    // whenever it has moved by bandStepCents.
    static constexpr double inTuneCents = 5.0;
    static constexpr double bandStepCents = 1.0;

    // Sizes the rate conversion for the rate, and the window, the transform, the buffers and the
    // note bands, then resets. Allocates. A rate outside the analysis
    // range (SampleRates.h) is refused: the analyser is left unprepared, holding no buffers, and
    // push does nothing; returns false then.
    bool prepare (double newSampleRate);

    // Forgets all audio and all evidence; the working snapshot becomes the default snapshot.
    void reset() noexcept;

    // Takes one stereo sample at `position` on the plug-in's sample clock (samples since its
    // prepare; the snapshot's times are position / rate). Non-finite samples are taken as 0.
    // Returns true when this sample completed an analysis step (the first once the window is full,
    // then every hop, counted at analysisRate), whose result is getSnapshot().
    bool push (float left, float right, std::uint64_t position) noexcept;

    // Takes `count` consecutive samples from `firstPosition` on, as `count` calls of push would;
    // count must not exceed samplesToNextStep(), so only the last sample can complete a step.
    // Returns true when it did.
    bool pushBlock (const float* left, const float* right, std::size_t count, std::uint64_t firstPosition) noexcept;

    // How many more samples complete the next analysis step (at least 1); 0 while unprepared.
    std::size_t samplesToNextStep() const noexcept;

    // One analysis step on the newest window.
    void analyse() noexcept;

    // The music stopped: at the end of a file, and within an analysis step once the silence lasts
    // more than a second (which then forgets the evidence one step later). The chord it stopped on
    // settles between the held key and its relative (endOnFinalChord, KeyRanking.h); when that
    // changes the held key, the working snapshot is decided again at once. Returns whether it did.
    bool endOfMusic() noexcept;

    // The bass fundamental of the current power spectrum, in Hz, or 0 when there is no clear
    // one: the strongest bin from bassLowHz to bassHighHz, taken only when it is at least
    // bassPeakOverMedian times the median of bassLowHz .. bassMedianTopHz, refined by a parabola
    // through the logarithms of its neighbours. Leaves the power spectrum as it is.
    double estimateBassFundamental (double binHz) noexcept;

    // The working result of the last analysis step, its end moved to the last sample taken; the
    // worker publishes it after each step.
    AnalysisSnapshot getSnapshot() const noexcept;

    // The prepared rate of the samples pushed.
    double getSampleRate() const noexcept { return sampleRate; }
    // The window and the hop, in samples at analysisRate (0 when unprepared).
    std::size_t getWindowSize() const noexcept { return windowSize; }
    std::size_t getHopSize() const noexcept { return hopSize; }
    // The time between two analysis steps.
    double getStepSeconds() const noexcept { return hopSeconds(); }

    // The power spectrum of the current frame (both channels, windowSize / 2 bins, bin 0 unused).
    // Writable so that estimateBassFundamental can be run on a given spectrum.
    std::span<double> getPower() noexcept { return frames.power(); }
    std::span<const double> getPower() const noexcept { return frames.power(); }

    const std::array<NoteBand, noteCount>& getNoteBands() const noexcept { return noteBands; }
    // The tuning the note bands sit on, in cents from A4 = 440 Hz (0 = the 440 Hz grid).
    double getBandCents() const noexcept { return bandCents; }
    const std::array<double, 12>& getChromaSum() const noexcept { return chromaSum; }
    const std::array<double, 12>& getBassVotes() const noexcept { return bassVotes; }
    std::int32_t getChangeCount() const noexcept { return changeCount; }
    double getEvidenceSeconds() const noexcept { return evidenceSeconds; }
    double getSecondsSinceTonal() const noexcept { return secondsSinceTonal; }
    double getEvidenceStart() const noexcept { return evidenceStart; }
    const KeyDecisionState& getDecision() const noexcept { return decision; }

private:
    // The pitch-class evidence of one frame: the bass's pitch class (-1 = no clear bass) and the
    // folded chroma with its total (0 = nothing tonal).
    struct FrameChroma
    {
        int bassPitchClass = -1;
        std::array<double, 12> chroma {};
        double total = 0.0;
    };
    using NoteEnergies = std::array<double, noteCount>;

    // The steps of analyse, in order.
    double measureSpectrum() noexcept;               // the power spectrum; returns the mean square
    bool isTonal (double meanSquare) const noexcept; // loud enough and far enough from flat
    FrameChroma readChroma() noexcept;               // bass pitch class and chroma of a tonal frame
    bool forgetAfterSilence (double meanSquare) noexcept; // true: the music stopped and changed the key; the step ends
    void ageEvidence() noexcept; // decays the sums, advances the evidence clocks
    void addBassVote (int pitchClass) noexcept;
    void addChroma (const FrameChroma& frame) noexcept; // into the sums; counts harmonic changes
    void decideDisplayedKey (double seconds, double sinceTonal) noexcept; // one decision step of `seconds`
    void followTuning() noexcept; // the tonal frame's tuning evidence; moves the note bands
    void placeNoteBands (double cents) noexcept;
    void renameEvidence (int semitones) noexcept; // every pitch class and key moved up by semitones

    // Parts of readChroma.
    double measureNoteEnergies (NoteEnergies& energy) const noexcept; // returns the loudest
    static void compressAndWhiten (NoteEnergies& energy, double peak) noexcept;
    static double foldHarmonics (const NoteEnergies& energy, std::array<double, 12>& chroma) noexcept;

    double binHz() const noexcept { return analysisRate / static_cast<double> (windowSize); }
    double hopSeconds() const noexcept { return static_cast<double> (hopSize) / analysisRate; }

    std::size_t convertedUntilStep() const noexcept; // converted samples that complete the next step
    void forgetEvidence() noexcept;
    void startEvidence (std::uint64_t firstPosition) noexcept; // on the first sample after a reset
    double endSeconds() const noexcept;                        // the end of the last sample taken, in seconds

    // What a sample is stored as: non-finite values become 0. Read from the exponent bits so that
    // the block copy vectorises.
    static float finiteOrZero (float x) noexcept
    {
        return (std::bit_cast<std::uint32_t> (x) & 0x7f800000u) != 0x7f800000u ? x : 0.0f;
    }

    RateConverter converter;
    std::vector<float> convertedLeft, convertedRight; // one push's converted samples
    StereoFrames<double> frames; // the newest window of both channels at analysisRate and its power spectrum
    std::vector<double> medianScratch;
    std::array<NoteBand, noteCount> noteBands {};
    TuningEstimator tuning;
    double bandCents = 0.0; // the tuning noteBands sit on
    std::array<double, 12> chromaSum {};
    std::array<double, 12> bassVotes {};
    std::array<double, 12> referenceChroma {};
    std::array<double, 12> recentChroma {}; // chromaSum and bassVotes, decaying in finalChordDecaySeconds
    std::array<double, 12> recentBass {};
    AnalysisSnapshot snapshot = defaultSnapshot();
    double sampleRate = defaultAnalysisRate;
    double samplePeriod = 1.0 / defaultAnalysisRate; // 1 / sampleRate, for the per-sample clock
    std::uint64_t lastPosition = 0;                  // position of the last sample taken
    double evidenceSeconds = 0.0;                    // audio analysed since the evidence began, in hop steps
    double secondsSinceTonal = 0.0;                  // since the last frame that produced chroma
    double secondsSinceReference = 0.0;              // since referenceChroma was last replaced
    double silenceSeconds = 0.0;                     // current run of frames below the level gate
    bool stopHeard = false;                          // endOfMusic ran for the current silence
    double evidenceStart = 0.0;                      // position where the current evidence began
    std::size_t windowSize = 0;
    std::size_t hopSize = 0;
    bool anyInput = false;       // a sample was pushed since the reset
    std::size_t samplesSeen = 0; // at analysisRate, as hopCounter
    std::size_t hopCounter = 0;
    std::int32_t changeCount = 0; // harmonic changes since the evidence began
    KeyDecisionState decision;    // held key, challenger, confirmed pair, rival lead
};
