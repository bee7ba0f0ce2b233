#pragma once

#include "link/LinkArea.h"

#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_audio_processors/juce_audio_processors.h>

#include <functional>
#include <memory>
#include <optional>

// A small VST3 and LV2 host: loads a bundle through JUCE's hosting of either format, reports what
// a host sees, and plays audio through the plug-in with a simulated transport. Used by the tools
// and the tests.
namespace host
{
enum class Format
{
    vst3,
    lv2
};

// The format of a bundle, by its name: ".lv2" bundles are LV2, everything else VST3.
Format formatOf (const juce::File& bundle);
juce::String formatName (Format format);

// The transport a host would report to the plug-in for the next block.
struct Transport
{
    bool hasPosition = true; // false: the play head returns no position at all
    bool playing = false;
    bool hasTimeInSamples = true;
    std::int64_t timeInSamples = 0;
    std::optional<double> bpm;
};

class SimulatedPlayHead final : public juce::AudioPlayHead
{
public:
    juce::Optional<PositionInfo> getPosition() const override;
    Transport transport;
};

// The bundle installed for the current user (~/.vst3/BrackmoorKey.vst3 or ~/.lv2/BrackmoorKey.lv2).
juce::File installedBundle (Format format = Format::vst3);

// Loads the first plug-in of a .vst3 or .lv2 bundle, not yet prepared (so its bus layouts can
// still be queried: a VST3 plug-in answers layout questions only while inactive). An LV2 host
// finds plug-ins by URI, the first bundle in its search path winning (~/.lv2 before
// /usr/lib/lv2): a bundle whose plug-in is already installed under the same URI elsewhere cannot
// be loaded, and error says which bundle is in the way.
std::unique_ptr<juce::AudioPluginInstance> loadPlugin (const juce::File& bundle, double sampleRate, int blockSize,
                                                       juce::String& error);

// The texts of every step of a discrete parameter, as a host lists them (empty for continuous ones).
juce::StringArray valueStrings (const juce::AudioProcessorParameter& parameter);

// (Re)prepares the plug-in for a rate and maximum block size, as a host does before playing.
void prepare (juce::AudioPluginInstance& plugin, double sampleRate, int blockSize);

// Multi-line report of what a host sees: identity, buses and layouts, parameters, latency.
// Call it on an unprepared plug-in.
juce::String describePlugin (juce::AudioPluginInstance& plugin);

// Processes one block through the plug-in with the given transport, as a host's audio thread would.
void processWithTransport (juce::AudioPluginInstance& plugin, SimulatedPlayHead& playHead,
                           juce::AudioBuffer<float>& buffer, bool hostBypassed = false);

struct PlayOptions
{
    int blockSize = 512;
    std::optional<double> bpm;
    bool withTransport = true; // false: the play head gives no position
    double seconds = 0.0;      // 0: the whole file
};

struct PlayReport
{
    std::int64_t samples = 0;
    int channels = 0;
    double sampleRate = 0.0;
    bool bitExact = true; // every output sample equals its input (non-finite inputs as 0)
    float peak = 0.0f;
};

// Plays an audio file through the plug-in in blocks, the transport playing from position 0.
// The plug-in is prepared for the file's rate and block size. Returns nothing when the file cannot
// be read (error says why).
std::optional<PlayReport> playFile (juce::AudioPluginInstance& plugin, const juce::File& file,
                                    const PlayOptions& options, juce::String& error);

// Runs the process's message loop, as a host's main thread does, asking `finished` every
// `intervalMs` milliseconds and returning once it says true. A hosted plug-in's timers and other
// messages run on this loop. JUCE runs the loop only once per process, so a program can call
// this (or playFileInRealTime) only once.
void runMessageLoopUntil (std::function<bool()> finished, int intervalMs = 10);

// Like playFile, but as a running host plays: each block is processed from the message loop when
// it is due, at `speed` times real time (0: all at once), so the plug-in's timers run in between;
// the loop goes on for `holdSeconds` after the last block. `onTurn`, when given, runs at every turn of the loop.
std::optional<PlayReport> playFileInRealTime (juce::AudioPluginInstance& plugin, const juce::File& file,
                                              const PlayOptions& options, double speed, double holdSeconds,
                                              juce::String& error, std::function<void()> onTurn = {});

// The plug-in's own saved document inside the state a host stores for it (getStateInformation):
// a VST3 host state holds it in Base64 in its "IComponent" element, an LV2 host state (Turtle)
// in Base64 under the plug-in's "<URI>:StateString" property, as JUCE's plug-ins save it. The same
// document loads into either format with setSavedDocument, as a DAW restores a saved project.
// Both return nothing (false) when the host state cannot be read that way (error says why).
std::optional<juce::MemoryBlock> savedDocument (juce::AudioPluginInstance& plugin, juce::String& error);
std::optional<juce::MemoryBlock> savedDocument (const juce::MemoryBlock& hostState, const juce::PluginDescription& plugin,
                                                juce::String& error);
bool setSavedDocument (juce::AudioPluginInstance& plugin, const juce::MemoryBlock& document, juce::String& error);

// Changes attributes of the plug-in's own saved document (its root element) through the state a
// host stores for it: reads the document, edits it and loads it again. Works for plug-ins that
// save XML with JUCE's copyXmlToBinary. Returns false when the state cannot be read that way
// (error says why).
bool setStateAttributes (juce::AudioPluginInstance& plugin, const juce::NamedValueSet& attributes, juce::String& error);

// What a Link group holds, in the words of the plug-in's Link menu: "Key A minor from Key" and
// "Tempo 96.0 BPM from Key", each with its version; empty when the group holds no key (tempo).
juce::String linkKeyLine (const LinkPayload& payload);
juce::String linkTempoLine (const LinkPayload& payload);
} // namespace host
