#include "analysis/KeyRanking.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace
{
struct Scale
{
    std::array<int, 7> degrees;
    bool minor;
};

constexpr std::array<Scale, scaleTemplateCount> scales { {
    { { 0, 2, 4, 5, 7, 9, 11 }, false }, // major
    { { 0, 2, 4, 5, 7, 9, 10 }, false }, // Mixolydian
    { { 0, 2, 3, 5, 7, 8, 10 }, true },  // natural minor
    { { 0, 1, 3, 5, 7, 8, 10 }, true },  // Phrygian
    { { 0, 2, 3, 5, 7, 8, 11 }, true },  // harmonic minor
    { { 0, 1, 4, 5, 7, 8, 10 }, true },  // Phrygian with major third, counted as minor
} };

ScaleTemplate buildTemplate (const Scale& scale)
{
    ScaleTemplate t;
    t.minor = scale.minor;

    bool hasMajorThird = false;
    for (const int degree : scale.degrees)
    {
        t.values[static_cast<std::size_t> (degree)] = 0.45;
        hasMajorThird = hasMajorThird || degree == 4;
    }
    t.values[0] = 1.0;
    t.values[7] = 0.8;
    t.values[hasMajorThird ? 4 : 3] = 0.8;

    double mean = 0.0;
    for (const double v : t.values)
        mean += v;
    mean /= 12.0;

    double squares = 0.0;
    for (double& v : t.values)
    {
        v -= mean;
        squares += v * v;
    }
    const double norm = std::sqrt (squares);
    for (double& v : t.values)
        v /= norm;

    return t;
}

std::array<ScaleTemplate, scaleTemplateCount> buildTemplates()
{
    std::array<ScaleTemplate, scaleTemplateCount> templates;
    for (std::size_t i = 0; i < scaleTemplateCount; ++i)
        templates[i] = buildTemplate (scales[i]);
    return templates;
}

// Stable insertion sort, highest score first. std::stable_sort may allocate a buffer, which
// the analysis thread must not do; 24 elements need nothing faster.
void sortByScoreDescending (KeyCandidates& candidates) noexcept
{
    for (std::size_t i = 1; i < candidates.size(); ++i)
    {
        const KeyCandidate moving = candidates[i];
        std::size_t j = i;
        for (; j > 0 && candidates[j - 1].score < moving.score; --j)
            candidates[j] = candidates[j - 1];
        candidates[j] = moving;
    }
}
} // namespace

const std::array<ScaleTemplate, scaleTemplateCount>& scaleTemplates() noexcept
{
    static const std::array<ScaleTemplate, scaleTemplateCount> templates = buildTemplates();
    return templates;
}

KeyCandidates scoreKeys (std::span<const double, 12> chromaSum,
                         std::span<const double, 12> bassVotes) noexcept
{
    double mean = 0.0;
    for (const double a : chromaSum)
        mean += a;
    mean /= 12.0;

    std::array<double, 12> centred {};
    double spread = 0.0;
    for (std::size_t p = 0; p < 12; ++p)
    {
        centred[p] = chromaSum[p] - mean;
        spread += centred[p] * centred[p];
    }

    // Without spread (flat or non-finite evidence) there is nothing to correlate: every key
    // scores 0 and the ranking stays in key order.
    const bool hasSpread = spread > 0.0;

    KeyCandidates candidates;
    for (std::size_t i = 0; i < keyCount; ++i)
        candidates[i] = KeyCandidate { static_cast<std::int32_t> (i % 12), i >= 12, hasSpread ? -1.0f : 0.0f };

    if (! hasSpread)
        return candidates;

    const double deviation = std::sqrt (spread);
    for (const ScaleTemplate& t : scaleTemplates())
    {
        for (std::size_t tonic = 0; tonic < 12; ++tonic)
        {
            double sum = 0.0;
            for (std::size_t p = 0; p < 12; ++p)
                sum += centred[p] * t.values[(p + 12 - tonic) % 12];

            const auto s = static_cast<float> (sum / deviation);
            KeyCandidate& c = candidates[t.minor ? tonic + 12 : tonic];
            c.score = std::max (c.score, s);
        }
    }

    // A bass line that dwells on a root supports both keys on that root, by at most 0.03.
    double bassTotal = 0.0;
    for (const double b : bassVotes)
        bassTotal += b;

    if (bassTotal > 0.0)
        for (KeyCandidate& c : candidates)
            c.score += static_cast<float> (std::min (bassVotes[static_cast<std::size_t> (c.root)] / bassTotal, 0.3) * 0.1);

    sortByScoreDescending (candidates);
    return candidates;
}
