#include "analysis/TempoDetector.h"

#include "analysis/Logarithm.h"
#include "analysis/SampleRates.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <initializer_list>
#include <limits>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace
{
constexpr float powerFloorRatio = 1e-6f; // 60 dB below the frame's strongest band bin
// Magnitudes are compressed as a 4096-point frame's (44.1 and 48 kHz before conversion) times
// levelScale, whatever the frame's length: a tone gives the same level at every analysis rate.
constexpr float levelScale = 1000.0f;
constexpr double levelFrameSize = 4096.0;
constexpr float fluxMargin = 0.1f;
constexpr double activityThreshold = 1.0;
constexpr double activityTimeoutSeconds = 2.0;
constexpr double detrendHalfWidthSeconds = 0.25;
constexpr double autocorrelationFloor = 1e-12;

constexpr std::array<double, TempoDetector::gridSize> makeGrid() noexcept
{
    std::array<double, TempoDetector::gridSize> grid {};
    double bpm = TempoDetector::gridLowestBpm;
    for (double& value : grid)
    {
        value = bpm;
        bpm += TempoDetector::gridStepBpm;
    }
    return grid;
}

constexpr std::array<double, TempoDetector::gridSize> grid = makeGrid();
static_assert (grid.back() < TempoDetector::gridEndBpm && grid.back() + TempoDetector::gridStepBpm >= TempoDetector::gridEndBpm,
               "gridSize is the number of grid tempos below gridEndBpm");

// The normalised autocorrelation at a fractional lag u, linearly interpolated: the difference
// of neighbours in single precision, the rest in double. NaN when u + 1 lies outside the
// history, which ends that ratio's harmonics.
inline double lagValue (const float* a, std::size_t n, double u) noexcept
{
    const auto v = static_cast<std::size_t> (u);
    if (v + 1 >= n)
        return std::numeric_limits<double>::quiet_NaN();
    return static_cast<double> (a[v]) + static_cast<double> (a[v + 1] - a[v]) * (u - static_cast<double> (v));
}

// Mean over the usable prefix of up to four harmonic values (NaN = unusable and beyond).
inline double harmonicMean (double h1, double h2, double h3, double h4) noexcept
{
    if (std::isnan (h1))
        return 0.0;
    double sum = h1;
    if (std::isnan (h2))
        return sum;
    sum += h2;
    if (std::isnan (h3))
        return sum / 2.0;
    sum += h3;
    if (std::isnan (h4))
        return sum / 3.0;
    sum += h4;
    return sum / 4.0;
}
} // namespace

namespace
{
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
// Decided once, when the program starts, so that no detector call waits on it.
const bool processorHasAvx2 = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports ("avx2") != 0;
}();
#endif

// The largest value; order does not matter for a maximum, so eight running maxima.
float largestOf (std::span<const float> values) noexcept
{
    std::array<float, 8> lanes {};
    const std::size_t n = values.size();
    std::size_t i = 0;
    for (; i + lanes.size() <= n; i += lanes.size())
        for (std::size_t j = 0; j < lanes.size(); ++j)
            lanes[j] = std::max (lanes[j], values[i + j]);
    float largest = 0.0f;
    for (const float lane : lanes)
        largest = std::max (largest, lane);
    for (; i < n; ++i)
        largest = std::max (largest, values[i]);
    return largest;
}

// out[i] = 1 + scale·√max(power[i], floor), each step rounded to float as written.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
__attribute__ ((target ("avx2"))) void compressionArgumentsAvx2 (const float* power, float floor, float scale, float* out, std::size_t n) noexcept
{
    const __m256 floors = _mm256_set1_ps (floor);
    const __m256 scales = _mm256_set1_ps (scale);
    const __m256 one = _mm256_set1_ps (1.0f);
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8)
    {
        const __m256 root = _mm256_sqrt_ps (_mm256_max_ps (_mm256_loadu_ps (power + i), floors));
        _mm256_storeu_ps (out + i, _mm256_add_ps (one, _mm256_mul_ps (scales, root)));
    }
    for (; i < n; ++i)
        out[i] = 1.0f + scale * std::sqrt (std::max (power[i], floor));
}
#endif

void compressionArguments (std::span<const float> power, float floor, float scale, std::span<float> out) noexcept
{
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
    if (processorHasAvx2)
    {
        compressionArgumentsAvx2 (power.data(), floor, scale, out.data(), power.size());
        return;
    }
#endif
    for (std::size_t i = 0; i < power.size(); ++i)
        out[i] = 1.0f + scale * std::sqrt (std::max (power[i], floor));
}

// Σ max(level[i] − previous[i] − fluxMargin, 0) in double, in any order to the same bit: a
// positive term is a float difference from fluxMargin of a value above it, so a whole multiple
// of 2^−27, and below 32 (a level is at most ln(1 + levelScale·16·4096·√2) whatever the frame's
// length, under 19); a few thousand of them sum to far below 2^26, under which double holds
// every multiple of 2^−27. Every partial sum is exact, so running sums in lanes give the
// serial sum's result.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
__attribute__ ((target ("avx2"))) double risingFluxAvx2 (const float* level, float* previous, std::size_t n) noexcept
{
    const __m256 margin = _mm256_set1_ps (fluxMargin);
    __m256d low = _mm256_setzero_pd(), high = _mm256_setzero_pd();
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8)
    {
        const __m256 now = _mm256_loadu_ps (level + i);
        const __m256 rise = _mm256_sub_ps (_mm256_sub_ps (now, _mm256_loadu_ps (previous + i)), margin);
        const __m256 counted = _mm256_max_ps (rise, _mm256_setzero_ps());
        low = _mm256_add_pd (low, _mm256_cvtps_pd (_mm256_castps256_ps128 (counted)));
        high = _mm256_add_pd (high, _mm256_cvtps_pd (_mm256_extractf128_ps (counted, 1)));
        _mm256_storeu_ps (previous + i, now);
    }
    alignas (32) double lanes[8];
    _mm256_store_pd (lanes, low);
    _mm256_store_pd (lanes + 4, high);
    double sum = 0.0;
    for (; i < n; ++i)
    {
        sum += static_cast<double> (std::max (level[i] - previous[i] - fluxMargin, 0.0f));
        previous[i] = level[i];
    }
    for (const double lane : lanes)
        sum += lane;
    return sum;
}
#endif

// The flux above, and level copied into previous.
double risingFlux (std::span<const float> level, float* previous) noexcept
{
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
    if (processorHasAvx2)
        return risingFluxAvx2 (level.data(), previous, level.size());
#endif
    double sum = 0.0;
    for (std::size_t i = 0; i < level.size(); ++i)
    {
        sum += static_cast<double> (std::max (level[i] - previous[i] - fluxMargin, 0.0f));
        previous[i] = level[i];
    }
    return sum;
}
} // namespace

//==============================================================================
const std::array<double, TempoDetector::gridSize>& TempoDetector::tempoGrid() noexcept
{
    return grid;
}

namespace
{
// The grid search's comb for grid tempos first .. last − 1 (see searchGrid), continuing from
// best: one tempo at a time.
TempoDetector::GridChoice searchGridFrom (const float* a, std::size_t n, double beatFrames, std::size_t first,
                                          std::size_t last, TempoDetector::GridChoice best) noexcept
{
    for (std::size_t i = first; i < last; ++i)
    {
        const double bpm = grid[i];
        const double p1 = beatFrames / bpm;
        const double p3 = 3.0 * p1;

        const double half = lagValue (a, n, 0.5 * p1);
        const double one = lagValue (a, n, p1);
        const double oneAndHalf = lagValue (a, n, 0.5 * p3);
        const double two = lagValue (a, n, 2.0 * p1);
        const double three = lagValue (a, n, p3);
        const double four = lagValue (a, n, 4.0 * p1);
        const double six = lagValue (a, n, 2.0 * p3);
        const double eight = lagValue (a, n, 8.0 * p1);
        const double twelve = lagValue (a, n, 4.0 * p3);
        const double sixteen = lagValue (a, n, 16.0 * p1);

        double score = 0.0;
        score += 1.0 * harmonicMean (one, two, three, four);        // beat
        score += 1.0 * harmonicMean (two, four, six, eight);        // two beats
        score += 0.5 * harmonicMean (four, eight, twelve, sixteen); // four beats
        score += 0.5 * harmonicMean (half, one, oneAndHalf, two);   // half beat

        if (score > best.score)
            best = { bpm, score };
    }
    return best;
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
// lagValue for four lags at once (n ≥ 2): NaN where u + 1 lies outside the history.
__attribute__ ((target ("avx2"))) inline __m256d lagValues (const float* a, __m256d u, __m256d lastStart) noexcept
{
    const __m256d valid = _mm256_cmp_pd (_mm256_floor_pd (u), lastStart, _CMP_LE_OQ);
    const __m128i v = _mm256_cvttpd_epi32 (_mm256_min_pd (u, lastStart));
    const __m128 below = _mm_i32gather_ps (a, v, 4);
    const __m128 above = _mm_i32gather_ps (a + 1, v, 4);
    const __m256d frac = _mm256_sub_pd (u, _mm256_cvtepi32_pd (v));
    const __m256d value = _mm256_add_pd (_mm256_cvtps_pd (below), _mm256_mul_pd (_mm256_cvtps_pd (_mm_sub_ps (above, below)), frac));
    return _mm256_blendv_pd (_mm256_set1_pd (std::numeric_limits<double>::quiet_NaN()), value, valid);
}

__attribute__ ((target ("avx2"))) inline __m256d times (double k, __m256d x) noexcept
{
    return _mm256_mul_pd (_mm256_set1_pd (k), x);
}

// harmonicMean for four tempos at once.
__attribute__ ((target ("avx2"))) inline __m256d harmonicMeans (__m256d h1, __m256d h2, __m256d h3, __m256d h4) noexcept
{
    const __m256d s2 = _mm256_add_pd (h1, h2);
    const __m256d s3 = _mm256_add_pd (s2, h3);
    const __m256d s4 = _mm256_add_pd (s3, h4);
    __m256d mean = _mm256_div_pd (s4, _mm256_set1_pd (4.0));
    mean = _mm256_blendv_pd (mean, _mm256_div_pd (s3, _mm256_set1_pd (3.0)), _mm256_cmp_pd (h4, h4, _CMP_UNORD_Q));
    mean = _mm256_blendv_pd (mean, _mm256_div_pd (s2, _mm256_set1_pd (2.0)), _mm256_cmp_pd (h3, h3, _CMP_UNORD_Q));
    mean = _mm256_blendv_pd (mean, h1, _mm256_cmp_pd (h2, h2, _CMP_UNORD_Q));
    return _mm256_blendv_pd (mean, _mm256_setzero_pd(), _mm256_cmp_pd (h1, h1, _CMP_UNORD_Q));
}

// The search four grid tempos at a time, the same operations in the same order as one at a
// time, each lane keeping its first best; the lanes' best with the lowest tempo among equals
// is the one the serial search keeps.
__attribute__ ((target ("avx2"))) TempoDetector::GridChoice searchGridAvx2 (const float* a, std::size_t n, double beatFrames) noexcept
{
    const __m256d lastStart = _mm256_set1_pd (static_cast<double> (n - 2));
    const __m256d beat = _mm256_set1_pd (beatFrames);

    __m256d bestScore = _mm256_set1_pd (-1.0);
    __m256d bestIndex = _mm256_set1_pd (-1.0);
    __m256d index = _mm256_setr_pd (0.0, 1.0, 2.0, 3.0);
    std::size_t i = 0;
    for (; i + 4 <= grid.size(); i += 4, index = _mm256_add_pd (index, _mm256_set1_pd (4.0)))
    {
        const __m256d p1 = _mm256_div_pd (beat, _mm256_loadu_pd (grid.data() + i));
        const __m256d p3 = times (3.0, p1);

        const __m256d half = lagValues (a, times (0.5, p1), lastStart);
        const __m256d one = lagValues (a, p1, lastStart);
        const __m256d oneAndHalf = lagValues (a, times (0.5, p3), lastStart);
        const __m256d two = lagValues (a, times (2.0, p1), lastStart);
        const __m256d three = lagValues (a, p3, lastStart);
        const __m256d four = lagValues (a, times (4.0, p1), lastStart);
        const __m256d six = lagValues (a, times (2.0, p3), lastStart);
        const __m256d eight = lagValues (a, times (8.0, p1), lastStart);
        const __m256d twelve = lagValues (a, times (4.0, p3), lastStart);
        const __m256d sixteen = lagValues (a, times (16.0, p1), lastStart);

        __m256d score = _mm256_add_pd (_mm256_setzero_pd(), harmonicMeans (one, two, three, four));
        score = _mm256_add_pd (score, harmonicMeans (two, four, six, eight));
        score = _mm256_add_pd (score, times (0.5, harmonicMeans (four, eight, twelve, sixteen)));
        score = _mm256_add_pd (score, times (0.5, harmonicMeans (half, one, oneAndHalf, two)));

        const __m256d better = _mm256_cmp_pd (score, bestScore, _CMP_GT_OQ);
        bestScore = _mm256_blendv_pd (bestScore, score, better);
        bestIndex = _mm256_blendv_pd (bestIndex, index, better);
    }

    alignas (32) double scores[4], indices[4];
    _mm256_store_pd (scores, bestScore);
    _mm256_store_pd (indices, bestIndex);
    TempoDetector::GridChoice best;
    double chosen = -1.0;
    for (std::size_t lane = 0; lane < 4; ++lane)
        if (indices[lane] >= 0.0 && (scores[lane] > best.score || (! (scores[lane] < best.score) && indices[lane] < chosen)))
        {
            best.score = scores[lane];
            chosen = indices[lane];
        }
    if (chosen >= 0.0)
        best.tempo = grid[static_cast<std::size_t> (chosen)];
    return searchGridFrom (a, n, beatFrames, i, grid.size(), best);
}
#endif
} // namespace

TempoDetector::GridChoice TempoDetector::searchGrid (std::span<const float> autocorrelation, double frameRate) noexcept
{
    // The comb (tempo ratio, weight): (1, 1), (0.5, 1), (0.25, 0.5), (2, 0.5), each read at its
    // first four multiples of the period P = 60·fr / (b·ratio). Every lag is a power-of-two
    // multiple of P1 = 60·fr / b or of fl(3·P1), and scaling by a power of two is exact, so the
    // ten distinct lags are bit for bit the ones each ratio would compute on its own.
    const double beatFrames = 60.0 * frameRate;
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
    if (processorHasAvx2 && autocorrelation.size() >= 2)
        return searchGridAvx2 (autocorrelation.data(), autocorrelation.size(), beatFrames);
#endif
    return searchGridFrom (autocorrelation.data(), autocorrelation.size(), beatFrames, 0, grid.size(), {});
}

void TempoDetector::detrend (std::span<const double> history, std::size_t halfWidth, std::span<float> out) noexcept
{
    const std::size_t n = history.size();
    const std::size_t c = halfWidth;
    assert (out.size() >= n);

    double windowSum = 0.0;
    std::size_t windowEnd = std::min (n, c + 1); // one past the window's last index
    for (std::size_t j = 0; j < windowEnd; ++j)
        windowSum += history[j];

    for (std::size_t j = 0; j < n; ++j)
    {
        const std::size_t windowBegin = j > c ? j - c : 0;
        const double mean = windowSum / static_cast<double> (windowEnd - windowBegin);
        out[j] = static_cast<float> (std::max (0.0, history[j] - mean));

        // Slide to j + 1: the window gains j + c + 1 and loses j − c.
        if (windowEnd < n)
            windowSum += history[windowEnd++];
        if (j >= c)
            windowSum -= history[j - c];
    }
}

double TempoDetector::acceptanceFloor (double seconds) noexcept
{
    return acceptanceScale / std::sqrt (seconds);
}

float TempoDetector::confidenceFor (double score, double floor) noexcept
{
    return static_cast<float> (std::clamp ((score / floor - 1.0) / (fullConfidenceFloors - 1.0), 0.0, 1.0));
}

namespace
{
// How strongly the novelty repeats after `beats` periods: the autocorrelation summed over the
// lags within levelWindowSeconds of it, relative to the same sum around lag 0. Summing over the
// peak, not reading its height, makes an onset count the same whichever frames its energy falls
// in, so that equal beats read equal whatever their phase against the frames. 0 where the
// history ends.
double atBeats (std::span<const float> a, double period, double beats, std::size_t halfWidth) noexcept
{
    const auto centre = static_cast<std::size_t> (std::llround (beats * period));
    if (centre + halfWidth >= a.size())
        return 0.0;
    double around = 0.0, atZero = 0.0;
    for (std::size_t d = 0; d <= 2 * halfWidth; ++d)
    {
        const auto lag = centre + d >= halfWidth ? centre + d - halfWidth : halfWidth - centre - d; // a[−τ] = a[τ]
        around += static_cast<double> (a[lag]);
        atZero += static_cast<double> (a[d > halfWidth ? d - halfWidth : halfWidth - d]);
    }
    return atZero > 0.0 ? around / atZero : 0.0;
}

// How strongly a pulse of the given period is divided: in two, or in three or long and short as in
// swing, whose off-beat falls at two thirds of the beat alone.
double subdivision (std::span<const float> a, double period, std::size_t halfWidth) noexcept
{
    return std::max ({ atBeats (a, period, 0.5, halfWidth), atBeats (a, period, 1.0 / 3.0, halfWidth), atBeats (a, period, 2.0 / 3.0, halfWidth) });
}
} // namespace

double TempoDetector::countedLevel (std::span<const float> autocorrelation, double frameRate, double best, double held) noexcept
{
    if (autocorrelation.size() < 2 || ! (best > 0.0))
        return best;
    const double period = 60.0 * frameRate / best; // frames
    const auto w = static_cast<std::size_t> (std::llround (levelWindowSeconds * frameRate));
    const auto at = [&] (double beats) { return atBeats (autocorrelation, period, beats, w); };

    // The fastest pulse there is, every second one accented: the beat is half as fast.
    const double slack = held < 0.75 ? levelHysteresis : 0.0;
    if (best >= slowerLevelFromBpm && subdivision (autocorrelation, period, w) < undividedBelow + slack
        && at (2.0) - at (1.0) > accentMargin - slack)
        return best * 0.5;

    // The pulse at twice the tempo is itself divided: that pulse is the beat.
    if (best <= fasterLevelUpToBpm && subdivision (autocorrelation, 0.5 * period, w) > dividedAbove - (held > 1.5 ? levelHysteresis : 0.0))
        return best * 2.0;

    return best;
}

double TempoDetector::chooseOctave (double best, float reference) noexcept
{
    if (! (reference > 0.0f))
        return best;

    const auto distance = [ref = static_cast<double> (reference)] (double candidate) {
        return std::abs (std::log2 (candidate / ref));
    };

    double choice = best;
    for (const double candidate : { best * 0.5, best * 2.0 })
        if (distance (candidate) < distance (choice))
            choice = candidate;
    return choice;
}

//==============================================================================
bool TempoDetector::prepare (double newSampleRate)
{
    if (! isAnalysisRate (newSampleRate))
    {
        sampleRate = analysisRate = defaultAnalysisRate;
        releaseConversion();
        frameRate = framesPerSecond;
        frameSize = 0;
        hop = 1;
        bandLow = bandHigh = autocorrelationSize = 1;
        detrendHalfWidth = 0;
        frames.release();
        autocorrelationTransform = PackedRealFft {};
        for (auto* v : { &previousLevel, &bandLevels, &noveltyRing, &normalised, &detrended })
            std::vector<float>().swap (*v);
        std::vector<ComplexBin>().swap (autocorrelationSpectrum);
        std::vector<double>().swap (history);
        reset();
        return false;
    }
    sampleRate = newSampleRate;
    analysisRate = std::min (sampleRate, analysisBand.outputRate);
    const double fs = analysisRate;

    // Smallest power of two not below frameSeconds.
    frameSize = 1;
    while (frameSeconds * fs > static_cast<double> (frameSize))
        frameSize *= 2;

    hop = static_cast<std::size_t> (std::max (1LL, std::llround (fs / framesPerSecond)));
    frameRate = fs / static_cast<double> (hop);

    previousLevel.assign (frameSize / 2, 0.0f);
    bandLevels.assign (frameSize / 2, 0.0f);

    const auto historyLength = static_cast<std::size_t> (std::ceil (frameRate * historySeconds));
    noveltyRing.assign (historyLength, 0.0f);
    history.assign (historyLength, 0.0);
    normalised.assign (historyLength, 0.0f);

    // At least twice the history, so that the zero-fill keeps the correlation linear.
    autocorrelationSize = 1;
    while (autocorrelationSize < 2 * historyLength)
        autocorrelationSize *= 2;
    autocorrelationTransform.prepare (autocorrelationSize);
    detrended.assign (autocorrelationSize, 0.0f);
    autocorrelationSpectrum.assign (autocorrelationSize / 2, {});

    // The flux band, fluxLowHz to fluxHighHz, never bin 0 nor the Nyquist bin. Frames too short to
    // hold a band (only at absurdly low rates) leave it empty, and every novelty value is then 0.
    const auto nt = static_cast<double> (frameSize);
    bandLow = std::max<std::size_t> (1, static_cast<std::size_t> (nt * fluxLowHz / fs));
    const std::size_t topBin = frameSize / 2 > 1 ? frameSize / 2 - 1 : 0;
    bandHigh = std::min (static_cast<std::size_t> (nt * fluxHighHz / fs), topBin);
    frames.prepare (frameSize, bandLow, bandHigh, Channels::mid);
    magnitudeScale = static_cast<float> (levelScale * levelFrameSize / nt);

    // A push of samplesToNextFrame() inputs converts to at most analysedToNextFrame() samples, never
    // more than a frame.
    if (isConverting())
    {
        converter.prepare (sampleRate, analysisBand);
        convertedLeft.assign (frameSize + 1, 0.0f);
        convertedRight.assign (frameSize + 1, 0.0f);
    }
    else
        releaseConversion();

    detrendHalfWidth = static_cast<std::size_t> (detrendHalfWidthSeconds * frameRate);

    reset();
    return true;
}

void TempoDetector::releaseConversion()
{
    converter.release();
    std::vector<float>().swap (convertedLeft);
    std::vector<float>().swap (convertedRight);
}

void TempoDetector::reset() noexcept
{
    converter.reset();
    frames.clear();
    std::fill (previousLevel.begin(), previousLevel.end(), 0.0f);
    std::fill (noveltyRing.begin(), noveltyRing.end(), 0.0f);

    samplesSeen = 0;
    hopCounter = 0;
    frameCount = 0;
    noveltyPosition = 0;
    noveltyFill = 0;
    lastActiveFrame = 0;
    hasPrevious = false;
    tempo = 0.0f;
    confidence = 0.0f;
    heldLevel = 1.0;
}

float TempoDetector::getLatestNovelty() const noexcept
{
    if (noveltyFill == 0)
        return 0.0f;
    const std::size_t r = noveltyRing.size();
    return noveltyRing[(noveltyPosition + r - 1) % r];
}

//==============================================================================
void TempoDetector::analyseFrame() noexcept
{
    double novelty = 0.0;

    if (bandHigh >= bandLow)
    {
        frames.computePower();
        const auto bandPower = frames.power().subspan (bandLow, bandHigh - bandLow + 1);
        const std::size_t count = bandPower.size();
        const std::span<float> level = std::span<float> (bandLevels).first (count);

        // Compressed magnitude per bin: ln(1 + magnitudeScale·√max(power, floor)).
        const float floor = powerFloorRatio * largestOf (bandPower);
        compressionArguments (bandPower, floor, magnitudeScale, level);
        logInPlace (level);

        // The flux counts rises by more than the margin.
        float* previous = previousLevel.data() + bandLow;
        if (hasPrevious)
            novelty = risingFlux (level, previous);
        else
            std::copy (level.begin(), level.end(), previous);
    }

    ++frameCount;
    hasPrevious = true;
    if (novelty > activityThreshold)
        lastActiveFrame = frameCount;

    const std::size_t capacity = noveltyRing.size();
    noveltyRing[noveltyPosition] = static_cast<float> (novelty);
    if (++noveltyPosition == capacity)
        noveltyPosition = 0;
    noveltyFill = std::min (capacity, noveltyFill + 1);

    if (frameCount % estimateInterval == 0)
        estimate();
}

void TempoDetector::publishNone() noexcept
{
    tempo = 0.0f;
    confidence = 0.0f;
}

void TempoDetector::estimate() noexcept
{
    const std::size_t n = noveltyFill;
    const double fr = frameRate;

    if (static_cast<double> (n) < minimumHistorySeconds * fr
        || static_cast<double> (frameCount - lastActiveFrame) > activityTimeoutSeconds * fr)
    {
        publishNone();
        return;
    }

    // The valid novelty values, oldest first: the newest n end just before noveltyPosition.
    const std::size_t capacity = noveltyRing.size();
    const std::size_t oldest = (capacity + noveltyPosition - n) % capacity;
    for (std::size_t j = 0; j < n; ++j)
    {
        const std::size_t index = oldest + j < capacity ? oldest + j : oldest + j - capacity;
        history[j] = static_cast<double> (noveltyRing[index]);
    }

    detrend (std::span<const double> (history).first (n), detrendHalfWidth, detrended);

    // Remove the mean and zero-fill to the transform size.
    double total = 0.0;
    for (std::size_t j = 0; j < n; ++j)
        total += static_cast<double> (detrended[j]);
    const double mean = total / static_cast<double> (n);
    for (std::size_t j = 0; j < n; ++j)
        detrended[j] = static_cast<float> (static_cast<double> (detrended[j]) - mean);
    std::fill (detrended.begin() + static_cast<std::ptrdiff_t> (n), detrended.end(), 0.0f);

    // Linear autocorrelation through the power spectrum: lag τ becomes Na·Σ d[j]·d[j+τ].
    autocorrelationTransform.forward (detrended, autocorrelationSpectrum);
    packedPowerSpectrum (autocorrelationSpectrum);
    autocorrelationTransform.inverse (autocorrelationSpectrum, detrended);

    const float lagZero = detrended[0];
    if (! (static_cast<double> (lagZero) > autocorrelationFloor))
    {
        publishNone();
        return;
    }
    for (std::size_t lag = 0; lag < n; ++lag)
        normalised[lag] = detrended[lag] / lagZero;

    const GridChoice best = searchGrid (std::span<const float> (normalised).first (n), fr);
    const double floor = acceptanceFloor (static_cast<double> (n) / fr);
    if (best.score < floor)
    {
        publishNone();
        return;
    }

    const double counted = countedLevel (std::span<const float> (normalised).first (n), fr, best.tempo, heldLevel);
    heldLevel = counted / best.tempo;
    tempo = static_cast<float> (chooseOctave (counted, getReferenceTempo()));
    confidence = confidenceFor (best.score, floor);
}
