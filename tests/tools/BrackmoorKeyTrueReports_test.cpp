// The tool reports only what is true of a file: MP3 files that end in digital silence and mono
// files at a low bit rate are read to their end; A-law and µ-law WAV files are refused by name;
// streaming WAV files, whose sizes are unset, are read to the end of the file; random bytes are
// not audio; a file reached twice is analysed once; running out of file handles is said so; a
// copy a killed run left is removed whenever its file is visited; a pipe is left out; speech is
// never sure of a key.
#include "ToolRun.h"

#include <sys/xattr.h>

namespace
{
using namespace tooltest;

std::string str (const juce::File& file)
{
    return file.getFullPathName().toStdString();
}

// The song's samples as 16-bit PCM.
std::string pcm16 (const synth::Stereo& audio)
{
    std::string samples;
    for (std::size_t i = 0; i < audio.frames(); ++i)
        for (const float x : { audio.left[i], audio.right[i] })
            putLittle (samples, static_cast<std::uint16_t> (static_cast<std::int16_t> (std::lround (std::clamp (x, -1.0f, 1.0f) * 32767.0f))), 2);
    return samples;
}

class TrueReports : public ToolTest
{
protected:
    const synth::Stereo song = render ({ "A minor", 9, true, 96.0 }, 22050.0, 10.0);
};
} // namespace

// MP3 files whose frames all decode are read to their end, whatever their last seconds hold and
// however their bit rate is chosen.
TEST_F (TrueReports, Mp3FilesAreReadToTheirLastFrame)
{
    ASSERT_TRUE (haveMp3Encoder()) << missingMp3Encoder;
    auto silentEnd = render ({ "A minor", 9, true, 96.0 }, 44100.0, 10.0);
    auto silence = synth::Stereo (44100.0, 3.0);
    silentEnd.left.insert (silentEnd.left.end(), silence.left.begin(), silence.left.end());
    silentEnd.right.insert (silentEnd.right.end(), silence.right.begin(), silence.right.end());
    const auto source = render ({ "A minor", 9, true, 96.0 }, 22050.0, 60.0);
    const auto sourceWav = writeFile (source, dir.getChildFile ("long.wav"), 16);

    struct Mp3
    {
        juce::File file;
        double seconds;
    };
    const auto lowRate = dir.getChildFile ("mono-32k.mp3");
    ASSERT_EQ (runProgram ({ "lame", "--quiet", "-m", "m", "-b", "32", str (sourceWav), str (lowRate) }), 0);
    const auto lowRateVbr = dir.getChildFile ("mono-vbr.mp3");
    ASSERT_EQ (runProgram ({ "lame", "--quiet", "-m", "m", "-V", "9", str (sourceWav), str (lowRateVbr) }), 0);
    const std::vector<Mp3> files { { writeFile (silentEnd, dir.getChildFile ("silent-end.mp3"), 16), 13.0 }, { lowRate, 60.0 }, { lowRateVbr, 60.0 } };

    std::vector<std::string> args { "--json", "--write-tags" };
    for (const auto& f : files)
        args.push_back (str (f.file));
    const auto run = runTool (args);
    EXPECT_EQ (run.exitCode, 0) << run.err;
    EXPECT_EQ (run.err, "");
    auto json = jsonByFile (run.out);
    for (const auto& f : files)
    {
        const auto& result = json[str (f.file)];
        EXPECT_NEAR (static_cast<double> (result["lengthSeconds"]), f.seconds, 0.15) << str (f.file); // with the encoder's padding
        EXPECT_EQ (result["tags"]["status"].toString(), "written") << str (f.file);
    }

    // The first half of a file whose information frame counts its frames does end early.
    const auto bytes = bytesOf (files[0].file);
    const auto half = writeBytes (dir.getChildFile ("half.mp3"), bytes.substr (0, bytes.size() / 2));
    const auto cut = runTool (std::vector<std::string> { str (half) });
    EXPECT_EQ (cut.exitCode, 1);
    EXPECT_TRUE (cut.err.contains (": the file ends early: it holds 6.")) << cut.err;
}

// WAV files that are not what they claim or whose sizes are unset.
TEST_F (TrueReports, WavFilesReadAsTheyAre)
{
    const auto samples = pcm16 (song);
    // A streaming writer's header: the RIFF and data sizes unset, as 0xFFFFFFFF or 0.
    auto unsetSizes = [&] (std::uint32_t size) {
        auto bytes = wavFile (22050, 16, 2, size, samples);
        std::string field;
        putLittle (field, size, 4);
        return bytes.replace (4, 4, field);
    };
    const auto streamed = writeBytes (dir.getChildFile ("streamed.wav"), unsetSizes (0xffffffffu));
    const auto zeroSizes = writeBytes (dir.getChildFile ("zero-sizes.wav"), unsetSizes (0));
    const auto streamedBytes = bytesOf (streamed);

    // A-law and µ-law: one byte a sample at 44.1 kHz.
    const std::string companded (44100 * 2 * 3, '\x55');
    const auto alaw = writeBytes (dir.getChildFile ("alaw.wav"), wavFile (44100, 8, 2, static_cast<std::uint32_t> (companded.size()), companded, 6));
    const auto mulaw = writeBytes (dir.getChildFile ("mulaw.wav"), wavFile (44100, 8, 2, static_cast<std::uint32_t> (companded.size()), companded, 7));

    // 300 KB of random bytes, named as audio.
    juce::Random random (24);
    std::string noise (300000, '\0');
    for (auto& c : noise)
        c = static_cast<char> (random.nextInt (256));
    const auto noiseMp3 = writeBytes (dir.getChildFile ("noise.mp3"), noise);
    const auto noiseWav = writeBytes (dir.getChildFile ("noise.wav"), noise);

    auto run = runTool (std::vector<std::string> { "--json", str (streamed), str (zeroSizes), str (alaw), str (mulaw), str (noiseMp3), str (noiseWav) });
    EXPECT_EQ (run.exitCode, 1);
    auto json = jsonByFile (run.out);
    for (const auto& file : { streamed, zeroSizes })
        EXPECT_EQ (json[str (file)]["lengthSeconds"].toString(), "10") << str (file) << "\n"
                                                                       << run.err;
    EXPECT_EQ (run.err.toStdString(), "brackmoor-key: " + str (alaw) + ": A-law WAV files cannot be decoded (PCM, floating point or MPEG audio only)\n"
                                          + "brackmoor-key: " + str (mulaw) + ": \u00b5-law WAV files cannot be decoded (PCM, floating point or MPEG audio only)\n"
                                          + "brackmoor-key: " + str (noiseMp3) + ": not a readable audio file (WAV, AIFF, FLAC, Ogg Vorbis or MP3)\n"
                                          + "brackmoor-key: " + str (noiseWav) + ": not a readable audio file (WAV, AIFF, FLAC, Ogg Vorbis or MP3)\n");

    // Tagging a streaming file would have to guess where its chunks end: it is left as it is.
    run = runTool (std::vector<std::string> { "--write-tags", str (streamed) });
    EXPECT_EQ (run.exitCode, 1);
    EXPECT_EQ (run.err.toStdString(), "brackmoor-key: " + str (streamed)
                                          + ": tags not written: its sizes are not set (a WAV file written as a stream), so its chunks cannot be told apart\n");
    EXPECT_TRUE (bytesOf (streamed) == streamedBytes);
}

// A file named twice, or reached through a symbolic link, is analysed and tagged once; a pipe on
// the command line is left out with a message instead of being waited on.
TEST_F (TrueReports, EachFileOnceAndNoPipes)
{
    const auto folder = dir.getChildFile ("d");
    folder.createDirectory();
    const auto file = writeFile (song, folder.getChildFile ("f.wav"), 16);
    const auto link = dir.getChildFile ("link.wav");
    ASSERT_EQ (::symlink (str (file).c_str(), str (link).c_str()), 0);
    const auto pipe = dir.getChildFile ("pipe.wav");
    ASSERT_EQ (::mkfifo (str (pipe).c_str(), 0644), 0);

    const auto twice = str (dir) + "/./d/f.wav";
    const auto run = runTool (std::vector<std::string> { "--write-tags", "--format", "csv", str (file), twice, str (link), str (folder), str (pipe) });
    EXPECT_EQ (run.exitCode, 1);
    EXPECT_EQ (run.err.toStdString(), "brackmoor-key: " + str (pipe) + ": not a regular file (a pipe, device or socket), left out\n");
    const auto lines = juce::StringArray::fromLines (run.out.trim());
    ASSERT_EQ (lines.size(), 2) << run.out;
    EXPECT_TRUE (lines[1].startsWith (file.getFullPathName() + ",A minor,")) << lines[1];
    EXPECT_TRUE (lines[1].contains (",written,TKEY=Am; TBPM=96,")) << lines[1]; // the tuning follows
}

// Out of file handles, the reason is said as it is, never as a file TagLib cannot read.
TEST_F (TrueReports, TooManyOpenFilesIsSaidSo)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The sanitizers' runtimes starved of file handles stop the tool with reports of their own
    // before it can say anything: the uninstrumented build checks what the tool says.
    GTEST_SKIP() << "sanitizer runtimes need file handles of their own";
#endif
    int told = 0;
    std::string seen;
    // Six files at once, each run with a few handles fewer: some get what they open, some do not.
    for (rlim_t handles = 6; handles <= 30; handles += 2)
    {
        const auto folder = dir.getChildFile ("with-" + juce::String (static_cast<int> (handles)));
        folder.createDirectory();
        for (int i = 0; i < 6; ++i)
            writeFile (song, folder.getChildFile (juce::String (i) + ".flac"), 16);
        auto started = startTool ({ "--write-tags", "-j", "6", str (folder) }, As::thisUser, false, handles);
        const auto run = finish (started);
        SCOPED_TRACE (static_cast<int> (handles));
        EXPECT_FALSE (run.err.contains ("TagLib")) << run.err;
        if (run.exitCode != 0 && run.err.contains ("too many open files"))
            ++told;
        seen += std::to_string (handles) + ": " + std::to_string (run.exitCode) + " " + run.err.upToFirstOccurrenceOf ("\n", false, false).toStdString() + "\n";
    }
    EXPECT_GT (told, 0) << "no run ran out of file handles:\n"
                        << seen;
}

// A hidden copy a killed run left (marked as the tool's) goes when its file is next visited, also
// when the file's tags are already right or the file is skipped as tagged.
TEST_F (TrueReports, CopiesLeftByKilledRunsGoWhenTheirFileIsVisited)
{
    const auto file = writeFile (song, dir.getChildFile ("song.flac"), 16);
    ASSERT_EQ (runTool (std::vector<std::string> { "--write-tags", str (file) }).exitCode, 0);
    const auto leaveCopy = [&] {
        const auto copy = writeBytes (dir.getChildFile (".song.flac.brackmoor-key-Xy12Z9"), bytesOf (file));
        EXPECT_EQ (::setxattr (str (copy).c_str(), "user.brackmoor-key.copy-of", "song.flac", 9, 0), 0);
        return copy;
    };
    for (const auto& args : { std::vector<std::string> { "--write-tags" }, std::vector<std::string> { "--write-tags", "--skip-tagged" } })
    {
        const auto copy = leaveCopy();
        auto all = args;
        all.push_back (str (file));
        const auto run = runTool (all);
        EXPECT_EQ (run.exitCode, 0) << run.err;
        EXPECT_FALSE (copy.exists()) << args.back();
    }
    // A dry run changes nothing, not even that.
    const auto copy = leaveCopy();
    EXPECT_EQ (runTool (std::vector<std::string> { "--dry-run", str (file) }).exitCode, 0);
    EXPECT_TRUE (copy.exists());
}

// Speech is not music: its pitch glides instead of settling on notes, and however much the
// harmonics of a voice resemble a chord for a moment, no key is ever sure. Spoken by Debian's
// espeak-ng (which scripts/setup installs) in voices from low to high.
TEST_F (TrueReports, SpeechIsNeverSureOfAKey)
{
    ASSERT_EQ (runProgram ({ "espeak-ng", "--version" }), 0) << "no espeak-ng: install Debian's espeak-ng package (scripts/setup does)";
    const std::string text =
        "Good evening, and welcome to the programme. Tonight we look at how the harbour town changed over the "
        "last hundred years, from the fishing boats that left before dawn to the ferries that now carry visitors "
        "across the bay. Our first guest grew up above the chandler's shop on the quay, and she remembers the "
        "winter the ice closed the river for a month. Later we hear from the lifeboat crew, and from the school "
        "children who have been recording their grandparents' stories for the town archive.";

    struct Voice
    {
        const char* name;
        const char* pitch; // espeak-ng's 0..99, 50 its default
    };
    const Voice voices[] { { "en", "50" }, { "en", "20" }, { "en-us+f3", "50" }, { "de", "50" }, { "fr", "70" } };
    std::vector<std::string> args { "--json", "--timeline", "1" };
    for (const auto& v : voices)
    {
        const auto file = dir.getChildFile (juce::String (v.name) + "-" + v.pitch + ".wav");
        ASSERT_EQ (runProgram ({ "espeak-ng", "-v", v.name, "-p", v.pitch, "-s", "150", "-w", str (file), text + " " + text }), 0) << v.name;
        args.push_back (str (file));
    }

    const auto run = runTool (args);
    ASSERT_EQ (run.exitCode, 0) << run.err;
    const auto results = jsonByFile (run.out);
    ASSERT_EQ (results.size(), std::size (voices)) << run.out;
    for (const auto& [file, result] : results)
    {
        SCOPED_TRACE (file);
        EXPECT_GT (static_cast<double> (result["lengthSeconds"]), 45.0);
        EXPECT_FALSE (static_cast<bool> (result["sure"]));
        EXPECT_EQ (static_cast<int> (result["confidence"]), 0);
        const auto* timeline = result["timeline"].getArray();
        ASSERT_NE (timeline, nullptr);
        for (const auto& step : *timeline)
            EXPECT_FALSE (static_cast<bool> (step["sure"])) << "at " << static_cast<double> (step["seconds"]) << " s";
    }
}
