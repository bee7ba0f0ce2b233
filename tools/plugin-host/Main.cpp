// plugin-host: loads a VST3 bundle as a host would, prints what the host sees, and can play an
// audio file through it with a simulated transport.

#include "host/PluginHost.h"

#include <iostream>

namespace
{
int usage()
{
    std::cerr << "usage: plugin-host info [BUNDLE]\n"
                 "       plugin-host play [--bundle BUNDLE] [--block N] [--bpm BPM] [--no-transport] [--seconds S] FILE\n"
                 "BUNDLE defaults to the installed " << host::installedBundle().getFullPathName() << "\n";
    return 2;
}

int run (const juce::StringArray& args)
{
    if (args.isEmpty())
        return usage();

    juce::File bundle = host::installedBundle();
    host::PlayOptions options;
    juce::StringArray positional;
    for (int i = 1; i < args.size(); ++i)
    {
        const auto& a = args[i];
        const bool hasValue = i + 1 < args.size();
        if (a == "--bundle" && hasValue) bundle = juce::File::getCurrentWorkingDirectory().getChildFile (args[++i]);
        else if (a == "--block" && hasValue) options.blockSize = args[++i].getIntValue();
        else if (a == "--bpm" && hasValue) options.bpm = args[++i].getDoubleValue();
        else if (a == "--seconds" && hasValue) options.seconds = args[++i].getDoubleValue();
        else if (a == "--no-transport") options.withTransport = false;
        else if (a.startsWith ("--")) return usage();
        else positional.add (a);
    }

    if (args[0] == "info")
    {
        if (positional.size() > 1)
            return usage();
        if (positional.size() == 1)
            bundle = juce::File::getCurrentWorkingDirectory().getChildFile (positional[0]);
    }
    else if (args[0] != "play" || positional.size() != 1 || options.blockSize < 1)
        return usage();

    juce::String error;
    auto plugin = host::loadPlugin (bundle, 48000.0, options.blockSize, error);
    if (plugin == nullptr)
    {
        std::cerr << "plugin-host: " << error << "\n";
        return 1;
    }

    if (args[0] == "info")
    {
        std::cout << "Bundle:    " << bundle.getFullPathName() << "\n" << host::describePlugin (*plugin);
        return 0;
    }

    const auto report = host::playFile (*plugin, juce::File::getCurrentWorkingDirectory().getChildFile (positional[0]), options, error);
    if (! report)
    {
        std::cerr << "plugin-host: " << error << "\n";
        return 1;
    }
    std::cout << "Played " << report->samples << " samples (" << juce::String (report->samples / report->sampleRate, 1)
              << " s) of " << report->channels << " channels at " << report->sampleRate << " Hz in blocks of "
              << options.blockSize << "\n"
              << "Output peak " << report->peak << ", " << (report->bitExact ? "bit-exact pass-through" : "OUTPUT DIFFERS FROM INPUT")
              << "\n";
    plugin->releaseResources();
    return report->bitExact ? 0 : 1;
}
} // namespace

int main (int argc, char* argv[])
{
    juce::ScopedJuceInitialiser_GUI juce;
    juce::StringArray args;
    for (int i = 1; i < argc; ++i)
        args.add (juce::String::fromUTF8 (argv[i]));
    return run (args);
}
