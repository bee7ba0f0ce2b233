#pragma once

// Test signals made in code: additive tones with a few harmonics and an envelope, chords, bass
// lines, chord progressions in a key, white noise and simple drum hits, mixed into a stereo
// buffer at any sample rate. Deterministic: the same call gives the same samples.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <numbers>
#include <random>
#include <span>
#include <vector>

namespace synth
{
// Frequency of a (fractional) MIDI note, A4 = MIDI 69 = 440 Hz.
inline double midiHz (double midi)
{
    return 440.0 * std::exp2 ((midi - 69.0) / 12.0);
}

// Two channels of audio at one sample rate.
struct Stereo
{
    double sampleRate = 48000.0;
    std::vector<float> left, right;

    Stereo() = default;
    Stereo (double rate, double seconds)
        : sampleRate (rate),
          left (static_cast<std::size_t> (std::lround (seconds * rate)), 0.0f),
          right (left.size(), 0.0f)
    {
    }

    std::size_t frames() const { return left.size(); }
    double seconds() const { return static_cast<double> (frames()) / sampleRate; }

    // The sample index of a time, clamped to the buffer.
    std::size_t at (double time) const
    {
        return static_cast<std::size_t> (std::clamp (std::lround (time * sampleRate), 0L, static_cast<long> (frames())));
    }

    // Appends another buffer of the same rate.
    void append (const Stereo& other)
    {
        left.insert (left.end(), other.left.begin(), other.left.end());
        right.insert (right.end(), other.right.begin(), other.right.end());
    }
};

// Relative amplitudes of the harmonics 1, 2, 3 ... and an attack, exponential decay to a sustain
// level, and linear release (all seconds, the release inside the note's duration).
struct Timbre
{
    std::vector<double> harmonics { 1.0, 0.5, 0.33, 0.25 };
    double attack = 0.01;
    double decay = 0.3; // time constant of the fall from 1 to the sustain level
    double sustain = 0.6;
    double release = 0.05;
};

// A soft electric-piano-like voice; a bright voice with twelve harmonics falling as 1/h (strings,
// organ, guitar through an amplifier); a round bass with a strong fundamental; a pure sine.
inline Timbre keysTimbre() { return { { 1.0, 0.45, 0.25, 0.15, 0.08 }, 0.008, 0.4, 0.5, 0.06 }; }
inline Timbre brightTimbre()
{
    Timbre t { {}, 0.008, 0.4, 0.5, 0.06 };
    for (int h = 1; h <= 12; ++h)
        t.harmonics.push_back (1.0 / h);
    return t;
}
inline Timbre bassTimbre() { return { { 1.0, 0.6, 0.3, 0.15 }, 0.01, 0.5, 0.7, 0.04 }; }
inline Timbre sineTimbre() { return { { 1.0 }, 0.0, 1.0, 1.0, 0.0 }; }

// Adds one tone of fundamental hz from start for duration seconds, peak amplitude amplitude
// (before the harmonics are added up), panned from −1 (left) to 1 (right) at constant power.
// Harmonics at or above the Nyquist frequency are left out.
inline void addTone (Stereo& out, double hz, double start, double duration, double amplitude, const Timbre& timbre,
                     double pan = 0.0)
{
    const std::size_t begin = out.at (start);
    const std::size_t end = out.at (start + duration);
    if (end <= begin)
        return;

    const double angle = (pan + 1.0) * std::numbers::pi / 4.0;
    const double gainLeft = std::cos (angle) * std::numbers::sqrt2;
    const double gainRight = std::sin (angle) * std::numbers::sqrt2;
    const double dt = 1.0 / out.sampleRate;
    const std::size_t length = end - begin;
    const double releaseStart = duration - timbre.release;

    // One rotating phasor (re, im) per harmonic, renormalised now and then against drift.
    struct Partial
    {
        double re, im, stepRe, stepIm, level;
    };
    std::vector<Partial> partials;
    for (std::size_t h = 0; h < timbre.harmonics.size(); ++h)
    {
        const double f = hz * static_cast<double> (h + 1);
        if (f >= 0.5 * out.sampleRate)
            break;
        const double w = 2.0 * std::numbers::pi * f * dt;
        partials.push_back ({ 1.0, 0.0, std::cos (w), std::sin (w), timbre.harmonics[h] });
    }

    // After the attack the envelope falls from 1 towards the sustain level; excess is the part
    // still above it, as a fraction of 1 − sustain.
    const double fall = std::exp (-dt / timbre.decay);
    double excess = 1.0;

    for (std::size_t i = 0; i < length; ++i)
    {
        const double t = static_cast<double> (i) * dt;
        double envelope = 0.0;
        if (timbre.attack > 0.0 && t < timbre.attack)
        {
            envelope = t / timbre.attack;
        }
        else
        {
            envelope = timbre.sustain + (1.0 - timbre.sustain) * excess;
            excess *= fall;
        }
        if (timbre.release > 0.0 && t > releaseStart)
            envelope *= std::max (0.0, (duration - t) / timbre.release);

        double sample = 0.0;
        for (Partial& p : partials)
        {
            sample += p.level * p.im;
            const double re = p.re * p.stepRe - p.im * p.stepIm;
            p.im = p.re * p.stepIm + p.im * p.stepRe;
            p.re = re;
        }
        if ((i & 1023) == 1023)
            for (Partial& p : partials)
            {
                const double norm = std::hypot (p.re, p.im);
                p.re /= norm;
                p.im /= norm;
            }

        const double v = amplitude * envelope * sample;
        out.left[begin + i] += static_cast<float> (v * gainLeft);
        out.right[begin + i] += static_cast<float> (v * gainRight);
    }
}

inline void addNote (Stereo& out, double midi, double start, double duration, double amplitude, const Timbre& timbre,
                     double pan = 0.0)
{
    addTone (out, midiHz (midi), start, duration, amplitude, timbre, pan);
}

inline void addChord (Stereo& out, std::span<const int> notes, double start, double duration, double amplitude,
                      const Timbre& timbre)
{
    for (const int note : notes)
        addNote (out, note, start, duration, amplitude, timbre);
}

// White noise, uniform in ±amplitude, independent in the two channels.
inline void addNoise (Stereo& out, double start, double duration, double amplitude, std::uint32_t seed = 1)
{
    std::mt19937 engine (seed);
    std::uniform_real_distribution<float> dist (-1.0f, 1.0f);
    const auto a = static_cast<float> (amplitude);
    for (std::size_t i = out.at (start); i < out.at (start + duration); ++i)
    {
        out.left[i] += a * dist (engine);
        out.right[i] += a * dist (engine);
    }
}

// A kick drum: a sine falling from 120 to 45 Hz under a 60 ms decay.
inline void addKick (Stereo& out, double start, double amplitude)
{
    const double dt = 1.0 / out.sampleRate;
    double phase = 0.0;
    for (std::size_t i = out.at (start); i < out.at (start + 0.3); ++i)
    {
        const double t = static_cast<double> (i - out.at (start)) * dt;
        phase += 2.0 * std::numbers::pi * (45.0 + 75.0 * std::exp (-t / 0.03)) * dt;
        const auto v = static_cast<float> (amplitude * std::exp (-t / 0.06) * std::sin (phase));
        out.left[i] += v;
        out.right[i] += v;
    }
}

// A hi-hat: white noise under a 15 ms decay, first-differenced to tilt it towards the highs.
inline void addHat (Stereo& out, double start, double amplitude, std::uint32_t seed = 7)
{
    std::mt19937 engine (seed);
    std::uniform_real_distribution<double> dist (-1.0, 1.0);
    const double dt = 1.0 / out.sampleRate;
    double previous = 0.0;
    for (std::size_t i = out.at (start); i < out.at (start + 0.08); ++i)
    {
        const double t = static_cast<double> (i - out.at (start)) * dt;
        const double n = dist (engine);
        const auto v = static_cast<float> (0.5 * amplitude * std::exp (-t / 0.015) * (n - previous));
        previous = n;
        out.left[i] += v;
        out.right[i] += v;
    }
}

// Chords as a root pitch class (0 = C) and intervals above it.
struct Chord
{
    int root = 0;
    std::vector<int> intervals;
};

inline Chord major (int root) { return { root, { 0, 4, 7 } }; }
inline Chord minor (int root) { return { root, { 0, 3, 7 } }; }
inline Chord dominantSeventh (int root) { return { root, { 0, 4, 7, 10 } }; }
inline Chord minorSeventh (int root) { return { root, { 0, 3, 7, 10 } }; }

// A chord given by its degree in a key: the root in semitones above the tonic and its shape.
struct Degree
{
    int semitones = 0;
    Chord (*shape) (int) = major;
};

// The chords of a progression of degrees in the key whose tonic pitch class is tonic.
inline std::vector<Chord> inKey (int tonic, std::span<const Degree> degrees)
{
    std::vector<Chord> chords;
    for (const Degree& d : degrees)
        chords.push_back (d.shape ((tonic + d.semitones) % 12));
    return chords;
}

// The MIDI notes of a chord in close position, its root the lowest pitch class at or above
// lowest.
inline std::vector<int> voicing (const Chord& chord, int lowest)
{
    const int root = lowest + ((chord.root - lowest) % 12 + 12) % 12;
    std::vector<int> notes;
    for (const int interval : chord.intervals)
        notes.push_back (root + interval);
    return notes;
}

// How a progression is played: each chord for secondsPerChord, struck on every beat by the
// chord voice; in every bar of four beats the bass plays the chord's root for two beats, the
// root again and then the fifth (the root in the octave from bassLowest); optional kick on
// beats one and three and hi-hat on the off-beats. Every note is tuned cents from A4 = 440 Hz,
// plus centsPerSecond times its start (a tape running ever faster or slower).
struct Arrangement
{
    double secondsPerChord = 2.0;
    int beatsPerChord = 4;
    int chordLowest = 60; // C4
    int bassLowest = 28;  // E1, so bass roots lie between 41 and 78 Hz
    double chordLevel = 0.12;
    double bassLevel = 0.25;
    double drumLevel = 0.0;
    Timbre chordTimbre = brightTimbre();
    Timbre bass = bassTimbre();
    double cents = 0.0;
    double centsPerSecond = 0.0;
};

// Plays the chords one after the other, repeating the list, for the given number of seconds.
inline Stereo progression (double sampleRate, std::span<const Chord> chords, double seconds,
                           const Arrangement& style = {})
{
    Stereo out (sampleRate, seconds);
    const double beat = style.secondsPerChord / style.beatsPerChord;
    std::size_t index = 0;
    for (double start = 0.0; start < seconds; start += style.secondsPerChord, ++index)
    {
        const Chord& chord = chords[index % chords.size()];
        const auto notes = voicing (chord, style.chordLowest);
        const int bassRoot = style.bassLowest + ((chord.root - style.bassLowest) % 12 + 12) % 12;

        for (int b = 0; b < style.beatsPerChord; ++b)
        {
            const double t = start + b * beat;
            const double detune = (style.cents + style.centsPerSecond * t) / 100.0;
            for (std::size_t n = 0; n < notes.size(); ++n)
                addNote (out, notes[n] + detune, t, beat, style.chordLevel, style.chordTimbre,
                         -0.4 + 0.8 * static_cast<double> (n) / static_cast<double> (std::max<std::size_t> (1, notes.size() - 1)));

            // Root for two beats, root, fifth.
            if (b % 4 != 1)
                addNote (out, bassRoot + (b % 4 == 3 ? 7 : 0) + detune, t, b % 4 == 0 ? 2.0 * beat : beat, style.bassLevel, style.bass);

            if (style.drumLevel > 0.0)
            {
                if (b % 2 == 0)
                    addKick (out, t, style.drumLevel);
                addHat (out, t + 0.5 * beat, 0.5 * style.drumLevel, static_cast<std::uint32_t> (index * 16 + static_cast<std::size_t> (b)));
            }
        }
    }
    return out;
}
// A loop of the chords C major and A minor share (vi IV I V, A minor F C G), a chord a second for
// `seconds`, then `last` for lastSeconds, struck twice a second: music that comes to rest on the
// tonic chord of one of the two keys, or is cut off on a chord.
inline Stereo sharedChordLoop (double sampleRate, const Chord& last, double lastSeconds, double seconds = 28.0)
{
    Arrangement style;
    style.secondsPerChord = 1.0;
    style.beatsPerChord = 2;
    Stereo out = progression (sampleRate, std::vector { minor (9), major (5), major (0), major (7) }, seconds, style);
    style.secondsPerChord = lastSeconds;
    out.append (progression (sampleRate, std::vector { last }, lastSeconds, style));
    return out;
}
} // namespace synth
