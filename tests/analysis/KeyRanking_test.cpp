#include "analysis/KeyRanking.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <limits>
#include <random>

namespace
{
using Chroma = std::array<double, 12>;

constexpr Chroma noBass {};

// Raw template values, tonic first, before centring and normalising.
constexpr std::array<Chroma, scaleTemplateCount> rawTemplates { {
    { 1, 0, 0.45, 0, 0.8, 0.45, 0, 0.8, 0, 0.45, 0, 0.45 }, // major
    { 1, 0, 0.45, 0.8, 0, 0.45, 0, 0.8, 0.45, 0, 0.45, 0 }, // natural minor
    { 1, 0, 0.45, 0.8, 0, 0.45, 0, 0.8, 0.45, 0, 0, 0.45 }, // harmonic minor
} };
constexpr std::array<bool, scaleTemplateCount> templateIsMinor { false, true, true };

// A played note also leaves this share of itself on the pitch class a fifth above, through its
// third harmonic; the templates expect it.
constexpr double fifthSpill = 0.15;

// A profile of played notes as the chroma shows it: each pitch class plus the given share of the
// note a fifth below it.
Chroma withSpill (const Chroma& played, double share = fifthSpill)
{
    Chroma heard;
    for (std::size_t p = 0; p < 12; ++p)
        heard[p] = played[p] + share * played[(p + 5) % 12];
    return heard;
}

constexpr int cMajor = 0, fMajor = 5, gMajor = 7, aMajor = 9, eMinor = 16, aMinor = 21;

float scoreOf (const KeyCandidates& ranked, int key)
{
    for (const KeyCandidate& c : ranked)
        if (keyIndex (c) == key)
            return c.score;
    ADD_FAILURE() << "key " << key << " missing from the ranking";
    return std::numeric_limits<float>::quiet_NaN();
}

// Every key exactly once, scores not increasing, ties in key order.
void expectWellRanked (const KeyCandidates& ranked)
{
    std::array<int, keyCount> seen {};
    for (const KeyCandidate& c : ranked)
    {
        ASSERT_TRUE (c.root >= 0 && c.root < 12) << c.root;
        ++seen[static_cast<std::size_t> (keyIndex (c))];
    }
    for (const int count : seen)
        EXPECT_EQ (count, 1);

    for (std::size_t i = 1; i < ranked.size(); ++i)
    {
        EXPECT_GE (ranked[i - 1].score, ranked[i].score) << "position " << i;
        if (! (ranked[i - 1].score > ranked[i].score))
        {
            EXPECT_LT (keyIndex (ranked[i - 1]), keyIndex (ranked[i])) << "tie at position " << i;
        }
    }
}

double pearson (const Chroma& x, const Chroma& y)
{
    double mx = 0, my = 0;
    for (std::size_t i = 0; i < 12; ++i)
    {
        mx += x[i] / 12;
        my += y[i] / 12;
    }
    double sxy = 0, sxx = 0, syy = 0;
    for (std::size_t i = 0; i < 12; ++i)
    {
        sxy += (x[i] - mx) * (y[i] - my);
        sxx += (x[i] - mx) * (x[i] - mx);
        syy += (y[i] - my) * (y[i] - my);
    }
    return sxy / std::sqrt (sxx * syy);
}
} // namespace

TEST (KeyNumbering, RelativeKeysShareTheirNotesAndPairUnderTheMajorKey)
{
    EXPECT_EQ (keyIndex (9, true), aMinor);
    EXPECT_EQ (relativeKey (cMajor), aMinor);
    EXPECT_EQ (relativeKey (aMinor), cMajor);
    EXPECT_EQ (relativeKey (11), 20); // B major - G# minor
    EXPECT_EQ (relativeKey (12), 3);  // C minor - Eb major

    for (int key = 0; key < static_cast<int> (keyCount); ++key)
    {
        const int relative = relativeKey (key);
        const int major = key < 12 ? key : relative;
        const int minor = key < 12 ? relative : key;
        EXPECT_EQ (relativeKey (relative), key);
        EXPECT_TRUE (major >= 0 && major < 12 && minor >= 12 && minor < 24) << key;
        EXPECT_EQ ((minor - 12) % 12, (major + 9) % 12) << key;
        EXPECT_EQ (pairIndex (key), major);
    }
}

TEST (ScaleTemplates, AreTheRawProfilesWithTheirSpillCentredAndNormalised)
{
    const auto& templates = scaleTemplates();

    for (std::size_t t = 0; t < scaleTemplateCount; ++t)
    {
        SCOPED_TRACE (t);
        EXPECT_EQ (templates[t].minor, templateIsMinor[t]);

        const Chroma heard = withSpill (rawTemplates[t]);
        double mean = 0;
        for (const double v : heard)
            mean += v / 12;
        double norm = 0;
        for (const double v : heard)
            norm += (v - mean) * (v - mean);
        norm = std::sqrt (norm);

        double sum = 0, squares = 0;
        for (std::size_t p = 0; p < 12; ++p)
        {
            EXPECT_NEAR (templates[t].values[p], (heard[p] - mean) / norm, 1e-12) << "pitch class " << p;
            sum += templates[t].values[p];
            squares += templates[t].values[p] * templates[t].values[p];
        }
        EXPECT_NEAR (sum, 0.0, 1e-12);
        EXPECT_NEAR (squares, 1.0, 1e-12);
    }

    // In major the raised fourth, where the leading tone's third harmonic falls, is expected above
    // the other notes outside the scale and below every note of the scale.
    const auto& major = templates[0].values;
    for (const std::size_t outside : { 1, 3, 8, 10 })
        EXPECT_GT (major[6], major[outside] + 0.04) << "pitch class " << outside;
    for (const std::size_t inside : { 0, 2, 4, 5, 7, 9, 11 })
        EXPECT_LT (major[6], major[inside]) << "pitch class " << inside;
}

TEST (ScoreKeys, FlatOrUnusableEvidenceScoresZeroInKeyOrderWithoutBassBonus)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::array<Chroma, 3> flatInputs { {
        {},                                       // nothing yet
        { 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3 },   // no preference
        { 1, 0, nan, 0, 1, 1, 0, 1, 0, 1, 0, 1 }, // corrupted evidence
    } };
    const Chroma bassOnA { 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0 };

    for (const Chroma& chroma : flatInputs)
    {
        const KeyCandidates ranked = scoreKeys (chroma, bassOnA);
        for (std::size_t i = 0; i < keyCount; ++i)
        {
            EXPECT_EQ (keyIndex (ranked[i]), static_cast<int> (i));
            EXPECT_EQ (ranked[i].score, 0.0f);
        }
    }
}

TEST (ScoreKeys, MajorProfileRanksItsKeyFirstAndNeighboursByCorrelation)
{
    const KeyCandidates ranked = scoreKeys (withSpill (rawTemplates[0]), noBass);

    expectWellRanked (ranked);
    EXPECT_EQ (keyIndex (ranked[0]), cMajor);
    EXPECT_NEAR (ranked[0].score, 1.0, 1e-6);
    // The relative key has the same notes; the keys a fifth away differ in one note.
    EXPECT_NEAR (scoreOf (ranked, aMinor), 0.8610, 5e-5);
    EXPECT_NEAR (scoreOf (ranked, eMinor), 0.7110, 5e-5);
    EXPECT_NEAR (scoreOf (ranked, gMajor), 0.6604, 5e-5);
    EXPECT_NEAR (scoreOf (ranked, fMajor), 0.6604, 5e-5);
}

TEST (ScoreKeys, MusicDwellingOnItsDominantKeepsItsKey)
{
    // Note lengths of pieces in C major that hold the dominant chord (G, B, D) longer than the
    // tonic chord, as chorales and preludes do before their cadences, heard with the spill of each
    // note's third harmonic as held notes show it (about a fifth of the note a fifth above). The
    // spill of B onto F sharp is the only evidence for G major's one other note; it is the key's
    // own.
    const std::array<Chroma, 2> pieces { {
        { 3, 0, 2, 0, 3, 1, 0, 5, 0, 1, 0, 2 },
        { 2, 0, 2, 0, 2, 1, 0, 4, 0, 1, 0, 2 },
    } };
    for (const Chroma& notes : pieces)
    {
        const KeyCandidates ranked = scoreKeys (withSpill (notes, 0.19), noBass);
        expectWellRanked (ranked);
        EXPECT_EQ (keyIndex (ranked[0]), cMajor) << "G major scores " << scoreOf (ranked, gMajor);
    }
}

TEST (ScoreKeys, EqualScaleTiesResolveByKeyOrderAndOneBassVoteDecides)
{
    const Chroma cMajorScale { 1, 0, 1, 0, 1, 1, 0, 1, 0, 1, 0, 1 };

    // C major (major) and A minor (natural minor); the keys a fifth away, whose scales differ by
    // one note, come clearly after them.
    const KeyCandidates tied = scoreKeys (cMajorScale, noBass);
    expectWellRanked (tied);
    const std::array<int, 2> tiedOrder { cMajor, aMinor };
    for (std::size_t i = 0; i < tiedOrder.size(); ++i)
    {
        EXPECT_EQ (keyIndex (tied[i]), tiedOrder[i]) << "position " << i;
        EXPECT_NEAR (tied[i].score, 0.8943, 5e-5);
    }
    EXPECT_LT (tied[2].score, tied[1].score - 0.1f);
    EXPECT_LT (scoreOf (tied, gMajor), tied[1].score - 0.1f);
    EXPECT_LT (scoreOf (tied, eMinor), tied[1].score - 0.1f);

    const Chroma bassOnA { 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0 };
    const KeyCandidates withBass = scoreKeys (cMajorScale, bassOnA);
    expectWellRanked (withBass);
    EXPECT_EQ (keyIndex (withBass[0]), aMinor);
    EXPECT_NEAR (withBass[0].score, 0.9243, 5e-5);
    EXPECT_EQ (keyIndex (withBass[1]), cMajor);
    EXPECT_NEAR (scoreOf (withBass, aMajor), scoreOf (tied, aMajor) + 0.03f, 1e-6);
}

TEST (ScoreKeys, BassBonusIsTheRootsShareCappedAtThirtyPercent)
{
    const Chroma cMajorScale { 1, 0, 1, 0, 1, 1, 0, 1, 0, 1, 0, 1 };
    // A a quarter of the votes, E three quarters (capped), nothing elsewhere.
    const Chroma bass { 0, 0, 0, 0, 3, 0, 0, 0, 0, 1, 0, 0 };
    const std::array<double, 12> expectedBonus { 0, 0, 0, 0, 0.03, 0, 0, 0, 0, 0.025, 0, 0 };

    const KeyCandidates plain = scoreKeys (cMajorScale, noBass);
    const KeyCandidates boosted = scoreKeys (cMajorScale, bass);
    expectWellRanked (boosted);

    for (int key = 0; key < static_cast<int> (keyCount); ++key)
        EXPECT_NEAR (scoreOf (boosted, key) - scoreOf (plain, key), expectedBonus[static_cast<std::size_t> (key % 12)], 1e-6)
            << "key " << key;
}

TEST (ScoreKeys, ScoreIsTheBestCorrelationWithTheTemplatesOfTheKeysMode)
{
    std::mt19937 random (20240611);
    std::uniform_real_distribution<double> energy (0.0, 50.0);

    for (int trial = 0; trial < 20; ++trial)
    {
        Chroma chroma;
        for (double& a : chroma)
            a = energy (random);

        const KeyCandidates ranked = scoreKeys (chroma, noBass);
        expectWellRanked (ranked);

        for (int key = 0; key < static_cast<int> (keyCount); ++key)
        {
            double best = -1.0;
            for (std::size_t t = 0; t < scaleTemplateCount; ++t)
            {
                if (templateIsMinor[t] != (key >= 12))
                    continue;
                Chroma rotated;
                for (std::size_t p = 0; p < 12; ++p)
                    rotated[p] = withSpill (rawTemplates[t])[(p + 12 - static_cast<std::size_t> (key % 12)) % 12];
                best = std::max (best, pearson (chroma, rotated));
            }
            EXPECT_NEAR (scoreOf (ranked, key), best, 1e-5) << "trial " << trial << ", key " << key;
        }
    }
}
