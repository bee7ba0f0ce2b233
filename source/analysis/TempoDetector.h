#pragma once

#include "analysis/RateConverter.h"
#include "analysis/SampleRates.h"
#include "analysis/SpectralFrames.h"
#include "analysis/StereoFrames.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

// Tempo detection from the periodicity of onsets.
//
// Recordings above analysisBand's rate are first converted to it (RateConverter.h), which keeps the
// flux band: every such rate gives the same frames in musical terms, at half the transform size
// of 44.1 and 48 kHz. framesPerSecond times a second (a hop of the analysis rate / framesPerSecond)
// the windowed power spectrum of the newest frameSeconds of the mid channel, (left + right) / √2,
// is taken (onsets are what both channels share; one transform instead of two); the
// log-compressed spectral flux of its fluxLowHz .. fluxHighHz band is one onset-novelty value.
// Up to historySeconds of novelty are kept. Every estimateInterval novelty values the history is
// detrended and autocorrelated through the FFT, and the tempo grid is scored by a weighted comb of
// autocorrelation lags at one, two and four beats and half a beat. The best tempo is published
// when its score clears a floor that falls with the square root of the history length, at the
// metrical level a listener counts (countedLevel); a host tempo, when there is one, picks the
// octave (that level, half or double).
//
// Everything runs on the analysis thread except setReferenceTempo, which the audio thread calls.
// Nothing is allocated after prepare.
class TempoDetector
{
public:
    //==========================================================================
    // Frames and novelty.
    static constexpr double frameSeconds = 0.08;     // a spectral frame: the smallest power of two of samples not below this
    static constexpr double framesPerSecond = 200.0; // novelty values a second (the hop is rounded to whole samples)
    static constexpr double fluxLowHz = 30.0;        // the flux band
    static constexpr double fluxHighHz = 8000.0;
    // The rate frames are taken at where the recording's is higher, and the band it keeps.
    static constexpr RateConverter::Band analysisBand { 22050.0, fluxHighHz };
    static constexpr double historySeconds = 30.0;         // novelty kept for an estimate
    static constexpr std::uint64_t estimateInterval = 100; // novelty values between estimates
    static constexpr double minimumHistorySeconds = 6.0;   // novelty needed before the first estimate
    static constexpr float sampleLimit = 16.0f;            // input samples are limited to ± this

    // The tempo grid: gridLowestBpm upward in steps of gridStepBpm (by repeated addition in double
    // precision) while below gridEndBpm; gridSize tempos.
    static constexpr double gridLowestBpm = 85.0;
    static constexpr double gridStepBpm = 0.02;
    static constexpr double gridEndBpm = 170.0;
    static constexpr std::size_t gridSize = 4250;
    static const std::array<double, gridSize>& tempoGrid() noexcept;

    // The best grid tempo for a normalised autocorrelation a (a[0] = 1, one value per lag in
    // novelty frames) at the given novelty frame rate. Ties keep the lower tempo; an empty or
    // one-value a scores every tempo 0 and so gives the grid's first tempo.
    struct GridChoice
    {
        double tempo = 0.0;
        double score = -1.0;
    };
    static GridChoice searchGrid (std::span<const float> autocorrelation, double frameRate) noexcept;

    // out[j] = max(0, history[j] − mean of history[j − halfWidth .. j + halfWidth]), the window
    // clipped at both ends, in O(n) with a running sum. out holds at least history.size() values.
    static void detrend (std::span<const double> history, std::size_t halfWidth, std::span<float> out) noexcept;

    // The score a best tempo must reach over `seconds` of novelty: acceptanceScale / √seconds.
    static double acceptanceFloor (double seconds) noexcept;
    static constexpr double acceptanceScale = 0.45;

    // Rises linearly from 0 at the floor to 1 at fullConfidenceFloors times the floor, and stays
    // there.
    static float confidenceFor (double score, double floor) noexcept;
    static constexpr double fullConfidenceFloors = 4.0;

    // The metrical level a listener counts as the beat, from the best grid tempo and the normalised
    // autocorrelation it was found in. The grid spans one octave, so it holds a beat, its half or
    // its double; the level is told by how the pulse at the grid tempo divides and groups:
    //  - a pulse at slowerLevelFromBpm or above with no subdivision of its own (below
    //    undividedBelow) whose pulses alternate strong and weak (every second one repeats better
    //    than the next, by more than accentMargin) is the subdivision of a beat at half the tempo;
    //  - a pulse at fasterLevelUpToBpm or below whose double is itself subdivided (above
    //    dividedAbove) is every second beat of that faster beat.
    // The autocorrelation at a lag is read as its sum over the lags within levelWindowSeconds,
    // relative to the same sum around lag 0. A level's subdivision is the largest of those at a
    // half, a third and two thirds of its period (a division in two, in three, or swung). Anything else
    // keeps best. `held` is the level the previous estimate chose, as a multiple of its best (0.5,
    // 1 or 2): that level stays while its evidence misses the thresholds by no more than
    // levelHysteresis, so that a pulse near a threshold does not flip the tempo shown between
    // octaves from one estimate to the next.
    static double countedLevel (std::span<const float> autocorrelation, double frameRate, double best, double held = 1.0) noexcept;
    static constexpr double slowerLevelFromBpm = 120.0;
    static constexpr double fasterLevelUpToBpm = 100.0;
    static constexpr double undividedBelow = 0.14;
    static constexpr double accentMargin = 0.02;
    static constexpr double dividedAbove = 0.33;
    static constexpr double levelWindowSeconds = 0.015;
    static constexpr double levelHysteresis = 0.03;

    // Whichever of best, best / 2 and best × 2 lies closest to the reference on a log scale;
    // a later candidate wins only when strictly closer. A reference of 0 (or not above 0) keeps
    // best.
    static double chooseOctave (double best, float reference) noexcept;

    //==========================================================================
    TempoDetector() = default;
    TempoDetector (const TempoDetector&) = delete;
    TempoDetector& operator= (const TempoDetector&) = delete;

    // Sizes everything for the rate and resets. Allocates: call only while the analysis thread is
    // stopped. A rate outside the analysis range (SampleRates.h) is refused: the detector is left
    // unprepared, holding no buffers, and push does nothing; returns false then.
    bool prepare (double newSampleRate);

    // Forgets all audio: published tempo and confidence become 0 and the wait for
    // minimumHistorySeconds of novelty starts again. The reference tempo is kept.
    void reset() noexcept;

    // One stereo sample. Non-finite values count as 0, the rest is limited to ±sampleLimit. Every
    // hop analyses a frame; every estimateInterval frames runs an estimate. Does nothing before
    // prepare.
    void push (float left, float right) noexcept { pushBlock (&left, &right, 1); }

    // `count` consecutive stereo samples, as `count` calls of push would; count must not exceed
    // samplesToNextFrame(), so only the last sample can complete a frame.
    void pushBlock (const float* left, const float* right, std::size_t count) noexcept
    {
        if (frameSize == 0 || count == 0)
            return;
        if (isConverting())
        {
            const auto converted = converter.process (left, right, count, convertedLeft.data(), convertedRight.data(), clampFinite);
            pushAnalysed (convertedLeft.data(), convertedRight.data(), converted, [] (float x) { return x; });
        }
        else
            pushAnalysed (left, right, count, clampFinite);
    }

    // How many more samples complete the next frame (at least 1); 0 while unprepared.
    std::size_t samplesToNextFrame() const noexcept
    {
        if (frameSize == 0)
            return 0;
        return isConverting() ? std::max (converter.inputsFor (analysedToNextFrame()), std::size_t { 1 }) : analysedToNextFrame();
    }

    // Published tempo in BPM and its confidence 0..1; 0 = none. They change only in push and
    // reset.
    float getTempo() const noexcept { return tempo; }
    float getConfidence() const noexcept { return confidence; }

    // The host's tempo in BPM, 0 = none. Written by the audio thread once per block, read by the
    // analysis thread at each estimate; nothing else depends on it, so relaxed order suffices.
    void setReferenceTempo (float bpm) noexcept { referenceTempo.store (bpm, std::memory_order_relaxed); }
    float getReferenceTempo() const noexcept { return referenceTempo.load (std::memory_order_relaxed); }

    //==========================================================================
    // Sizes as prepared.
    double getSampleRate() const noexcept { return sampleRate; }     // the recording's
    double getAnalysisRate() const noexcept { return analysisRate; } // the frames'
    bool isConverting() const noexcept { return analysisRate < sampleRate; }
    double getFrameRate() const noexcept { return frameRate; }       // novelty values per second
    std::size_t getFrameSize() const noexcept { return frameSize; }  // spectral frame length, at the analysis rate
    std::size_t getHopSize() const noexcept { return hop; }          // analysis-rate samples between frames
    std::size_t getBandLow() const noexcept { return bandLow; }     // first flux bin
    std::size_t getBandHigh() const noexcept { return bandHigh; }   // last flux bin (inclusive)
    std::size_t getHistoryCapacity() const noexcept { return noveltyRing.size(); }
    std::size_t getAutocorrelationSize() const noexcept { return autocorrelationSize; }
    std::size_t getDetrendHalfWidth() const noexcept { return detrendHalfWidth; }

    // Progress since the last reset.
    std::uint64_t getFrameCount() const noexcept { return frameCount; }
    std::size_t getNoveltyFill() const noexcept { return noveltyFill; }
    // The newest novelty value, 0 before the first frame.
    float getLatestNovelty() const noexcept;

private:
    // What a sample is stored as: finite values limited to ±sampleLimit, the rest 0. Read from the
    // exponent bits so that the block copy vectorises.
    static float clampFinite (float x) noexcept
    {
        const bool finite = (std::bit_cast<std::uint32_t> (x) & 0x7f800000u) != 0x7f800000u;
        return finite ? std::clamp (x, -sampleLimit, sampleLimit) : 0.0f;
    }

    // Samples at the analysis rate: count of them complete at most one frame, with the last.
    template <typename Clean>
    void pushAnalysed (const float* left, const float* right, std::size_t count, Clean clean) noexcept
    {
        if (count == 0)
            return;
        frames.pushBlock (left, right, count, clean);
        samplesSeen += count;
        hopCounter += count;

        if (hopCounter >= hop && samplesSeen >= frameSize)
        {
            hopCounter = 0;
            analyseFrame();
        }
    }

    // Samples at the analysis rate that complete the next frame (at least 1).
    std::size_t analysedToNextFrame() const noexcept
    {
        const auto untilFull = samplesSeen < frameSize ? static_cast<std::size_t> (frameSize - samplesSeen) : std::size_t { 0 };
        const auto untilHop = hopCounter < hop ? hop - hopCounter : std::size_t { 0 };
        return std::max ({ untilFull, untilHop, std::size_t { 1 } });
    }

    // Frees the converter and its buffers (allocation: only from prepare).
    void releaseConversion();
    void analyseFrame() noexcept;
    void estimate() noexcept;
    void publishNone() noexcept;

    // Sizes.
    double sampleRate = defaultAnalysisRate;   // the recording's
    double analysisRate = defaultAnalysisRate; // the frames': below sampleRate while converting
    double frameRate = 200.0;
    std::size_t frameSize = 0;
    std::size_t hop = 1;
    std::size_t bandLow = 1, bandHigh = 1;
    std::size_t autocorrelationSize = 1;
    std::size_t detrendHalfWidth = 0;
    float magnitudeScale = 1.0f; // a bin's magnitude times this is compressed

    // Frame analysis.
    RateConverter converter;                          // while converting
    std::vector<float> convertedLeft, convertedRight; // its outputs of one push
    StereoFrames<float> frames;                       // the newest frame of the mid channel and its power in the flux band
    std::vector<float> previousLevel; // compressed magnitude per bin of the previous frame
    std::vector<float> bandLevels;    // work buffer: this frame's, from the band's first bin

    // Novelty history and estimate.
    std::vector<float> noveltyRing;
    std::vector<double> history;
    std::vector<float> detrended; // autocorrelationSize values, also the correlation
    std::vector<ComplexBin> autocorrelationSpectrum;
    std::vector<float> normalised;
    PackedRealFft autocorrelationTransform;

    // Progress.
    std::uint64_t samplesSeen = 0;
    std::size_t hopCounter = 0;
    std::uint64_t frameCount = 0;
    std::size_t noveltyPosition = 0;
    std::size_t noveltyFill = 0;
    std::uint64_t lastActiveFrame = 0;
    bool hasPrevious = false;

    // Results.
    float tempo = 0.0f;
    float confidence = 0.0f;
    double heldLevel = 1.0; // the counted level of the last estimate as a multiple of its best grid tempo

    std::atomic<float> referenceTempo { 0.0f };
    static_assert (std::atomic<float>::is_always_lock_free);
};
