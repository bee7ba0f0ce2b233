// The command-line analyser hears every channel of a file: music placed on any of 1 to 8 channels,
// the others silent, gives the key of the same music in a stereo file, in WAV, AIFF, FLAC and Ogg
// Vorbis. The files are made from one stereo file by SoX (Debian's sox, which scripts/setup
// installs), whose channel handling is independent of the reader under test.
#include "ToolRun.h"

#include <tuple>

namespace
{
using namespace tooltest;

// Whether SoX is there to make the multichannel files with.
bool haveSox()
{
    static const bool present = runProgram ({ "sox", "--version" }) == 0;
    return present;
}

class Channels : public tooltest::ToolTest
{
};
} // namespace

TEST_F (Channels, MusicOnAnyChannelsGivesTheKeyOfTheStereoFile)
{
    if (! haveSox())
        GTEST_SKIP() << "no SoX: install Debian's sox package (scripts/setup does) to make multichannel files";

    // Each case places the stereo music's channels with SoX's remix: one entry per channel of the
    // new file, "1" and "2" the music's left and right, "0" silence, "1,2" both mixed.
    const struct
    {
        int channels;
        const char* remix;
        const char* name;
    } placements[] = {
        { 1, "1,2", "mono mix" },
        { 2, "1 2", "stereo" },
        { 3, "0 1 2", "music on 2 and 3" },
        { 4, "0 0 1 2", "music on 3 and 4" },
        { 4, "1 0 0 2", "music on 1 and 4" },
        { 6, "0 0 0 0 1 2", "music on 5 and 6" },
        { 6, "0 0 1 0 2 0", "music on 3 and 5, both odd" },
        { 8, "0 0 0 0 0 0 1 2", "music on 7 and 8" },
        { 8, "0 2 0 0 0 0 0 1", "music on 2 and 8, both even" },
    };

    const Piece piece { "E minor", 4, true, 104.0 };
    const auto stereo = writeFile (render (piece, 44100.0, 24.0), dir.getChildFile ("source.wav"));
    ASSERT_TRUE (stereo.existsAsFile());

    for (const char* extension : { "wav", "aiff", "flac", "ogg" })
    {
        SCOPED_TRACE (extension);
        juce::StringArray files;
        for (std::size_t i = 0; i < std::size (placements); ++i)
        {
            const auto& p = placements[i];
            const auto file = dir.getChildFile (juce::String (i) + "-" + juce::String (p.channels) + "ch." + extension);
            std::vector<std::string> sox { "sox", stereo.getFullPathName().toStdString() };
            if (juce::String (extension) != "ogg")
                sox.insert (sox.end(), { "-b", "24" });
            sox.insert (sox.end(), { file.getFullPathName().toStdString(), "remix" });
            for (const auto& channel : juce::StringArray::fromTokens (p.remix, " ", ""))
                sox.push_back (channel.toStdString());
            ASSERT_EQ (runProgram (sox), 0) << p.name;
            files.add (file.getFullPathName());
        }

        files.insert (0, "--json");
        const auto run = runTool (files);
        ASSERT_EQ (run.exitCode, 0) << run.err;
        const auto lines = juce::StringArray::fromLines (run.out.trim());
        ASSERT_EQ (lines.size(), static_cast<int> (std::size (placements))) << run.out;

        // The stereo file's key is the piece's; every other placement gives that key, sure of it.
        const auto keyOf = [&] (std::size_t i) {
            const auto json = juce::JSON::parse (lines[static_cast<int> (i)]);
            return std::tuple (static_cast<int> (json["key"]["root"]), static_cast<bool> (json["key"]["minor"]), static_cast<bool> (json["sure"]));
        };
        ASSERT_EQ (keyOf (1), std::tuple (piece.tonic, piece.minor, true)) << lines[1];
        for (std::size_t i = 0; i < std::size (placements); ++i)
            EXPECT_EQ (keyOf (i), keyOf (1)) << placements[i].channels << " channels, " << placements[i].name << ": " << lines[static_cast<int> (i)];
    }
}
