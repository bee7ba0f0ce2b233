#pragma once

#include "analysis/KeyWorker.h"
#include "link/LinkClient.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <array>
#include <atomic>
#include <optional>

// The host-facing processor: buses, the five parameters, the real-time audio path with transport
// following, programs and saved state. Audio passes through unchanged (non-finite samples become 0)
// with zero latency; every block is handed to the analysis worker's lock-free queue.
class KeyProcessor : public juce::AudioProcessor, private juce::Timer
{
public:
    KeyProcessor();
    // A processor whose Link client works on `linkArea` instead of the process's Link area.
    explicit KeyProcessor (LinkArea& linkArea);
    ~KeyProcessor() override;

    static juce::AudioProcessorValueTreeState::ParameterLayout createParameterLayout();

    //==============================================================================================
    const juce::String getName() const override;

    void prepareToPlay (double sampleRate, int maximumExpectedSamplesPerBlock) override;
    void releaseResources() override;

    using AudioProcessor::processBlock;
    using AudioProcessor::processBlockBypassed;
    void processBlock (juce::AudioBuffer<float>&, juce::MidiBuffer&) override;
    void processBlockBypassed (juce::AudioBuffer<float>&, juce::MidiBuffer&) override;

    double getTailLengthSeconds() const override { return 0.0; }
    bool acceptsMidi() const override { return false; }
    bool producesMidi() const override { return false; }
    bool supportsMPE() const override { return false; }
    bool isMidiEffect() const override { return false; }

    void reset() override;

    juce::AudioProcessorEditor* createEditor() override;
    bool hasEditor() const override { return true; }

    int getNumPrograms() override { return 1; }
    int getCurrentProgram() override { return currentProgram.load(); }
    void setCurrentProgram (int index) override;
    const juce::String getProgramName (int index) override;
    void changeProgramName (int, const juce::String&) override {}

    void getStateInformation (juce::MemoryBlock& destination) override;
    void setStateInformation (const void* data, int sizeInBytes) override;

    bool isBusesLayoutSupported (const BusesLayout& layouts) const override;

    //==============================================================================================
    // Parameter IDs, in the order of every loop over the five parameters.
    static constexpr const char* listenId = "listen";
    static constexpr const char* rootId = "root";
    static constexpr const char* scaleId = "scale";
    static constexpr const char* bypassId = "bypass";
    static constexpr const char* manualOverrideId = "manual_override";
    static constexpr const char* stateType = "HALVORA_KEY";

    // What a saved state may hold. This version writes one root element with at most nine
    // attributes and five children, under a kilobyte; a document beyond any of these bounds is
    // refused before JUCE's XML reader sees it, since the reader recurses once per nesting level
    // and the value tree built from it costs time quadratic in attributes per element.
    struct StateLimits
    {
        static constexpr int textBytes = 1 << 20;           // the XML text inside the binary envelope
        static constexpr int nestingDepth = 32;             // element levels, the root being level 1
        static constexpr int elements = 256;                // element tags anywhere in the text
        static constexpr int attributesPerElement = 256;
        static constexpr int attributes = 4096;             // in the whole document
    };

    // If the audio thread changed a parameter without telling the host, tell it now (message thread).
    void announceIfPending();

    juce::AudioProcessorValueTreeState valueTreeState;
    LinkClient link;
    KeyWorker worker;

    std::atomic<double> hostTempo { 0.0 };  // BPM from the latest block, 0 when none or unusable

    juce::RangedAudioParameter* listenParam = nullptr;
    juce::RangedAudioParameter* rootParam = nullptr;
    juce::RangedAudioParameter* scaleParam = nullptr;
    juce::RangedAudioParameter* bypassParam = nullptr;
    juce::RangedAudioParameter* manualOverrideParam = nullptr;

    std::int32_t lastSentKeyCode = -1; // root × 2 + minor of the key last sent to the Link group
    std::int32_t lastLinkGroup = -1;   // Link group seen at the previous timer tick
    float lastSentBpm = 0.0f;          // tempo last sent to the Link group

    std::atomic<bool> announcePending { false };
    std::atomic<int> currentProgram { 0 };

    std::atomic<bool> analysisActive { false }; // the latest block was fed to the analysis

    // The key Apply / Copy hands on: the manual key in Manual, a confident detection in Auto.
    struct KeySelection
    {
        std::int32_t root = 0;
        bool minor = false;
        bool valid = false;
    };
    KeySelection getSelectedKey() const;

    // The clipboard record of a key: "HALVORA_KEY:1:<root 0..11>:<0 major, 1 minor>".
    static juce::String clipboardText (const KeySelection& key);

    // Sends the selected key and a clear detected tempo to the Link group (message thread); with
    // onlyIfChanged, only what differs from what was sent last. True when something reached a
    // usable Link area.
    bool sendToLink (bool onlyIfChanged);

    // The Apply / Copy action (message thread): copies the selected key to the clipboard and sends
    // it to the Link group. Returns the message for the editor, or nothing when there was no key.
    std::optional<juce::String> applyOrCopy();

    // The Link duties of the 20 Hz timer: the client's tick, a fresh start in a new group, and
    // automatic sending. Called by the timer after the parameter announcement.
    void linkTimerDuties();

    std::array<juce::RangedAudioParameter*, 5> parameters() const
    {
        return { listenParam, rootParam, scaleParam, bypassParam, manualOverrideParam };
    }

private:
    void processAudio (juce::AudioBuffer<float>& buffer, bool hostBypassed) noexcept;
    void timerCallback() override;

    // Transport memory between blocks (audio thread).
    std::int64_t expectedNextPosition = 0;
    bool wasRolling = false;
    bool wasPlaying = false;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (KeyProcessor)
};
