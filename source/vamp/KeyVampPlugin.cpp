/*
 * Drives one stream analysis from the blocks a Vamp host hands over and returns the features that
 * come of it. The constructor prepares the analysis and keeps whether the rate was accepted;
 * initialise refuses a rate that was not, and otherwise sizes the buffers and resets. Each process
 * call mixes the block's new frames into two buffers and feeds them, and a callback from the
 * analysis hands every key step to the feature maker. getRemainingFeatures closes the stream.
 */
#include "vamp/KeyVampPlugin.h"

#include "analysis/ChannelMix.h"
#include "analysis/FlushToZero.h"
#include "analysis/SampleRates.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdio>

#ifndef BRACKMOOR_VERSION
#error "BRACKMOOR_VERSION (the project's version as major, minor, patch) must be defined"
#endif

namespace
{
// A host's first block's timestamp in frames.
std::int64_t frameOf (Vamp::RealTime time, double sampleRate)
{
    // Rounds because a RealTime holds whole nanoseconds: frame 1 at 44100 Hz is 22675 ns, which
    // gives 0.99997 and would truncate to 0.
    return static_cast<std::int64_t> (std::llround (time.sec * sampleRate + time.nsec * 1.0e-9 * sampleRate));
}

std::string rateText (double rate)
{
    char text[32];
    std::snprintf (text, sizeof text, "%.0f", rate);
    return text;
}

// The macro expands to a comma-separated list, hence the braces. Version 1.2.3 becomes 10203, so
// minor and patch must stay below 100.
constexpr int versionParts[] = { BRACKMOOR_VERSION };
} // namespace

KeyVampPlugin::KeyVampPlugin (float inputSampleRate)
    : Plugin (inputSampleRate), sampleRate (inputSampleRate), analysis (std::make_unique<StreamAnalysis>())
{
    rateTaken = analysis->prepare (sampleRate);
}

std::string KeyVampPlugin::getIdentifier() const { return "brackmoor-key"; }

std::string KeyVampPlugin::getName() const { return "Brackmoor Key"; }

std::string KeyVampPlugin::getDescription() const
{
    return "Detects the musical key (24 major and natural-minor keys) and the tempo, as the Brackmoor Key plug-in and "
           "brackmoor-key do. Takes mono or stereo audio sampled at "
           + rateText (lowestAnalysisRate) + " to " + rateText (highestAnalysisRate) + " Hz; other rates are refused.";
}

std::string KeyVampPlugin::getMaker() const { return "Brackmoor Audio"; }

std::string KeyVampPlugin::getCopyright() const { return "Copyright Brackmoor Audio. All rights reserved."; }

// Vamp versions are one integer: major, minor and patch of the project's version as MMmmpp.
int KeyVampPlugin::getPluginVersion() const { return versionParts[0] * 10000 + versionParts[1] * 100 + versionParts[2]; }

size_t KeyVampPlugin::getPreferredBlockSize() const
{
    // The host's choice for a rate the analysis does not take; initialise refuses it anyway.
    return rateTaken ? analysis->keyStepFrames() : 0;
}

Vamp::Plugin::OutputList KeyVampPlugin::getOutputDescriptors() const
{
    return vampkey::describeOutputs (sampleRate, rateTaken ? analysis->keyStepFrames() : 0);
}

bool KeyVampPlugin::initialise (size_t channels, size_t step, size_t block)
{
    // A zero block is refused because blockSize == 0 marks an instance that is not initialised.
    // Step ≤ block also keeps `taken - blockStart` in process from wrapping below zero.
    if (! rateTaken || channels < getMinChannelCount() || channels > getMaxChannelCount() || step == 0 || block == 0 || step > block)
        return false;
    channelCount = channels;
    stepSize = step;
    blockSize = block;
    left.assign (block, 0.0f);
    right.assign (block, 0.0f);
    reset();
    return true;
}

void KeyVampPlugin::reset()
{
    analysis->reset();
    // Dropping the maker lets the next process call take a new origin and emit the starting state
    // again.
    maker.reset();
    blocks = taken = heldSilence = 0;
}

void KeyVampPlugin::analyse (const float* l, const float* r, std::size_t count, FeatureSet& features)
{
    // The results are read inside the callback, so a block that spans several steps gives features
    // for each. The maker must exist by now; process creates it first.
    analysis->feed (l, r, count, [&] (std::uint64_t frames) { maker->step (analysis->shown(), frames, features); });
}

void KeyVampPlugin::analyseHeldSilence (FeatureSet& features)
{
    // Silence of any length is fed in runs of this one buffer: 2500 held frames go in as 1024,
    // 1024 and 452.
    static constexpr std::array<float, 1024> silence {};
    while (heldSilence > 0)
    {
        const auto run = static_cast<std::size_t> (std::min<std::uint64_t> (heldSilence, silence.size()));
        analyse (silence.data(), silence.data(), run, features);
        heldSilence -= run;
    }
}

Vamp::Plugin::FeatureSet KeyVampPlugin::process (const float* const* inputBuffers, Vamp::RealTime timestamp)
{
    FeatureSet features;
    if (blockSize == 0) // not initialised
        return features;
    // As where the plug-in and brackmoor-key analyse: the same results to the bit.
    const ScopedFlushToZero flushToZero;

    // Only the first block's timestamp is used; later positions follow from counting frames.
    if (! maker)
    {
        maker.emplace (sampleRate, frameOf (timestamp, sampleRate));
        maker->start (features);
    }

    // Block k starts at frame k × step; the frames before `taken` came with earlier blocks.
    const auto blockStart = blocks * stepSize;
    ++blocks;
    // With blocks of 1024 and steps of 512, the second block starts at 512 while 1024 frames are
    // taken, so its first 512 are skipped.
    const auto from = static_cast<std::size_t> (std::min<std::uint64_t> (taken - blockStart, blockSize));
    const auto count = blockSize - from;
    if (count == 0)
        return features;

    // Every channel is heard, brought to the analysis's two inputs as brackmoor-key brings a file's.
    std::array<const float*, maxChannels> channels {};
    for (std::size_t c = 0; c < channelCount; ++c)
        channels[c] = inputBuffers[c] + from;
    mixIntoTwo (channels.data(), static_cast<int> (channelCount), count, left.data(), right.data());

    // Applied after the mix, so a sum that became infinite or NaN is caught too.
    const auto clean = [] (float x) { return std::isfinite (x) ? x : 0.0f; };
    std::size_t lastSound = 0; // one past the last frame that is not digital silence
    for (std::size_t i = 0; i < count; ++i)
    {
        left[i] = clean (left[i]);
        right[i] = clean (right[i]);
        // Shifting out the sign bit makes −0 count as silence, while the smallest subnormal still
        // counts as sound.
        if (((std::bit_cast<std::uint32_t> (left[i]) | std::bit_cast<std::uint32_t> (right[i])) << 1) != 0) // not ±0
            lastSound = i + 1;
    }
    taken += count;

    // Held silence precedes this block in time, so it goes first. If 600 of 1000 frames reach the
    // last sound, those are fed and 400 are held.
    if (lastSound > 0)
    {
        analyseHeldSilence (features);
        analyse (left.data(), right.data(), lastSound, features);
    }
    heldSilence += count - lastSound;
    return features;
}

Vamp::Plugin::FeatureSet KeyVampPlugin::getRemainingFeatures()
{
    FeatureSet features;
    if (blockSize == 0)
        return features;
    if (! maker)
        maker.emplace (sampleRate, 0);
    // Must come before shown() is read, since the end can still change the key. Silence still held
    // is not fed, so framesFed() leaves it out.
    analysis->finish();
    maker->finish (analysis->shown(), analysis->framesFed(), features);
    return features;
}
