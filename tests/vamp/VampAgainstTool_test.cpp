// The Vamp library's key, tempo and tuning of the whole against brackmoor-key's report on the same files:
// the demo clip and synthesised pieces through Debian's vamp-simple-host, and pieces through the
// Vamp host SDK at block sizes other than the preferred one.
#include "VampRun.h"

#include <cmath>

using namespace vamptest;

namespace
{
// What brackmoor-key reports for a file: the key line ("A minor (99%, sure)" or "none yet ..."),
// the tempo line ("96.0 BPM (half 48.0, double 192.0), confidence 100%" or "none ...") and the
// tuning line ("A4 = 432.1 Hz (-31.6 cents)" or "none ...").
struct ToolReport
{
    std::string key, tempo, tuning;
};

inline ToolReport toolReport (const std::filesystem::path& file)
{
    const auto out = run (quoted (BRACKMOOR_KEY_TOOL) + " " + quoted (file.string()) + " 2>/dev/null");
    EXPECT_EQ (out.status, 0) << out.text;
    return { lineAfter (out.text, "  Key:        "), lineAfter (out.text, "  Tempo:      "), lineAfter (out.text, "  Tuning:     ") };
}

// The first words of brackmoor-key's tempo line: "96.0 BPM" or "none".
std::string tempoOf (const ToolReport& report)
{
    return report.tempo.substr (0, report.tempo.find (" ("));
}

// A globaltempo label in the tool's words.
std::string toolWording (const std::string& label)
{
    return label == "no clear pulse" ? "none" : label;
}

// The tuning features' labels in the tool's words: the last step's and the whole's, "none ..." for
// an output without features.
std::string tuningWording (const std::vector<std::string>& labels)
{
    return labels.empty() ? "none (no tonal evidence)" : labels.back();
}

const Vamp::Plugin::Feature& only (const Features& f, const std::string& output)
{
    const auto& list = f.at (output);
    EXPECT_EQ (list.size(), 1u) << output;
    return list.front();
}
} // namespace

// Several rates, mono and stereo, in tune and detuned, through vamp-simple-host and through the host
// SDK at host block sizes other than the preferred one: with its buffering adapter (as Audacity and
// Sonic Visualiser load plug-ins) and without it, where the plug-in takes odd and overlapping
// blocks itself.
TEST (VampAgainstTool, GlobalKeyTempoAndTuningAreWhatTheToolReports)
{
    enum class Host
    {
        simpleHost,
        adapters,
        plain
    };
    struct Case
    {
        Piece piece;
        double rate;
        int channels;
        Host host;
        std::size_t block, step;
        std::size_t music = 0; // the first of the music's channels; any others are silent
    };
    const Case cases[] = {
        { { 9, true, 96.0 }, 44100.0, 2, Host::simpleHost, 0, 0 },
        { { 0, false, 120.0, -32.0 }, 48000.0, 1, Host::simpleHost, 0, 0 },
        { { 4, true, 110.0, 45.0 }, 22050.0, 2, Host::adapters, 1000, 1000 },
        { { 5, false, 128.0 }, 96000.0, 1, Host::adapters, 512, 512 },
        { { 2, true, 100.0, -15.0 }, 44100.0, 2, Host::plain, 3000, 3000 },
        { { 7, false, 90.0 }, 48000.0, 2, Host::plain, 4096, 1024 },
        { { 10, false, 105.0 }, 22050.0, 1, Host::plain, 777, 777 },
        // Every channel is heard: music on channels 3 and 4 of four, and on 5 and 6 of six.
        { { 3, true, 100.0 }, 44100.0, 4, Host::plain, 4096, 4096, 2 },
        { { 8, false, 120.0 }, 48000.0, 6, Host::adapters, 1000, 1000, 4 },
    };
    const auto folder = scratchFolder ("against-tool");
    for (const auto& c : cases)
    {
        SCOPED_TRACE (keyName (c.piece) + " " + std::to_string (c.piece.cents) + " cents at " + std::to_string (static_cast<int> (c.rate)) + " Hz, " + std::to_string (c.channels)
                      + " channel(s), blocks of " + std::to_string (c.block) + " every " + std::to_string (c.step));
        const auto audio = render (c.piece, c.rate, 24.0);
        const auto file = writeWav (audio, c.channels, folder / "piece.wav", c.music);
        const auto report = toolReport (file);
        ASSERT_EQ (report.key.rfind (keyName (c.piece) + " (", 0), 0u) << report.key; // the piece is in its key

        std::string globalKey, globalTempo;
        float globalKeyValue = -1.0f, lastKeyValue = -2.0f;
        std::vector<std::string> tuning, globalTuning; // the labels
        std::vector<float> globalTuningHz;
        if (c.host == Host::simpleHost)
        {
            const auto key = simpleHost (file, "globalkey"), tempo = simpleHost (file, "globaltempo"), changes = simpleHost (file, "key");
            ASSERT_EQ (key.size(), 1u);
            ASSERT_EQ (tempo.size(), 1u);
            ASSERT_FALSE (changes.empty());
            globalKey = key[0].label;
            globalKeyValue = key[0].value;
            globalTempo = tempo[0].label;
            lastKeyValue = changes.back().value;
            for (const auto& f : simpleHost (file, "tuning"))
                tuning.push_back (f.label);
            for (const auto& f : simpleHost (file, "globaltuning"))
            {
                globalTuning.push_back (f.label);
                globalTuningHz.push_back (f.value);
            }
        }
        else
        {
            const auto plugin = load (c.rate, c.host == Host::adapters ? PluginLoader::ADAPT_ALL : 0);
            ASSERT_NE (plugin, nullptr);
            ASSERT_TRUE (plugin->initialise (static_cast<std::size_t> (c.channels), c.step, c.block));
            const auto features = runThrough (*plugin, audio, static_cast<std::size_t> (c.channels), c.step, c.block, c.music);
            globalKey = only (features, "globalkey").label;
            globalKeyValue = only (features, "globalkey").values.at (0);
            globalTempo = only (features, "globaltempo").label;
            lastKeyValue = features.at ("key").back().values.at (0);
            if (features.contains ("tuning"))
                for (const auto& f : features.at ("tuning"))
                    tuning.push_back (f.label);
            for (const auto& f : features.contains ("globaltuning") ? features.at ("globaltuning") : Vamp::Plugin::FeatureList {})
            {
                globalTuning.push_back (f.label);
                globalTuningHz.push_back (f.values.at (0));
            }
        }
        EXPECT_EQ (globalKey, report.key);
        EXPECT_EQ (toolWording (globalTempo), tempoOf (report));
        EXPECT_EQ (lastKeyValue, globalKeyValue);
        EXPECT_EQ (globalKeyValue, static_cast<float> (c.piece.tonic + (c.piece.minor ? 13 : 1)));

        // The tuning: found on every piece, the whole's as the tool says it and as the last step's.
        ASSERT_EQ (globalTuning.size(), 1u);
        EXPECT_EQ (tuningWording (globalTuning), report.tuning);
        EXPECT_EQ (tuningWording (tuning), report.tuning);
        EXPECT_NEAR (1200.0 * std::log2 (globalTuningHz[0] / 440.0), c.piece.cents, 3.0);
    }
    std::filesystem::remove_all (folder);
}

// A loop of chords that C major and A minor share, a chord a second, coming to rest on A minor:
// the end of the stream settles the key, for the whole and as the key output's last change, as
// the tool does at the end of the file.
TEST (VampAgainstTool, TheChordTheStreamStopsOnIsItsKey)
{
    const auto folder = scratchFolder ("final-chord");
    const auto file = writeWav (synth::sharedChordLoop (44100.0, synth::minor (9), 3.0), 2, folder / "loop.wav");

    const auto report = toolReport (file);
    ASSERT_EQ (report.key.rfind ("A minor (", 0), 0u) << report.key;
    const auto key = simpleHost (file, "globalkey"), changes = simpleHost (file, "key");
    ASSERT_EQ (key.size(), 1u);
    ASSERT_FALSE (changes.empty());
    EXPECT_EQ (key[0].label, report.key);
    EXPECT_EQ (changes.back().value, key[0].value);
    std::filesystem::remove_all (folder);
}

TEST (VampAgainstTool, DemoClipGivesTheToolsReport)
{
    const std::filesystem::path demo = BRACKMOOR_DEMO_CLIP;
    const auto report = toolReport (demo);
    const auto key = simpleHost (demo, "globalkey"), tempo = simpleHost (demo, "globaltempo"), changes = simpleHost (demo, "key");
    ASSERT_EQ (key.size(), 1u);
    ASSERT_EQ (tempo.size(), 1u);
    ASSERT_FALSE (changes.empty());
    EXPECT_EQ (key[0].label, report.key);
    EXPECT_EQ (key[0].label.rfind ("A minor (", 0), 0u);
    EXPECT_EQ (key[0].value, 22.0f);
    EXPECT_EQ (toolWording (tempo[0].label), tempoOf (report));
    EXPECT_EQ (changes.front().label, "none yet");
    EXPECT_EQ (changes.back().value, key[0].value);
}
