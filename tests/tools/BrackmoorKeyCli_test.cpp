// The command-line analyser on files the test writes: known keys and tempi in WAV and FLAC at
// 44.1 and 48 kHz, its JSON read back, its errors, and agreement with the plug-in's worker fed the
// same audio through the queue.
#include "analysis/KeyWorker.h"
#include "analysis/Synth.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace
{
using namespace std::chrono_literals;

struct Piece
{
    const char* name;
    int tonic;
    bool minor;
    double bpm;
};

synth::Stereo render (const Piece& piece, double rate, double seconds)
{
    const std::vector<synth::Degree> minorDegrees { { 0, synth::minor }, { 10, synth::major }, { 8, synth::major }, { 7, synth::major } };
    const std::vector<synth::Degree> majorDegrees { { 0, synth::major }, { 5, synth::major }, { 7, synth::dominantSeventh }, { 0, synth::major } };
    synth::Arrangement style;
    style.secondsPerChord = 4 * 60.0 / piece.bpm;
    style.drumLevel = 0.3;
    return synth::progression (rate, synth::inKey (piece.tonic, piece.minor ? minorDegrees : majorDegrees), seconds, style);
}

juce::File writeFile (const synth::Stereo& audio, const juce::File& file)
{
    file.deleteFile();
    std::unique_ptr<juce::AudioFormat> format;
    if (file.hasFileExtension ("flac"))
        format = std::make_unique<juce::FlacAudioFormat>();
    else
        format = std::make_unique<juce::WavAudioFormat>();

    juce::AudioBuffer<float> buffer (2, static_cast<int> (audio.frames()));
    std::copy (audio.left.begin(), audio.left.end(), buffer.getWritePointer (0));
    std::copy (audio.right.begin(), audio.right.end(), buffer.getWritePointer (1));
    auto stream = file.createOutputStream();
    std::unique_ptr<juce::AudioFormatWriter> writer (format->createWriterFor (stream.get(), audio.sampleRate, 2, 24, {}, 0));
    if (writer != nullptr)
    {
        stream.release();
        writer->writeFromAudioSampleBuffer (buffer, 0, buffer.getNumSamples());
    }
    return file;
}

// The audio as the analysis will see it after a 24-bit file: read it back.
synth::Stereo readBack (const juce::File& file)
{
    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    std::unique_ptr<juce::AudioFormatReader> reader (formats.createReaderFor (file));
    synth::Stereo audio (reader->sampleRate, static_cast<double> (reader->lengthInSamples) / reader->sampleRate);
    juce::AudioBuffer<float> buffer (2, static_cast<int> (reader->lengthInSamples));
    reader->read (&buffer, 0, buffer.getNumSamples(), 0, true, true);
    std::copy_n (buffer.getReadPointer (0), audio.frames(), audio.left.begin());
    std::copy_n (buffer.getReadPointer (1), audio.frames(), audio.right.begin());
    return audio;
}

struct Run
{
    int exitCode = -1;
    juce::String out, err;
};

Run runTool (const juce::StringArray& args)
{
    juce::ChildProcess process;
    juce::StringArray command { BRACKMOOR_KEY_TOOL };
    command.addArray (args);
    Run run;
    // stderr separately: run once for stdout, and read stderr through a shell redirection.
    const auto errFile = juce::File::createTempFile ("stderr.txt");
    juce::StringArray shell { "/bin/sh", "-c", "\"$0\" \"$@\" 2>\"" + errFile.getFullPathName() + "\"" };
    shell.addArray (command);
    if (! process.start (shell, juce::ChildProcess::wantStdOut))
        return run;
    run.out = process.readAllProcessOutput();
    process.waitForProcessToFinish (60000);
    run.exitCode = static_cast<int> (process.getExitCode());
    run.err = errFile.loadFileAsString();
    errFile.deleteFile();
    return run;
}

// What the plug-in's worker shows after the same audio went through its queue.
AnalysisSnapshot throughTheWorker (const synth::Stereo& audio)
{
    KeyWorker worker;
    worker.prepare (audio.sampleRate);
    std::vector<float> l (512), r (512);
    for (std::size_t start = 0; start < audio.frames(); start += 512)
    {
        const auto n = std::min<std::size_t> (512, audio.frames() - start);
        std::copy_n (audio.left.begin() + static_cast<std::ptrdiff_t> (start), n, l.begin());
        std::copy_n (audio.right.begin() + static_cast<std::ptrdiff_t> (start), n, r.begin());
        float* channels[2] = { l.data(), r.data() };
        worker.pushBlock (channels, static_cast<int> (n), 2, true);
        while (worker.writeIndex.load() - worker.readIndex.load() > worker.getCapacity() / 2)
            std::this_thread::sleep_for (1ms);
    }
    while (worker.readIndex.load() != worker.writeIndex.load())
        std::this_thread::sleep_for (1ms);
    std::this_thread::sleep_for (20ms);
    worker.stopThread (-1);
    return worker.readSnapshot();
}

class Cli : public ::testing::Test
{
protected:
    juce::TemporaryFile folder;
    juce::File dir;
    void SetUp() override
    {
        dir = folder.getFile();
        dir.createDirectory();
    }
    void TearDown() override { dir.deleteRecursively(); }
};
} // namespace

TEST_F (Cli, KnownKeysAndTempiInWavAndFlacAgreeWithTheWorker)
{
    const struct
    {
        Piece piece;
        double rate;
        const char* extension;
    } cases[] = {
        { { "A minor", 9, true, 96.0 }, 44100.0, "wav" },
        { { "F# minor", 6, true, 120.0 }, 48000.0, "flac" },
        { { "G minor", 7, true, 128.0 }, 44100.0, "flac" },
        { { "A minor", 9, true, 110.0 }, 48000.0, "wav" },
    };

    juce::StringArray files;
    for (const auto& c : cases)
        files.add (writeFile (render (c.piece, c.rate, 30.0), dir.getChildFile (juce::String (c.piece.name).replace (" ", "-") + "-"
                                                                                   + juce::String (c.rate) + "." + c.extension))
                       .getFullPathName());

    auto args = files;
    args.insert (0, "--json");
    const auto run = runTool (args);
    ASSERT_EQ (run.exitCode, 0) << run.err;
    auto lines = juce::StringArray::fromLines (run.out.trim());
    ASSERT_EQ (lines.size(), static_cast<int> (std::size (cases)));

    for (std::size_t i = 0; i < std::size (cases); ++i)
    {
        const auto& c = cases[i];
        SCOPED_TRACE (juce::String (c.piece.name) + " at " + juce::String (c.rate) + " " + c.extension);
        const auto json = juce::JSON::parse (lines[static_cast<int> (i)]);
        ASSERT_TRUE (json.isObject()) << lines[static_cast<int> (i)];
        EXPECT_EQ (json["file"].toString(), files[static_cast<int> (i)]);
        EXPECT_EQ (static_cast<double> (json["sampleRate"]), c.rate);
        EXPECT_EQ (static_cast<int> (json["key"]["root"]), c.piece.tonic);
        EXPECT_EQ (static_cast<bool> (json["key"]["minor"]), c.piece.minor);
        EXPECT_TRUE (static_cast<bool> (json["sure"]));
        const double bpm = json["tempo"]["bpm"];
        EXPECT_TRUE (std::abs (bpm - c.piece.bpm) < 0.3 || std::abs (bpm - 2 * c.piece.bpm) < 0.6 || std::abs (bpm - c.piece.bpm / 2) < 0.2)
            << bpm;
        EXPECT_EQ (json["candidates"].size(), 5);

        // The worker fed the same decoded audio through the plug-in's queue shows the same result.
        const auto worker = throughTheWorker (readBack (juce::File (files[static_cast<int> (i)])));
        for (int k = 0; k < 5; ++k)
        {
            const auto& candidate = json["candidates"][k];
            EXPECT_EQ (static_cast<int> (candidate["root"]), worker.candidates[static_cast<size_t> (k)].root) << k;
            EXPECT_EQ (static_cast<bool> (candidate["minor"]), worker.candidates[static_cast<size_t> (k)].minor) << k;
        }
        EXPECT_NEAR (bpm, worker.bpm, 0.051);
        EXPECT_EQ (static_cast<int> (json["confidence"]), juce::roundToInt (worker.confidence * 100.0f));
    }
}

TEST_F (Cli, UnreadableFilesAreReportedAndTheOthersStillAnalysed)
{
    const auto good = writeFile (render ({ "A minor", 9, true, 100.0 }, 44100.0, 20.0), dir.getChildFile ("good.wav"));
    auto corrupt = dir.getChildFile ("corrupt.wav");
    const char header[] = "RIFF\x10\x00\x00\x00WAVEjunk that is not audio";
    corrupt.replaceWithData (header, sizeof (header) - 1);
    const auto missing = dir.getChildFile ("missing.flac");

    const auto run = runTool ({ missing.getFullPathName(), good.getFullPathName(), corrupt.getFullPathName() });
    EXPECT_EQ (run.exitCode, 1);
    const auto errors = juce::StringArray::fromLines (run.err.trim());
    ASSERT_EQ (errors.size(), 2) << run.err;
    EXPECT_TRUE (errors[0].contains (missing.getFullPathName()) && errors[0].contains ("no such file")) << errors[0];
    EXPECT_TRUE (errors[1].contains (corrupt.getFullPathName()) && errors[1].contains ("not a readable audio file")) << errors[1];
    EXPECT_TRUE (run.out.contains ("A minor")) << run.out;

    EXPECT_EQ (runTool ({ "--timeline", "0", good.getFullPathName() }).exitCode, 2);
    EXPECT_EQ (runTool ({ "--no-such-option" }).exitCode, 2);
    EXPECT_EQ (runTool ({}).exitCode, 2);
}

TEST_F (Cli, TimelineFollowsTheFile)
{
    const auto file = writeFile (render ({ "A minor", 9, true, 96.0 }, 48000.0, 21.0), dir.getChildFile ("timeline.wav"));
    const auto run = runTool ({ "--json", "--timeline", "5", file.getFullPathName() });
    ASSERT_EQ (run.exitCode, 0) << run.err;
    const auto json = juce::JSON::parse (run.out);
    const auto& timeline = json["timeline"];
    ASSERT_EQ (timeline.size(), 4);
    for (int i = 0; i < 4; ++i)
        EXPECT_DOUBLE_EQ (static_cast<double> (timeline[i]["seconds"]), 5.0 * (i + 1));
    EXPECT_EQ (static_cast<int> (timeline[3]["key"]["root"]), 9);
    EXPECT_EQ (static_cast<int> (timeline[3]["key"]["root"]), static_cast<int> (json["key"]["root"]));
}
