// The command-line analyser on files the test writes: known keys and tempi in WAV and FLAC at
// 44.1 and 48 kHz, its JSON read back, its errors, and agreement with the plug-in's worker fed the
// same audio through the queue. And files as an attacker would make them: headers that claim more
// audio than the file holds or an absurd sample rate, sample widths the readers cannot decode,
// names that are not UTF-8, files and folders it may not read, and --timeline values out of range.
#include "ToolRun.h"

#include "processor/KeyWorker.h"

#include <cstring>
#include <filesystem>
#include <regex>

namespace
{
using namespace std::chrono_literals;
using namespace tooltest;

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
        EXPECT_TRUE (worker.waitUntilQueuedAtMost (worker.getCapacity() / 2));
    }
    EXPECT_TRUE (worker.waitUntilQueuedAtMost (0));
    std::this_thread::sleep_for (20ms);
    worker.stopThread (-1);
    return worker.readSnapshot();
}

class Cli : public tooltest::ToolTest
{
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

    const auto run = runTool (juce::StringArray { missing.getFullPathName(), good.getFullPathName(), corrupt.getFullPathName() });
    EXPECT_EQ (run.exitCode, 1);
    const auto errors = juce::StringArray::fromLines (run.err.trim());
    ASSERT_EQ (errors.size(), 2) << run.err;
    EXPECT_TRUE (errors[0].contains (missing.getFullPathName()) && errors[0].contains ("no such file")) << errors[0];
    EXPECT_TRUE (errors[1].contains (corrupt.getFullPathName()) && errors[1].contains ("not a readable audio file")) << errors[1];
    EXPECT_TRUE (run.out.contains ("A minor")) << run.out;

    EXPECT_EQ (runTool (juce::StringArray { "--no-such-option" }).exitCode, 2);
    EXPECT_EQ (runTool (juce::StringArray {}).exitCode, 2);
}

// The tuning in every format: a piece played 32 cents flat (A4 near 432 Hz) reads as its key with
// its tuning; noise has none, which every format says as none, not as 440 Hz.
TEST_F (Cli, TuningInEveryFormat)
{
    const auto flat = writeFile (render ({ "E minor", 4, true, 100.0, -32.0 }, 44100.0, 20.0), dir.getChildFile ("flat.wav"));
    synth::Stereo hiss (48000.0, 6.0);
    synth::addNoise (hiss, 0.0, 6.0, 0.3);
    const auto noise = writeFile (hiss, dir.getChildFile ("noise.wav"));
    const juce::StringArray files { flat.getFullPathName(), noise.getFullPathName() };

    auto run = runTool (files);
    ASSERT_EQ (run.exitCode, 0) << run.err;
    const auto text = run.out.toStdString();
    std::smatch m;
    ASSERT_TRUE (std::regex_search (text, m, std::regex ("Tuning: +A4 = (4[0-9][0-9]\\.[0-9]) Hz \\((-[0-9]+\\.[0-9]) cents\\)\n"))) << text;
    EXPECT_NEAR (std::stod (m[2].str()), -32.0, 3.0);
    EXPECT_NEAR (std::stod (m[1].str()), 440.0 * std::exp2 (std::stod (m[2].str()) / 1200.0), 0.07);
    EXPECT_TRUE (run.out.contains ("E minor")) << run.out;
    EXPECT_TRUE (std::regex_search (text, std::regex ("noise.wav\n(.*\n)*  Tuning: +none"))) << text;

    run = runTool (juce::StringArray { "--json", files[0], files[1] });
    ASSERT_EQ (run.exitCode, 0) << run.err;
    const auto lines = juce::StringArray::fromLines (run.out.trim());
    ASSERT_EQ (lines.size(), 2) << run.out;
    const auto tuned = juce::JSON::parse (lines[0]);
    EXPECT_NEAR (static_cast<double> (tuned["tuning"]["cents"]), std::stod (m[2].str()), 1.0e-9);
    EXPECT_NEAR (static_cast<double> (tuned["tuning"]["a4Hz"]), std::stod (m[1].str()), 1.0e-9);
    const auto none = juce::JSON::parse (lines[1]);
    ASSERT_TRUE (none.isObject());
    EXPECT_TRUE (none.getDynamicObject()->hasProperty ("tuning"));
    EXPECT_TRUE (none["tuning"].isVoid()) << lines[1];

    run = runTool (juce::StringArray { "--format", "csv", files[0], files[1] });
    ASSERT_EQ (run.exitCode, 0) << run.err;
    const auto rows = juce::StringArray::fromLines (run.out.trim());
    ASSERT_EQ (rows.size(), 3) << run.out;
    EXPECT_TRUE (rows[0].endsWith (",tuning_hz,tuning_cents")) << rows[0];
    const auto fields = juce::StringArray::fromTokens (rows[1], ",", "\"");
    ASSERT_GE (fields.size(), 2) << rows[1];
    EXPECT_DOUBLE_EQ (fields[fields.size() - 2].getDoubleValue(), std::stod (m[1].str())) << rows[1];
    EXPECT_DOUBLE_EQ (fields[fields.size() - 1].getDoubleValue(), std::stod (m[2].str())) << rows[1];
    EXPECT_TRUE (rows[2].endsWith (",,")) << rows[2];
}

TEST_F (Cli, TimelineFollowsTheFile)
{
    const auto file = writeFile (render ({ "A minor", 9, true, 96.0 }, 48000.0, 21.0), dir.getChildFile ("timeline.wav"));
    const auto run = runTool (juce::StringArray { "--json", "--timeline", "5", file.getFullPathName() });
    ASSERT_EQ (run.exitCode, 0) << run.err;
    const auto json = juce::JSON::parse (run.out);
    const auto& timeline = json["timeline"];
    ASSERT_EQ (timeline.size(), 4);
    for (int i = 0; i < 4; ++i)
        EXPECT_DOUBLE_EQ (static_cast<double> (timeline[i]["seconds"]), 5.0 * (i + 1));
    EXPECT_EQ (static_cast<int> (timeline[3]["key"]["root"]), 9);
    EXPECT_EQ (static_cast<int> (timeline[3]["key"]["root"]), static_cast<int> (json["key"]["root"]));
}

// A file's end is where its music stops: a loop of chords that C major and A minor share, a chord a
// second, ends in the key of the chord it comes to rest on, in the report and in the tags.
TEST_F (Cli, TheChordAFileEndsOnSettlesAKeyAndItsRelative)
{
    const struct
    {
        synth::Chord last;
        const char* key;
        const char* tag;
    } endings[] { { synth::minor (9), "A minor", "Am" }, { synth::major (0), "C major", "C" } };

    for (const auto& ending : endings)
    {
        SCOPED_TRACE (ending.key);
        const auto file = writeFile (synth::sharedChordLoop (44100.0, ending.last, 3.0), dir.getChildFile (juce::String (ending.tag) + ".wav"));

        const auto run = runTool (juce::StringArray { "--json", "--write-tags=all", file.getFullPathName() });
        ASSERT_EQ (run.exitCode, 0) << run.err;
        const auto json = juce::JSON::parse (run.out);
        EXPECT_EQ (json["key"]["name"].toString(), ending.key) << run.out;
        EXPECT_EQ (json["tags"]["fields"]["TKEY"].toString(), ending.tag) << run.out;
    }
}

// Headers that announce more audio than the file holds: reading ends where the audio does, the
// span analysed is what was read, and the file is said to end early (exit 1, the other files still
// analysed). These used to report hours of silence that was never there, or run for hours.
TEST_F (Cli, FilesAreReadToWhereTheirAudioEndsWhateverTheirHeadersClaim)
{
    const auto song = render ({ "A minor", 9, true, 100.0 }, 44100.0, 10.0);
    const auto cut = [this, &song] (const char* name, double keep) {
        const auto file = writeFile (song, dir.getChildFile (name));
        std::filesystem::resize_file (file.getFullPathName().toStdString(), static_cast<std::uintmax_t> (static_cast<double> (file.getSize()) * keep));
        return file;
    };
    const auto head = [this, &song] (const char* name, std::int64_t bytes) {
        const auto whole = writeFile (song, dir.getChildFile (juce::String ("whole-") + name));
        std::string data (static_cast<std::size_t> (bytes), '\0');
        whole.createInputStream()->read (data.data(), static_cast<int> (bytes));
        return writeBytes (dir.getChildFile (name), data);
    };

    // "fLaC" and a stream-info block: 44.1 kHz, stereo, 16 bits, 2^36 - 1 samples, no frames.
    std::string flacClaim = std::string ("fLaC\x80\x00\x00\x22", 8) + std::string ("\x10\x00\x10\x00", 4) + std::string (6, '\0');
    const std::uint64_t streamInfo = (std::uint64_t { 44100 } << 44) | (std::uint64_t { 1 } << 41) | (std::uint64_t { 15 } << 36) | ((std::uint64_t { 1 } << 36) - 1);
    for (int shift = 56; shift >= 0; shift -= 8)
        flacClaim += static_cast<char> ((streamInfo >> shift) & 0xff);
    flacClaim += std::string (16, '\0');

    // RF64: the sizes are in its "ds64" chunk; 2^38 frames announced, 4 present.
    std::string rf64 = "RF64";
    putLittle (rf64, 0xffffffffu, 4);
    rf64 += "WAVEds64";
    putLittle (rf64, 28, 4);
    putLittle (rf64, std::uint64_t { 1 } << 40, 8);
    putLittle (rf64, std::uint64_t { 1 } << 40, 8);
    putLittle (rf64, std::uint64_t { 1 } << 38, 8);
    putLittle (rf64, 0, 4);
    rf64 += wavFile (44100, 16, 2, 0xffffffffu, std::string (16, '\1')).substr (12);

    const struct
    {
        juce::File file;
        const char* said; // on standard error
        double holds;     // seconds the file really holds, -1 when it holds none
        double within = 0.1;
    } cases[] = {
        { writeBytes (dir.getChildFile ("claims-hours.wav"), wavFile (44100, 16, 2, 24347u * 44100u * 4u, std::string (16, '\1'))),
          "the file ends early: it holds 0.0 s of the 24347.0 s its header announces", 0.0 },
        { writeBytes (dir.getChildFile ("claims-2-38.rf64"), rf64), "the file ends early: it holds 0.0 s of the 6233059.1 s its header announces", 0.0 },
        { writeBytes (dir.getChildFile ("claims-2-36.flac"), flacClaim), "the file holds no audio (its header announces 1558264.8 s)", -1.0 },
        { head ("head-200.flac", 200), "the file holds no audio (its header announces 10.0 s)", -1.0 },
        { cut ("half.wav", 0.5), "the file ends early: it holds 5.0 s of the 10.0 s its header announces", 5.0 },
        { cut ("half.aiff", 0.5), "the file ends early: it holds 5.0 s of the 10.0 s its header announces", 5.0 },
        // The first half of the bytes: less than all of the audio, however well it compressed.
        { cut ("half.flac", 0.5), "the file ends early: it holds ", 5.0, 4.5 },
    };

    const auto good = writeFile (song, dir.getChildFile ("good.wav"));
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.file.getFileName());
        const auto run = runTool (std::vector<std::string> { "--json", c.file.getFullPathName().toStdString(), good.getFullPathName().toStdString() });
        EXPECT_EQ (run.exitCode, 1);
        EXPECT_TRUE (run.err.contains (c.file.getFileName() + ": ") && run.err.contains (c.said)) << run.err;

        const auto lines = juce::StringArray::fromLines (run.out.trim());
        ASSERT_EQ (lines.size(), c.holds < 0.0 ? 1 : 2) << run.out;
        const auto last = juce::JSON::parse (lines[lines.size() - 1]);
        EXPECT_EQ (last["file"].toString(), good.getFullPathName()) << "the next file is still analysed";
        EXPECT_EQ (static_cast<int> (last["key"]["root"]), 9);
        if (c.holds < 0.0)
            continue;

        const auto json = juce::JSON::parse (lines[0]);
        EXPECT_TRUE (static_cast<bool> (json["endsEarly"]));
        EXPECT_NEAR (static_cast<double> (json["lengthSeconds"]), c.holds, c.within);
        EXPECT_LE (static_cast<double> (json["analyzedTo"]), static_cast<double> (json["lengthSeconds"]));
        EXPECT_GT (static_cast<double> (json["announcedSeconds"]), static_cast<double> (json["lengthSeconds"]));
    }

    // A whole file, and an Ogg Vorbis stream cut short (its length comes from the pages present),
    // are read to their end without a word.
    for (const auto& file : { good, writeFile (song, dir.getChildFile ("song.ogg")) })
    {
        if (file.hasFileExtension ("ogg"))
            std::filesystem::resize_file (file.getFullPathName().toStdString(), static_cast<std::uintmax_t> (file.getSize() / 2));
        const auto run = runTool (std::vector<std::string> { "--json", file.getFullPathName().toStdString() });
        EXPECT_EQ (run.exitCode, 0) << run.err;
        const auto json = juce::JSON::parse (run.out);
        EXPECT_FALSE (static_cast<bool> (json["endsEarly"]));
        EXPECT_LE (static_cast<double> (json["analyzedTo"]), static_cast<double> (json["lengthSeconds"]));
        EXPECT_GT (static_cast<double> (json["lengthSeconds"]), file.hasFileExtension ("ogg") ? 3.0 : 9.99);
    }
}

// Sample rates outside the analysis range (2147483647 Hz made the tempo detector's frames
// unbounded: bad_alloc and the rest of the list lost) and sample widths the readers cannot decode
// (12 and 20 bits were "analysed" from samples never filled) are refused, and the list goes on.
TEST_F (Cli, RatesOutsideTheRangeAndUndecodableWidthsAreRefused)
{
    const std::string someAudio (4000, '\1');
    const struct
    {
        const char* name;
        std::string bytes;
        const char* said;
    } cases[] = {
        { "rate-2147483647.wav", wavFile (2147483647u, 16, 2, 4000, someAudio),
          "its sample rate of 2147483647 Hz is outside the 8000 - 768000 Hz the analysis works at" },
        { "rate-1e9.wav", wavFile (1000000000u, 16, 2, 4000, someAudio), "its sample rate of 1000000000 Hz is outside" },
        { "rate-7999.wav", wavFile (7999u, 16, 2, 4000, someAudio), "its sample rate of 7999 Hz is outside" },
        { "pcm-12.wav", wavFile (44100u, 12, 1, 4000, someAudio), "12-bit samples cannot be decoded (8, 16, 24 or 32 bits only)" },
        { "pcm-20.wav", wavFile (44100u, 20, 2, 4000, someAudio), "20-bit samples cannot be decoded" },
    };
    const auto good = writeFile (render ({ "A minor", 9, true, 100.0 }, 8000.0, 20.0), dir.getChildFile ("good-8k.wav"), 16);

    std::vector<std::string> args;
    for (const auto& c : cases)
        args.push_back (writeBytes (dir.getChildFile (c.name), c.bytes).getFullPathName().toStdString());
    args.push_back (good.getFullPathName().toStdString());

    const auto run = runTool (args);
    EXPECT_EQ (run.exitCode, 1);
    const auto errors = juce::StringArray::fromLines (run.err.trim());
    ASSERT_EQ (errors.size(), static_cast<int> (std::size (cases))) << run.err;
    for (std::size_t i = 0; i < std::size (cases); ++i)
        EXPECT_TRUE (errors[static_cast<int> (i)].contains (cases[i].name) && errors[static_cast<int> (i)].contains (cases[i].said))
            << errors[static_cast<int> (i)];
    EXPECT_TRUE (run.out.contains ("good-8k.wav") && run.out.contains ("at 8000 Hz")) << run.out;
}

// --timeline takes 0.1 to 86400 seconds, the whole argument a number: 0.00002 used to hang or take
// 3 GB, inf and 1e300 were taken silently.
TEST_F (Cli, TimelineOutsideItsRangeIsAUsageError)
{
    const auto file = writeFile (render ({ "A minor", 9, true, 100.0 }, 8000.0, 1.0), dir.getChildFile ("short.wav"), 16).getFullPathName().toStdString();
    for (const char* value : { "0.00002", "0.09", "0", "-5", "inf", "1e300", "nan", "86401", "5s", "" })
    {
        const auto run = runTool (std::vector<std::string> { "--timeline", value, file });
        EXPECT_EQ (run.exitCode, 2) << value;
        EXPECT_TRUE (run.err.contains ("--timeline needs a number of seconds from 0.1 to 86400")) << value << ": " << run.err;
    }
    EXPECT_EQ (runTool (std::vector<std::string> { file, "--timeline" }).exitCode, 2);
    for (const char* value : { "0.1", "86400", "2.5e1" })
        EXPECT_EQ (runTool (std::vector<std::string> { "--timeline", value, file }).exitCode, 0) << value;
}

// A name that is not UTF-8 is shown in "file" with U+FFFD for each stray byte, and given exactly in
// "fileBytes" (base64): valid JSON from which the real name comes back (lat\xe9n.ogg used to
// become lat\tn.ogg).
TEST_F (Cli, FileNamesThatAreNotUtf8ComeBackFromTheJson)
{
    const auto audio = render ({ "A minor", 9, true, 100.0 }, 8000.0, 2.0);
    const auto folder = dir.getFullPathName().toStdString() + "/";
    const struct
    {
        std::string name;
        const char* shown;
    } cases[] = {
        { "lat\xe9n.wav", "lat\xef\xbf\xbdn.wav" },
        { "caf\xc3\xa9 \"q\" \\ \x01\xff\xc3.wav", "caf\xc3\xa9 \"q\" \\ \x01\xef\xbf\xbd\xef\xbf\xbd.wav" },
        { "\xed\xa0\x80 surrogate.wav", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd surrogate.wav" },
        { "caf\xc3\xa9 \xf0\x9f\x8e\xb5.wav", nullptr }, // UTF-8: as it is, and no "fileBytes"
    };
    for (const auto& c : cases)
    {
        const auto path = folder + c.name;
        writeFile (audio, dir.getChildFile ("plain.wav"), 16);
        ASSERT_EQ (std::rename ((folder + "plain.wav").c_str(), path.c_str()), 0);

        const auto run = runTool (std::vector<std::string> { "--json", path });
        EXPECT_EQ (run.exitCode, 0) << run.err;
        const auto json = juce::JSON::parse (run.out);
        ASSERT_TRUE (json.isObject()) << run.out;
        EXPECT_EQ (json["file"].toString(), juce::String::fromUTF8 ((folder + (c.shown != nullptr ? c.shown : c.name)).c_str()));

        if (c.shown == nullptr)
        {
            EXPECT_FALSE (json.hasProperty ("fileBytes"));
        }
        else
        {
            juce::MemoryOutputStream bytes;
            ASSERT_TRUE (juce::Base64::convertFromBase64 (bytes, json["fileBytes"].toString()));
            EXPECT_EQ (std::string (static_cast<const char*> (bytes.getData()), bytes.getDataSize()), path);
        }
        ::unlink (path.c_str());
    }
}

// Messages say what is wrong, from the system's own error: a file or folder it may not read says
// so instead of "not a readable audio file" or "no such file".
TEST_F (Cli, MessagesSayWhatIsWrong)
{
    const auto audio = render ({ "A minor", 9, true, 100.0 }, 8000.0, 2.0);
    const auto unreadable = writeFile (audio, dir.getChildFile ("unreadable.wav"), 16);
    ASSERT_EQ (::chmod (unreadable.getFullPathName().toRawUTF8(), 0), 0);
    const auto locked = dir.getChildFile ("locked");
    ASSERT_TRUE (locked.createDirectory());
    const auto inLocked = writeFile (audio, locked.getChildFile ("inside.wav"), 16);
    ASSERT_EQ (::chmod (locked.getFullPathName().toRawUTF8(), 0), 0);
    const auto notAudio = writeBytes (dir.getChildFile ("notes.txt"), "just text");

    const struct
    {
        juce::File file;
        const char* said;
    } cases[] = {
        { unreadable, "permission denied" },
        { inLocked, "permission denied" },
        { dir.getChildFile ("missing.wav"), "no such file" },
        { dir.getChildFile ("notes.txt/x.wav"), "not a directory" },
        { locked, "permission denied" }, // a folder it may not list
        { notAudio, "not a readable audio file (WAV, AIFF, FLAC, Ogg Vorbis or MP3)" },
    };
    for (const auto& c : cases)
    {
        const auto run = runTool (std::vector<std::string> { c.file.getFullPathName().toStdString() }, As::anotherUser);
        EXPECT_EQ (run.exitCode, 1) << c.said;
        EXPECT_EQ (run.err.trim(), "brackmoor-key: " + c.file.getFullPathName() + ": " + c.said);
    }
    ::chmod (locked.getFullPathName().toRawUTF8(), 0755);
}

// MP3 files below 32 kHz (MPEG-2 and 2.5, 576 samples a frame) are read to their end without a
// word: JUCE's reader estimates their length as twice the audio, which made every one of them
// "end early".
TEST_F (Cli, Mp3FilesAtEveryRateAreReadToTheirEnd)
{
    ASSERT_TRUE (haveMp3Encoder()) << missingMp3Encoder;
    std::vector<std::string> args { "--json" };
    for (const double rate : { 8000.0, 16000.0, 22050.0, 24000.0, 32000.0, 44100.0, 48000.0 })
        args.push_back (writeFile (render ({ "A minor", 9, true, 100.0 }, rate, 3.0), dir.getChildFile (juce::String (rate, 0) + ".mp3"))
                            .getFullPathName()
                            .toStdString());
    const auto run = runTool (args);
    EXPECT_EQ (run.exitCode, 0);
    EXPECT_EQ (run.err, "");
    const auto lines = juce::StringArray::fromLines (run.out.trim());
    ASSERT_EQ (lines.size(), 7) << run.out;
    for (const auto& line : lines)
    {
        const auto json = juce::JSON::parse (line);
        EXPECT_FALSE (static_cast<bool> (json["endsEarly"])) << line;
        EXPECT_NEAR (static_cast<double> (json["lengthSeconds"]), 3.1, 0.15) << line; // with the encoder's padding
    }
}
