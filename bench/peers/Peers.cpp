/*
 * Runs qm-dsp's key detector and beat tracker over a whole mono recording and reduces each to a
 * single answer. Both functions step through the audio block by block, widening the floats to the
 * doubles the library reads and dropping a tail shorter than a block. Nothing is kept between
 * calls, and nullopt means that no usable key or tempo came out.
 */
#include "Peers.h"

#include <qm-dsp/dsp/keydetection/GetKeyMode.h>
#include <qm-dsp/dsp/onsets/DetectionFunction.h>
#include <qm-dsp/dsp/tempotracking/TempoTrackV2.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

namespace peers
{
std::optional<Key> qmDspKey (std::span<const float> mono, double sampleRate, QmKeyReading reading)
{
    GetKeyMode detector (static_cast<int> (sampleRate + 0.5), 440.0f, 10.0, 10.0);
    const std::size_t block = detector.getBlockSize();
    const std::size_t hop = detector.getHopSize();

    // GetKeyMode numbers the major keys on C..B 1..12 and the minor keys 13..24; 0 is none.
    std::vector<double> frame (block);
    int last = 0;
    std::array<int, 25> reported {};
    // Comparing start + block avoids the unsigned wrap of size - block on short audio, which then
    // runs no step and leaves last at 0.
    for (std::size_t start = 0; start + block <= mono.size(); start += hop)
    {
        std::copy (mono.begin() + static_cast<std::ptrdiff_t> (start),
                   mono.begin() + static_cast<std::ptrdiff_t> (start + block), frame.begin());
        last = detector.process (frame.data());
        if (last >= 0 && last <= 24)
            ++reported[static_cast<std::size_t> (last)];
    }

    int key = last;
    if (reading == QmKeyReading::mostFrequent)
    {
        // The search skips slot 0, so steps without a key cannot win; on a tie the lower key
        // number does.
        const auto most = std::max_element (reported.begin() + 1, reported.end());
        key = *most > 0 ? static_cast<int> (most - reported.begin()) : 0;
    }
    if (key < 1 || key > 24)
        return std::nullopt;
    // For example, 10 gives root 9 (A) major, and 22 gives root 9 minor.
    return Key { (key - 1) % 12, key > 12 };
}

std::optional<double> qmDspTempo (std::span<const float> mono, double sampleRate)
{
    // The beat tracker's own settings: a hop of 0.01161 s (512 samples at 44.1 kHz), a window of
    // two hops, complex spectral difference with a 3 dB rise and no whitening.
    const auto step = static_cast<unsigned int> (sampleRate * 0.01161 + 0.5);
    DFConfig config {};
    config.stepSize = step;
    config.frameLength = 2 * step;
    config.DFType = DF_COMPLEXSD;
    config.dbRise = 3.0;
    config.adaptiveWhitening = false;
    config.whiteningRelaxCoeff = -1.0;
    config.whiteningFloor = -1.0;
    DetectionFunction detection (config);

    std::vector<double> frame (config.frameLength);
    std::vector<double> df;
    for (std::size_t start = 0; start + config.frameLength <= mono.size(); start += step)
    {
        std::copy (mono.begin() + static_cast<std::ptrdiff_t> (start),
                   mono.begin() + static_cast<std::ptrdiff_t> (start + config.frameLength), frame.begin());
        df.push_back (detection.processTimeDomain (frame.data()));
    }
    // The plug-in leaves out the first two values, which the detection function's start-up skews.
    if (df.size() > 2)
        df.erase (df.begin(), df.begin() + 2);

    TempoTrackV2 tracker (static_cast<float> (sampleRate), step);
    std::vector<double> beatPeriod (df.size()), tempi, beats;
    tracker.calculateBeatPeriod (df, beatPeriod, tempi);
    // Needs the beatPeriod that the call before filled from the same df.
    tracker.calculateBeats (df, beatPeriod, beats);
    if (beats.size() < 2)
        return std::nullopt;

    std::vector<double> intervals;
    for (std::size_t i = 1; i < beats.size(); ++i)
        intervals.push_back (beats[i] - beats[i - 1]);
    // The median keeps one missed or extra beat from shifting the tempo; with an even count it is
    // the upper middle value.
    std::nth_element (intervals.begin(), intervals.begin() + static_cast<std::ptrdiff_t> (intervals.size() / 2), intervals.end());
    // Beats are counted in hops: 43 hops of 512 samples at 44.1 kHz are 0.499 s, about 120.2 BPM.
    const double seconds = intervals[intervals.size() / 2] * step / sampleRate;
    if (! (seconds > 0.0))
        return std::nullopt;
    return 60.0 / seconds;
}
} // namespace peers
