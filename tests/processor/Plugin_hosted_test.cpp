// The built VST3 and LV2 bundles, loaded through JUCE's hosting as a DAW would load them.
#include "processor/HostedFormats.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

namespace
{
using testsupport::HostedFormat;
using testsupport::ownParameters;
using testsupport::parameterNamed;
using testsupport::processSilence;

// Each case gets a newly loaded instance of the format given as the suite parameter. SetUp only
// loads it, so a test that processes blocks itself must call host::prepare first, with the block
// size it needs.
class HostedPlugin : public ::testing::TestWithParam<HostedFormat>
{
protected:
    void SetUp() override
    {
        plugin = GetParam().load();
        // A fatal failure here makes GoogleTest skip the test body, so the tests can dereference
        // plugin without checking it again.
        ASSERT_NE (plugin, nullptr);
    }

    void TearDown() override
    {
        // TearDown also runs after a failed SetUp, when there is no instance to release.
        if (plugin != nullptr)
            plugin->releaseResources();
    }

    std::unique_ptr<juce::AudioPluginInstance> plugin;
};

juce::AudioProcessor::BusesLayout layoutOf (juce::AudioChannelSet in, juce::AudioChannelSet out)
{
    juce::AudioProcessor::BusesLayout layout;
    layout.inputBuses.add (in);
    layout.outputBuses.add (out);
    return layout;
}

// Second instances for the state tests, prepared at 48 kHz with blocks of up to 512 samples. A
// failed load comes back as null, which the caller has to assert on.
std::unique_ptr<juce::AudioPluginInstance> loadPlaying (const HostedFormat& format)
{
    auto plugin = format.load();
    if (plugin != nullptr)
        host::prepare (*plugin, 48000.0, 512);
    return plugin;
}

// Root A, natural minor, Manual: every parameter but "listen" and "bypass" away from its default.
void chooseAMinorByHand (juce::AudioPluginInstance& plugin)
{
    // Host-side values are normalised to 0..1. Root has twelve choices, so choice i sits at i /
    // 11, and A, at index 9, is 9 / 11 or about 0.818. The two-choice parameters below take 1.0
    // for their second entry.
    parameterNamed (plugin, "Root").setValueNotifyingHost (9.0f / 11.0f);
    parameterNamed (plugin, "Scale").setValueNotifyingHost (1.0f);
    parameterNamed (plugin, "Key override").setValueNotifyingHost (1.0f);
    // A block is run before anything reads the plug-in back, so that changes a host delivers along
    // with the audio have arrived. The plug-in must therefore be prepared before this helper is
    // called.
    processSilence (plugin);
}

// Compares the displayed texts rather than raw values, so a wrong mapping from value to choice
// fails as well. The context tells the calls apart in a failure message.
void expectAMinorByHand (juce::AudioPluginInstance& plugin, const juce::String& context)
{
    EXPECT_EQ (parameterNamed (plugin, "Root").getCurrentValueAsText(), "A") << context;
    EXPECT_EQ (parameterNamed (plugin, "Scale").getCurrentValueAsText(), "Natural minor") << context;
    EXPECT_EQ (parameterNamed (plugin, "Key override").getCurrentValueAsText(), "Manual") << context;
    // chooseAMinorByHand never touches this one, so it shows that setting or loading the others
    // did not spill over.
    EXPECT_EQ (parameterNamed (plugin, "Listen").getCurrentValueAsText(), "Off") << context;
}
} // namespace

TEST_P (HostedPlugin, IdentityBusesAndLatency)
{
    const auto& format = GetParam();
    const auto d = plugin->getPluginDescription();
    EXPECT_EQ (d.pluginFormatName, format.name);
    EXPECT_EQ (d.name, "Brackmoor Key");
    EXPECT_EQ (d.manufacturerName, "Brackmoor Audio");
    EXPECT_EQ (d.version, format.version);
    EXPECT_EQ (d.category, format.category);
    EXPECT_FALSE (d.isInstrument);
    EXPECT_FALSE (plugin->acceptsMidi());
    EXPECT_FALSE (plugin->producesMidi());
    EXPECT_EQ (plugin->getLatencySamples(), 0);

    // Fatal checks, because bus 0 in each direction is dereferenced just below.
    ASSERT_EQ (plugin->getBusCount (true), 1);
    ASSERT_EQ (plugin->getBusCount (false), 1);
    EXPECT_EQ (plugin->getBus (true, 0)->getName(), "Vocal");
    EXPECT_EQ (plugin->getBus (false, 0)->getName(), "Output");
    EXPECT_EQ (plugin->getBus (true, 0)->getCurrentLayout(), juce::AudioChannelSet::stereo());

    using S = juce::AudioChannelSet;
    // Mono support differs between formats, so the expected answer comes from the format's own
    // entry; matching stereo must work in every format, and stereo into mono in none.
    EXPECT_EQ (plugin->checkBusesLayoutSupported (layoutOf (S::mono(), S::mono())), format.mono);
    EXPECT_TRUE (plugin->checkBusesLayoutSupported (layoutOf (S::stereo(), S::stereo())));
    EXPECT_FALSE (plugin->checkBusesLayoutSupported (layoutOf (S::stereo(), S::mono())));

    // Still none once playing: an LV2 plug-in reports its latency through a port after every block.
    host::prepare (*plugin, 48000.0, 512);
    processSilence (*plugin);
    EXPECT_EQ (plugin->getLatencySamples(), 0);
}

TEST_P (HostedPlugin, FiveParametersWithTheirChoicesAndTheHostsBypass)
{
    // Rows are looked up by name, so their order here carries no meaning; the order the host sees
    // is checked separately against the format's own list.
    const struct
    {
        const char* name;
        juce::StringArray values;
        const char* defaultText;
    } expected[] = {
        { "Listen", { "Off", "On" }, "Off" },
        { "Root", { "C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B" }, "C" },
        { "Scale", { "Major", "Natural minor" }, "Major" },
        { "Bypass", { "Off", "On" }, "Off" },
        { "Key override", { "Auto (no override)", "Manual" }, "Auto (no override)" },
    };

    // Both formats give the host a bypass switch of its own, separate from "Bypass": the VST3
    // client adds a parameter, the LV2 client an "enabled" port.
    ASSERT_NE (plugin->getBypassParameter(), nullptr);
    // The five parameters of the plug-in plus the host's bypass.
    EXPECT_EQ (plugin->getParameters().size(), 6);

    const auto own = ownParameters (*plugin);
    // Must stop the test on a mismatch, since the loop indexes entries 0 to 4.
    ASSERT_EQ (own.size(), 5);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ (own[i]->getName (64), GetParam().parameters[static_cast<size_t> (i)]) << i;
    for (const auto& e : expected)
    {
        const auto& p = parameterNamed (*plugin, e.name);
        EXPECT_EQ (host::valueStrings (p), e.values) << e.name;
        // Formats the default's normalised value as text, so both the default and its label are
        // checked.
        EXPECT_EQ (p.getText (p.getDefaultValue(), 64), e.defaultText) << e.name;
    }
}

TEST_P (HostedPlugin, AudioPassesBitExactWithNonFiniteSamplesAsZero)
{
    // From the smallest possible block to 1031, a prime, so that code relying on powers of two or
    // on a multiple of some inner chunk would show.
    for (const int blockSize : { 1, 64, 512, 1031 })
    {
        host::prepare (*plugin, 48000.0, blockSize);
        host::SimulatedPlayHead head;
        head.transport.playing = true;
        head.transport.bpm = 120.0;
        // Seeding with the block size makes every run produce the same samples, so a failure can
        // be repeated.
        juce::Random random (blockSize);

        for (int b = 0; b < 20; ++b)
        {
            juce::AudioBuffer<float> input (2, blockSize);
            for (int c = 0; c < 2; ++c)
                for (int j = 0; j < blockSize; ++j)
                    input.setSample (c, j, random.nextFloat() * 2.0f - 1.0f);
            // Special values: non-finite ones must come out as 0, the rest unchanged.
            const float specials[] = { std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                                       -std::numeric_limits<float>::infinity(), 1e-42f, -0.0f, 3.5f };
            // The specials alternate between channels, 7 samples apart, and move on by one sample
            // per block. With 64 samples and b = 0 they land on 0, 7, 14, 21, 28 and 35. A
            // one-sample block has room for the first only, the NaN on channel 0.
            for (int s = 0; s < 6 && s < blockSize; ++s)
                input.setSample (s % 2, (s * 7 + b) % blockSize, specials[s]);

            auto buffer = input;
            // Each block starts where the last one ended, so the plug-in sees steady playback
            // without jumps.
            head.transport.timeInSamples = b * blockSize;
            host::processWithTransport (*plugin, head, buffer);

            for (int c = 0; c < 2; ++c)
                for (int j = 0; j < blockSize; ++j)
                {
                    const float in = input.getSample (c, j);
                    const float expectedOut = std::isfinite (in) ? in : 0.0f;
                    const float out = buffer.getSample (c, j);
                    // Compares bits, not values: -0.0f == 0.0f is true, so an ordinary comparison
                    // would miss a lost sign.
                    ASSERT_EQ (std::memcmp (&out, &expectedOut, sizeof out), 0)
                        << "block size " << blockSize << ", channel " << c << ", sample " << j << ": " << in << " -> " << out;
                }
        }
    }
}

TEST_P (HostedPlugin, StateRoundTripsThroughTheHost)
{
    host::prepare (*plugin, 48000.0, 512);
    chooseAMinorByHand (*plugin);
    juce::MemoryBlock state;
    plugin->getStateInformation (state);

    auto other = loadPlaying (GetParam());
    ASSERT_NE (other, nullptr);
    other->setStateInformation (state.getData(), static_cast<int> (state.getSize()));
    processSilence (*other);
    // Matched by name rather than index, and limited to the plug-in's own parameters, which leaves
    // the host's bypass out.
    for (auto* p : ownParameters (*plugin))
        EXPECT_EQ (parameterNamed (*other, p->getName (64)).getValue(), p->getValue()) << p->getName (64);
    expectAMinorByHand (*other, "loaded");

    // Garbage from the host changes nothing and never crashes.
    juce::Random random (3);
    // Lengths run from 0 to 399 bytes, so an empty block is possible too. The fixed seed keeps the
    // sequence the same on each run.
    for (int n = 0; n < 50; ++n)
    {
        juce::MemoryBlock junk (static_cast<size_t> (random.nextInt (400)));
        random.fillBitsRandomly (junk.getData(), junk.getSize());
        other->setStateInformation (junk.getData(), static_cast<int> (junk.getSize()));
    }
    processSilence (*other);
    expectAMinorByHand (*other, "after garbage");
}

// The plug-in saves the same document in both formats: what a project saved with one format
// holds for it loads into the other, Link settings included.
TEST_P (HostedPlugin, LoadsTheDocumentEitherFormatSaved)
{
    // The format under test loads from every format in turn, itself included, so the whole suite
    // covers each pairing in both directions.
    for (const auto& source : testsupport::hostedFormats)
    {
        const auto context = juce::String (source.name) + " document into the " + GetParam().name;
        auto saver = loadPlaying (source);
        ASSERT_NE (saver, nullptr);
        chooseAMinorByHand (*saver);
        juce::NamedValueSet link;
        // The link settings are not among the five parameters, so only the saved document can
        // carry them across. Two different values make a mix-up between them visible.
        link.set ("link_group", 3);
        link.set ("link_follow", 9);
        juce::String error;
        ASSERT_TRUE (host::setStateAttributes (*saver, link, error)) << context << ": " << error;
        const auto document = host::savedDocument (*saver, error);
        ASSERT_TRUE (document.has_value()) << context << ": " << error;

        auto loader = loadPlaying (GetParam());
        ASSERT_NE (loader, nullptr);
        ASSERT_TRUE (host::setSavedDocument (*loader, *document, error)) << context << ": " << error;
        processSilence (*loader);
        expectAMinorByHand (*loader, context);

        // Saving again from the loader is how the link settings are read back: they must have been
        // kept by the plug-in, not merely accepted on loading.
        const auto reloaded = host::savedDocument (*loader, error);
        ASSERT_TRUE (reloaded.has_value()) << context << ": " << error;
        const auto xml = juce::AudioProcessor::getXmlFromBinary (reloaded->getData(), static_cast<int> (reloaded->getSize()));
        // getXmlFromBinary gives null for data that is not in JUCE's binary XML form, and the
        // checks below dereference the result.
        ASSERT_NE (xml, nullptr) << context;
        EXPECT_EQ (xml->getTagName(), "HALVORA_KEY") << context;
        EXPECT_EQ (xml->getIntAttribute ("link_group"), 3) << context;
        EXPECT_EQ (xml->getIntAttribute ("link_follow"), 9) << context;
    }
}

TEST_P (HostedPlugin, PlaysTheDemoClipWithARunningTransport)
{
    const juce::File demo (BRACKMOOR_DEMO_CLIP);
    // The same instance plays the clip twice, first with a transport and then without one.
    for (const bool transport : { true, false })
    {
        host::PlayOptions options;
        options.blockSize = 480;
        options.bpm = 96.0;
        options.withTransport = transport;
        options.seconds = 8.0;
        juce::String error;
        const auto report = host::playFile (*plugin, demo, options, error);
        ASSERT_TRUE (report.has_value()) << error;
        // 8 s at 44100 Hz is 352800 samples, which is exactly 735 blocks of 480.
        EXPECT_EQ (report->samples, 8 * 44100);
        EXPECT_TRUE (report->bitExact);
        // Silence would also pass as bit exact, so the clip has to contain an audible signal.
        EXPECT_GT (report->peak, 0.1f);
    }
}

INSTANTIATE_TEST_SUITE_P (Formats, HostedPlugin, ::testing::ValuesIn (testsupport::hostedFormats), testsupport::formatName);
