// make-demo: renders the project's demo clip, a short piece of its own in A minor at 96 BPM
// (chords, bass, a simple melody and drums), into an Ogg Vorbis file.
//   make-demo OUTPUT.ogg

#include "analysis/Synth.h"

#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_events/juce_events.h>

#include <iostream>

namespace
{
constexpr double rate = 44100.0;
constexpr double bpm = 96.0;
constexpr double beat = 60.0 / bpm;
constexpr int bars = 13; // about 32.5 s

synth::Stereo compose()
{
    // i - VII - VI - V in A minor: Am, G, F, E.
    const synth::Degree degrees[] = { { 0, synth::minor }, { 10, synth::major }, { 8, synth::major }, { 7, synth::major } };
    const auto chords = synth::inKey (9, degrees);

    synth::Arrangement style;
    style.secondsPerChord = 4 * beat;
    style.beatsPerChord = 4;
    style.drumLevel = 0.3;
    auto out = synth::progression (rate, chords, bars * 4 * beat, style);

    // A melody over the progression: one phrase per chord, from the A minor scale (G sharp over E).
    const int phrases[4][4] = { { 76, 79, 81, 84 }, { 83, 81, 79, 74 }, { 77, 76, 72, 69 }, { 71, 76, 80, 76 } };
    for (int bar = 1; bar < bars; ++bar)
        for (int n = 0; n < 4; ++n)
        {
            const double start = (bar * 4 + n) * beat;
            const double length = n == 3 ? 0.9 * beat : 0.45 * beat;
            synth::addNote (out, phrases[bar % 4][n], start, length, 0.06, synth::keysTimbre(), 0.3);
            if (n < 3)
                synth::addNote (out, phrases[bar % 4][n] + (n == 1 ? -3 : 2), start + 0.5 * beat, 0.4 * beat, 0.04,
                                synth::keysTimbre(), 0.3);
        }

    // A gentle fade at both ends.
    const auto fade = static_cast<std::size_t> (0.5 * rate);
    for (std::size_t i = 0; i < fade; ++i)
    {
        const auto g = static_cast<float> (i) / static_cast<float> (fade);
        out.left[i] *= g;
        out.right[i] *= g;
        out.left[out.frames() - 1 - i] *= g;
        out.right[out.frames() - 1 - i] *= g;
    }
    return out;
}
} // namespace

int main (int argc, char* argv[])
{
    if (argc != 2)
    {
        std::cerr << "usage: make-demo OUTPUT.ogg\n";
        return 2;
    }
    juce::ScopedJuceInitialiser_GUI juceInitialiser;

    const auto audio = compose();
    float peak = 0.0f;
    for (std::size_t i = 0; i < audio.frames(); ++i)
        peak = std::max ({ peak, std::abs (audio.left[i]), std::abs (audio.right[i]) });
    const float gain = peak > 0.0f ? 0.8f / peak : 1.0f;

    juce::AudioBuffer<float> buffer (2, static_cast<int> (audio.frames()));
    for (int i = 0; i < buffer.getNumSamples(); ++i)
    {
        buffer.setSample (0, i, audio.left[static_cast<std::size_t> (i)] * gain);
        buffer.setSample (1, i, audio.right[static_cast<std::size_t> (i)] * gain);
    }

    const juce::File file = juce::File::getCurrentWorkingDirectory().getChildFile (juce::String::fromUTF8 (argv[1]));
    file.deleteFile();
    juce::OggVorbisAudioFormat format;
    auto stream = file.createOutputStream();
    std::unique_ptr<juce::AudioFormatWriter> writer;
    if (stream != nullptr)
    {
        writer.reset (format.createWriterFor (stream.get(), rate, 2, 16, {}, 4));
        if (writer != nullptr)
            stream.release(); // the writer owns it now
    }
    if (writer == nullptr || ! writer->writeFromAudioSampleBuffer (buffer, 0, buffer.getNumSamples()))
    {
        std::cerr << "make-demo: cannot write " << file.getFullPathName() << "\n";
        return 1;
    }
    writer.reset();
    std::cout << "Wrote " << file.getFullPathName() << " (" << file.getSize() / 1024 << " KiB, "
              << juce::String (audio.seconds(), 1) << " s, A minor, 96 BPM)\n";
    return 0;
}
