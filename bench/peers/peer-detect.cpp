// Runs an open-source peer detector on an audio file and prints its result in the form the
// accuracy evaluation reads: "key=<Tonic> <major|minor>".
//   peer-detect --key FILE          qm-dsp's key at the end of the file
//   peer-detect --global-key FILE   the key qm-dsp reported most often
#include "Peers.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <cstdio>
#include <cstring>
#include <vector>

int main (int argc, char** argv)
{
    const bool atEnd = argc == 3 && std::strcmp (argv[1], "--key") == 0;
    const bool global = argc == 3 && std::strcmp (argv[1], "--global-key") == 0;
    if (! atEnd && ! global)
    {
        std::fprintf (stderr, "usage: peer-detect --key|--global-key FILE\n");
        return 2;
    }

    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    std::unique_ptr<juce::AudioFormatReader> reader (formats.createReaderFor (juce::File (juce::String::fromUTF8 (argv[2]))));
    if (reader == nullptr || reader->lengthInSamples <= 0)
    {
        std::fprintf (stderr, "%s: not a readable audio file\n", argv[2]);
        return 1;
    }

    // The peers take one channel: the mean of the first two, as a host mixes down for them.
    const auto frames = static_cast<int> (reader->lengthInSamples);
    const int channels = static_cast<int> (std::min (reader->numChannels, 2u));
    juce::AudioBuffer<float> buffer (channels, frames);
    reader->read (&buffer, 0, frames, 0, true, channels > 1);
    std::vector<float> mono (static_cast<std::size_t> (frames));
    for (int i = 0; i < frames; ++i)
        mono[static_cast<std::size_t> (i)] = 0.5f * (buffer.getSample (0, i) + buffer.getSample (channels - 1, i));

    static const char* const names[] = { "C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B" };
    if (const auto key = peers::qmDspKey (mono, reader->sampleRate, atEnd ? peers::QmKeyReading::atEnd : peers::QmKeyReading::mostFrequent))
        std::printf ("key=%s %s\n", names[key->root], key->minor ? "minor" : "major");
    else
        std::printf ("key=none\n");
    return 0;
}
