#pragma once

#include "analysis/SpectralFrames.h"

#include <array>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

// Tempo detection from the periodicity of onsets.
//
// Every 5 ms (a hop of sample rate / 200) a windowed stereo power spectrum of the newest 80 ms
// is taken; the log-compressed spectral flux of its 30 Hz .. 8 kHz band is one onset-novelty
// value. Up to 30 s of novelty are kept. Every 100 novelty values the history is detrended and
// autocorrelated through the FFT, and 4250 tempos from 85 to 169.98 BPM are scored by a
// weighted comb of autocorrelation lags at one, two and four beats and half a beat. The best
// tempo is published when its score clears a floor that falls with the square root of the
// history length; a host tempo, when there is one, picks the octave (best, half or double).
//
// Everything runs on the analysis thread except setReferenceTempo, which the audio thread calls.
// Nothing is allocated after prepare.
class TempoDetector
{
public:
    //==========================================================================
    // The tempo grid: 85 BPM upward in steps of 0.02 (by repeated addition in double precision)
    // while below 170.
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

    // The score a best tempo must reach over historySeconds of novelty: 0.45 / √seconds.
    static double acceptanceFloor (double historySeconds) noexcept;

    // (score / floor − 1) / 3, limited to [0, 1]: 0 at the floor, 1 from four times the floor.
    static float confidenceFor (double score, double floor) noexcept;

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

    // Forgets all audio: published tempo and confidence become 0 and the 6-second wait starts
    // again. The reference tempo is kept.
    void reset() noexcept;

    // One stereo sample. Non-finite values count as 0, the rest is limited to ±16. Every hop
    // analyses a frame; every 100 frames runs an estimate. Does nothing before prepare.
    void push (float left, float right) noexcept
    {
        if (frameSize == 0)
            return;

        ringLeft[writePosition] = sanitise (left);
        ringRight[writePosition] = sanitise (right);
        if (++writePosition == frameSize)
            writePosition = 0;
        ++samplesSeen;

        if (++hopCounter >= hop && samplesSeen >= frameSize)
        {
            hopCounter = 0;
            analyseFrame();
        }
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
    double getSampleRate() const noexcept { return sampleRate; }
    double getFrameRate() const noexcept { return frameRate; }          // novelty values per second
    std::size_t getFrameSize() const noexcept { return frameSize; }     // spectral frame length
    std::size_t getHopSize() const noexcept { return hop; }             // samples between frames
    std::size_t getBandLow() const noexcept { return bandLow; }         // first flux bin
    std::size_t getBandHigh() const noexcept { return bandHigh; }       // last flux bin (inclusive)
    std::size_t getHistoryCapacity() const noexcept { return noveltyRing.size(); }
    std::size_t getAutocorrelationSize() const noexcept { return autocorrelationSize; }
    std::size_t getDetrendHalfWidth() const noexcept { return detrendHalfWidth; }

    // Progress since the last reset.
    std::uint64_t getFrameCount() const noexcept { return frameCount; }
    std::size_t getNoveltyFill() const noexcept { return noveltyFill; }
    // The newest novelty value, 0 before the first frame.
    float getLatestNovelty() const noexcept;

private:
    static float sanitise (float x) noexcept
    {
        if (std::abs (x) <= 16.0f)
            return x;
        return std::isnan (x) || std::isinf (x) ? 0.0f : std::copysign (16.0f, x);
    }

    void analyseFrame() noexcept;
    void estimate() noexcept;
    void publishNone() noexcept;

    // Sizes.
    double sampleRate = 48000.0;
    double frameRate = 200.0;
    std::size_t frameSize = 0;
    std::size_t hop = 1;
    std::size_t bandLow = 1, bandHigh = 1;
    std::size_t autocorrelationSize = 1;
    std::size_t detrendHalfWidth = 0;

    // Frame analysis.
    std::vector<float> ringLeft, ringRight;   // newest frameSize samples per channel
    std::vector<float> window;
    std::vector<float> frame;
    std::vector<ComplexBin> frameSpectrum;
    std::vector<float> bandPower;             // index bin − bandLow
    std::vector<float> previousLevel;         // compressed magnitude per bin of the previous frame
    PackedRealFft frameTransform;

    // Novelty history and estimate.
    std::vector<float> noveltyRing;
    std::vector<double> history;
    std::vector<float> detrended;             // autocorrelationSize values, also the correlation
    std::vector<ComplexBin> autocorrelationSpectrum;
    std::vector<float> normalised;
    PackedRealFft autocorrelationTransform;

    // Progress.
    std::size_t writePosition = 0;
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

    std::atomic<float> referenceTempo { 0.0f };
    static_assert (std::atomic<float>::is_always_lock_free);
};
