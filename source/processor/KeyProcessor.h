#pragma once

#include "processor/KeyHandOff.h"
#include "processor/KeyWorker.h"
#include "processor/LinkClient.h"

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
    // A processor whose Link client works on `linkArea` instead of the process's Link area and
    // counts its start delay by `millis`.
    explicit KeyProcessor (LinkArea& linkArea, LinkClient::MillisecondCounter millis = LinkClient::systemMillis);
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

    // If the audio thread changed a parameter without telling the host, tell it now (message thread).
    void announceIfPending();

    // Whether the audio thread changed a parameter that the host has not heard of yet.
    bool isAnnouncementPending() const noexcept { return announcePending.load(); }

    juce::AudioProcessorValueTreeState valueTreeState;

    juce::RangedAudioParameter* listenParam = nullptr;
    juce::RangedAudioParameter* rootParam = nullptr;
    juce::RangedAudioParameter* scaleParam = nullptr;
    juce::RangedAudioParameter* bypassParam = nullptr;
    juce::RangedAudioParameter* manualOverrideParam = nullptr;

    std::array<juce::RangedAudioParameter*, 5> parameters() const
    {
        return { listenParam, rootParam, scaleParam, bypassParam, manualOverrideParam };
    }

    //==============================================================================================
    // Everything the window shows that the processor knows, read at one moment.
    struct Readout
    {
        AnalysisSnapshot snapshot = defaultSnapshot();
        float inputPeak = 0.0f;                  // largest absolute input sample since the last read
        std::uint64_t droppedFrames = 0;         // frames the sample queue has dropped since prepare
        bool analysisActive = false;             // the latest block was fed to the analysis
        double hostTempo = 0.0;                  // host BPM of the latest block, 0 when none or unusable
        std::optional<double> refusedSampleRate; // the host's rate, when the analysis refused it
    };

    // Message thread: the readout now; takes the input peak.
    Readout takeReadout();

    // Whether the latest block was fed to the analysis, and the host tempo it carried (any thread).
    bool isAnalysisActive() const noexcept { return analysisActive.load(); }
    double getHostTempo() const noexcept { return hostTempo.load (std::memory_order_relaxed); }

    // Message thread ("Reset analysis"): forgets the evidence and the confirmed result.
    void discardAnalysis() noexcept { analysisWorker.discardAnalysis(); }

    // The analysis worker, to read its state and counters.
    const KeyWorker& worker() const noexcept { return analysisWorker; }

    // Puts a made-up analysis result in front of the processor as an analysis step publishes one
    // (tools and tests); any thread but the audio thread.
    void publishAnalysisResult (const AnalysisSnapshot& result) { analysisWorker.publish (result); }

    // This instance's Link client, which guards its own state: the Link button works on it.
    LinkClient& linkClient() noexcept { return link; }
    const LinkClient& linkClient() const noexcept { return link; }

    // The Apply / Copy action (message thread): hands the manual key in Manual or a confident
    // detection in Auto, with a clear tempo, to the Link group; the editor copies the key and
    // tells the user what happened.
    KeyHandOff::Result applyOrCopy() { return handOff.applyOrCopy(); }

    // The Link duties of the 20 Hz timer: the client's tick, then automatic sending. Called by the
    // timer after the parameter announcement.
    void linkTimerDuties();

private:
    void processAudio (juce::AudioBuffer<float>& buffer, bool hostBypassed) noexcept;
    void timerCallback() override;

    std::optional<KeySelection> manualKey() const;

    LinkClient link;
    KeyWorker analysisWorker;
    KeyHandOff handOff { link, [this] { return analysisWorker.readSnapshot(); }, [this] { return manualKey(); } };

    std::atomic<double> hostTempo { 0.0 };       // BPM from the latest block, 0 when none or unusable
    std::atomic<bool> announcePending { false }; // the audio thread changed a parameter unannounced
    std::atomic<int> currentProgram { 0 };
    std::atomic<bool> analysisActive { false }; // the latest block was fed to the analysis

    // Transport memory between blocks (audio thread).
    std::int64_t expectedNextPosition = 0;
    bool wasRolling = false;
    bool wasPlaying = false;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (KeyProcessor)
};
