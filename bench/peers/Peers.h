#pragma once

#include <optional>
#include <span>

// Open-source detectors that do part of the plug-in's job, run on the same decoded audio as ours
// for comparison. Built only when their Debian packages are installed; never linked into the
// product.
namespace peers
{
struct Key
{
    int root = 0; // pitch class, 0 = C
    bool minor = false;
};

// Which of qm-dsp's keys stands for a whole piece: the one it reports at the end of the audio (as
// ours is read), or the one it reported most often.
enum class QmKeyReading
{
    atEnd,
    mostFrequent,
};

// qm-dsp's key detector (GetKeyMode with the settings of its own plug-in: A4 = 440 Hz, 10 chroma
// frames averaged, a median over 10 keys) on mono audio; nothing when it found no key.
std::optional<Key> qmDspKey (std::span<const float> mono, double sampleRate, QmKeyReading reading);
} // namespace peers
