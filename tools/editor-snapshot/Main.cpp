// editor-snapshot: builds the real processor, plays audio through it with a running transport,
// waits for the analysis worker, then renders the real plug-in window headless into a PNG.
//
// Without a file it plays a synthesised chord progression with a beat. Made-up states can be
// forced for looking at them (--state, --manual, --overflow, --stopped).

#include "analysis/KeyRanking.h"
#include "processor/KeyProcessor.h"
#include "ui/KeyEditor.h"

#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <thread>

namespace
{
// The usage text, on standard output when asked for, else on standard error with exit code 2.
int usage (bool asked = false)
{
    (asked ? std::cout : std::cerr)
        << "usage: editor-snapshot [options] --out FILE.png\n"
           "  --file AUDIO          play a WAV or AIFF file (default: a synthesised chord progression)\n"
           "  --until SECONDS       play up to this time (default: the whole file, 30 s of the test signal)\n"
           "  --no-audio            play nothing\n"
           "  --size WxH            window size (default 900x540)\n"
           "  --scale S             pixels per window unit in the PNG, e.g. 2 for a high-density screen\n"
           "  --host-bpm BPM        tempo the play head reports (default 120; 0 for none)\n"
           "  --stopped             transport stopped when the window is drawn\n"
           "  --state STATE         show a made-up result instead of the worker's:\n"
           "                        waiting, listening, notsure or sure\n"
           "  --key KEY             key of the made-up result, e.g. \"A minor\" (default)\n"
           "  --confidence X        confidence of the made-up result\n"
           "  --relative-close      the made-up result's relative key scores close to it\n"
           "  --manual KEY          switch the key override to Manual with this key, e.g. \"E minor\"\n"
           "  --overflow N          show N dropped frames\n"
           "  --help                show this text\n";
    return asked ? 0 : 2;
}

// Filled from the command line by run(). The optional fields tell an option that was not given
// from one given as 0: without --confidence each made-up state keeps its own figure, without
// --until the whole audio is played.
struct Options
{
    juce::File file;
    bool audio = true;
    std::optional<double> until;
    int width = 900;
    int height = 540;
    float scale = 1.0f;
    double hostBpm = 120.0;
    bool stopped = false;
    juce::String state;
    juce::String key = "A minor";
    std::optional<float> confidence;
    bool relativeClose = false;
    juce::String manualKey;
    std::uint64_t overflow = 0;
    juce::File out;
};

// "A minor", "C# major", "Bb major" → key index (0..11 major, 12..23 minor), -1 when unreadable.
int parseKey (const juce::String& text)
{
    // Exactly two words are wanted, so "Am" or "A harmonic minor" is unreadable.
    const auto words = juce::StringArray::fromTokens (text.trim(), " ", "");
    if (words.size() != 2)
        return -1;
    static const juce::StringArray flats { "C", "Db", "D", "Eb", "E", "F", "Gb", "G", "Ab", "A", "Bb", "B" };
    // A flat name's place in the list is its pitch class, so "Bb" gives 10. When the list has no
    // match, root is -1 and the loop tries the spellings of noteName; a root already found keeps
    // the loop from running.
    int root = flats.indexOf (words[0], true);
    for (int pitchClass = 0; pitchClass < 12 && root < 0; ++pitchClass)
        if (words[0].equalsIgnoreCase (noteName (pitchClass)))
            root = pitchClass;
    const auto mode = words[1].toLowerCase();
    if (root < 0 || (mode != "major" && mode != "minor"))
        return -1;
    // "A minor" has root 9 and gives 21, "C major" gives 0. madeUpResult() and the override in
    // run() take the index apart again with % 12 and >= 12.
    return keyIndex (root, mode == "minor");
}

// The transport the processor sees. run() sets the tempo and the playing state, play() moves the
// position on, and all of them work on the one object whose address went to setPlayHead.
struct Head final : juce::AudioPlayHead
{
    juce::Optional<PositionInfo> getPosition() const override
    {
        PositionInfo info;
        info.setIsPlaying (playing);
        info.setTimeInSamples (position);
        // With --host-bpm 0 the tempo is left unset, which is how a host without a tempo appears,
        // rather than reported as 0.
        if (bpm > 0.0)
            info.setBpm (bpm);
        return info;
    }

    bool playing = true;
    std::int64_t position = 0;
    double bpm = 0.0;
};

// A minor: i - iv - V - i - VI - iv - V - i, two beats each at 120 BPM, with a bass line and a
// kick on every beat, so that both the key and the tempo are clear.
juce::AudioBuffer<float> chordProgression (double sampleRate, double seconds)
{
    // MIDI note numbers, one row for each chord: 57, 60, 64 is A, C, E. The V chord holds 56, a G
    // sharp, which belongs to A harmonic minor and not to C major, the relative key with otherwise
    // the same notes.
    const int chords[][3] = { { 57, 60, 64 }, { 62, 65, 69 }, { 56, 59, 64 }, { 57, 60, 64 }, { 53, 57, 60 }, { 62, 65, 69 }, { 56, 59, 64 }, { 57, 60, 64 } };
    const int bass[] = { 45, 38, 40, 45, 41, 38, 40, 45 };
    const double beat = 0.5;
    const auto length = static_cast<int> (seconds * sampleRate);

    juce::AudioBuffer<float> buffer (2, length);
    buffer.clear();
    auto* left = buffer.getWritePointer (0);

    // Equal temperament around note 69 at 440 Hz: note 57 is an octave lower, 220 Hz, and bass
    // note 45 is 110 Hz.
    const auto hz = [] (int note) { return 440.0 * std::pow (2.0, (note - 69) / 12.0); };
    for (int i = 0; i < length; ++i)
    {
        const double t = i / sampleRate;
        // A chord lasts two beats, 1 s, and the row of eight repeats: at t = 9.3 s the index is 9
        // % 8 = 1, the iv chord.
        const auto chord = static_cast<std::size_t> (t / (2.0 * beat)) % 8;
        const double inChord = std::fmod (t, 2.0 * beat);
        const double inBeat = std::fmod (t, beat);
        // Struck anew at each chord and down to about 0.22 of its level when the next one starts.
        const double envelope = std::exp (-inChord * 1.5);

        double v = 0.0;
        // Each note is four harmonics at levels 1, 1/2, 1/3 and 1/4, closer to an instrument than
        // a bare sine.
        for (const int note : chords[chord])
            for (int h = 1; h <= 4; ++h)
                v += 0.06 / h * std::sin (2.0 * juce::MathConstants<double>::pi * hz (note) * h * t) * envelope;
        v += 0.12 * std::sin (2.0 * juce::MathConstants<double>::pi * hz (bass[chord]) * t) * envelope;
        // Kick: a sine falling from 150 to 50 Hz, so that it carries no steady pitch.
        const double kickPhase = 50.0 * inBeat + 2.5 * (1.0 - std::exp (-inBeat * 40.0));
        // kickPhase counts cycles, and its slope is the frequency: 50 + 2.5 * 40 = 150 Hz at the
        // beat, settling at 50 Hz. The level has fallen by a factor of e^12.5 at the end of the
        // beat, so restarting the phase there makes no audible jump.
        v += 0.5 * std::sin (2.0 * juce::MathConstants<double>::pi * kickPhase) * std::exp (-inBeat * 25.0);
        // Three notes reach at most 0.125 each, the bass 0.12 and the kick 0.5, together 0.995.
        // After the factor 0.7 the signal stays below 0.7 and cannot clip.
        left[i] = static_cast<float> (v * 0.7);
    }
    buffer.copyFrom (1, 0, buffer, 0, 0, length);
    return buffer;
}

// Gives two channels whatever the file has, since play() copies channels 0 and 1. `sampleRate` is
// set only when a reader was found; on failure it keeps the caller's value.
std::optional<juce::AudioBuffer<float>> readFile (const juce::File& file, double& sampleRate)
{
    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    std::unique_ptr<juce::AudioFormatReader> reader (formats.createReaderFor (file));
    if (reader == nullptr)
        return std::nullopt;

    sampleRate = reader->sampleRate;
    const auto length = static_cast<int> (reader->lengthInSamples);
    juce::AudioBuffer<float> buffer (2, length);
    reader->read (&buffer, 0, length, 0, true, true);
    if (reader->numChannels == 1)
        buffer.copyFrom (1, 0, buffer, 0, 0, length);
    return buffer;
}

// Plays the audio in blocks with a running transport, never faster than the worker drains the
// queue, then waits until it has analysed everything.
void play (KeyProcessor& processor, Head& head, const juce::AudioBuffer<float>& audio, int samples)
{
    // The same size as run() hands to prepareToPlay: a block may be shorter than the prepared size
    // but not longer.
    constexpr int blockSize = 512;
    const auto& worker = processor.worker();
    // The loop runs faster than real time, so without a limit it could fill the queue. Holding the
    // backlog to half the capacity leaves room for the next block.
    const auto backlogLimit = worker.getCapacity() / 2;

    juce::AudioBuffer<float> block (2, blockSize);
    juce::MidiBuffer midi;
    for (int start = 0; start < samples; start += blockSize)
    {
        // The last block carries what is left: 1000 samples go out as 512 and then 488.
        const int n = std::min (blockSize, samples - start);
        block.setSize (2, n, false, false, true);
        for (int c = 0; c < 2; ++c)
            block.copyFrom (c, 0, audio, c, start, n);
        // The position moves on only after the call, so during processing the play head reports
        // the time of the block's first sample.
        processor.processBlock (block, midi);
        head.position += n;

        worker.waitUntilQueuedAtMost (backlogLimit);
    }

    worker.waitUntilQueuedAtMost (0, std::chrono::seconds (60));
}

// A made-up result in one of the four display states.
AnalysisSnapshot madeUpResult (const Options& o, int key)
{
    AnalysisSnapshot s = defaultSnapshot();
    if (o.state == "waiting")
        return s;

    // Best key first, then its relative, then the others by their distance on the circle of fifths.
    const int relative = relativeKey (key);
    // For A minor (21) the list starts 21, 0. Step 1 adds E minor (16), D minor (14), G major (7)
    // and F major (5): 7 semitones go one way round the circle, 5 the other. At step 6 both
    // directions meet at the same key, and the search before push_back keeps it from being listed
    // twice.
    std::vector<int> order { key, relative };
    for (int step = 1; order.size() < keyCount; ++step)
        for (const int k : { key, relative })
            for (const int direction : { 7, 5 })
            {
                const int candidate = (k >= 12 ? 12 : 0) + (k % 12 + direction * step) % 12;
                if (std::find (order.begin(), order.end(), candidate) == order.end())
                    order.push_back (candidate);
            }

    const bool sure = o.state == "sure";
    for (std::size_t i = 0; i < keyCount; ++i)
    {
        // Scores must fall with the rank. The third key gets 0.58 - 0.09 = 0.49, below the
        // relative key's 0.61 or 0.79, and each later one 0.045 less.
        const float score = i == 0 ? 0.87f : (i == 1 ? (o.relativeClose ? 0.79f : 0.61f) : 0.58f - 0.045f * static_cast<float> (i));
        s.candidates[i] = { order[i] % 12, order[i] >= 12, score };
    }
    // A value from --confidence wins in any state that gets this far; "waiting" has returned
    // already.
    s.confidence = o.confidence.value_or (sure ? 0.78f : (o.state == "notsure" ? 0.22f : 0.12f));
    s.bpm = 120.0f;
    s.bpmConfidence = 0.85f;
    s.firstSampleSeconds = 0.0;
    s.endSeconds = o.state == "listening" ? 4.2 : 24.3;
    s.evidenceStartSeconds = 0.0;
    // Follows the state alone, not the confidence: --state notsure --confidence 0.9 still gives a
    // result marked as not sure.
    s.notSureYet = ! sure;
    s.hasEvidence = true;
    s.relativeClose = o.relativeClose;
    return s;
}

// Reads and checks all options before any work, then plays the audio, sets the override, takes the
// readout, draws the window and writes the PNG. Returns 0 on success, 1 when a file cannot be read
// or written, and 2 for wrong usage.
int run (const juce::StringArray& args)
{
    Options o;
    for (int i = 0; i < args.size(); ++i)
    {
        const auto& a = args[i];
        // An option that lacks its value matches none of the branches that need one and ends in
        // the usage text. Each such branch steps `i` past the value it takes.
        const bool hasValue = i + 1 < args.size();
        const auto cwd = juce::File::getCurrentWorkingDirectory();
        if (a == "--file" && hasValue)
            o.file = cwd.getChildFile (args[++i]);
        else if (a == "--until" && hasValue)
            o.until = args[++i].getDoubleValue();
        else if (a == "--no-audio")
            o.audio = false;
        else if (a == "--size" && hasValue)
        {
            // Without an "x" the height part is empty and reads as 0, which the check after the
            // loop refuses.
            const auto size = args[++i];
            o.width = size.upToFirstOccurrenceOf ("x", false, true).getIntValue();
            o.height = size.fromFirstOccurrenceOf ("x", false, true).getIntValue();
        }
        else if (a == "--scale" && hasValue)
            o.scale = args[++i].getFloatValue();
        else if (a == "--host-bpm" && hasValue)
            o.hostBpm = args[++i].getDoubleValue();
        else if (a == "--stopped")
            o.stopped = true;
        else if (a == "--state" && hasValue)
            o.state = args[++i];
        else if (a == "--key" && hasValue)
            o.key = args[++i];
        else if (a == "--confidence" && hasValue)
            o.confidence = args[++i].getFloatValue();
        else if (a == "--relative-close")
            o.relativeClose = true;
        else if (a == "--manual" && hasValue)
            o.manualKey = args[++i];
        else if (a == "--overflow" && hasValue)
            o.overflow = static_cast<std::uint64_t> (args[++i].getLargeIntValue());
        else if (a == "--out" && hasValue)
            o.out = cwd.getChildFile (args[++i]);
        else if (a == "--help" || a == "-h")
            return usage (true);
        else
            return usage();
    }

    const juce::StringArray states { "", "waiting", "listening", "notsure", "sure" };
    const int key = parseKey (o.key);
    // -1 means both "not given" and "unreadable"; the check below tells them apart by whether
    // manualKey has text.
    const int manual = o.manualKey.isEmpty() ? -1 : parseKey (o.manualKey);
    if (o.out == juce::File() || o.width < 1 || o.height < 1 || o.scale <= 0.0f || ! states.contains (o.state) || key < 0
        || (o.manualKey.isNotEmpty() && manual < 0))
        return usage();

    // The rate of the test signal; readFile() replaces it with the file's own. It must be settled
    // before prepareToPlay.
    double sampleRate = 48000.0;
    juce::AudioBuffer<float> audio;
    if (o.audio && o.file != juce::File())
    {
        auto read = readFile (o.file, sampleRate);
        if (! read)
        {
            std::cerr << "editor-snapshot: cannot read " << o.file.getFullPathName() << "\n";
            return 1;
        }
        audio = std::move (*read);
    }
    else if (o.audio)
    {
        audio = chordProgression (sampleRate, o.until.value_or (30.0));
    }

    KeyProcessor processor;
    Head head;
    head.bpm = o.hostBpm;
    processor.setPlayHead (&head);
    processor.prepareToPlay (sampleRate, 512);

    // --until can shorten the audio but not lengthen it. With --no-audio the buffer is empty,
    // samples is not above 0, and nothing is played.
    const int samples = std::min (audio.getNumSamples(),
                                  o.until ? static_cast<int> (*o.until * sampleRate) : audio.getNumSamples());
    if (samples > 0)
        play (processor, head, audio, samples);

    if (o.stopped)
    {
        // One silent block with the transport stopped, as a host sends it.
        head.playing = false;
        juce::AudioBuffer<float> silence (2, 512);
        silence.clear();
        juce::MidiBuffer midi;
        processor.processBlock (silence, midi);
        std::this_thread::sleep_for (std::chrono::milliseconds (50)); // the worker sees the restart
    }

    if (manual >= 0)
    {
        // Parameters take host values from 0 to 1, so plain values are converted first. E minor,
        // index 16, becomes root 4 and scale 1.
        const auto set = [] (juce::RangedAudioParameter* p, float plain) { p->setValueNotifyingHost (p->convertTo0to1 (plain)); };
        set (processor.manualOverrideParam, 1.0f);
        set (processor.rootParam, static_cast<float> (manual % 12));
        set (processor.scaleParam, manual >= 12 ? 1.0f : 0.0f);
    }

    // What the window would show now; a made-up result is shown as if analysis were running only in
    // the Listening state.
    auto readout = processor.takeReadout();
    // Only the snapshot and the activity flag are replaced; the rest of the readout, such as the
    // host tempo, is still the processor's own.
    if (o.state.isNotEmpty())
    {
        readout.snapshot = madeUpResult (o, key);
        readout.analysisActive = o.state == "listening";
    }
    if (o.overflow != 0)
        readout.droppedFrames = o.overflow;

    // Declared outside the block so that the picture outlives the editor, which is destroyed
    // before releaseResources() and before the processor it refers to.
    juce::Image image;
    {
        auto editor = std::make_unique<KeyEditor> (processor);
        editor->setSize (o.width, o.height);
        editor->refresh (readout);
        // The image is the window size times the scale: 900x540 at scale 2 gives 1800 x 1080
        // pixels.
        image = editor->createComponentSnapshot (editor->getLocalBounds(), true, o.scale);
    }

    std::cout << describeStatus (readout.snapshot, readout.analysisActive).bigText << "; "
              << tempoLineText (readout.snapshot.bpm, readout.snapshot.bpmConfidence, readout.hostTempo) << "\n";
    processor.releaseResources();

    // FileOutputStream appends to a file that exists, so an old picture left in place would stay
    // at the front of the file and be what a viewer shows.
    o.out.deleteFile();
    juce::FileOutputStream stream (o.out);
    juce::PNGImageFormat png;
    if (! stream.openedOk() || ! png.writeImageToStream (image, stream))
    {
        std::cerr << "editor-snapshot: cannot write " << o.out.getFullPathName() << "\n";
        return 1;
    }

    std::cout << "Wrote " << o.out.getFullPathName() << " (" << image.getWidth() << " x " << image.getHeight() << ")\n";
    return 0;
}
} // namespace

int main (int argc, char* argv[])
{
    // Never join the user's real Link group from a rendering tool.
    ::setenv ("HALVORA_LINK", "off", 0);

    // JUCE's GUI classes need this for as long as they are used; run() creates and destroys the
    // processor and the editor within its lifetime.
    juce::ScopedJuceInitialiser_GUI juce;
    juce::StringArray args;
    for (int i = 1; i < argc; ++i)
        args.add (argv[i]);
    return run (args);
}
