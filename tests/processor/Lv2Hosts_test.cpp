// The built LV2 bundle in Debian's LV2 tools (lilv-utils), run as users run them, with LV2_PATH on
// the build's bundle folder and the system's LV2 specifications (where hosts learn the names of
// plug-in classes): lv2ls and lv2info list the plug-in with its identity, ports and parameters,
// and lv2apply plays files through it that come out as they went in, non-finite samples as 0.
#include <juce_core/juce_core.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

namespace
{
constexpr const char* uri = "https://brackmooraudio.com/plugins/key";

struct Run
{
    juce::uint32 exitCode = 0;
    juce::String output;
};

// Runs a tool to its end. loadsPlugin: the tool loads the plug-in's binary, which in a sanitizer
// build needs the sanitizer's runtime in the (uninstrumented) tool.
Run run (const juce::StringArray& command, bool loadsPlugin = false)
{
    ::setenv ("LV2_PATH", BRACKMOOR_LV2_PATH, 1);
    juce::ChildProcess child;
#ifdef BRACKMOOR_SANITIZER_RUNTIME
    if (loadsPlugin)
        ::setenv ("LD_PRELOAD", BRACKMOOR_SANITIZER_RUNTIME, 1);
    const bool started = child.start (command);
    if (loadsPlugin)
        ::unsetenv ("LD_PRELOAD");
#else
    juce::ignoreUnused (loadsPlugin);
    const bool started = child.start (command);
#endif
    if (! started)
    {
        ADD_FAILURE() << "cannot start " << command.joinIntoString (" ");
        return {};
    }
    Run result;
    result.output = child.readAllProcessOutput();
    child.waitForProcessToFinish (60000);
    result.exitCode = child.getExitCode();
    return result;
}

// The lines of lv2info's section for one port ("Port 4:" up to the next blank line), trimmed.
juce::StringArray portSection (const juce::String& info, int index)
{
    juce::StringArray lines;
    lines.addLines (info.fromFirstOccurrenceOf ("\tPort " + juce::String (index) + ":\n", false, false));
    juce::StringArray section;
    for (const auto& line : lines)
    {
        if (line.trim().isEmpty())
            break;
        section.add (line.trim());
    }
    return section;
}

// A 32-bit float WAV file, as lv2apply (libsndfile) reads and writes it.
struct Wav
{
    int channels = 0;
    int rate = 0;
    std::vector<float> samples; // interleaved
};

void writeWav (const juce::File& file, const Wav& wav)
{
    juce::MemoryOutputStream out;
    const auto dataBytes = static_cast<juce::uint32> (wav.samples.size() * sizeof (float));
    const auto frameBytes = static_cast<juce::uint16> (wav.channels * 4);
    out.write ("RIFF", 4);
    out.writeInt (static_cast<int> (36 + dataBytes));
    out.write ("WAVEfmt ", 8);
    out.writeInt (16);
    out.writeShort (3); // IEEE float
    out.writeShort (static_cast<short> (wav.channels));
    out.writeInt (wav.rate);
    out.writeInt (wav.rate * frameBytes);
    out.writeShort (static_cast<short> (frameBytes));
    out.writeShort (32);
    out.write ("data", 4);
    out.writeInt (static_cast<int> (dataBytes));
    out.write (wav.samples.data(), dataBytes);
    ASSERT_TRUE (file.replaceWithData (out.getData(), out.getDataSize()));
}

// Reads the format and the samples, skipping the chunks libsndfile adds (PEAK and the like).
Wav readWav (const juce::File& file)
{
    juce::MemoryBlock bytes;
    Wav wav;
    if (! file.loadFileAsData (bytes) || bytes.getSize() < 12 || std::memcmp (bytes.getData(), "RIFF", 4) != 0)
        return wav;
    const auto* data = static_cast<const char*> (bytes.getData());
    for (size_t at = 12; at + 8 <= bytes.getSize();)
    {
        const auto size = static_cast<size_t> (juce::ByteOrder::littleEndianInt (data + at + 4));
        const auto* body = data + at + 8;
        if (std::memcmp (data + at, "fmt ", 4) == 0)
        {
            wav.channels = juce::ByteOrder::littleEndianShort (body + 2);
            wav.rate = static_cast<int> (juce::ByteOrder::littleEndianInt (body + 4));
        }
        else if (std::memcmp (data + at, "data", 4) == 0)
        {
            wav.samples.resize (std::min (size, bytes.getSize() - at - 8) / sizeof (float));
            std::memcpy (wav.samples.data(), body, wav.samples.size() * sizeof (float));
        }
        at += 8 + size + (size & 1);
    }
    return wav;
}
} // namespace

TEST (Lv2Hosts, Lv2lsListsThePluginByUriAndName)
{
    const auto uris = run ({ BRACKMOOR_LV2LS });
    EXPECT_EQ (uris.exitCode, 0u);
    EXPECT_EQ (uris.output.trim(), uri);

    const auto names = run ({ BRACKMOOR_LV2LS, "-n" });
    EXPECT_EQ (names.exitCode, 0u);
    EXPECT_EQ (names.output.trim(), "Brackmoor Key");
}

TEST (Lv2Hosts, Lv2infoShowsIdentityPortsAndParameters)
{
    const auto info = run ({ BRACKMOOR_LV2INFO, uri });
    ASSERT_EQ (info.exitCode, 0u) << info.output;

    for (const auto* line : { "Name:              Brackmoor Key", "Class:             Analyser Plugin",
                              "Author:            Brackmoor Audio", "Author Homepage:   https://brackmooraudio.com",
                              "Has latency:       yes, reported by port 6" })
        EXPECT_TRUE (info.output.contains (line)) << line << "\n"
                                                  << info.output;
    // JUCE writes an empty e-mail address when the maker gives none; the bundle carries none.
    EXPECT_FALSE (info.output.contains ("Author Email")) << info.output;
    // The plug-in starts without URID mapping, options or bounded block lengths (lv2apply offers
    // none of them), so it requires no feature.
    EXPECT_FALSE (info.output.contains ("Required Features")) << info.output;

    const struct
    {
        int index;
        const char* symbol;
        const char* name;
        const char* type;
        const char* direction;
        bool optional;
    } ports[] = {
        { 0, "audio_in_1", "Audio In 1", "lv2core#AudioPort", "lv2core#InputPort", false },
        { 1, "audio_in_2", "Audio In 2", "lv2core#AudioPort", "lv2core#InputPort", false },
        { 2, "audio_out_1", "Audio Out 1", "lv2core#AudioPort", "lv2core#OutputPort", false },
        { 3, "audio_out_2", "Audio Out 2", "lv2core#AudioPort", "lv2core#OutputPort", false },
        { 4, "in", "In", "atom#AtomPort", "lv2core#InputPort", true },
        { 5, "out", "Out", "atom#AtomPort", "lv2core#OutputPort", true },
        { 6, "latency", "Latency", "lv2core#ControlPort", "lv2core#OutputPort", true },
        { 7, "freeWheeling", "Free Wheeling", "lv2core#ControlPort", "lv2core#InputPort", true },
        { 8, "enabled", "Enabled", "lv2core#ControlPort", "lv2core#InputPort", true },
    };
    EXPECT_FALSE (info.output.contains ("\tPort 9:"));
    for (const auto& p : ports)
    {
        const auto section = portSection (info.output, p.index).joinIntoString ("\n");
        EXPECT_TRUE (section.contains (juce::String ("Symbol:      ") + p.symbol)) << section;
        EXPECT_TRUE (section.contains (juce::String ("Name:        ") + p.name)) << section;
        EXPECT_TRUE (section.contains (p.type)) << section;
        EXPECT_TRUE (section.contains (p.direction)) << section;
        EXPECT_EQ (section.contains ("lv2core#connectionOptional"), p.optional) << section;
    }

    // lv2info's Turtle description of the plug-in holds its parameters and its version.
    const juce::TemporaryFile description (".ttl");
    ASSERT_EQ (run ({ BRACKMOOR_LV2INFO, "-p", description.getFile().getFullPathName(), uri }).exitCode, 0u);
    const auto turtle = description.getFile().loadFileAsString();
    const auto writable = turtle.fromFirstOccurrenceOf ("patch#writable>", false, false).upToFirstOccurrenceOf (";", false, false);
    for (const auto* parameter : { "listen", "root", "scale", "bypass", "manual_override" })
        EXPECT_TRUE (writable.contains ("<" + juce::String (uri) + ":" + parameter + ">")) << parameter << "\n"
                                                                                           << turtle;
    for (const auto* line : { "lv2:minorVersion 0 ;", "lv2:microVersion 3 ;", "doap:revision \"1.0.3\"",
                              "doap:description \"Detects the key and tempo of a track\"" })
        EXPECT_TRUE (turtle.contains (line)) << line << "\n"
                                             << turtle;
}

TEST (Lv2Hosts, Lv2applyPassesFilesBitExactWithNonFiniteSamplesAsZero)
{
    // lv2apply feeds a mono file to both inputs and writes a file with one channel per output.
    for (const auto& [channels, rate] : { std::pair { 2, 48000 }, std::pair { 1, 44100 } })
    {
        const auto context = juce::String (channels) + " channels at " + juce::String (rate) + " Hz";
        Wav input { channels, rate, {} };
        juce::Random random (channels);
        const int frames = rate / 2;
        for (int i = 0; i < frames * channels; ++i)
            input.samples.push_back (random.nextFloat() * 2.0f - 1.0f);
        const float specials[] = { std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                                   -std::numeric_limits<float>::infinity(), 1e-42f, -0.0f, 3.5f };
        for (size_t s = 0; s < std::size (specials); ++s)
            input.samples[s * 997] = specials[s];

        const juce::TemporaryFile in (".wav"), out (".wav");
        writeWav (in.getFile(), input);
        const auto applied = run ({ BRACKMOOR_LV2APPLY, "-i", in.getFile().getFullPathName(), "-o",
                                    out.getFile().getFullPathName(), uri },
                                  true);
        ASSERT_EQ (applied.exitCode, 0u) << context << "\n"
                                         << applied.output;

        const auto output = readWav (out.getFile());
        ASSERT_EQ (output.channels, 2) << context;
        EXPECT_EQ (output.rate, rate) << context;
        ASSERT_EQ (output.samples.size(), static_cast<size_t> (frames * 2)) << context;
        int differing = 0;
        for (int f = 0; f < frames; ++f)
            for (int c = 0; c < 2; ++c)
            {
                const float in = input.samples[static_cast<size_t> (f * channels + c % channels)];
                const float expected = std::isfinite (in) ? in : 0.0f;
                const float got = output.samples[static_cast<size_t> (f * 2 + c)];
                if (std::memcmp (&got, &expected, sizeof got) != 0 && differing++ < 5)
                    ADD_FAILURE() << context << ", frame " << f << ", channel " << c << ": " << in << " -> " << got;
            }
        EXPECT_EQ (differing, 0) << context;
    }
}
