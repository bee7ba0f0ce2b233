#include "host/PluginHost.h"

#include <cmath>

namespace host
{
juce::Optional<juce::AudioPlayHead::PositionInfo> SimulatedPlayHead::getPosition() const
{
    if (! transport.hasPosition)
        return {};

    PositionInfo info;
    info.setIsPlaying (transport.playing);
    if (transport.hasTimeInSamples)
        info.setTimeInSamples (transport.timeInSamples);
    if (transport.bpm)
        info.setBpm (*transport.bpm);
    return info;
}

juce::File installedBundle()
{
    return juce::File::getSpecialLocation (juce::File::userHomeDirectory).getChildFile (".vst3/BrackmoorKey.vst3");
}

std::unique_ptr<juce::AudioPluginInstance> loadPlugin (const juce::File& bundle, double sampleRate, int blockSize,
                                                       juce::String& error)
{
    if (! bundle.exists())
    {
        error = "no plug-in bundle at " + bundle.getFullPathName();
        return {};
    }

    juce::VST3PluginFormat format;
    juce::OwnedArray<juce::PluginDescription> types;
    format.findAllTypesForFile (types, bundle.getFullPathName());
    if (types.isEmpty())
    {
        error = "no VST3 plug-in class found in " + bundle.getFullPathName();
        return {};
    }

    return format.createInstanceFromDescription (*types[0], sampleRate, blockSize, error);
}

namespace
{
juce::String describeBus (const juce::AudioProcessor::Bus& bus)
{
    return "\"" + bus.getName() + "\" " + bus.getCurrentLayout().getDescription()
           + (bus.isEnabled() ? "" : " (disabled)");
}

juce::String describeLayout (juce::AudioChannelSet in, juce::AudioChannelSet out)
{
    return in.getDescription() + " in, " + out.getDescription() + " out";
}
} // namespace

juce::StringArray valueStrings (const juce::AudioProcessorParameter& p)
{
    juce::StringArray texts;
    const int steps = p.getNumSteps();
    if (p.isDiscrete() && steps >= 2 && steps <= 128)
        for (int i = 0; i < steps; ++i)
            texts.add (p.getText (static_cast<float> (i) / static_cast<float> (steps - 1), 64));
    return texts;
}

juce::String describePlugin (juce::AudioPluginInstance& plugin)
{
    const auto d = plugin.getPluginDescription();
    juce::String s;
    s << "Name:      " << d.name << "\n"
      << "Vendor:    " << d.manufacturerName << "\n"
      << "Version:   " << d.version << "\n"
      << "Category:  " << d.category << "\n"
      << "Format:    " << d.pluginFormatName << (d.isInstrument ? " instrument" : " effect") << "\n"
      << "MIDI:      " << (plugin.acceptsMidi() ? "in " : "") << (plugin.producesMidi() ? "out" : "")
      << (plugin.acceptsMidi() || plugin.producesMidi() ? "" : "none") << "\n";

    for (bool isInput : { true, false })
        for (int i = 0; i < plugin.getBusCount (isInput); ++i)
            s << (isInput ? "Input:     " : "Output:    ") << describeBus (*plugin.getBus (isInput, i)) << "\n";

    const std::pair<juce::AudioChannelSet, juce::AudioChannelSet> layouts[] = {
        { juce::AudioChannelSet::mono(), juce::AudioChannelSet::mono() },
        { juce::AudioChannelSet::stereo(), juce::AudioChannelSet::stereo() },
        { juce::AudioChannelSet::stereo(), juce::AudioChannelSet::mono() },
        { juce::AudioChannelSet::mono(), juce::AudioChannelSet::stereo() },
    };
    for (const auto& [in, out] : layouts)
    {
        juce::AudioProcessor::BusesLayout layout;
        layout.inputBuses.add (in);
        layout.outputBuses.add (out);
        s << "Layout:    " << describeLayout (in, out) << ": "
          << (plugin.checkBusesLayoutSupported (layout) ? "accepted" : "refused") << "\n";
    }

    s << "Latency:   " << plugin.getLatencySamples() << " samples\n"
      << "Tail:      " << plugin.getTailLengthSeconds() << " s\n"
      << "Programs:  " << plugin.getNumPrograms();
    for (int i = 0; i < plugin.getNumPrograms(); ++i)
        s << (i == 0 ? " (" : ", ") << "\"" << plugin.getProgramName (i) << "\"" << (i == plugin.getNumPrograms() - 1 ? ")" : "");
    s << "\n";

    const auto& parameters = plugin.getParameters();
    s << "Parameters: " << parameters.size() << "\n";
    for (auto* p : parameters)
    {
        s << "  " << p->getParameterIndex() << ". \"" << p->getName (64) << "\" = " << p->getCurrentValueAsText()
          << " (default " << p->getText (p->getDefaultValue(), 64) << ")";
        if (p == plugin.getBypassParameter())
            s << " [the host's bypass switch]";
        else if (const auto choices = valueStrings (*p); ! choices.isEmpty())
            s << " choices: " << choices.joinIntoString (" | ");
        s << "\n";
    }
    return s;
}

void prepare (juce::AudioPluginInstance& plugin, double sampleRate, int blockSize)
{
    plugin.releaseResources();
    plugin.setRateAndBufferSizeDetails (sampleRate, blockSize);
    plugin.prepareToPlay (sampleRate, blockSize);
}

void processWithTransport (juce::AudioPluginInstance& plugin, SimulatedPlayHead& playHead,
                           juce::AudioBuffer<float>& buffer, bool hostBypassed)
{
    plugin.setPlayHead (&playHead);
    juce::MidiBuffer midi;
    if (hostBypassed)
        plugin.processBlockBypassed (buffer, midi);
    else
        plugin.processBlock (buffer, midi);
}

std::optional<PlayReport> playFile (juce::AudioPluginInstance& plugin, const juce::File& file,
                                    const PlayOptions& options, juce::String& error)
{
    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    std::unique_ptr<juce::AudioFormatReader> reader (formats.createReaderFor (file));
    if (reader == nullptr)
    {
        error = file.existsAsFile() ? "not a readable audio file: " + file.getFullPathName()
                                    : "no such file: " + file.getFullPathName();
        return std::nullopt;
    }

    const int channels = plugin.getTotalNumInputChannels() > 0 ? plugin.getTotalNumInputChannels() : 2;
    const int blockSize = juce::jmax (1, options.blockSize);
    prepare (plugin, reader->sampleRate, blockSize);

    std::int64_t total = reader->lengthInSamples;
    if (options.seconds > 0.0)
        total = std::min (total, static_cast<std::int64_t> (options.seconds * reader->sampleRate));

    SimulatedPlayHead playHead;
    playHead.transport.hasPosition = options.withTransport;
    playHead.transport.playing = true;
    playHead.transport.bpm = options.bpm;

    PlayReport report;
    report.channels = channels;
    report.sampleRate = reader->sampleRate;

    juce::AudioBuffer<float> input (channels, blockSize), buffer (channels, blockSize);
    for (std::int64_t start = 0; start < total; start += blockSize)
    {
        const int n = static_cast<int> (std::min<std::int64_t> (blockSize, total - start));
        input.setSize (channels, n, false, false, true);
        reader->read (&input, 0, n, start, true, true);
        if (reader->numChannels == 1 && channels > 1)
            input.copyFrom (1, 0, input, 0, 0, n);

        buffer.makeCopyOf (input, true);
        playHead.transport.timeInSamples = start;
        processWithTransport (plugin, playHead, buffer);

        for (int c = 0; c < channels; ++c)
            for (int j = 0; j < n; ++j)
            {
                const float in = input.getSample (c, j);
                const float out = buffer.getSample (c, j);
                const float expected = std::isfinite (in) ? in : 0.0f;
                if (std::memcmp (&out, &expected, sizeof out) != 0)
                    report.bitExact = false;
                report.peak = std::max (report.peak, std::abs (out));
            }
        report.samples += n;
    }
    return report;
}
} // namespace host
