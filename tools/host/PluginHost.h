#pragma once

#include "link/LinkArea.h"

#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_audio_processors/juce_audio_processors.h>

#include <functional>
#include <memory>
#include <optional>

// A small VST3 host: loads a bundle through JUCE's VST3 hosting, reports what a host sees, and
// plays audio through the plug-in with a simulated transport. Used by the tools and the tests.
namespace host
{
// The transport a host would report to the plug-in for the next block.
struct Transport
{
    bool hasPosition = true;     // false: the play head returns no position at all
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

// The bundle installed for the current user (~/.vst3/BrackmoorKey.vst3).
juce::File installedBundle();

// Loads the first plug-in class of a .vst3 bundle, not yet prepared (so its bus layouts can still
// be queried: a VST3 plug-in answers layout questions only while inactive).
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
    bool bitExact = true;      // every output sample equals its input (non-finite inputs as 0)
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

// Changes attributes of the plug-in's own saved document (its root element) through the state a
// host stores for it, as a DAW restores a saved project: reads the host state, edits the plug-in's
// part and sets the state again. Works for plug-ins that save XML with JUCE's copyXmlToBinary.
// Returns false when the state cannot be read that way (error says why).
bool setStateAttributes (juce::AudioPluginInstance& plugin, const juce::NamedValueSet& attributes, juce::String& error);

// The group (1..4) that a Link settings document names "A".."D".
juce::String linkGroupLetter (int group);

// What a Link group holds, in the words of the plug-in's Link menu: "Key A minor from Key" and
// "Tempo 96.0 BPM from Key", each with its version; empty when the group holds no key (tempo).
juce::String linkKeyLine (const LinkPayload& payload);
juce::String linkTempoLine (const LinkPayload& payload);
} // namespace host
