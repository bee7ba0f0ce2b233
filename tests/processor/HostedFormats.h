#pragma once

// The plug-in formats that the hosted tests load through JUCE's hosting, as a DAW loads them: the
// built bundle of each, with what a host sees differently in it. A hosted test runs once per
// format: INSTANTIATE_TEST_SUITE_P (Formats, Suite, ::testing::ValuesIn (testsupport::hostedFormats),
// testsupport::formatName).
#include "host/PluginHost.h"

#include <gtest/gtest.h>

#include <array>
#include <ostream>
#include <string>

namespace testsupport
{
struct HostedFormat
{
    const char* name;
    const char* bundle;
    const char* category; // what the host lists the plug-in under
    const char* version;  // what JUCE's hosting reports: its LV2 side reads none (lv2info shows it)
    bool mono;            // mono layouts: an LV2 plug-in's ports are fixed, stereo here
    // The plug-in's own five parameters in the host's order: a VST3 host keeps the plug-in's, an
    // LV2 host takes them from the bundle's description, where lilv sorts them by URI.
    std::array<const char*, 5> parameters;

    std::unique_ptr<juce::AudioPluginInstance> load (double sampleRate = 48000.0, int blockSize = 512) const
    {
        juce::String error;
        auto plugin = host::loadPlugin (juce::File (bundle), sampleRate, blockSize, error);
        EXPECT_NE (plugin, nullptr) << name << ": " << error;
        return plugin;
    }
};

inline const std::array<HostedFormat, 2> hostedFormats {
    HostedFormat { "VST3", BRACKMOOR_VST3_BUNDLE, "Fx|Analyzer", "1.0.3", true, { "Listen", "Root", "Scale", "Bypass", "Key override" } },
    HostedFormat { "LV2", BRACKMOOR_LV2_BUNDLE, "Analyser Plugin", "", false, { "Bypass", "Listen", "Key override", "Root", "Scale" } },
};

inline std::string formatName (const ::testing::TestParamInfo<HostedFormat>& info)
{
    return info.param.name;
}

// How GoogleTest (and so CTest) names a format.
inline void PrintTo (const HostedFormat& format, std::ostream* out)
{
    *out << format.name;
}

// The plug-in's own parameters, in the host's order: all but the host's bypass switch.
inline juce::Array<juce::AudioProcessorParameter*> ownParameters (juce::AudioPluginInstance& plugin)
{
    juce::Array<juce::AudioProcessorParameter*> own;
    for (auto* p : plugin.getParameters())
        if (p != plugin.getBypassParameter())
            own.add (p);
    return own;
}

// One of the plug-in's own parameters by the name the host shows ("Listen", "Root", "Scale",
// "Bypass", "Key override").
inline juce::AudioProcessorParameter& parameterNamed (juce::AudioPluginInstance& plugin, const juce::String& name)
{
    for (auto* p : ownParameters (plugin))
        if (p->getName (64) == name)
            return *p;
    ADD_FAILURE() << "no parameter named " << name;
    return *plugin.getParameters().getFirst();
}

// A block of silence, as a running host processes between the user's actions: an LV2 host hands
// parameter changes to the plug-in, and learns of the plug-in's, only with a block.
inline void processSilence (juce::AudioPluginInstance& plugin)
{
    juce::AudioBuffer<float> buffer (2, 512);
    buffer.clear();
    juce::MidiBuffer midi;
    plugin.processBlock (buffer, midi);
}
} // namespace testsupport
