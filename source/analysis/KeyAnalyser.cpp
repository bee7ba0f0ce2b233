#include "analysis/KeyAnalyser.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <numbers>

namespace
{
// A frame is analysed only above this mean square of its samples (about −80 dBFS) ...
constexpr double levelGate = 1.0e-8;
// Sums of the squares in different orders differ by far less than this share of their size.
constexpr double levelGateOrderMargin = 1.0e-6;
// ... and when its spectrum between 65 Hz and 5 kHz is this far from flat (1 = white noise).
constexpr double flatnessGate = 0.2;
constexpr double flatnessLowHz = 65.0;
constexpr double flatnessHighHz = 5000.0;

// Note energies are compressed as ln(1 + compression · E / peak) and whitened against a floor
// taken over this many notes either side.
constexpr double compression = 100.0;
constexpr int whiteningReach = 6;

// The 2nd, 3rd and 4th harmonics of a note, in semitones above it, and their weights.
constexpr std::array<std::size_t, 3> harmonicOffsets { 12, 19, 24 };
constexpr std::array<double, 3> harmonicWeights { 0.6, 0.36, 0.216 };

// More than this below the level gate forgets the evidence.
constexpr double silenceForgetSeconds = 1.0;

// A frame chroma counts as a harmonic change when its cosine similarity with the reference is
// below this, and no sooner than minChangeSeconds after the last change.
constexpr double changeSimilarity = 0.85;
constexpr double minChangeSeconds = 0.25;

constexpr double tiny = 1.0e-30;

// Equal temperament tuned to A4 (MIDI note a4Note) at a4Hz.
constexpr double a4Hz = 440.0;
constexpr double a4Note = 69.0;

// Frequency of a (fractional) MIDI note.
double noteHz (double midi) noexcept
{
    return a4Hz * std::exp2 ((midi - a4Note) / 12.0);
}

std::size_t truncated (double x) noexcept
{
    return x > 0.0 ? static_cast<std::size_t> (x) : 0;
}

// x = m · 2^e with m in [1, 2) for a normal positive x: returns m and adds e to exponent.
double splitExponent (double x, std::int64_t& exponent) noexcept
{
    const auto bits = std::bit_cast<std::uint64_t> (x);
    exponent += static_cast<std::int64_t> ((bits >> 52) & 0x7ff) - 1023;
    return std::bit_cast<double> ((bits & 0x000fffffffffffffULL) | 0x3ff0000000000000ULL);
}

// Geometric over arithmetic mean of power[lo..hi]: near 1 for noise, near 0 for a few peaks.
double flatness (std::span<const double> power, std::size_t lo, std::size_t hi) noexcept
{
    if (hi < lo)
        return 1.0;

    // The sum of the logarithms as the logarithm of the product: one logarithm a frame instead of
    // one a bin. Each power (a normal double, from tiny up) is split into its binary exponent,
    // summed as an integer, and a mantissa in [1, 2), multiplied into one of four products in
    // turn (so that the multiplications need not wait on each other); each product is split
    // again after eight more values, so it never leaves [1, 256). The plain sum likewise in four
    // lanes.
    std::array<double, 4> sums {};
    std::array<double, 4> mantissas { 1.0, 1.0, 1.0, 1.0 };
    std::int64_t exponent = 0;
    for (std::size_t k = lo; k <= hi; ++k)
    {
        sums[(k - lo) % 4] += power[k];
        double& mantissa = mantissas[(k - lo) % 4];
        mantissa *= splitExponent (std::max (power[k], tiny), exponent);
        if ((k - lo) % 32 >= 28)
            mantissa = splitExponent (mantissa, exponent);
    }
    double mantissa = 1.0;
    for (const double m : mantissas)
        mantissa = splitExponent (mantissa * m, exponent);
    const double sum = (sums[0] + sums[1]) + (sums[2] + sums[3]);
    const double logSum = std::log (mantissa) + static_cast<double> (exponent) * std::numbers::ln2;
    const auto count = static_cast<double> (hi - lo + 1);
    return std::exp (logSum / count) / (sum / count + tiny);
}
} // namespace

bool KeyAnalyser::prepare (double newSampleRate)
{
    if (! isAnalysisRate (newSampleRate))
    {
        sampleRate = defaultAnalysisRate;
        samplePeriod = 1.0 / sampleRate;
        windowSize = hopSize = 0;
        converter.release();
        std::vector<float>().swap (convertedLeft);
        std::vector<float>().swap (convertedRight);
        frames.release();
        std::vector<double>().swap (medianScratch);
        reset();
        return false;
    }
    sampleRate = newSampleRate;
    samplePeriod = 1.0 / sampleRate;

    std::size_t n = 1;
    while (windowSeconds * analysisRate > static_cast<double> (n))
        n *= 2;

    converter.prepare (sampleRate, analysisBand);
    windowSize = n;
    hopSize = n / hopsPerWindow;
    const std::size_t bins = n / 2;

    // A push takes at most the samples that complete the next step: no more than a window comes
    // out of the converter at once, and a few more from a rate below analysisRate.
    const auto perSample = static_cast<std::size_t> (std::ceil (analysisRate / sampleRate));
    convertedLeft.assign (n + perSample, 0.0f);
    convertedRight.assign (n + perSample, 0.0f);
    frames.prepare (n, 1, bins - 1);
    medianScratch.assign (bins, 0.0);

    tuning.prepare (binHz(), bins, hopSeconds());
    placeNoteBands (0.0);

    reset();
    return true;
}

void KeyAnalyser::placeNoteBands (double cents) noexcept
{
    // Each band runs from a quarter-tone below its note to a quarter-tone above it, on the grid
    // `cents` from A4 = 440 Hz.
    const std::size_t bins = windowSize / 2;
    const double shift = cents / 100.0;
    const auto inBins = [this, shift] (double midi) { return noteHz (midi + shift) / binHz(); };
    for (std::size_t k = 0; k < noteCount; ++k)
    {
        const double m = lowestNote + static_cast<double> (k);
        NoteBand& band = noteBands[k];
        band.loBin = static_cast<std::uint64_t> (std::ceil (inBins (m - 0.5)));
        band.hiBin = std::min (static_cast<std::uint64_t> (std::ceil (inBins (m + 0.5))), std::uint64_t { bins - 1 });
        band.centreBin = std::min (inBins (m), static_cast<double> (bins - 2));
    }
    bandCents = cents;
}

void KeyAnalyser::followTuning() noexcept
{
    tuning.addFrame (frames.power());
    const auto cents = tuning.cents();
    snapshot.hasTuning = cents.has_value();
    snapshot.tuningCents = cents ? static_cast<float> (*cents) : 0.0f;

    const auto provisional = tuning.provisionalCents();
    const double target = provisional && std::abs (*provisional) > inTuneCents ? *provisional : 0.0;
    if (std::abs (target - bandCents) < bandStepCents)
        return;
    // A move across the quarter-tone (an estimate near ±50 cents that changes side) gives the same
    // notes the neighbouring names: the evidence gathered so far is renamed with them, so that it
    // and the frames to come name the music alike.
    const auto semitones = static_cast<int> (std::lround ((target - bandCents) / 100.0));
    placeNoteBands (target);
    if (semitones != 0)
        renameEvidence (-semitones);
}

void KeyAnalyser::renameEvidence (int semitones) noexcept
{
    const auto shift = static_cast<std::ptrdiff_t> (((-semitones) % 12 + 12) % 12);
    for (auto* classes : { &chromaSum, &bassVotes, &referenceChroma, &recentChroma, &recentBass })
        std::rotate (classes->begin(), classes->begin() + shift, classes->end());
    decision.transpose (semitones);
}

void KeyAnalyser::reset() noexcept
{
    converter.reset();
    frames.clear();
    anyInput = false;
    samplesSeen = 0;
    hopCounter = 0;
    chromaSum = {};
    bassVotes = {};
    referenceChroma = {};
    recentChroma = {};
    recentBass = {};
    evidenceSeconds = 0.0;
    secondsSinceTonal = 0.0;
    secondsSinceReference = 0.0;
    silenceSeconds = 0.0;
    stopHeard = false;
    evidenceStart = 0.0;
    changeCount = 0;
    decision.reset();
    tuning.reset();
    if (windowSize > 0)
        placeNoteBands (0.0);
    snapshot = defaultSnapshot();
}

void KeyAnalyser::forgetEvidence() noexcept
{
    evidenceSeconds = 0.0;
    chromaSum = {};
    bassVotes = {};
    referenceChroma = {};
    recentChroma = {};
    recentBass = {};
    changeCount = 0;
    secondsSinceReference = 0.0;
    decision.reset();
    evidenceStart = snapshot.endSeconds;
    snapshot.hasEvidence = false;
}

bool KeyAnalyser::push (float left, float right, std::uint64_t position) noexcept
{
    return pushBlock (&left, &right, 1, position);
}

bool KeyAnalyser::pushBlock (const float* left, const float* right, std::size_t count, std::uint64_t firstPosition) noexcept
{
    if (windowSize == 0 || count == 0)
        return false;

    if (! anyInput)
        startEvidence (firstPosition);
    anyInput = true;

    const auto converted = converter.process (left, right, count, convertedLeft.data(), convertedRight.data(), finiteOrZero);
    lastPosition = firstPosition + (count - 1);

    // From a rate below analysisRate one sample can make two converted ones, of which the first may
    // complete the step: the second then belongs to the next hop.
    const auto untilStep = convertedUntilStep();
    const auto kept = [] (float x) { return x; };
    if (converted < untilStep)
    {
        frames.pushBlock (convertedLeft.data(), convertedRight.data(), converted, kept);
        samplesSeen += converted;
        hopCounter += converted;
        return false;
    }
    frames.pushBlock (convertedLeft.data(), convertedRight.data(), untilStep, kept);
    samplesSeen += untilStep;
    hopCounter = 0;
    analyse();

    const auto rest = converted - untilStep;
    frames.pushBlock (convertedLeft.data() + untilStep, convertedRight.data() + untilStep, rest, kept);
    samplesSeen += rest;
    hopCounter = rest;
    return true;
}

std::size_t KeyAnalyser::convertedUntilStep() const noexcept
{
    const auto untilFull = samplesSeen < windowSize ? windowSize - samplesSeen : std::size_t { 0 };
    const auto untilHop = hopCounter < hopSize ? hopSize - hopCounter : std::size_t { 0 };
    return std::max ({ untilFull, untilHop, std::size_t { 1 } });
}

std::size_t KeyAnalyser::samplesToNextStep() const noexcept
{
    if (windowSize == 0)
        return 0;
    return std::max (converter.inputsFor (convertedUntilStep()), std::size_t { 1 });
}

void KeyAnalyser::startEvidence (std::uint64_t firstPosition) noexcept
{
    const double seconds = static_cast<double> (firstPosition) / sampleRate;
    evidenceStart = seconds;
    snapshot.firstSampleSeconds = seconds;
}

double KeyAnalyser::endSeconds() const noexcept
{
    return static_cast<double> (lastPosition) / sampleRate + samplePeriod;
}

AnalysisSnapshot KeyAnalyser::getSnapshot() const noexcept
{
    auto s = snapshot;
    if (anyInput)
        s.endSeconds = endSeconds();
    return s;
}

void KeyAnalyser::analyse() noexcept
{
    if (windowSize == 0)
        return;

    if (anyInput)
        snapshot.endSeconds = endSeconds();
    const double meanSquare = measureSpectrum();
    const FrameChroma frame = isTonal (meanSquare) ? readChroma() : FrameChroma {};
    if (forgetAfterSilence (meanSquare))
        return;
    ageEvidence();
    addBassVote (frame.bassPitchClass);
    addChroma (frame);
    decideDisplayedKey (hopSeconds(), secondsSinceTonal);
}

bool KeyAnalyser::endOfMusic() noexcept
{
    if (! snapshot.hasEvidence)
        return false;
    // The last chord sounded from the last change of harmony to the last tonal frame.
    const FinalChord chord { recentChroma, recentBass, secondsSinceReference - secondsSinceTonal };
    if (! endOnFinalChord (scoreKeys (chromaSum, bassVotes), chord, decision))
        return false;
    // Decided again at once, as the music stood at its last tonal frame: the silence after it says
    // nothing about the key it ended in.
    decideDisplayedKey (0.0, 0.0);
    return true;
}

double KeyAnalyser::measureSpectrum() noexcept
{
    // Spectrum of both channels and the level of the unwindowed samples. The level is only ever
    // compared with the gate; where the fast sum lies too near the gate for its rounding to be
    // sure of the side, the sum in order decides, so that the decision is always the in-order
    // sum's.
    double sumSquares = 0.0;
    frames.computePower (&sumSquares);
    const double samples = 2.0 * static_cast<double> (windowSize);
    if (std::abs (sumSquares / samples - levelGate) <= levelGateOrderMargin * levelGate)
        sumSquares = frames.sumOfSquaresInOrder();
    return sumSquares / samples;
}

bool KeyAnalyser::isTonal (double meanSquare) const noexcept
{
    const std::size_t bins = windowSize / 2;
    const std::size_t flatLo = std::max<std::size_t> (2, truncated (flatnessLowHz / binHz()));
    const std::size_t flatHi = std::min (truncated (flatnessHighHz / binHz()), bins - 2);
    return meanSquare > levelGate && flatness (frames.power(), flatLo, flatHi) < flatnessGate;
}

KeyAnalyser::FrameChroma KeyAnalyser::readChroma() noexcept
{
    FrameChroma frame;
    followTuning();

    // The bass votes for its pitch class. Its harmonics stay in the spectrum: with the bass on the
    // chord's root, as it mostly is, they are the chord's own root, fifth and major third, the
    // very notes that tell major from minor and a key from its relative.
    const double f0 = estimateBassFundamental (binHz());
    if (f0 > 0.0)
    {
        const long midi = std::lround (12.0 * std::log2 (f0 / a4Hz) - bandCents / 100.0 + a4Note);
        frame.bassPitchClass = static_cast<int> (((midi % 12) + 12) % 12);
    }

    NoteEnergies energy {};
    const double peak = measureNoteEnergies (energy);
    if (peak > 0.0)
    {
        compressAndWhiten (energy, peak);
        frame.total = foldHarmonics (energy, frame.chroma);
    }
    return frame;
}

double KeyAnalyser::measureNoteEnergies (NoteEnergies& energy) const noexcept
{
    // The strongest bin of each note's band, or the interpolated value at the note's frequency
    // when the band holds no bin.
    const auto power = frames.power();
    double peak = 0.0;
    for (std::size_t k = 0; k < noteCount; ++k)
    {
        const NoteBand& band = noteBands[k];
        double e = 0.0;
        if (band.loBin < band.hiBin)
        {
            e = *std::max_element (power.begin() + static_cast<std::ptrdiff_t> (band.loBin),
                                   power.begin() + static_cast<std::ptrdiff_t> (band.hiBin));
        }
        else
        {
            const auto i = static_cast<std::size_t> (band.centreBin);
            const double frac = band.centreBin - static_cast<double> (i);
            e = (1.0 - frac) * power[i] + frac * power[i + 1];
        }
        energy[k] = e;
        peak = std::max (peak, e);
    }
    return peak;
}

void KeyAnalyser::compressAndWhiten (NoteEnergies& energy, double peak) noexcept
{
    // Logarithmic compression relative to the loudest note, then whitening: subtract a smoothed
    // running minimum, so that broad spectral slopes and noise do not count.
    for (double& e : energy)
        e = std::log (1.0 + compression * e / peak);

    constexpr int last = static_cast<int> (noteCount) - 1;
    NoteEnergies floor {};
    for (int k = 0; k <= last; ++k)
    {
        double lowest = energy[static_cast<std::size_t> (k)];
        for (int j = std::max (0, k - whiteningReach); j <= std::min (last, k + whiteningReach); ++j)
            lowest = std::min (lowest, energy[static_cast<std::size_t> (j)]);
        floor[static_cast<std::size_t> (k)] = lowest;
    }
    NoteEnergies smooth {};
    for (int k = 0; k <= last; ++k)
    {
        double sum = 0.0;
        for (int j = k - whiteningReach; j <= k + whiteningReach; ++j)
            sum += floor[static_cast<std::size_t> (std::clamp (j, 0, last))];
        smooth[static_cast<std::size_t> (k)] = sum / (2 * whiteningReach + 1);
    }
    for (std::size_t k = 0; k < noteCount; ++k)
        energy[k] = std::max (0.0, energy[k] - smooth[k]);
}

double KeyAnalyser::foldHarmonics (const NoteEnergies& energy, std::array<double, 12>& chroma) noexcept
{
    // Each of the lower notes collects its own energy and that of its harmonics.
    double total = 0.0;
    for (std::size_t k = 0; k < chromaNotes; ++k)
    {
        double s = energy[k];
        for (std::size_t h = 0; h < harmonicOffsets.size(); ++h)
            s += harmonicWeights[h] * energy[k + harmonicOffsets[h]];
        chroma[k % 12] += s;
        total += s;
    }
    return total;
}

bool KeyAnalyser::forgetAfterSilence (double meanSquare) noexcept
{
    // More than silenceForgetSeconds below the level gate forgets the evidence, once per silence.
    if (meanSquare > levelGate)
    {
        silenceSeconds = 0.0;
        stopHeard = false;
    }
    else
    {
        silenceSeconds += hopSeconds();
    }
    if (silenceSeconds > silenceForgetSeconds && snapshot.hasEvidence)
    {
        // The music stopped. When the chord it stopped on changes the key, that key is this step's
        // result, and the evidence goes with the next step.
        const bool first = ! stopHeard;
        stopHeard = true;
        if (first && endOfMusic())
            return true;
        forgetEvidence();
    }
    return false;
}

void KeyAnalyser::ageEvidence() noexcept
{
    const double decay = std::exp (-hopSeconds() / decaySeconds);
    const double recentDecay = std::exp (-hopSeconds() / finalChordDecaySeconds);
    for (std::size_t p = 0; p < 12; ++p)
    {
        chromaSum[p] *= decay;
        bassVotes[p] *= decay;
        recentChroma[p] *= recentDecay;
        recentBass[p] *= recentDecay;
    }
    evidenceSeconds += hopSeconds();
    secondsSinceReference += hopSeconds();
}

void KeyAnalyser::addBassVote (int pitchClass) noexcept
{
    if (pitchClass >= 0)
    {
        bassVotes[static_cast<std::size_t> (pitchClass)] += 1.0;
        recentBass[static_cast<std::size_t> (pitchClass)] += 1.0;
    }
}

void KeyAnalyser::addChroma (const FrameChroma& frame) noexcept
{
    if (! (frame.total > 0.0))
    {
        secondsSinceTonal += hopSeconds();
        return;
    }
    secondsSinceTonal = 0.0;

    std::array<double, 12> c {};
    double cNorm = 0.0;
    double refNorm = 0.0;
    double dot = 0.0;
    for (std::size_t p = 0; p < 12; ++p)
    {
        c[p] = frame.chroma[p] / frame.total;
        chromaSum[p] += c[p];
        recentChroma[p] += c[p];
        cNorm += c[p] * c[p];
        refNorm += referenceChroma[p] * referenceChroma[p];
        dot += referenceChroma[p] * c[p];
    }

    // The first chroma only sets the reference; later a clearly different chroma, at least
    // minChangeSeconds after the last change, counts as a change of harmony.
    bool replace = ! (refNorm > 0.0);
    if (! replace && secondsSinceReference > minChangeSeconds
        && dot / std::sqrt (refNorm * cNorm) < changeSimilarity)
    {
        ++changeCount;
        replace = true;
    }
    if (replace)
    {
        referenceChroma = c;
        secondsSinceReference = 0.0;
    }

    snapshot.hasEvidence = true;
}

void KeyAnalyser::decideDisplayedKey (double seconds, double sinceTonal) noexcept
{
    decideKey (scoreKeys (chromaSum, bassVotes), seconds,
               { .chromaSum = chromaSum,
                 .changeCount = changeCount,
                 .evidenceSeconds = evidenceSeconds,
                 .secondsSinceTonal = sinceTonal,
                 .evidenceStart = evidenceStart,
                 .tuningSettled = snapshot.hasTuning },
               decision, snapshot);
}

double KeyAnalyser::estimateBassFundamental (double binHz) noexcept
{
    const auto power = frames.power();
    const std::size_t bins = power.size();
    if (! (binHz > 0.0))
        return 0.0;

    const std::size_t lo = std::max<std::size_t> (1, truncated (bassLowHz / binHz));
    const std::size_t hi = truncated (bassHighHz / binHz);
    const std::size_t top = truncated (bassMedianTopHz / binHz);
    if (hi + 1 >= bins || top >= bins || top <= lo)
        return 0.0;

    std::size_t b = lo;
    for (std::size_t i = lo + 1; i < hi; ++i)
        if (power[i] > power[b])
            b = i;

    // Median of bassLowHz .. bassMedianTopHz, by selection on a copy.
    const auto count = static_cast<std::ptrdiff_t> (top - lo);
    const auto first = medianScratch.begin();
    std::copy (power.begin() + static_cast<std::ptrdiff_t> (lo), power.begin() + static_cast<std::ptrdiff_t> (top), first);
    std::nth_element (first, first + count / 2, first + count);
    const double median = first[count / 2];

    if (! (power[b] > 0.0) || power[b] < bassPeakOverMedian * median)
        return 0.0;

    // Parabolic peak position through the logarithms of the peak and its neighbours.
    const double a = std::log (power[b - 1] + tiny);
    const double v = std::log (power[b] + tiny);
    const double c = std::log (power[b + 1] + tiny);
    const double den = a - 2.0 * v + c;
    const double delta = std::abs (den) > 1.0e-12 ? std::clamp (0.5 * (a - c) / den, -0.5, 0.5) : 0.0;
    const double f0 = (static_cast<double> (b) + delta) * binHz;

    return f0;
}
