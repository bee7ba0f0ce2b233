/*
 * Turns a plug-in bundle into a running instance, drives it with audio blocks and a made-up
 * transport, and reads or edits the state it saves. Both file players share one block-by-block
 * playback object: the quick one loops over it directly, the real-time one steps it from timer
 * callbacks in the message loop, so loading and preparing come before any block. State edits go
 * the other way round: the host's state is fetched, the plug-in's own document is cut out of it,
 * changed, put back in the same place and handed to the plug-in again. Failures come back as an
 * empty result or false, with the reason in a string the caller passes in.
 */
#include "host/PluginHost.h"

#include "analysis/KeyRanking.h"
#include "analysis/ResultTerms.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace host
{
juce::Optional<juce::AudioPlayHead::PositionInfo> SimulatedPlayHead::getPosition() const
{
    // An empty result tells the plug-in that the host knows no position, which is different from a
    // position at time 0.
    if (! transport.hasPosition)
        return {};

    PositionInfo info;
    info.setIsPlaying (transport.playing);
    // Fields left unset stay absent in the PositionInfo, so the plug-in can tell an unknown time
    // or tempo from a real value of 0.
    if (transport.hasTimeInSamples)
        info.setTimeInSamples (transport.timeInSamples);
    if (transport.bpm)
        info.setBpm (*transport.bpm);
    return info;
}

Format formatOf (const juce::File& bundle)
{
    // Only the name is looked at, and its case is ignored, so the bundle need not exist and
    // "X.LV2" counts as LV2 too.
    return bundle.hasFileExtension ("lv2") ? Format::lv2 : Format::vst3;
}

juce::String formatName (Format format)
{
    return format == Format::lv2 ? "LV2" : "VST3";
}

juce::File installedBundle (Format format)
{
    return juce::File::getSpecialLocation (juce::File::userHomeDirectory)
        .getChildFile (format == Format::lv2 ? ".lv2/BrackmoorKey.lv2" : ".vst3/BrackmoorKey.vst3");
}

namespace
{
// Sends what the process writes to its standard error to /dev/null while it exists.
class ScopedSilentStandardError
{
public:
    // The redirection works on the file descriptor, so it covers the whole process: C libraries
    // and other threads are silenced as well while the object lives. With silence false the object
    // does nothing.
    explicit ScopedSilentStandardError (bool silence)
    {
        if (! silence)
            return;
        // Text still in the stdio buffer is flushed first, or it would follow the descriptor to
        // /dev/null.
        std::fflush (stderr);
        saved = ::dup (STDERR_FILENO);
        const int null = ::open ("/dev/null", O_WRONLY | O_CLOEXEC);
        // Redirects only when the old target could be saved, since otherwise there would be no way
        // back.
        if (saved >= 0 && null >= 0)
            ::dup2 (null, STDERR_FILENO);
        // After dup2 the standard error has its own reference to /dev/null, so this extra
        // descriptor can be closed.
        if (null >= 0)
            ::close (null);
    }

    ~ScopedSilentStandardError()
    {
        // A negative value means nothing was saved, either because silence was not asked for or
        // because dup failed, so there is nothing to restore.
        if (saved < 0)
            return;
        // Flushes while the descriptor still points to /dev/null, so that buffered text from the
        // silenced stretch does not show up after the restore.
        std::fflush (stderr);
        ::dup2 (saved, STDERR_FILENO);
        ::close (saved);
    }

    // A copy would restore and close the same saved descriptor a second time.
    ScopedSilentStandardError (const ScopedSilentStandardError&) = delete;
    ScopedSilentStandardError& operator= (const ScopedSilentStandardError&) = delete;

private:
    // Duplicate of the original standard error, owned by this object; -1 when there is none.
    int saved = -1;
};
} // namespace

std::unique_ptr<juce::AudioPluginInstance> loadPlugin (const juce::File& bundle, double sampleRate, int blockSize,
                                                       juce::String& error)
{
    if (! bundle.exists())
    {
        error = "no plug-in bundle at " + bundle.getFullPathName();
        return {};
    }

    const auto format = formatOf (bundle);
    std::unique_ptr<juce::AudioPluginFormat> hosting;
    if (format == Format::lv2)
        hosting = std::make_unique<juce::LV2PluginFormat>();
    else
        hosting = std::make_unique<juce::VST3PluginFormat>();

    // Owns the descriptions found by the scan. They are declared outside the inner block because
    // they are needed after it, while the silence ends with that block, so messages from creating
    // the instance are not hidden.
    juce::OwnedArray<juce::PluginDescription> types;
    {
        // JUCE's LV2 hosting also tries the bundle's path as a plug-in URI, which lilv reports on
        // the standard error as an error of its own; it means nothing here.
        const ScopedSilentStandardError silence (format == Format::lv2);
        hosting->findAllTypesForFile (types, bundle.getFullPathName());
    }
    // An empty list is the only sign of a failed scan, so the error text is put together here. For
    // LV2 it adds the search path, because a plug-in with the same URI found there first also
    // leaves the list empty.
    if (types.isEmpty())
    {
        error = "no " + formatName (format) + " plug-in found in " + bundle.getFullPathName();
        if (format == Format::lv2)
            error << " (or a plug-in with the same URI is installed where LV2 hosts look first: "
                  << hosting->getDefaultLocationsToSearch().toString() << ")";
        return {};
    }

    // Only the first description is used, even when the bundle holds several plug-ins. If creation
    // fails, the result is null and JUCE fills in error.
    return hosting->createInstanceFromDescription (*types[0], sampleRate, blockSize, error);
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
    // At least 2 steps are needed because the loop divides by steps - 1. The upper limit keeps a
    // parameter with a huge step count from producing an endless list.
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
    // Each pair is only asked about as one input and one output bus; the plug-in's current layout
    // is not changed.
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
    // The first name opens the bracket and the last one closes it, so a plug-in without programs
    // prints just the count 0.
    for (int i = 0; i < plugin.getNumPrograms(); ++i)
        s << (i == 0 ? " (" : ", ") << "\"" << plugin.getProgramName (i) << "\"" << (i == plugin.getNumPrograms() - 1 ? ")" : "");
    s << "\n";

    const auto& parameters = plugin.getParameters();
    s << "Parameters: " << parameters.size() << "\n";
    for (auto* p : parameters)
    {
        s << "  " << p->getParameterIndex() << ". \"" << p->getName (64) << "\" = " << p->getCurrentValueAsText()
          << " (default " << p->getText (p->getDefaultValue(), 64) << ")";
        // The bypass parameter gets a label in place of its list of choices.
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
    // Releasing first lets the same instance be prepared again for another rate or block size. The
    // new rate and size are stored before prepareToPlay, so a plug-in that asks for them there
    // gets the new values.
    plugin.releaseResources();
    plugin.setRateAndBufferSizeDetails (sampleRate, blockSize);
    plugin.prepareToPlay (sampleRate, blockSize);
}

void processWithTransport (juce::AudioPluginInstance& plugin, SimulatedPlayHead& playHead,
                           juce::AudioBuffer<float>& buffer, bool hostBypassed)
{
    plugin.setPlayHead (&playHead);
    // The plug-in receives no MIDI, and whatever it writes into this buffer is dropped when the
    // call ends.
    juce::MidiBuffer midi;
    if (hostBypassed)
        plugin.processBlockBypassed (buffer, midi);
    else
        plugin.processBlock (buffer, midi);
}

namespace
{
// An audio file played through the plug-in block by block, the transport playing from position 0.
class FilePlayback
{
public:
    // Must succeed before begin, which reads the rate and length from the reader. Call it once per
    // object, as it registers the formats each time.
    bool open (const juce::File& file, juce::String& error)
    {
        formats.registerBasicFormats();
        reader.reset (formats.createReaderFor (file));
        if (reader == nullptr)
        {
            error = file.existsAsFile() ? "not a readable audio file: " + file.getFullPathName()
                                        : "no such file: " + file.getFullPathName();
            return false;
        }
        return true;
    }

    // Prepares the plug-in for the file's rate and the block size.
    void begin (juce::AudioPluginInstance& p, const PlayOptions& options)
    {
        plugin = &p;
        // A plug-in without inputs, such as an instrument, still gets a stereo buffer to write
        // into.
        channels = plugin->getTotalNumInputChannels() > 0 ? plugin->getTotalNumInputChannels() : 2;
        blockSize = juce::jmax (1, options.blockSize);
        prepare (*plugin, reader->sampleRate, blockSize);

        total = reader->lengthInSamples;
        // Shortens the playback but never extends it past the file: 2.5 seconds at 44100 Hz gives
        // at most 110250 samples.
        if (options.seconds > 0.0)
            total = std::min (total, static_cast<std::int64_t> (options.seconds * reader->sampleRate));

        playHead.transport.hasPosition = options.withTransport;
        playHead.transport.playing = true;
        playHead.transport.bpm = options.bpm;

        report.channels = channels;
        report.sampleRate = reader->sampleRate;
        input.setSize (channels, blockSize);
        buffer.setSize (channels, blockSize);
    }

    // report.samples is both the result and the play position, so next moves playback on just by
    // raising it. An empty file is finished at once.
    bool finished() const noexcept { return report.samples >= total; }
    double secondsPlayed() const noexcept { return static_cast<double> (report.samples) / report.sampleRate; }

    // Plays the next block and compares what comes out with what went in.
    void next()
    {
        const auto start = report.samples;
        // The last block may be shorter: 1000 samples in blocks of 512 are played as 512 and then
        // 488.
        const int n = static_cast<int> (std::min<std::int64_t> (blockSize, total - start));
        // Resizes within the memory allocated in begin, so a short last block needs no new
        // allocation.
        input.setSize (channels, n, false, false, true);
        reader->read (&input, 0, n, start, true, true);
        // A mono file feeds the first two channels alike.
        if (reader->numChannels == 1 && channels > 1)
            input.copyFrom (1, 0, input, 0, 0, n);

        // The plug-in works in place, so it gets a copy and the input stays intact for the
        // comparison below.
        buffer.makeCopyOf (input, true);
        // Has to be set before processing, because the plug-in asks the play head for its position
        // during the call.
        playHead.transport.timeInSamples = start;
        processWithTransport (*plugin, playHead, buffer);

        for (int c = 0; c < channels; ++c)
            for (int j = 0; j < n; ++j)
            {
                const float in = input.getSample (c, j);
                const float out = buffer.getSample (c, j);
                // NaN and infinite input is expected to come out as 0, so a plug-in that cleans
                // such samples still counts as bit exact.
                const float expected = std::isfinite (in) ? in : 0.0f;
                // Compares the bits and not the values, so -0.0 in place of 0.0 counts as a
                // difference, and so does a NaN.
                if (std::memcmp (&out, &expected, sizeof out) != 0)
                    report.bitExact = false;
                // A NaN output leaves the peak as it was, because the comparison inside std::max
                // is then false; bitExact is what records it.
                report.peak = std::max (report.peak, std::abs (out));
            }
        report.samples += n;
    }

    PlayReport report;

private:
    juce::AudioFormatManager formats;
    std::unique_ptr<juce::AudioFormatReader> reader;
    juce::AudioPluginInstance* plugin = nullptr;
    SimulatedPlayHead playHead;
    int channels = 2, blockSize = 512;
    std::int64_t total = 0;
    juce::AudioBuffer<float> input, buffer;
};
} // namespace

std::optional<PlayReport> playFile (juce::AudioPluginInstance& plugin, const juce::File& file,
                                    const PlayOptions& options, juce::String& error)
{
    // Blocks run back to back on the calling thread without returning to the message loop in
    // between.
    FilePlayback playback;
    if (! playback.open (file, error))
        return std::nullopt;
    playback.begin (plugin, options);
    while (! playback.finished())
        playback.next();
    return playback.report;
}

void runMessageLoopUntil (std::function<bool()> finished, int intervalMs)
{
    struct Poller final : juce::Timer
    {
        void timerCallback() override
        {
            if (finished())
            {
                // The timer stops before the loop is told to end, so finished is not asked again
                // once it has said true.
                stopTimer();
                juce::MessageManager::getInstance()->stopDispatchLoop();
            }
        }
        std::function<bool()> finished;
    } poller;

    poller.finished = std::move (finished);
    // The first question comes after one interval, not at once; an interval below 1 ms is raised
    // to 1.
    poller.startTimer (juce::jmax (1, intervalMs));
    juce::MessageManager::getInstance()->runDispatchLoop();
}

std::optional<PlayReport> playFileInRealTime (juce::AudioPluginInstance& plugin, const juce::File& file,
                                              const PlayOptions& options, double speed, double holdSeconds,
                                              juce::String& error, std::function<void()> onTurn)
{
    FilePlayback playback;
    if (! playback.open (file, error))
        return std::nullopt;
    playback.begin (plugin, options);

    const auto started = juce::Time::getMillisecondCounterHiRes();
    double endedAt = -1.0;
    // The lambda holds references to the locals of this function, which works because the call
    // returns only when the loop has ended.
    runMessageLoopUntil ([&] {
        const auto elapsed = (juce::Time::getMillisecondCounterHiRes() - started) / 1000.0;
        // Plays every block whose start time has come, so a late turn catches up. At speed 1 with
        // blocks of 512 at 44100 Hz, a turn 25 ms in has played the blocks starting at 0, 11.6 and
        // 23.2 ms. A speed of 0 or less plays the whole file in one turn.
        while (! playback.finished() && (speed <= 0.0 || playback.secondsPlayed() <= elapsed * speed))
            playback.next();
        if (onTurn)
            onTurn();
        if (! playback.finished())
            return false;
        // Remembers the turn in which the last block was played, and later turns measure the hold
        // from it. With a hold of 0 the loop ends in that same turn.
        if (endedAt < 0.0)
            endedAt = elapsed;
        return elapsed - endedAt >= holdSeconds;
    });
    return playback.report;
}

namespace
{
// Where the plug-in's document sits in an LV2 host state: the Base64 text of the string literal
// after its "<URI>:StateString" key, as lilv writes a state.
struct Lv2StateText
{
    // Character positions in the text, end being one past the last character; -1 means not found.
    int start = -1, end = -1;
};

// Finds the key, then the quotes around its value. For the URI "u" and the text <u:StateString>
// "3.abcd" the key takes up 15 characters, the opening quote is at 16, and the result is 17 to 23.
// A failed search passes -1 down to close.
Lv2StateText findLv2StateText (const juce::String& hostState, const juce::String& pluginUri)
{
    const auto key = "<" + pluginUri + ":StateString>";
    const auto at = hostState.indexOf (key);
    const auto open = at < 0 ? -1 : hostState.indexOfChar (at + key.length(), '"');
    const auto close = open < 0 ? -1 : hostState.indexOfChar (open + 1, '"');
    // Only blank space may stand between the key and the quote; otherwise the quote belongs to
    // some other value. close is tested first, so substring is not reached with a missing quote.
    if (close < 0 || ! hostState.substring (at + key.length(), open).trim().isEmpty())
        return {};
    return { open + 1, close };
}

juce::String hostStateText (juce::AudioPluginInstance& plugin)
{
    juce::MemoryBlock hostState;
    plugin.getStateInformation (hostState);
    return hostState.toString();
}
} // namespace

std::optional<juce::MemoryBlock> savedDocument (const juce::MemoryBlock& hostState, const juce::PluginDescription& plugin,
                                                juce::String& error)
{
    juce::MemoryBlock document;
    // Any format name other than "LV2" is read as a VST3 state.
    if (plugin.pluginFormatName == "LV2")
    {
        const auto text = hostState.toString();
        const auto at = findLv2StateText (text, plugin.fileOrIdentifier);
        // The decoder expects JUCE's own encoding, with the byte count and a dot before the data,
        // so standard Base64 text is refused here.
        if (at.start < 0 || ! document.fromBase64Encoding (text.substring (at.start, at.end)))
        {
            error = "the LV2 host state has no readable plug-in state";
            return std::nullopt;
        }
        return document;
    }

    const auto head = juce::AudioProcessor::getXmlFromBinary (hostState.getData(), static_cast<int> (hostState.getSize()));
    const auto* component = head != nullptr ? head->getChildByName ("IComponent") : nullptr;
    if (component == nullptr || ! document.fromBase64Encoding (component->getAllSubText()))
    {
        error = "the VST3 host state has no readable component state";
        return std::nullopt;
    }
    return document;
}

std::optional<juce::MemoryBlock> savedDocument (juce::AudioPluginInstance& plugin, juce::String& error)
{
    juce::MemoryBlock hostState;
    plugin.getStateInformation (hostState);
    return savedDocument (hostState, plugin.getPluginDescription(), error);
}

// Starts from the plug-in's current host state and swaps only the document inside it, so the rest
// of that state goes back unchanged. True means the state was handed over; setStateInformation
// itself reports no result.
bool setSavedDocument (juce::AudioPluginInstance& plugin, const juce::MemoryBlock& document, juce::String& error)
{
    if (plugin.getPluginDescription().pluginFormatName == "LV2")
    {
        const auto text = hostStateText (plugin);
        const auto at = findLv2StateText (text, plugin.getPluginDescription().fileOrIdentifier);
        if (at.start < 0)
        {
            error = "the LV2 host state has no plug-in state";
            return false;
        }
        const auto edited = text.replaceSection (at.start, at.end - at.start, document.toBase64Encoding());
        // The size is counted in UTF-8 bytes, not characters, as the two differ once the state
        // holds text outside ASCII.
        plugin.setStateInformation (edited.toRawUTF8(), static_cast<int> (edited.getNumBytesAsUTF8()));
        return true;
    }

    juce::MemoryBlock hostState;
    plugin.getStateInformation (hostState);
    const auto head = juce::AudioProcessor::getXmlFromBinary (hostState.getData(), static_cast<int> (hostState.getSize()));
    // Points into the tree owned by head, so the change made through it is part of what is written
    // out below.
    auto* component = head != nullptr ? head->getChildByName ("IComponent") : nullptr;
    if (component == nullptr)
    {
        error = "the VST3 host state has no component state";
        return false;
    }
    // The old text has to go first, or the new document would be appended to it and the two read
    // back as one string.
    component->deleteAllTextElements();
    component->addTextElement (document.toBase64Encoding());

    juce::MemoryBlock newState;
    juce::AudioProcessor::copyXmlToBinary (*head, newState);
    plugin.setStateInformation (newState.getData(), static_cast<int> (newState.getSize()));
    return true;
}

bool setStateAttributes (juce::AudioPluginInstance& plugin, const juce::NamedValueSet& attributes, juce::String& error)
{
    // A JUCE plug-in's own state is XML stored with copyXmlToBinary.
    const auto own = savedDocument (plugin, error);
    if (! own)
        return false;
    const auto document = juce::AudioProcessor::getXmlFromBinary (own->getData(), static_cast<int> (own->getSize()));
    if (document == nullptr)
    {
        error = "the plug-in's state is not an XML document";
        return false;
    }

    // Overwrites attributes that exist and adds those that do not; attributes not named here keep
    // their values.
    for (const auto& attribute : attributes)
        document->setAttribute (attribute.name, attribute.value.toString());

    juce::MemoryBlock edited;
    juce::AudioProcessor::copyXmlToBinary (*document, edited);
    return setSavedDocument (plugin, edited, error);
}

namespace
{
juce::String fromKind (std::uint32_t kind)
{
    // A kind without a name adds nothing, so the line simply goes on with the version.
    const auto* name = linkPluginKindName (kind);
    return name != nullptr ? " from " + juce::String (name) : juce::String();
}
} // namespace

juce::String linkKeyLine (const LinkPayload& p)
{
    // Version 0 stands for a key that is not there, so root and minor are not looked at.
    if (p.keyVersion == 0)
        return {};
    return "Key " + juce::String (keyName (p.root, p.minor != 0))
           + fromKind (p.keyWriterKind) + " (version " + juce::String (p.keyVersion) + ")";
}

juce::String linkTempoLine (const LinkPayload& p)
{
    if (p.tempoVersion == 0)
        return {};
    // The tempo is rounded to one decimal, so 95.96 is shown as 96.0.
    return "Tempo " + juce::String (p.bpm, 1) + " BPM" + fromKind (p.tempoWriterKind) + " (version "
           + juce::String (p.tempoVersion) + ")";
}
} // namespace host
