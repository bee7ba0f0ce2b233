#pragma once

#include "analysis/AnalysisSnapshot.h"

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

// The key with the same notes in the other mode: major r <-> minor (r + 9) mod 12.
constexpr int relativeKey (int key) noexcept
{
    return key < 12 ? 12 + (key + 9) % 12 : (key - 12 + 3) % 12;
}

// Names a relative pair by its major key; equal for two keys with the same notes.
constexpr int pairIndex (int key) noexcept
{
    const int relative = relativeKey (key);
    return relative < key ? relative : key;
}

// A scale profile over the pitch classes relative to the tonic (index 0 = tonic), with mean 0
// and Euclidean length 1, so that a dot product with a centred chroma is a correlation.
struct ScaleTemplate
{
    std::array<double, 12> values {};
    bool minor = false;
};

inline constexpr std::size_t scaleTemplateCount = 6;

// Major, Mixolydian (major keys); natural minor, Phrygian, harmonic minor, Phrygian with a major
// third (minor keys). Built on first use, thread-safely, and immutable afterwards.
const std::array<ScaleTemplate, scaleTemplateCount>& scaleTemplates() noexcept;

// Ranks all 24 keys by their best correlation with the templates of their mode, plus a bass
// bonus of up to 0.03 for the key's root; highest first, ties in key order. Flat (all equal) or
// unusable evidence scores every key 0 and leaves them in key order. Allocates nothing.
KeyCandidates scoreKeys (std::span<const double, 12> chromaSum,
                         std::span<const double, 12> bassVotes) noexcept;
