/*
 * Feeds blocks to a processor under a simulated play head and checks when analysis runs, when it
 * restarts, and what still happens to audio, MIDI and tempo when it does not. Each test sets the
 * play head, processes a block, then reads the results from the processor: a generation number
 * that rises with each restart, the frames queued for the worker, and the metered readout. These
 * add up from block to block, so tests note a count before a step and compare against it. The
 * harness's blocks hold 512 frames, and its play head moves on by that much while playing.
 */
#include "ProcessorFixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using testsupport::ProcessorHarness;

TEST (Transport, ContiguousPlaybackRestartsOnceAndAJumpRestartsAgain)
{
    ProcessorHarness h;
    h.playHead.playing = true;
    h.playHead.timeInSamples = 0;

    const auto g0 = h.generation();
    h.block();
    EXPECT_EQ (h.generation(), g0 + 2) << "playback start restarts, and the first analysed block starts a generation";
    EXPECT_TRUE (h.processor.isAnalysisActive());

    for (int i = 0; i < 3; ++i)
        h.block(); // positions 512, 1024, 1536
    EXPECT_EQ (h.generation(), g0 + 2);

    // Four blocks of 512 have been played, so 2048 would continue them; 4096 is a jump and
    // restarts the analysis.
    h.playHead.timeInSamples = 4096; // expected 2048
    h.block();
    EXPECT_EQ (h.generation(), g0 + 3);
    h.block();
    // This block starts at 4608, which is 4096 + 512, so it follows on and nothing restarts.
    EXPECT_EQ (h.generation(), g0 + 3);
}

TEST (Transport, StopPausesAnalysisAndEveryStartSwitchesListenOn)
{
    ProcessorHarness h;
    h.playHead.playing = true;
    h.playHead.timeInSamples = 0;
    h.block();
    EXPECT_TRUE (h.listenOn());
    EXPECT_TRUE (h.processor.isAnnouncementPending());
    // Clears the pending flag, so that finding it set again further down proves that the second
    // start set it.
    h.processor.announceIfPending();

    h.playHead.playing = false;
    const auto g = h.generation();
    const auto queued = h.framesQueued();
    h.block();
    // A second stopped block shows that only the change from playing to stopped restarts, not each
    // block spent stopped.
    h.block();
    EXPECT_TRUE (h.listenOn()) << "stopping does not switch listen off";
    EXPECT_FALSE (h.processor.isAnalysisActive());
    EXPECT_EQ (h.generation(), g + 1) << "the stop restarts once";
    EXPECT_EQ (h.framesQueued(), queued);

    // The user switches listen off; the next playback start switches it on again.
    h.processor.listenParam->setValueNotifyingHost (0.0f);
    h.playHead.playing = true;
    h.block();
    EXPECT_TRUE (h.listenOn());
    EXPECT_TRUE (h.processor.isAnnouncementPending());
    EXPECT_TRUE (h.processor.isAnalysisActive());
}

TEST (Transport, PlayingWithoutTimeNeverRestartsOnPositions)
{
    ProcessorHarness h;
    h.playHead.playing = true; // no time in samples
    h.block();
    // Taken after the first block, so the restarts that belong to the playback start are not
    // counted.
    const auto g = h.generation();
    for (int i = 0; i < 5; ++i)
        h.block();
    EXPECT_EQ (h.generation(), g);
    EXPECT_TRUE (h.processor.isAnalysisActive());

    // Rolling with time, then the time goes missing: one restart.
    h.playHead.timeInSamples = 0;
    h.block();
    // Gaining a time may restart by itself, so the count is taken again before the time is
    // removed.
    const auto g2 = h.generation();
    h.playHead.timeInSamples.reset();
    h.block();
    // Losing the time restarts once; this further block without it must not restart again.
    h.block();
    EXPECT_EQ (h.generation(), g2 + 1);
}

TEST (Transport, WithoutTransportListenAloneDecides)
{
    ProcessorHarness h;
    // The host reports no position at all, which is not the same as a stopped transport: analysis
    // then follows the listen parameter.
    h.playHead.hasPosition = false;
    h.block();
    EXPECT_FALSE (h.processor.isAnalysisActive()) << "listen starts off";
    EXPECT_EQ (h.framesQueued(), 0u);

    h.processor.listenParam->setValueNotifyingHost (1.0f);
    h.block();
    EXPECT_TRUE (h.processor.isAnalysisActive());
    EXPECT_EQ (h.framesQueued(), 512u);

    // Listen stays on, so the pause can only come from bypass.
    h.processor.bypassParam->setValueNotifyingHost (1.0f);
    h.block();
    EXPECT_FALSE (h.processor.isAnalysisActive()) << "the bypass parameter pauses analysis";
}

TEST (Transport, HostBypassPassesAudioButNeverQueues)
{
    ProcessorHarness h;
    h.playHead.hasPosition = false;
    // With listen on and no transport, an ordinary block would be queued, so the empty queue below
    // is due to the bypass call.
    h.processor.listenParam->setValueNotifyingHost (1.0f);
    h.buffer.setSample (0, 3, std::numeric_limits<float>::quiet_NaN());
    juce::MidiBuffer midi;
    h.buffer.clear();
    h.buffer.setSample (0, 0, 0.5f);
    h.buffer.setSample (1, 1, std::numeric_limits<float>::infinity());
    h.processor.processBlockBypassed (h.buffer, midi);

    EXPECT_EQ (h.framesQueued(), 0u);
    EXPECT_FALSE (h.processor.isAnalysisActive());
    EXPECT_EQ (h.buffer.getSample (0, 0), 0.5f);
    EXPECT_EQ (h.buffer.getSample (1, 1), 0.0f) << "sanitised even when bypassed";
    // The peak is that of the finite sample; the infinity in the other channel does not reach the
    // meter.
    EXPECT_EQ (h.processor.takeReadout().inputPeak, 0.5f);
}

// A host may prepare at any rate. Outside the analysis range nothing is sized for it (2147483647 Hz
// used to size the tempo detector beyond any memory): the audio passes, sanitised and metered, and
// a rate in range brings the analysis back.
TEST (Transport, ARateOutsideTheAnalysisRangeTurnsAnalysisOffAndAudioPasses)
{
    // NaN is listed because it compares false with every bound, so a check that only rejects rates
    // too low or too high would let it through.
    for (const double rate : { 1.0, 7999.0, 768001.0, 2147483647.0, std::numeric_limits<double>::quiet_NaN() })
    {
        SCOPED_TRACE (rate);
        ProcessorHarness h (rate);
        h.playHead.playing = true;
        h.playHead.timeInSamples = 0;
        EXPECT_FALSE (h.processor.worker().isAnalysing());
        ASSERT_TRUE (h.processor.worker().refusedSampleRate().has_value());
        // Capacity 0 means that no queue was set up for a refused rate.
        EXPECT_EQ (h.processor.worker().getCapacity(), 0u);

        h.block (0.25f);
        h.buffer.setSample (1, 7, std::numeric_limits<float>::infinity());
        h.block (0.25f);
        EXPECT_EQ (h.framesQueued(), 0u);
        EXPECT_FALSE (h.processor.isAnalysisActive());
        EXPECT_EQ (h.buffer.getSample (0, 0), 0.25f);
        EXPECT_EQ (h.processor.takeReadout().inputPeak, 0.25f);
        EXPECT_TRUE (h.listenOn()) << "the playback start still switches listening on";

        // The same instance is prepared again, so the refusal must not outlast the rate that
        // caused it.
        h.processor.prepareToPlay (48000.0, 512);
        h.block();
        EXPECT_TRUE (h.processor.worker().isAnalysing());
        EXPECT_FALSE (h.processor.worker().refusedSampleRate().has_value());
        // Exactly one block: nothing from the time at the refused rate was queued.
        EXPECT_EQ (h.framesQueued(), 512u);
    }
}

TEST (Transport, HostTempoAndReferenceTempo)
{
    const struct
    {
        std::optional<double> bpm;
        // 0 stands for no usable tempo. The limit of 1000 is itself accepted; 1000.5 is not.
        double hostTempo;
        float reference;
    } table[] = {
        { 120.0, 120.0, 120.0f },
        { 0.0, 0.0, 0.0f },
        { -5.0, 0.0, 0.0f },
        { std::numeric_limits<double>::quiet_NaN(), 0.0, 0.0f },
        { std::numeric_limits<double>::infinity(), 0.0, 0.0f },
        { 1000.0, 1000.0, 0.0f }, // accepted as host tempo, too fast to guide the tempo octave
        { 1000.5, 0.0, 0.0f },
        { std::nullopt, 0.0, 0.0f },
    };
    // One harness serves all rows, so the row after 120 also shows that an unusable tempo clears
    // the earlier one.
    ProcessorHarness h;
    h.playHead.playing = true;
    for (const auto& row : table)
    {
        h.playHead.bpm = row.bpm;
        h.block();
        EXPECT_EQ (h.processor.getHostTempo(), row.hostTempo) << (row.bpm ? *row.bpm : -1.0);
        // Exact comparison works because the float passes on whole numbers unchanged.
        EXPECT_EQ (h.processor.worker().getReferenceTempo(), row.reference) << (row.bpm ? *row.bpm : -1.0);
    }
}

TEST (Transport, EmptyBlocksChangeNothingButStillClearMidi)
{
    ProcessorHarness h;
    h.playHead.playing = true;
    h.playHead.timeInSamples = 0;
    h.playHead.bpm = 90.0;
    h.block();
    const auto g = h.generation();

    // The play head now says stopped at 60 bpm, so an empty block that acted on it would change
    // the generation, the analysis state or the tempo checked below.
    h.playHead.playing = false;
    h.playHead.bpm = 60.0;
    juce::MidiBuffer midi;
    midi.addEvent (juce::MidiMessage::noteOn (1, 60, 0.5f), 0);
    juce::AudioBuffer<float> empty (2, 0);
    h.processor.processBlock (empty, midi);
    EXPECT_TRUE (midi.isEmpty());
    // The other way to be empty: a length but no channels.
    juce::AudioBuffer<float> noChannels (0, 64);
    // The first call cleared the buffer, so it needs a new event for the second check to mean
    // anything.
    midi.addEvent (juce::MidiMessage::noteOn (1, 60, 0.5f), 0);
    h.processor.processBlock (noChannels, midi);
    EXPECT_TRUE (midi.isEmpty());

    EXPECT_EQ (h.generation(), g);
    EXPECT_TRUE (h.processor.isAnalysisActive());
    EXPECT_EQ (h.processor.getHostTempo(), 90.0);
}

TEST (Transport, AnnouncementReachesListenersWithoutChangingValues)
{
    struct Listener final : juce::AudioProcessorListener
    {
        void audioProcessorParameterChanged (juce::AudioProcessor*, int index, float value) override
        {
            // Keeps the order of the calls, so the test can check that parameters are announced by
            // rising index.
            changes.push_back ({ index, value });
        }
        void audioProcessorChanged (juce::AudioProcessor*, const ChangeDetails&) override {}
        std::vector<std::pair<int, float>> changes;
    } listener;

    ProcessorHarness h;
    h.processor.addListener (&listener);
    h.playHead.playing = true;
    h.block();
    EXPECT_TRUE (listener.changes.empty()) << "the audio thread never notifies";

    h.processor.announceIfPending();
    // All five parameters are announced, not just listen, which is the one that changed.
    ASSERT_EQ (listener.changes.size(), 5u);
    EXPECT_EQ (listener.changes[0], (std::pair<int, float> { 0, 1.0f })) << "listen announced as on";
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ (listener.changes[static_cast<std::size_t> (i)].first, i);

    h.processor.announceIfPending();
    EXPECT_EQ (listener.changes.size(), 5u) << "announced once";
    // The processor keeps only a pointer, so the listener is taken off again before either goes
    // away.
    h.processor.removeListener (&listener);
}

TEST (Transport, LayoutsAndMidi)
{
    KeyProcessor p;
    const auto layout = [] (juce::AudioChannelSet in, juce::AudioChannelSet out) {
        juce::AudioProcessor::BusesLayout l;
        l.inputBuses.add (in);
        l.outputBuses.add (out);
        return l;
    };
    using S = juce::AudioChannelSet;
    EXPECT_TRUE (p.checkBusesLayoutSupported (layout (S::mono(), S::mono())));
    EXPECT_TRUE (p.checkBusesLayoutSupported (layout (S::stereo(), S::stereo())));
    // Mono and stereo are each accepted, but input and output have to match: the processor does
    // not convert between them.
    EXPECT_FALSE (p.checkBusesLayoutSupported (layout (S::stereo(), S::mono())));
    EXPECT_FALSE (p.checkBusesLayoutSupported (layout (S::mono(), S::stereo())));
    EXPECT_FALSE (p.checkBusesLayoutSupported (layout (S::create5point1(), S::create5point1())));
    // Matching is not enough: a disabled pair is equal on both sides and still refused.
    EXPECT_FALSE (p.checkBusesLayoutSupported (layout (S::disabled(), S::disabled())));
}
