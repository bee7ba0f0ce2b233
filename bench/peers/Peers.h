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

#if BRACKMOOR_BENCH_HAVE_QMDSP
// qm-dsp's key detector (GetKeyMode with the settings of its own plug-in: A4 = 440 Hz, 10 chroma
// frames averaged, a median over 10 keys) on mono audio; nothing when it found no key.
std::optional<Key> qmDspKey (std::span<const float> mono, double sampleRate, QmKeyReading reading);

// qm-dsp's tempo tracker as its own beat-tracking plug-in runs it: the complex spectral difference
// detection function (hop of about 11.6 ms, a window of twice that), then TempoTrackV2's beat
// periods and beats; the tempo is that of the median interval between the beats. Nothing when it
// found fewer than two beats.
std::optional<double> qmDspTempo (std::span<const float> mono, double sampleRate);
#endif

#if BRACKMOOR_BENCH_HAVE_AUBIO
// aubio's tempo tracker (aubio_tempo, "default" onset method, a 1024-sample window, hop 512): its
// tempo after the whole audio; nothing when it found none.
std::optional<double> aubioTempo (std::span<const float> mono, double sampleRate);
#endif
} // namespace peers
