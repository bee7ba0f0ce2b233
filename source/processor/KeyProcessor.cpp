#include "processor/KeyProcessor.h"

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

KeyProcessor::KeyProcessor()
    : AudioProcessor (BusesProperties()
                          .withInput ("Vocal", juce::AudioChannelSet::stereo(), true)
                          .withOutput ("Output", juce::AudioChannelSet::stereo(), true)),
      valueTreeState (*this, nullptr, stateType, createParameterLayout())
{
    listenParam = valueTreeState.getParameter (listenId);
    rootParam = valueTreeState.getParameter (rootId);
    scaleParam = valueTreeState.getParameter (scaleId);
    bypassParam = valueTreeState.getParameter (bypassId);
    manualOverrideParam = valueTreeState.getParameter (manualOverrideId);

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
                expectedNextPosition = *t + numSamples;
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

    const bool analyse = isOn (listenParam) && ! isOn (bypassParam) && ! hostBypassed && (! hasPosition || playing);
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

std::optional<juce::String> KeyProcessor::applyOrCopy()
{
    const auto selection = getSelectedKey();
    if (! selection.valid)
        return std::nullopt;

    juce::SystemClipboard::copyTextToClipboard (clipboardText (selection));
    return juce::String ("Selection copied. In the chosen Pitchwright instance: Notes & MIDI > Import from Key.");
}

juce::AudioProcessorEditor* KeyProcessor::createEditor()
{
    return new juce::GenericAudioProcessorEditor (*this);
}

//==================================================================================================
juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new KeyProcessor();
}
