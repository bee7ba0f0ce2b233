#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

// One ranked key: a tonic pitch class (0 = C .. 11 = B), its mode and how well it matches.
struct KeyCandidate
{
    std::int32_t root = 0;
    bool minor = false;
    // Template correlation plus bass bonus (KeyRanking.h), about -1 .. 1 plus the largest bonus;
    // shown as a match value.
    float score = 0.0f;
};

// The 12 major and 12 minor keys.
inline constexpr std::size_t keyCount = 24;

using KeyCandidates = std::array<KeyCandidate, keyCount>;

// The results record of the analysis engine, copied whole. Positions are seconds on the
// plug-in's own sample clock (samples since the last prepare divided by the sample rate).
struct AnalysisSnapshot
{
    // All 24 keys: position 0 is the displayed (held) key, the rest by descending score.
    KeyCandidates candidates {};
    // Heuristic confidence 0..1 of the displayed key.
    float confidence = 0.0f;
    // The recording's tuning in cents from A4 = 440 Hz, −50 .. +50, when hasTuning.
    float tuningCents = 0.0f;
    // Tempo in beats per minute and its periodicity confidence 0..1; 0 = none.
    float bpm = 0.0f;
    float bpmConfidence = 0.0f;
    // First sample analysed since the key analyser was last reset.
    double firstSampleSeconds = 0.0;
    // Just after the newest analysed sample; 0 = nothing analysed yet.
    double endSeconds = 0.0;
    // Where the current key evidence began.
    double evidenceStartSeconds = 0.0;
    // No confirmed key pair and a confidence below keyDecision::sureConfidence (KeyRanking.h).
    bool notSureYet = true;
    // At least one tonal frame since the evidence began.
    bool hasEvidence = false;
    // The tonal audio analysed so far agrees on a tuning (tuningCents); silence, noise and drums
    // alone give none.
    bool hasTuning = false;
    // The relative key of the displayed key scores within keyDecision::relativeCloseRange of it.
    bool relativeClose = false;
};

// The result before anything has been analysed: all candidates C major with score 0, nothing
// analysed, not sure, no evidence.
AnalysisSnapshot defaultSnapshot() noexcept;

// Which of the two published snapshots readers get. An unsure or empty live result gives way to
// the last confirmed one, unless the live result already rests on trustedEvidenceSeconds or more
// of evidence; a confirmed snapshot without evidence is never preferred. Returns a reference to one
// of the arguments.
inline constexpr double trustedEvidenceSeconds = 15.0;
const AnalysisSnapshot& selectSnapshot (const AnalysisSnapshot& live,
                                        const AnalysisSnapshot& confirmed) noexcept;
