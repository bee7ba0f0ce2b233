// The key notations' table against the published Camelot and Open Key wheels, key by key, and
// the standard names against the editor's spelling.
#include "KeyNotation.h"

#include <gtest/gtest.h>

#include <set>

namespace
{
// One key with the spelling expected of it in each notation. The expected values are written out
// by hand rather than computed, so a mistake in the tool's own table cannot repeat itself here.
struct WheelEntry
{
    // Semitones above C, 0 for C to 11 for B. It names a key only together with minor: root 8 is
    // 1A as G# minor but 4B as G# major.
    int root;
    bool minor;
    const char* standard;
    const char* camelot;
    // The same circle as Camelot's, numbered from another place: 8A is 1m and 1A is 6m, with m for
    // minor and d for major.
    const char* openKey;
    // Sharps only, a minor key ending in m and a major key being the bare note.
    const char* id3;
};

// The wheels as published, read round them: 1A/1B … 12A/12B and 1m/1d … 12m/12d.
constexpr WheelEntry wheels[] = {
    { 8, true, "G# minor", "1A", "6m", "G#m" },
    { 11, false, "B major", "1B", "6d", "B" },
    { 3, true, "D# minor", "2A", "7m", "D#m" },
    { 6, false, "F# major", "2B", "7d", "F#" },
    { 10, true, "A# minor", "3A", "8m", "A#m" },
    { 1, false, "C# major", "3B", "8d", "C#" },
    { 5, true, "F minor", "4A", "9m", "Fm" },
    { 8, false, "G# major", "4B", "9d", "G#" },
    { 0, true, "C minor", "5A", "10m", "Cm" },
    { 3, false, "D# major", "5B", "10d", "D#" },
    { 7, true, "G minor", "6A", "11m", "Gm" },
    { 10, false, "A# major", "6B", "11d", "A#" },
    { 2, true, "D minor", "7A", "12m", "Dm" },
    { 5, false, "F major", "7B", "12d", "F" },
    { 9, true, "A minor", "8A", "1m", "Am" },
    { 0, false, "C major", "8B", "1d", "C" },
    { 4, true, "E minor", "9A", "2m", "Em" },
    { 7, false, "G major", "9B", "2d", "G" },
    { 11, true, "B minor", "10A", "3m", "Bm" },
    { 2, false, "D major", "10B", "3d", "D" },
    { 6, true, "F# minor", "11A", "4m", "F#m" },
    { 9, false, "A major", "11B", "4d", "A" },
    { 1, true, "C# minor", "12A", "5m", "C#m" },
    { 4, false, "E major", "12B", "5d", "E" },
};
} // namespace

TEST (KeyNotation, EveryKeyHasItsPlaceOnBothWheels)
{
    std::set<std::string> camelot, openKey;
    for (const auto& key : wheels)
    {
        SCOPED_TRACE (key.standard);
        EXPECT_EQ (cli::keyName (key.root, key.minor, cli::Notation::standard), key.standard);
        EXPECT_EQ (cli::keyName (key.root, key.minor, cli::Notation::camelot), key.camelot);
        EXPECT_EQ (cli::keyName (key.root, key.minor, cli::Notation::openKey), key.openKey);
        EXPECT_EQ (cli::id3KeyName (key.root, key.minor), key.id3);
        // Roots out of 0 … 11 name the same key.
        EXPECT_EQ (cli::keyName (key.root + 24, key.minor, cli::Notation::camelot), key.camelot);
        // Negative for every row, so the remainder alone is not enough: G# gives -4, and -4 % 12
        // is -4 in C++, not 8.
        EXPECT_EQ (cli::keyName (key.root - 12, key.minor, cli::Notation::openKey), key.openKey);
        camelot.insert (key.camelot);
        openKey.insert (key.openKey);
    }
    // The sets are filled from the table above, so a code entered there twice would leave 23.
    EXPECT_EQ (camelot.size(), 24u);
    EXPECT_EQ (openKey.size(), 24u);
}

TEST (KeyNotation, OptionNames)
{
    EXPECT_EQ (cli::notationNamed ("standard"), cli::Notation::standard);
    EXPECT_EQ (cli::notationNamed ("camelot"), cli::Notation::camelot);
    EXPECT_EQ (cli::notationNamed ("openkey"), cli::Notation::openKey);
    // Names match exactly: an empty name, a capital, a hyphen or a trailing space yields no
    // notation.
    for (const auto* other : { "", "Camelot", "open-key", "openkey " })
        EXPECT_FALSE (cli::notationNamed (other).has_value()) << other;
}
