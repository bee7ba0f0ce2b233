#pragma once

#include <optional>
#include <string>
#include <string_view>

// The ways a key is written: the window's names ("A minor", "C# major"), the Camelot wheel
// ("8A", "3B") and the Open Key wheel ("1m", "8d"), plus the short form of the ID3v2 key frame
// ("Am", "C#"). One table holds all 24 keys.
namespace cli
{
enum class Notation
{
    standard,
    camelot,
    openKey
};

// The notation an option names ("standard", "camelot", "openkey"), or nothing.
std::optional<Notation> notationNamed (std::string_view name);

// The key on `root` (0 = C … 11 = B, taken modulo 12) in the given notation.
std::string keyName (int root, bool minor, Notation notation);

// The key as the ID3v2 key frame writes it: a sharp note name, "m" for minor ("Am", "F#", "C#m").
std::string id3KeyName (int root, bool minor);
} // namespace cli
