// The built VST3 bundle, loaded through JUCE's VST3 hosting as a DAW would load it.
#include "host/PluginHost.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

namespace
{
// Every test starts with its own instance from the VST3 bundle whose path the build supplies as a
// macro. It is loaded for 48 kHz and 512 samples; tests that need other block sizes prepare it
// again.
class HostedPlugin : public ::testing::Test
{
protected:
    void SetUp() override
    {
        juce::String error;
        plugin = host::loadPlugin (juce::File (BRACKMOOR_VST3_BUNDLE), 48000.0, 512, error);
        // Prints the loader's error text, and ends the test before its body can use a null
        // pointer.
        ASSERT_NE (plugin, nullptr) << error;
    }

    void TearDown() override
    {
        // Needed because TearDown is still called when loading failed in SetUp.
        if (plugin != nullptr)
            plugin->releaseResources();
    }

    std::unique_ptr<juce::AudioPluginInstance> plugin;
};

// One bus in each direction, the same shape as the plug-in's single input and output.
juce::AudioProcessor::BusesLayout layoutOf (juce::AudioChannelSet in, juce::AudioChannelSet out)
{
    juce::AudioProcessor::BusesLayout layout;
    layout.inputBuses.add (in);
    layout.outputBuses.add (out);
    return layout;
}
} // namespace

TEST_F (HostedPlugin, IdentityBusesAndLatency)
{
    const auto d = plugin->getPluginDescription();
    EXPECT_EQ (d.name, "Brackmoor Key");
    EXPECT_EQ (d.manufacturerName, "Brackmoor Audio");
    EXPECT_EQ (d.version, "1.0.3");
    EXPECT_EQ (d.category, "Fx|Analyzer");
    EXPECT_FALSE (d.isInstrument);
    EXPECT_FALSE (plugin->acceptsMidi());
    EXPECT_FALSE (plugin->producesMidi());
    EXPECT_EQ (plugin->getLatencySamples(), 0);

    // The bus lookups that follow are only valid if these counts hold, hence ASSERT.
    ASSERT_EQ (plugin->getBusCount (true), 1);
    ASSERT_EQ (plugin->getBusCount (false), 1);
    EXPECT_EQ (plugin->getBus (true, 0)->getName(), "Vocal");
    EXPECT_EQ (plugin->getBus (false, 0)->getName(), "Output");
    EXPECT_EQ (plugin->getBus (true, 0)->getCurrentLayout(), juce::AudioChannelSet::stereo());

    using S = juce::AudioChannelSet;
    // The channel counts must match: mono to mono and stereo to stereo are accepted, stereo to
    // mono is refused.
    EXPECT_TRUE (plugin->checkBusesLayoutSupported (layoutOf (S::mono(), S::mono())));
    EXPECT_TRUE (plugin->checkBusesLayoutSupported (layoutOf (S::stereo(), S::stereo())));
    EXPECT_FALSE (plugin->checkBusesLayoutSupported (layoutOf (S::stereo(), S::mono())));

    host::prepare (*plugin, 48000.0, 512);
    // Asked a second time because preparing is a point at which a plug-in may report a new
    // latency.
    EXPECT_EQ (plugin->getLatencySamples(), 0);
}

TEST_F (HostedPlugin, FiveParametersWithTheirChoices)
{
    // The rows stand in the order of the plug-in's parameter indexes, since the loop below pairs
    // row i with parameter i. Reordering either side breaks the test.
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

    // The VST3 client adds the host's own bypass as a sixth parameter, separate from "Bypass".
    const auto& parameters = plugin->getParameters();
    // Fatal, as indexes up to 5 are read next.
    ASSERT_EQ (parameters.size(), 6);
    // The host's bypass must come last; that keeps the plug-in's own parameters at 0 to 4, the
    // indexes that the state test also relies on.
    EXPECT_EQ (parameters[5], plugin->getBypassParameter());
    for (int i = 0; i < 5; ++i)
    {
        const auto& e = expected[i];
        auto* p = parameters[i];
        EXPECT_EQ (p->getName (64), e.name);
        EXPECT_EQ (host::valueStrings (*p), e.values) << e.name;
        EXPECT_EQ (p->getText (p->getDefaultValue(), 64), e.defaultText) << e.name;
    }
}

TEST_F (HostedPlugin, AudioPassesBitExactWithNonFiniteSamplesAsZero)
{
    for (const int blockSize : { 1, 64, 512, 1031 })
    {
        // Prepared again for each size, so that no block is larger than what was announced.
        host::prepare (*plugin, 48000.0, blockSize);
        host::SimulatedPlayHead head;
        head.transport.playing = true;
        head.transport.bpm = 120.0;
        juce::Random random (blockSize);

        for (int b = 0; b < 20; ++b)
        {
            juce::AudioBuffer<float> input (2, blockSize);
            // nextFloat gives 0 up to but not including 1, so the noise covers -1 up to but not
            // including 1.
            for (int c = 0; c < 2; ++c)
                for (int j = 0; j < blockSize; ++j)
                    input.setSample (c, j, random.nextFloat() * 2.0f - 1.0f);
            // Special values: non-finite ones must come out as 0, the rest unchanged.
            const float specials[] = { std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                                       -std::numeric_limits<float>::infinity(), 1e-42f, -0.0f, 3.5f };
            // Sample position and channel both follow from s. For the last block, b = 19, the
            // final special 3.5f goes to channel 1 at 35 + 19 = 54, which still fits the 64-sample
            // size without wrapping.
            for (int s = 0; s < 6 && s < blockSize; ++s)
                input.setSample (s % 2, (s * 7 + b) % blockSize, specials[s]);

            // The plug-in works in place, so the untouched input is kept to compare against.
            auto buffer = input;
            head.transport.timeInSamples = b * blockSize;
            host::processWithTransport (*plugin, head, buffer);

            for (int c = 0; c < 2; ++c)
                for (int j = 0; j < blockSize; ++j)
                {
                    const float in = input.getSample (c, j);
                    // The tiny 1e-42f, the negative zero and the 3.5f beyond full scale are all
                    // finite, so flushing, normalising or clipping any of them fails the test.
                    const float expectedOut = std::isfinite (in) ? in : 0.0f;
                    const float out = buffer.getSample (c, j);
                    ASSERT_EQ (std::memcmp (&out, &expectedOut, sizeof out), 0)
                        << "block size " << blockSize << ", channel " << c << ", sample " << j << ": " << in << " -> " << out;
                }
        }
    }
}

TEST_F (HostedPlugin, StateRoundTripsThroughTheHost)
{
    auto& parameters = plugin->getParameters();
    // Index 9 of the twelve roots, counted from C = 0, scaled by the highest index 11.
    parameters[1]->setValueNotifyingHost (9.0f / 11.0f); // root A
    parameters[2]->setValueNotifyingHost (1.0f);         // minor
    parameters[4]->setValueNotifyingHost (1.0f);         // Manual
    juce::MemoryBlock state;
    // No block is processed between setting the parameters and saving, so the state must already
    // hold the new values.
    plugin->getStateInformation (state);

    juce::String error;
    auto other = host::loadPlugin (juce::File (BRACKMOOR_VST3_BUNDLE), 48000.0, 512, error);
    ASSERT_NE (other, nullptr) << error;
    other->setStateInformation (state.getData(), static_cast<int> (state.getSize()));
    // Raw values are compared exactly, without tolerance. The loop stops before index 5, the
    // host's own bypass.
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ (other->getParameters()[i]->getValue(), parameters[i]->getValue()) << i;
    EXPECT_EQ (other->getParameters()[1]->getCurrentValueAsText(), "A");

    // Garbage from the host changes nothing and never crashes.
    juce::Random random (3);
    for (int n = 0; n < 50; ++n)
    {
        // nextInt excludes its limit, so sizes are 0 to 399 bytes.
        juce::MemoryBlock junk (static_cast<size_t> (random.nextInt (400)));
        random.fillBitsRandomly (junk.getData(), junk.getSize());
        other->setStateInformation (junk.getData(), static_cast<int> (junk.getSize()));
    }
    // Root A is not the default C, so a fall back to defaults would be noticed as well.
    EXPECT_EQ (other->getParameters()[1]->getCurrentValueAsText(), "A");
}

TEST_F (HostedPlugin, PlaysTheDemoClipWithARunningTransport)
{
    const juce::File demo (BRACKMOOR_DEMO_CLIP);
    // Output must equal input whether or not the host offers a transport.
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
        // 8 × 44100 = 352800 samples, so a clip that ended early would fail here.
        EXPECT_EQ (report->samples, 8 * 44100);
        EXPECT_TRUE (report->bitExact);
        // Keeps a silent clip from making the bit-exact check meaningless.
        EXPECT_GT (report->peak, 0.1f);
    }
}
