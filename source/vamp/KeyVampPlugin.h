#pragma once

#include "analysis/StreamAnalysis.h"
#include "vamp/KeyFeatures.h"

#include <vamp-sdk/Plugin.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

// Brackmoor Key as a Vamp plug-in: the audio a host hands over, one or two channels in the time
// domain, analysed from its start as the plug-in's worker analyses what it hears (a mono input
// feeds both channels, non-finite samples count as 0), with features for every change of key or
// tempo and for every key analysis step, and at the end the key and tempo of the whole.
//
// Hosts pad the last block with silence. Digital silence at the end of what a host hands over is
// therefore held back and analysed only when sound follows it: the key and tempo of the whole are
// those of the audio up to its last sound.
//
// An instance is used by one thread at a time; instances share nothing.
class KeyVampPlugin : public Vamp::Plugin
{
public:
    explicit KeyVampPlugin (float inputSampleRate);

    std::string getIdentifier() const override;
    std::string getName() const override;
    std::string getDescription() const override;
    std::string getMaker() const override;
    std::string getCopyright() const override;
    int getPluginVersion() const override;

    InputDomain getInputDomain() const override { return TimeDomain; }
    // One key analysis step's worth of frames.
    size_t getPreferredBlockSize() const override;
    size_t getPreferredStepSize() const override { return getPreferredBlockSize(); }
    size_t getMinChannelCount() const override { return 1; }
    size_t getMaxChannelCount() const override { return maxChannels; }

    OutputList getOutputDescriptors() const override;

    // Refuses a rate outside the analysis range, other channel counts, and a step longer than the
    // block (which would leave audio out).
    bool initialise (size_t channels, size_t stepSize, size_t blockSize) override;
    void reset() override;

    // Takes the frames of the block that earlier blocks did not hold: all of the first block, the
    // last stepSize frames of each later one.
    FeatureSet process (const float* const* inputBuffers, Vamp::RealTime timestamp) override;
    FeatureSet getRemainingFeatures() override;

private:
    // Files and hosts give up to eight channels (7.1); every one is mixed in.
    static constexpr std::size_t maxChannels = 8;

    void analyse (const float* left, const float* right, std::size_t count, FeatureSet& features);
    void analyseHeldSilence (FeatureSet& features);

    const double sampleRate;
    std::unique_ptr<StreamAnalysis> analysis;
    bool rateTaken = false;
    std::size_t channelCount = 0, stepSize = 0, blockSize = 0;

    std::vector<float> left, right;             // the block's channels mixed into two, sanitised
    std::optional<vampkey::FeatureMaker> maker; // from the first block on
    std::uint64_t blocks = 0;                   // process calls since the last reset
    std::uint64_t taken = 0;                    // frames taken from the host, silence held back included
    std::uint64_t heldSilence = 0;              // frames of digital silence at the end of those, not yet analysed
};
