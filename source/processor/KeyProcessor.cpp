/*
 * Runs the plug-in's real-time path, its parameter tree and the periodic message-thread work. Each
 * block, processAudio turns the host's transport into three things: restarts of the analysis when
 * playback is not continuous, a tempo reference, and the decision whether the samples reach the
 * worker's queue. Results come back through snapshots, which the hand-off and takeReadout read.
 * The audio thread shares only atomics and the worker's entry points with the timer, which tells
 * the host of changed parameters and then serves the Link group. prepareToPlay must come before
 * the blocks, as it sizes the worker and starts its thread.
 */
#include "processor/KeyProcessor.h"

#include "analysis/ResultTerms.h"
#include "ui/KeyEditor.h"

#include <cmath>

namespace
{
// The index of a name is its pitch class, and manualKey uses that index directly as the root, so
// the order must stay.
juce::StringArray rootChoices()
{
    juce::StringArray names;
    for (int pitchClass = 0; pitchClass < 12; ++pitchClass)
        names.add (noteName (pitchClass));
    return names;
}

// Works for the switches and for two-entry choices alike: both convert to 0 or 1, so "Manual" and
// "Natural minor" count as on.
bool isOn (const juce::RangedAudioParameter* p) noexcept
{
    return p->convertFrom0to1 (p->getValue()) > 0.5f;
}
} // namespace

juce::AudioProcessorValueTreeState::ParameterLayout KeyProcessor::createParameterLayout()
{
    juce::AudioProcessorValueTreeState::ParameterLayout layout;
    layout.add (std::make_unique<juce::AudioParameterBool> (juce::ParameterID { listenId, 1 }, "Listen", false));
    layout.add (std::make_unique<juce::AudioParameterChoice> (juce::ParameterID { rootId, 1 }, "Root", rootChoices(), 0));
    layout.add (std::make_unique<juce::AudioParameterChoice> (juce::ParameterID { scaleId, 1 }, "Scale",
                                                              juce::StringArray { "Major", "Natural minor" }, 0));
    layout.add (std::make_unique<juce::AudioParameterBool> (juce::ParameterID { bypassId, 1 }, "Bypass", false));
    layout.add (std::make_unique<juce::AudioParameterChoice> (juce::ParameterID { manualOverrideId, 1 }, "Key override",
                                                              juce::StringArray { "Auto (no override)", "Manual" }, 0));
    return layout;
}

KeyProcessor::KeyProcessor() : KeyProcessor (openLinkArea())
{
}

KeyProcessor::KeyProcessor (LinkArea& linkArea, LinkClient::MillisecondCounter millis)
    : AudioProcessor (BusesProperties()
                          .withInput ("Vocal", juce::AudioChannelSet::stereo(), true)
                          .withOutput ("Output", juce::AudioChannelSet::stereo(), true)),
      valueTreeState (*this, nullptr, stateType, createParameterLayout()),
      link (static_cast<std::int32_t> (LinkPluginKind::key), linkArea, std::move (millis))
{
    // These pointers must be set before parameters() is used, as in the loop below, because its
    // callers dereference them unchecked.
    listenParam = valueTreeState.getParameter (listenId);
    rootParam = valueTreeState.getParameter (rootId);
    scaleParam = valueTreeState.getParameter (scaleId);
    bypassParam = valueTreeState.getParameter (bypassId);
    manualOverrideParam = valueTreeState.getParameter (manualOverrideId);

    // The tree lists the parameters by ID; saved documents list them in their own order.
    auto& tree = valueTreeState.state;
    int position = 0;
    for (auto* p : parameters())
        if (const auto child = tree.getChildWithProperty ("id", p->getParameterID()); child.isValid())
            tree.moveChild (tree.indexOf (child), position++, nullptr);

    startTimerHz (20);
}

KeyProcessor::~KeyProcessor()
{
    // The timer goes first, since its callback uses the Link client and the hand-off; the negative
    // timeout then waits for the worker however long it takes.
    stopTimer();
    analysisWorker.stopThread (-1);
}

const juce::String KeyProcessor::getName() const
{
    return "Brackmoor Key";
}

bool KeyProcessor::isBusesLayoutSupported (const BusesLayout& layouts) const
{
    const auto output = layouts.getMainOutputChannelSet();
    if (output != juce::AudioChannelSet::mono() && output != juce::AudioChannelSet::stereo())
        return false;
    // Input and output must match because the audio is handled in place: mono to mono or stereo to
    // stereo, never mono to stereo.
    return layouts.getMainInputChannelSet() == output;
}

//==================================================================================================
void KeyProcessor::prepareToPlay (double sampleRate, int)
{
    analysisWorker.prepare (sampleRate);
    // With the transport memory cleared, a host that is already playing counts as a fresh start at
    // the next block.
    wasRolling = false;
    wasPlaying = false;
    analysisActive.store (false);
    hostTempo.store (0.0);
}

void KeyProcessor::releaseResources()
{
    analysisActive.store (false);
    analysisWorker.stopThread (-1);
}

void KeyProcessor::reset()
{
    // Only the gathered evidence goes; the confirmed result stays, unlike with discardAnalysis.
    analysisWorker.restartAnalysis();
}

void KeyProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi)
{
    midi.clear();
    processAudio (buffer, false);
}

void KeyProcessor::processBlockBypassed (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi)
{
    midi.clear();
    // A bypassed block still takes the whole path, so transport and tempo stay tracked, but its
    // samples are not queued for analysis.
    processAudio (buffer, true);
}

void KeyProcessor::processAudio (juce::AudioBuffer<float>& buffer, bool hostBypassed) noexcept
{
    juce::ScopedNoDenormals noDenormals;

    const int n = std::min (buffer.getNumChannels(), 2);
    const int numSamples = buffer.getNumSamples();
    // An empty block leaves the transport memory as it was, so it can't look like a stop or a
    // jump.
    if (n < 1 || numSamples <= 0)
        return;

    bool hasPosition = false;
    bool playing = false;
    bool rolling = false;
    double tempo = 0.0;

    if (auto* head = getPlayHead())
    {
        if (const auto position = head->getPosition())
        {
            hasPosition = true;
            playing = position->getIsPlaying();

            if (const auto bpm = position->getBpm(); bpm && std::isfinite (*bpm) && *bpm > 0.0 && *bpm <= 1000.0)
                tempo = *bpm;

            // Rolling needs a sample position as well as playback. A host that plays without
            // giving one is still analysed, but jumps can't be noticed.
            if (const auto t = position->getTimeInSamples(); playing && t)
            {
                rolling = true;
                // A block of 512 samples at 48000 makes 48512 the next expected position; a loop
                // back to 0 differs and restarts the analysis.
                if (! wasRolling || *t != expectedNextPosition)
                    analysisWorker.restartAnalysis(); // playback start, jump, loop wrap or other discontinuity
                // Wraps like the host's counter instead of overflowing at the end of its range.
                expectedNextPosition = static_cast<std::int64_t> (static_cast<std::uint64_t> (*t) + static_cast<std::uint64_t> (numSamples));
            }
        }
    }

    hostTempo.store (tempo, std::memory_order_relaxed);
    const auto reference = static_cast<float> (tempo);
    // Checked again after narrowing to float: 999.99999 passes the test above but rounds to
    // 1000.0f, and a tiny positive tempo can become 0, so both give no reference.
    analysisWorker.setReferenceTempo (std::isfinite (reference) && reference > 0.0f && reference < 1000.0f ? reference : 0.0f);

    if (playing && ! wasPlaying)
    {
        // Every playback start switches analysis on; the host hears of it from the timer.
        listenParam->setValue (1.0f);
        // setValue alone doesn't notify the host, which keeps that work off the audio thread. The
        // flag is raised after the value is set, so whoever sees it also sees the new value.
        announcePending.store (true);
    }
    wasPlaying = playing;

    if (wasRolling && ! rolling)
        analysisWorker.restartAnalysis();
    wasRolling = rolling;

    // Without a position from the host there is no transport to follow, so audio is analysed
    // continuously; otherwise only during playback. Listen was set above, so the first block of
    // playback already counts.
    const bool analyse = analysisWorker.isAnalysing() && isOn (listenParam) && ! isOn (bypassParam) && ! hostBypassed
                         && (! hasPosition || playing);
    analysisActive.store (analyse);

    float* channels[2] = { buffer.getWritePointer (0), n == 2 ? buffer.getWritePointer (1) : nullptr };
    // Called even when analyse is false, because it also cleans the samples in place and meters
    // them. It comes after the restarts above, so that this block belongs to the new evidence.
    analysisWorker.pushBlock (channels, numSamples, n, analyse);
}

//==================================================================================================
void KeyProcessor::announceIfPending()
{
    // The flag is cleared before the values are sent, so a change made meanwhile raises it again
    // for the next call. It doesn't say which parameter changed, hence the loop over them all.
    if (announcePending.exchange (false))
        for (auto* p : parameters())
            p->sendValueChangedMessageToListeners (p->getValue());
}

void KeyProcessor::timerCallback()
{
    announceIfPending();
    linkTimerDuties();
}

void KeyProcessor::linkTimerDuties()
{
    link.tick();
    handOff.sendAutomatically();
}

//==================================================================================================
void KeyProcessor::setCurrentProgram (int index)
{
    if (index == 0)
    {
        currentProgram.store (0);
        announcePending.store (true);
    }
}

const juce::String KeyProcessor::getProgramName (int index)
{
    return index == 0 ? juce::String ("Default") : juce::String();
}

std::optional<KeySelection> KeyProcessor::manualKey() const
{
    if (! isOn (manualOverrideParam))
        return std::nullopt;
    // Rounding recovers the whole index from the normalised float. Root index 9 with "Natural
    // minor" gives { 9, true }, A minor.
    return KeySelection { juce::roundToInt (rootParam->convertFrom0to1 (rootParam->getValue())), isOn (scaleParam) };
}

KeyProcessor::Readout KeyProcessor::takeReadout()
{
    // The values are listed in the order of Readout's fields. Taking the peak resets it, so a
    // second reader would miss what the first one took.
    return { analysisWorker.readSnapshot(), analysisWorker.takeInputPeak(), analysisWorker.getDroppedFrames(),
             analysisActive.load(), hostTempo.load (std::memory_order_relaxed), analysisWorker.refusedSampleRate() };
}

juce::AudioProcessorEditor* KeyProcessor::createEditor()
{
    // The caller takes ownership of the editor, which keeps a reference to this processor and must
    // not outlive it.
    return new KeyEditor (*this);
}

//==================================================================================================
juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new KeyProcessor();
}
