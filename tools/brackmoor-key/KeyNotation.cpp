#include "KeyNotation.h"

#include "analysis/KeyRanking.h"
#include "analysis/ResultTerms.h"

#include <array>

namespace cli
{
namespace
{
struct WheelPosition
{
    int camelot; // 1..12, with A for minor and B for major
    int openKey; // 1..12, with m for minor and d for major
};

// By keyIndex: the major keys on C … B, then the minor keys on C … B. Going round either wheel
// is going round the circle of fifths; a key and its relative share a number.
constexpr std::array<WheelPosition, 24> wheel { {
    { 8, 1 }, { 3, 8 }, { 10, 3 }, { 5, 10 }, { 12, 5 }, { 7, 12 }, // C, C#, D, D#, E, F major
    { 2, 7 },
    { 9, 2 },
    { 4, 9 },
    { 11, 4 },
    { 6, 11 },
    { 1, 6 }, // F#, G, G#, A, A#, B major
    { 5, 10 },
    { 12, 5 },
    { 7, 12 },
    { 2, 7 },
    { 9, 2 },
    { 4, 9 }, // C, C#, D, D#, E, F minor
    { 11, 4 },
    { 6, 11 },
    { 1, 6 },
    { 8, 1 },
    { 3, 8 },
    { 10, 3 }, // F#, G, G#, A, A#, B minor
} };
} // namespace

std::optional<Notation> notationNamed (std::string_view name)
{
    if (name == "standard")
        return Notation::standard;
    if (name == "camelot")
        return Notation::camelot;
    if (name == "openkey")
        return Notation::openKey;
    return std::nullopt;
}

std::string keyName (int root, bool minor, Notation notation)
{
    const int pitchClass = ((root % 12) + 12) % 12;
    const auto& position = wheel[static_cast<std::size_t> (keyIndex (pitchClass, minor))];
    switch (notation)
    {
        case Notation::camelot: return std::to_string (position.camelot) + (minor ? "A" : "B");
        case Notation::openKey: return std::to_string (position.openKey) + (minor ? "m" : "d");
        case Notation::standard: break;
    }
    return ::keyName (pitchClass, minor);
}

std::string id3KeyName (int root, bool minor)
{
    return std::string (noteName (root)) + (minor ? "m" : "");
}
} // namespace cli
