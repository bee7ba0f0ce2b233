#include "processor/KeyProcessor.h"

#include "ui/KeyEditor.h"

#include <cmath>

namespace
{
juce::StringArray rootChoices()
{
    return { "C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B" };
}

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

KeyProcessor::KeyProcessor (LinkArea& linkArea)
    : AudioProcessor (BusesProperties()
                          .withInput ("Vocal", juce::AudioChannelSet::stereo(), true)
                          .withOutput ("Output", juce::AudioChannelSet::stereo(), true)),
      valueTreeState (*this, nullptr, stateType, createParameterLayout()),
      link (static_cast<std::int32_t> (LinkPluginKind::key), linkArea)
{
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
    stopTimer();
    worker.stopThread (-1);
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
    return layouts.getMainInputChannelSet() == output;
}

//==================================================================================================
void KeyProcessor::prepareToPlay (double sampleRate, int)
{
    worker.prepare (sampleRate);
    wasRolling = false;
    wasPlaying = false;
    analysisActive.store (false);
    hostTempo.store (0.0);
}

void KeyProcessor::releaseResources()
{
    analysisActive.store (false);
    worker.stopThread (-1);
}

void KeyProcessor::reset()
{
    worker.restartAnalysis();
}

void KeyProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi)
{
    midi.clear();
    processAudio (buffer, false);
}

void KeyProcessor::processBlockBypassed (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi)
{
    midi.clear();
    processAudio (buffer, true);
}

void KeyProcessor::processAudio (juce::AudioBuffer<float>& buffer, bool hostBypassed) noexcept
{
    juce::ScopedNoDenormals noDenormals;

    const int n = std::min (buffer.getNumChannels(), 2);
    const int numSamples = buffer.getNumSamples();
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

            if (const auto t = position->getTimeInSamples(); playing && t)
            {
                rolling = true;
                if (! wasRolling || *t != expectedNextPosition)
                    worker.restartAnalysis(); // playback start, jump, loop wrap or other discontinuity
                // Wraps like the host's counter instead of overflowing at the end of its range.
                expectedNextPosition = static_cast<std::int64_t> (static_cast<std::uint64_t> (*t) + static_cast<std::uint64_t> (numSamples));
            }
        }
    }

    hostTempo.store (tempo, std::memory_order_relaxed);
    const auto reference = static_cast<float> (tempo);
    worker.setReferenceTempo (std::isfinite (reference) && reference > 0.0f && reference < 1000.0f ? reference : 0.0f);

    if (playing && ! wasPlaying)
    {
        // Every playback start switches analysis on; the host hears of it from the timer.
        listenParam->setValue (1.0f);
        announcePending.store (true);
    }
    wasPlaying = playing;

    if (wasRolling && ! rolling)
        worker.restartAnalysis();
    wasRolling = rolling;

    const bool analyse = worker.isAnalysing() && isOn (listenParam) && ! isOn (bypassParam) && ! hostBypassed
                         && (! hasPosition || playing);
    analysisActive.store (analyse);

    float* channels[2] = { buffer.getWritePointer (0), n == 2 ? buffer.getWritePointer (1) : nullptr };
    worker.pushBlock (channels, numSamples, n, analyse);
}

//==================================================================================================
void KeyProcessor::announceIfPending()
{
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
    if (link.group != lastLinkGroup)
    {
        // A new group gets the current key and tempo again.
        lastLinkGroup = link.group;
        lastSentKeyCode = -1;
        lastSentBpm = 0.0f;
    }
    if (link.autoSend)
        sendToLink (true);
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

KeyProcessor::KeySelection KeyProcessor::getSelectedKey() const
{
    if (manualOverrideParam->convertFrom0to1 (manualOverrideParam->getValue()) > 0.5f)
        return { juce::roundToInt (rootParam->convertFrom0to1 (rootParam->getValue())),
                 scaleParam->convertFrom0to1 (scaleParam->getValue()) > 0.5f, true };

    const auto s = worker.readSnapshot();
    if (s.endSeconds > 0.0 && ! s.notSureYet)
        return { s.candidates[0].root, s.candidates[0].minor, true };
    return {};
}

juce::String KeyProcessor::clipboardText (const KeySelection& key)
{
    return "HALVORA_KEY:1:" + juce::String (key.root) + ":" + (key.minor ? "1" : "0");
}

bool KeyProcessor::sendToLink (bool onlyIfChanged)
{
    if (link.group < 1)
        return false;

    bool sent = false;
    std::optional<KeySelection> key;
    float confidence = 1.0f;
    if (manualOverrideParam->convertFrom0to1 (manualOverrideParam->getValue()) > 0.5f)
    {
        key = getSelectedKey();
    }
    else if (const auto s = worker.readSnapshot(); s.endSeconds > 0.0 && ! s.notSureYet)
    {
        key = KeySelection { s.candidates[0].root, s.candidates[0].minor, true };
        confidence = juce::jlimit (0.0f, 1.0f, worker.readSnapshot().confidence);
    }

    if (key)
    {
        const auto code = key->root * 2 + (key->minor ? 1 : 0);
        if (! onlyIfChanged || code != lastSentKeyCode)
        {
            link.sendKey (key->root, key->minor, confidence);
            lastSentKeyCode = code;
            sent = true;
        }
    }

    // Only a clear detected tempo is ever sent, in Manual too.
    const auto s = worker.readSnapshot();
    if (s.bpm >= 20.0f && s.bpm <= 400.0f && s.bpmConfidence >= 0.2f
        && (! onlyIfChanged || std::abs (s.bpm - lastSentBpm) > 0.5f))
    {
        link.sendTempo (s.bpm, juce::jlimit (0.0f, 1.0f, s.bpmConfidence));
        lastSentBpm = s.bpm;
        sent = true;
    }

    // Sends into an unusable area stay recorded and pending, but reached nobody: not a success.
    return sent && link.isAreaUsable();
}

std::optional<juce::String> KeyProcessor::applyOrCopy()
{
    const auto selection = getSelectedKey();
    if (! selection.valid)
        return std::nullopt;

    juce::SystemClipboard::copyTextToClipboard (clipboardText (selection));

    const auto group = link.group;
    if (sendToLink (false))
        return "Copied and sent to Link group " + juce::String::charToString (static_cast<juce::juce_wchar> ('A' + group - 1))
               + ": Pitchwright instances that follow the key apply it.";
    return juce::String ("Selection copied. In the chosen Pitchwright instance: Notes & MIDI > Import from Key.");
}

juce::AudioProcessorEditor* KeyProcessor::createEditor()
{
    return new KeyEditor (*this);
}

//==================================================================================================
juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new KeyProcessor();
}
