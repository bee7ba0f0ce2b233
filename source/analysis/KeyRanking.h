#pragma once

#include "analysis/AnalysisSnapshot.h"
#include "analysis/ResultTerms.h"

#include <array>
#include <cstdint>
#include <span>

// Key numbering: 0..11 are the major keys on roots C..B, 12..23 the minor keys; -1 = no key.

constexpr int keyIndex (int root, bool minor) noexcept
{
    return minor ? root + 12 : root;
}

constexpr int keyIndex (const KeyCandidate& candidate) noexcept
{
    return keyIndex (candidate.root, candidate.minor);
}

// Names a relative pair by its major key; equal for two keys with the same notes.
constexpr int pairIndex (int key) noexcept
{
    const int relative = relativeKey (key);
    return relative < key ? relative : key;
}

// A scale profile over the pitch classes relative to the tonic (index 0 = tonic), with the share
// each note's third harmonic leaves a fifth above it, then centred to mean 0 and scaled to
// Euclidean length 1, so that a dot product with a centred chroma is a correlation.
struct ScaleTemplate
{
    std::array<double, 12> values {};
    bool minor = false;
};

inline constexpr std::size_t scaleTemplateCount = 3;

// Major (major keys); natural minor and harmonic minor (minor keys). Built on first use,
// thread-safely, and immutable afterwards.
const std::array<ScaleTemplate, scaleTemplateCount>& scaleTemplates() noexcept;

// The bass bonus: bassBonusPerShare times the share of the bass votes on the key's root, that
// share counted up to bassShareCap.
inline constexpr double bassShareCap = 0.3;
inline constexpr double bassBonusPerShare = 0.1;

// Ranks all keys by their best correlation with the templates of their mode, plus the bass bonus
// for the key's root; highest first, ties in key order. Flat (all equal) or unusable evidence
// scores every key 0 and leaves them in key order. Allocates nothing.
KeyCandidates scoreKeys (std::span<const double, 12> chromaSum,
                         std::span<const double, 12> bassVotes) noexcept;

// What the key analyser remembers between analysis steps about the displayed key. It belongs to
// the analyser, which resets it together with its evidence (on its own reset and after more
// than a second of silence).
struct KeyDecisionState
{
    // The key shown first, -1 = none yet.
    std::int32_t heldKey = -1;
    // The key a challenger last took over from, which may come back more easily; -1 = none, and
    // none again once it has come back.
    std::int32_t previousKey = -1;
    // The key currently leading the held key by more than it needs to take over, -1 = none.
    std::int32_t challengerKey = -1;
    // The pairIndex of the confirmed key pair, -1 = none.
    std::int32_t confirmedPair = -1;
    // How long the challenger has led, in analysed seconds.
    double challengerSeconds = 0.0;
    // How long the best key with other notes has outscored the held pair, in analysed seconds.
    double rivalLeadSeconds = 0.0;

    void reset() noexcept { *this = KeyDecisionState {}; }

    // Renames every key it remembers, each root moved `semitones` up (negative: down).
    void transpose (int semitones) noexcept;
};

// The key analyser's evidence that the decision reads in one analysis step.
struct KeyEvidence
{
    // Accumulated pitch-class evidence, the values scoreKeys was given.
    std::span<const double, 12> chromaSum;
    // Harmonic changes counted since the evidence began.
    std::int32_t changeCount;
    // Audio analysed since the evidence began, in seconds.
    double evidenceSeconds;
    // Time since the last frame that produced chroma, in seconds.
    double secondsSinceTonal;
    // Position in seconds where the current evidence began.
    double evidenceStart;
    // Whether the recording's tuning has settled (TuningEstimator.h): its partials sit on one
    // pitch grid, as held notes do and speech, whose pitch glides, does not.
    bool tuningSettled;
};

// The rules decideKey applies.
namespace keyDecision
{
// The displayed key follows the best key until the evidence is this old.
constexpr double followSeconds = 15.0;
// A key with other notes must lead the held key by more than this, for challengeSeconds, to take
// over.
constexpr float challengeLead = 0.06f;
constexpr double challengeSeconds = 2.0;
// The relative key, with the same notes, must lead by more than this, for relativeTakeoverSeconds:
// a smaller lead than another key needs, since a relative pair's scores lie close together, held
// for longer, so that the display does not swap between the two while the music sits on chords
// they share.
constexpr float relativeTakeoverLead = 0.03f;
constexpr double relativeTakeoverSeconds = 3.0;
// The key a challenger took over from comes back once it leads by more than returnLead for
// returnSeconds: a piece that passes through its dominant or relative key comes home, often only
// in its last phrase, and the display should follow it there sooner than it left.
constexpr float returnLead = 0.03f;
constexpr double returnSeconds = 1.0;
// The relative key counts as close within this distance of the held key.
constexpr float relativeCloseRange = 0.2f;
// A lead of the held pair over the best key with other notes that gives full confidence.
constexpr float fullConfidenceMargin = 0.2f;
// Confidence gates.
constexpr double minEvidenceSeconds = 5.0;
constexpr int minActivePitchClasses = 4;
constexpr double activeShareOfStrongest = 0.16;
constexpr std::int32_t minHarmonicChanges = 3;
constexpr double maxSecondsWithoutTonal = 1.0;
// A piece that stops on a chord held at least this long ends on its tonic (see endOnFinalChord).
constexpr double finalChordSeconds = 1.5;
// A confidence that counts as sure, and confirms a pair after followSeconds.
constexpr float sureConfidence = 0.35f;
// A rival leading the held pair this long drops the confirmation.
constexpr double rivalDropSeconds = 5.0;
} // namespace keyDecision

// The chord a piece stopped on: its pitch classes and its bass votes, as recent evidence weighs
// them, and how long it sounded before the music stopped.
struct FinalChord
{
    std::span<const double, 12> chroma;
    std::span<const double, 12> bassVotes;
    double seconds;
};

// When the music stops, its last chord has its say on the one question the notes cannot settle:
// a key and its relative have the same notes, and a piece ends on its tonic. The relative becomes
// the held key (and the held key the one it took over from) when the chord sounded for
// keyDecision::finalChordSeconds or more, its bass is on the relative's root, its notes hold at
// least as much of the relative's tonic triad as of the held key's (A C E G over A is A minor),
// and the relative scores within relativeCloseRange of the held key in `ranked`. Returns whether
// it did. Allocates nothing.
bool endOnFinalChord (const KeyCandidates& ranked, const FinalChord& chord, KeyDecisionState& state) noexcept;

// Decides the displayed key from a ranking made by scoreKeys, one call per analysis step of
// hopSeconds. Reads snapshot.endSeconds and snapshot.hasEvidence; writes the candidates (held key
// first, the others in ranked order), confidence, evidenceStartSeconds, relativeClose and
// notSureYet. For the first followSeconds of evidence the best key is shown; after that a key
// with other notes has to lead the held one by more than challengeLead for challengeSeconds to
// take over, the relative key by more than relativeTakeoverLead for relativeTakeoverSeconds, and
// the key last taken over from by more than returnLead for returnSeconds.
// The confidence is 0 before minEvidenceSeconds of evidence, with fewer than minActivePitchClasses
// active pitch classes or minHarmonicChanges changes, more than maxSecondsWithoutTonal without a
// tonal frame, or before the tuning has settled.
// A key pair is confirmed at sureConfidence after followSeconds and stays sure until the held key
// changes pair, a key with other notes outscores the pair for rivalDropSeconds, or there has been
// no tonal frame for more than maxSecondsWithoutTonal (all in keyDecision). Allocates nothing.
void decideKey (const KeyCandidates& ranked,
                double hopSeconds,
                const KeyEvidence& evidence,
                KeyDecisionState& state,
                AnalysisSnapshot& snapshot) noexcept;
