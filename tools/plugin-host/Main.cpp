// plugin-host: loads a VST3 or LV2 bundle as a host would, prints what the host sees, and can play an
// audio file through it with a simulated transport, also as a running host with the plug-in's
// Link switched to automatic sending, and watch a Link group from a second instance.

#include "analysis/ResultTerms.h"
#include "host/PluginHost.h"

#include <iostream>
#include <string_view>

namespace
{
// The defaults quoted in this text are set elsewhere, in Options and in linkWatch's fallback of 10
// seconds, so a change there needs one here too.
const char* usageText =
    "Usage: plugin-host info [BUNDLE]\n"
    "  or:  plugin-host play [--bundle BUNDLE] [--block N] [--bpm BPM] [--no-transport] [--seconds S] FILE\n"
    "  or:  plugin-host link-send [--bundle BUNDLE] [--group G] [--speed X] [--hold S] [--block N] [--bpm BPM] [--seconds S] FILE\n"
    "  or:  plugin-host link-watch [--bundle BUNDLE] [--group G] [--seconds S] [--until-file FILE]\n"
    "  or:  plugin-host --help | --version\n"
    "Loads the Brackmoor Key plug-in as a host does: info prints what the host sees, play plays an\n"
    "audio file through it and checks that it passes through unchanged.\n"
    "BUNDLE (a .vst3 or .lv2 bundle) defaults to the one installed for the user,\n"
    "~/.vst3/BrackmoorKey.vst3.\n"
    "link-send plays FILE at X times real time (default 1) with the plug-in in Link group G (1..4 for\n"
    "A..D, default 1) sending key and tempo automatically, keeps the host running S seconds more\n"
    "(default 1) and prints what the group then holds. link-watch runs a second instance in group G\n"
    "for S seconds (default 10) or until FILE exists, printing what the group holds whenever it\n"
    "changes. \"HALVORA_LINK\" chooses the Link area as it does for the plug-in.\n";

// Returns 2 for a wrong command line, while a failed load, a failed run or altered output gives 1,
// so a calling script can tell them apart.
int usage()
{
    std::cerr << usageText;
    return 2;
}

// One set of options serves all commands. run() fills it without asking whether the command uses
// an option, so info accepts --speed and ignores it.
struct Options
{
    juce::File bundle = host::installedBundle();
    host::PlayOptions play;
    int group = 1;
    double speed = 1.0;
    double holdSeconds = 1.0;
    // Stays empty when --seconds is not given, because the commands fall back differently: play
    // and link-send pass on 0.0, link-watch runs for 10 seconds.
    std::optional<double> seconds;
    juce::File untilFile;
    juce::StringArray positional;
};

// What a Link group holds, as this process reads the Link area.
void printGroup (int group)
{
    std::cout << "Link group " << groupLetter (group) << " holds:";
    auto& area = openLinkArea();
    // Groups count from 1 and slots from 0, so group 1 (A) is slot 0 and group 4 (D) is slot 3.
    const auto payload = area.readSlot (group - 1);
    if (! payload)
    {
        std::cout << (area.isUsable() ? " (the slot cannot be read now)\n" : " (no usable Link area)\n");
        return;
    }
    const auto key = host::linkKeyLine (*payload);
    const auto tempo = host::linkTempoLine (*payload);
    // The slot was readable but gave neither a key nor a tempo line, which is a different result
    // from the failed read above.
    if (key.isEmpty() && tempo.isEmpty())
        std::cout << " nothing";
    std::cout << "\n";
    for (const auto& line : { key, tempo })
        if (line.isNotEmpty())
            std::cout << "  " << line << "\n";
    std::cout << std::flush;
}

// Puts the plug-in in the group through its state, plays the file, then reads the group back. The
// state has to be set first, so that the whole file is played with sending switched on.
int linkSend (juce::AudioPluginInstance& plugin, const Options& o)
{
    juce::NamedValueSet link;
    link.set ("link_group", o.group);
    link.set ("link_follow", 15); // follow voice, key and tempo; send automatically
    juce::String error;
    if (! host::setStateAttributes (plugin, link, error))
    {
        std::cerr << "plugin-host: " << error << "\n";
        return 1;
    }

    const auto file = juce::File::getCurrentWorkingDirectory().getChildFile (o.positional[0]);
    // Flushed with endl because playing takes a while: at speed 1 a three-minute file keeps the
    // next line back for three minutes.
    std::cout << "Playing " << file.getFileName() << " through " << plugin.getName() << " in Link group "
              << groupLetter (o.group) << " with automatic sending, at " << o.speed << " times real time"
              << std::endl;
    const auto report = host::playFileInRealTime (plugin, file, o.play, o.speed, o.holdSeconds, error);
    if (! report)
    {
        std::cerr << "plugin-host: " << error << "\n";
        return 1;
    }
    // The cast keeps the division from dropping the fraction: 66150 samples at 44100 Hz print as
    // 1.5 s.
    std::cout << "Played " << juce::String (static_cast<double> (report->samples) / report->sampleRate, 1) << " s, "
              << (report->bitExact ? "bit-exact pass-through" : "OUTPUT DIFFERS FROM INPUT") << "\n";
    // Read after the hold time has passed but before the plug-in releases its resources.
    printGroup (o.group);
    plugin.releaseResources();
    return report->bitExact ? 0 : 1;
}

int linkWatch (juce::AudioPluginInstance& plugin, const Options& o)
{
    // Only a group other than 1 is written to the state; for group 1 the instance keeps the state
    // it was loaded with.
    if (o.group != 1)
    {
        juce::NamedValueSet link;
        link.set ("link_group", o.group);
        juce::String error;
        if (! host::setStateAttributes (plugin, link, error))
        {
            std::cerr << "plugin-host: " << error << "\n";
            return 1;
        }
    }
    host::prepare (plugin, 48000.0, o.play.blockSize);

    std::cout << "Watching Link group " << groupLetter (o.group) << " beside a second instance of "
              << plugin.getName() << std::endl;
    const auto started = juce::Time::getMillisecondCounterHiRes();
    const auto seconds = o.seconds.value_or (10.0);
    // The last line printed for each kind. Both start empty, so the first key or tempo found is
    // printed. An empty line does not reset them, so a key that vanishes and returns unchanged is
    // not printed again.
    juce::String shownKey, shownTempo;
    host::runMessageLoopUntil (
        [&] {
            // Like the plug-in's Link client, this process's own reader finds a shrunk area and
            // grows it back.
            openLinkArea().maintain();
            // An unreadable slot just skips this round, and the next one tries again. The pairs
            // are copied by the loop, so they carry pointers through which the remembered lines
            // are updated.
            if (const auto payload = openLinkArea().readSlot (o.group - 1))
                for (auto [line, shown] : { std::pair { host::linkKeyLine (*payload), &shownKey },
                                            std::pair { host::linkTempoLine (*payload), &shownTempo } })
                    if (line.isNotEmpty() && line != *shown)
                    {
                        *shown = line;
                        std::cout << "  " << line << std::endl;
                    }
            // Whichever comes first ends the watch, so the 10-second default also limits
            // --until-file unless --seconds is given. The test comes after the read, so the group
            // is looked at once even with --seconds 0.
            return (juce::Time::getMillisecondCounterHiRes() - started) / 1000.0 >= seconds
                   || (o.untilFile != juce::File() && o.untilFile.exists());
        },
        50);

    printGroup (o.group);
    plugin.releaseResources();
    return 0;
}

// Parses and checks everything before loading the plug-in, so a wrong command line costs no load.
// args[0] is the command, which is why parsing starts at 1.
int run (const juce::StringArray& args)
{
    if (args.isEmpty())
        return usage();

    Options o;
    const auto cwd = juce::File::getCurrentWorkingDirectory();
    for (int i = 1; i < args.size(); ++i)
    {
        const auto& a = args[i];
        // An option that lacks its value at the end of the line, as in "play a.wav --bpm", matches
        // no branch that needs one and reaches the "--" test, which shows the usage.
        const bool hasValue = i + 1 < args.size();
        if (a == "--bundle" && hasValue)
            o.bundle = cwd.getChildFile (args[++i]);
        else if (a == "--block" && hasValue)
            o.play.blockSize = args[++i].getIntValue();
        else if (a == "--bpm" && hasValue)
            o.play.bpm = args[++i].getDoubleValue();
        else if (a == "--seconds" && hasValue)
            o.seconds = args[++i].getDoubleValue();
        else if (a == "--no-transport")
            o.play.withTransport = false;
        else if (a == "--group" && hasValue)
            o.group = args[++i].getIntValue();
        else if (a == "--speed" && hasValue)
            o.speed = args[++i].getDoubleValue();
        else if (a == "--hold" && hasValue)
            o.holdSeconds = args[++i].getDoubleValue();
        else if (a == "--until-file" && hasValue)
            o.untilFile = cwd.getChildFile (args[++i]);
        else if (a.startsWith ("--"))
            return usage();
        else
            o.positional.add (a);
    }
    o.play.seconds = o.seconds.value_or (0.0);

    const auto& command = args[0];
    if (command == "info")
    {
        if (o.positional.size() > 1)
            return usage();
        // A bundle named without an option wins over --bundle.
        if (o.positional.size() == 1)
            o.bundle = cwd.getChildFile (o.positional[0]);
    }
    else if (command == "play" || command == "link-send")
    {
        // Exactly one file is required here, which lets linkSend and the play code below use
        // positional[0] unchecked.
        if (o.positional.size() != 1 || o.play.blockSize < 1)
            return usage();
    }
    else if (command != "link-watch" || ! o.positional.isEmpty() || o.play.blockSize < 1)
        return usage();

    // Unknown commands have been turned away by now. This range keeps the slot index, group - 1,
    // within 0 to 3.
    if ((command == "link-send" || command == "link-watch") && (o.group < 1 || o.group > 4))
        return usage();

    juce::String error;
    auto plugin = host::loadPlugin (o.bundle, 48000.0, o.play.blockSize, error);
    if (plugin == nullptr)
    {
        std::cerr << "plugin-host: " << error << "\n";
        return 1;
    }

    if (command == "info")
    {
        std::cout << "Bundle:    " << o.bundle.getFullPathName() << "\n"
                  << host::describePlugin (*plugin);
        return 0;
    }
    if (command == "link-send")
        return linkSend (*plugin, o);
    if (command == "link-watch")
        return linkWatch (*plugin, o);

    // Only play gets this far, as the other commands have returned.
    const auto report = host::playFile (*plugin, cwd.getChildFile (o.positional[0]), o.play, error);
    if (! report)
    {
        std::cerr << "plugin-host: " << error << "\n";
        return 1;
    }
    std::cout << "Played " << report->samples << " samples (" << juce::String (report->samples / report->sampleRate, 1)
              << " s) of " << report->channels << " channels at " << report->sampleRate << " Hz in blocks of "
              << o.play.blockSize << "\n"
              << "Output peak " << report->peak << ", " << (report->bitExact ? "bit-exact pass-through" : "OUTPUT DIFFERS FROM INPUT")
              << "\n";
    plugin->releaseResources();
    return report->bitExact ? 0 : 1;
}
} // namespace

int main (int argc, char* argv[])
{
    // Answered before JUCE starts, so that they need no display.
    if (argc == 2 && (std::string_view (argv[1]) == "--help" || std::string_view (argv[1]) == "-h"))
    {
        std::cout << usageText;
        return 0;
    }
    // Both early answers need to be the sole argument; "--version x" goes on to run(), which knows
    // no such command and shows the usage.
    if (argc == 2 && std::string_view (argv[1]) == "--version")
    {
        std::cout << "plugin-host " BRACKMOOR_VERSION "\n";
        return 0;
    }

    // Must outlive the plug-in, which run() creates and lets go before it returns.
    juce::ScopedJuceInitialiser_GUI juce;
    juce::StringArray args;
    for (int i = 1; i < argc; ++i)
        args.add (juce::String::fromUTF8 (argv[i]));
    return run (args);
}
