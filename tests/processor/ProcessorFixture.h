/*
 * Runs a KeyProcessor directly, without a plug-in wrapper. The harness installs its play head and
 * prepares the processor on construction, and releases it on destruction. Tests change the play
 * head's fields between calls to block(), which refills the shared buffer, processes it in place
 * and then moves the time on.
 */
#pragma once

#include "processor/KeyProcessor.h"

#include <optional>

// A KeyProcessor driven as a host would, with a play head the test controls.
namespace testsupport
{
struct TestPlayHead final : juce::AudioPlayHead
{
    juce::Optional<PositionInfo> getPosition() const override
    {
        // An empty result stands for a host that offers no transport at all.
        if (! hasPosition)
            return {};
        PositionInfo info;
        info.setIsPlaying (playing);
        // An unset time or tempo is left out of the position, not reported as zero.
        if (timeInSamples)
            info.setTimeInSamples (*timeInSamples);
        if (bpm)
            info.setBpm (*bpm);
        return info;
    }

    bool hasPosition = true;
    bool playing = false;
    std::optional<std::int64_t> timeInSamples;
    std::optional<double> bpm;
};

struct ProcessorHarness
{
    explicit ProcessorHarness (double rate = 48000.0, int channels = 2, int blockSize = 512)
        : buffer (channels, blockSize)
    {
        processor.setPlayHead (&playHead);
        processor.prepareToPlay (rate, blockSize);
    }

    ~ProcessorHarness() { processor.releaseResources(); }

    // Processes one block of a constant signal; with playing and positions, the head advances.
    void block (float value = 0.1f, bool hostBypassed = false)
    {
        for (int c = 0; c < buffer.getNumChannels(); ++c)
            juce::FloatVectorOperations::fill (buffer.getWritePointer (c), value, buffer.getNumSamples());
        juce::MidiBuffer midi;
        if (hostBypassed)
            processor.processBlockBypassed (buffer, midi);
        else
            processor.processBlock (buffer, midi);
        // Ignores hasPosition, so time keeps running while the position is hidden; two 512-sample
        // blocks from 0 lead to 1024.
        if (playHead.playing && playHead.timeInSamples)
            *playHead.timeInSamples += buffer.getNumSamples();
    }

    std::int32_t generation() const { return processor.worker().currentGeneration(); }
    std::uint32_t framesQueued() const { return processor.worker().framesQueuedSincePrepare(); }
    bool listenOn() const { return processor.listenParam->getValue() > 0.5f; }

    KeyProcessor processor;
    TestPlayHead playHead;
    juce::AudioBuffer<float> buffer;
};
} // namespace testsupport
