/*
 * Holds one fixed table of four-chord sequences, four in major and four in minor, written relative
 * to a tonic so that an entry can be played in any key. The table is built on the first call and
 * shared by reference from then on.
 */
#pragma once

// The chord progressions both key accuracy benchmarks play in every key, with their mode.

#include "../../tests/analysis/Synth.h"

#include <vector>

namespace bench
{
struct Progression
{
    const char* name;
    bool minor;
    // Semitones above the tonic, each with its chord quality: in "i-VII-VI-V" the 10, 8 and 7 give
    // G, F and E major when the tonic is A.
    std::vector<synth::Degree> degrees;
};

inline const std::vector<Progression>& progressions()
{
    using synth::Degree;
    static const std::vector<Progression> list {
        { "I-IV-V7-I", false, { { 0, synth::major }, { 5, synth::major }, { 7, synth::dominantSeventh }, { 0, synth::major } } },
        { "I-V-vi-IV", false, { { 0, synth::major }, { 7, synth::major }, { 9, synth::minor }, { 5, synth::major } } },
        { "I-vi-IV-V", false, { { 0, synth::major }, { 9, synth::minor }, { 5, synth::major }, { 7, synth::major } } },
        { "ii7-V7-I-I", false, { { 2, synth::minorSeventh }, { 7, synth::dominantSeventh }, { 0, synth::major }, { 0, synth::major } } },
        { "i-iv-V-i", true, { { 0, synth::minor }, { 5, synth::minor }, { 7, synth::major }, { 0, synth::minor } } },
        { "i-VI-III-VII", true, { { 0, synth::minor }, { 8, synth::major }, { 3, synth::major }, { 10, synth::major } } },
        { "i-VII-VI-V", true, { { 0, synth::minor }, { 10, synth::major }, { 8, synth::major }, { 7, synth::major } } },
        { "i-iv-v-i", true, { { 0, synth::minor }, { 5, synth::minor }, { 7, synth::minor }, { 0, synth::minor } } },
    };
    return list;
}
} // namespace bench
