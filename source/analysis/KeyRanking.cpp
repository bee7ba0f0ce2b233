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

// Only scales whose tonic is the key's own: a mode on another degree of the same notes (Mixolydian
// on the dominant, Phrygian on the minor key's fifth) scores the key a fifth away as well as the
// key itself, and a piece that dwells on its dominant then reads as the dominant key.
constexpr std::array<Scale, scaleTemplateCount> scales { {
    { { 0, 2, 4, 5, 7, 9, 11 }, false }, // major
    { { 0, 2, 3, 5, 7, 8, 10 }, true },  // natural minor
    { { 0, 2, 3, 5, 7, 8, 11 }, true },  // harmonic minor
} };

// Template weights before centring and normalising: the tonic, the fifth and the scale's third
// stand out of the other scale notes; notes outside the scale weigh 0.
constexpr double tonicWeight = 1.0;
constexpr double fifthWeight = 0.8;
constexpr double thirdWeight = 0.8;
constexpr double scaleNoteWeight = 0.45;

// Semitones above the tonic.
constexpr std::size_t minorThird = 3, majorThird = 4, fifth = 7;

// A played note's third harmonic, a twelfth above it, lands on the pitch class a fifth up and
// stays there in the chroma: on single held notes of fifteen instruments the chroma holds between
// 0.1 and 0.37 of the note's own share a fifth up (median 0.19). Each template expects this share
// from each of its notes, so that the leading tone's spill onto the raised fourth (F sharp in C
// major), the one note that tells a key from its dominant, counts for the key and not for the
// dominant.
constexpr std::size_t spillInterval = fifth;
constexpr double spillShare = 0.15;

ScaleTemplate buildTemplate (const Scale& scale)
{
    ScaleTemplate t;
    t.minor = scale.minor;

    bool hasMajorThird = false;
    for (const int degree : scale.degrees)
    {
        t.values[static_cast<std::size_t> (degree)] = scaleNoteWeight;
        hasMajorThird = hasMajorThird || degree == static_cast<int> (majorThird);
    }
    t.values[0] = tonicWeight;
    t.values[fifth] = fifthWeight;
    t.values[hasMajorThird ? majorThird : minorThird] = thirdWeight;

    const std::array<double, 12> played = t.values;
    for (std::size_t p = 0; p < 12; ++p)
        t.values[(p + spillInterval) % 12] += spillShare * played[p];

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

    // A bass line that dwells on a root supports both keys on that root.
    double bassTotal = 0.0;
    for (const double b : bassVotes)
        bassTotal += b;

    if (bassTotal > 0.0)
        for (KeyCandidate& c : candidates)
            c.score += static_cast<float> (std::min (bassVotes[static_cast<std::size_t> (c.root)] / bassTotal, bassShareCap) * bassBonusPerShare);

    sortByScoreDescending (candidates);
    return candidates;
}

namespace
{
using namespace keyDecision;

// Position of a key in a list of candidates, or keyCount when it is missing.
std::size_t positionOf (const KeyCandidates& candidates, int key) noexcept
{
    for (std::size_t i = 0; i < candidates.size(); ++i)
        if (keyIndex (candidates[i]) == key)
            return i;
    return candidates.size();
}

int activePitchClasses (std::span<const double, 12> chromaSum) noexcept
{
    double strongest = chromaSum[0];
    for (const double a : chromaSum)
        strongest = std::max (strongest, a);

    if (! (strongest > 0.0))
        return 0;

    int active = 0;
    for (const double a : chromaSum)
        if (a > activeShareOfStrongest * strongest)
            ++active;
    return active;
}

void clearChallenger (KeyDecisionState& state) noexcept
{
    state.challengerKey = -1;
    state.challengerSeconds = 0.0;
}
} // namespace

void KeyDecisionState::transpose (int semitones) noexcept
{
    const auto moved = [semitones] (std::int32_t key) {
        if (key < 0)
            return key;
        const std::int32_t root = ((key % 12 + semitones) % 12 + 12) % 12;
        return key >= 12 ? root + 12 : root;
    };
    heldKey = moved (heldKey);
    previousKey = moved (previousKey);
    challengerKey = moved (challengerKey);
    confirmedPair = moved (confirmedPair);
}

bool endOnFinalChord (const KeyCandidates& ranked, const FinalChord& chord, KeyDecisionState& state) noexcept
{
    if (state.heldKey < 0 || ! (chord.seconds >= finalChordSeconds))
        return false;
    const int held = state.heldKey;
    const int relative = relativeKey (held);

    const std::size_t heldPosition = positionOf (ranked, held);
    const std::size_t relativePosition = positionOf (ranked, relative);
    if (heldPosition == ranked.size() || relativePosition == ranked.size()
        || ! (ranked[relativePosition].score > ranked[heldPosition].score - relativeCloseRange))
        return false;

    std::size_t bass = 0;
    for (std::size_t p = 1; p < 12; ++p)
        if (chord.bassVotes[p] > chord.bassVotes[bass])
            bass = p;
    if (! (chord.bassVotes[bass] > 0.0) || static_cast<int> (bass) != relative % 12)
        return false;

    const auto tonicTriad = [&chord] (int key) {
        const auto root = static_cast<std::size_t> (key % 12);
        const std::size_t third = key >= 12 ? 3 : 4;
        return chord.chroma[root] + chord.chroma[(root + third) % 12] + chord.chroma[(root + 7) % 12];
    };
    if (! (tonicTriad (relative) >= tonicTriad (held)))
        return false;

    state.previousKey = held;
    state.heldKey = relative;
    clearChallenger (state);
    return true;
}

void decideKey (const KeyCandidates& ranked,
                double hopSeconds,
                const KeyEvidence& evidence,
                KeyDecisionState& state,
                AnalysisSnapshot& snapshot) noexcept
{
    KeyCandidates& candidates = snapshot.candidates;
    candidates = ranked;
    const int top = keyIndex (ranked[0]);

    snapshot.evidenceStartSeconds = evidence.evidenceStart;
    const bool longEnough = snapshot.endSeconds - evidence.evidenceStart >= followSeconds;

    if (state.heldKey < 0 || ! longEnough)
        state.heldKey = top;

    std::size_t heldPosition = positionOf (candidates, state.heldKey);
    if (heldPosition == candidates.size())
    {
        // Only a list that is not a ranking of all 24 keys can lack the held key.
        state.heldKey = top;
        heldPosition = 0;
    }

    // Challenge: a key that leads clearly for long enough takes over; the relative key and the
    // key last taken over from need leads of their own.
    const bool returns = top != state.heldKey && top == state.previousKey;
    const bool relativeLeads = top != state.heldKey && pairIndex (top) == pairIndex (state.heldKey);
    float neededLead = challengeLead;
    double neededSeconds = challengeSeconds;
    if (returns)
    {
        neededLead = returnLead;
        neededSeconds = returnSeconds;
    }
    else if (relativeLeads)
    {
        neededLead = relativeTakeoverLead;
        neededSeconds = relativeTakeoverSeconds;
    }
    if (top != state.heldKey && ranked[0].score - ranked[heldPosition].score > neededLead)
    {
        if (state.challengerKey != top)
        {
            state.challengerKey = top;
            state.challengerSeconds = 0.0;
        }
        state.challengerSeconds += hopSeconds;

        if (state.challengerSeconds >= neededSeconds)
        {
            // Once home, the key just left has to challenge like any other, so that two keys
            // never take turns on the smaller lead.
            state.previousKey = returns ? -1 : state.heldKey;
            state.heldKey = top;
            heldPosition = 0;
            clearChallenger (state);
        }
    }
    else
    {
        clearChallenger (state);
    }

    // The held key goes first; the keys ranked above it move down by one.
    std::rotate (candidates.begin(),
                 candidates.begin() + static_cast<std::ptrdiff_t> (heldPosition),
                 candidates.begin() + static_cast<std::ptrdiff_t> (heldPosition + 1));

    const int heldPair = pairIndex (state.heldKey);
    const float heldScore = candidates[0].score;

    const std::size_t relativePosition = positionOf (candidates, relativeKey (state.heldKey));
    const float relativeScore = relativePosition < candidates.size() ? candidates[relativePosition].score : -1.0f;
    const float pairScore = std::max (heldScore, relativeScore);

    // The best key with other notes than the held pair.
    float rivalScore = -1.0f;
    for (std::size_t i = 1; i < candidates.size(); ++i)
    {
        if (pairIndex (keyIndex (candidates[i])) != heldPair)
        {
            rivalScore = candidates[i].score;
            break;
        }
    }

    snapshot.relativeClose = relativeScore > heldScore - relativeCloseRange;

    float confidence = std::clamp ((pairScore - rivalScore) / fullConfidenceMargin, 0.0f, 1.0f)
                       * std::clamp (heldScore, 0.0f, 1.0f);

    const bool gatesOpen = evidence.evidenceSeconds >= minEvidenceSeconds
                           && activePitchClasses (evidence.chromaSum) >= minActivePitchClasses
                           && evidence.changeCount >= minHarmonicChanges
                           && evidence.secondsSinceTonal <= maxSecondsWithoutTonal
                           && evidence.tuningSettled
                           && snapshot.hasEvidence;

    // A score that is not a number must not read as confidence.
    if (! gatesOpen || ! (confidence >= 0.0f))
        confidence = 0.0f;
    snapshot.confidence = confidence;

    if (rivalScore > pairScore)
        state.rivalLeadSeconds += hopSeconds;
    else
        state.rivalLeadSeconds = 0.0;

    // Confirmation of the held pair.
    if (state.confirmedPair != heldPair || state.rivalLeadSeconds >= rivalDropSeconds)
        state.confirmedPair = -1;
    if (confidence >= sureConfidence && longEnough)
        state.confirmedPair = heldPair;

    if (evidence.secondsSinceTonal > maxSecondsWithoutTonal)
    {
        state.confirmedPair = -1;
        snapshot.notSureYet = confidence < sureConfidence;
    }
    else
    {
        snapshot.notSureYet = state.confirmedPair < 0 && confidence < sureConfidence;
    }

    // The held key may stay while another leads it by less than that key would need to take over;
    // one that trails by more is never sure.
    if (top != state.heldKey && ranked[0].score - heldScore > neededLead)
        snapshot.notSureYet = true;
}
