// The real VST3 and LV2, loaded as a host loads them, play music on a host-style audio thread
// while the transport starts, jumps, loops back, stops and disappears. Interposed allocation and
// mutex functions count what that thread and the analysis worker do once both are running:
//  - the audio thread allocates nothing, host side included;
//  - the plug-in takes no lock on the audio thread. JUCE's VST3 and LV2 wrappers hold the
//    processor's callback lock around every processBlock (uncontended: a host never prepares while
//    it processes), and JUCE's hosting side locks its event lists, but nothing may be locked while
//    the callback lock is held, which is where the plug-in's own code runs;
//  - the analysis worker allocates nothing after prepare.
#include "processor/HostedFormats.h"
#include "support/ProcessThreads.h"
#include "support/RealtimeProbe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <numbers>
#include <iterator>
#include <thread>
#include <vector>

namespace
{
constexpr double rate = 48000.0;
constexpr int maxBlock = 512;

// A chord progression over a bass line with a click on every beat at 120 BPM: enough for both
// detectors to go through their whole path.
float music (std::int64_t t, int channel)
{
    static constexpr int chords[4][3] = { { 60, 64, 67 }, { 65, 69, 72 }, { 67, 71, 74 }, { 60, 64, 67 } };
    const double seconds = static_cast<double> (t) / rate;
    const auto& chord = chords[static_cast<int> (seconds / 2.0) % 4];
    double v = 0.0;
    for (const int note : chord)
        v += 0.1 * std::sin (2.0 * std::numbers::pi * 440.0 * std::pow (2.0, (note - 69) / 12.0) * seconds);
    v += 0.15 * std::sin (2.0 * std::numbers::pi * 440.0 * std::pow (2.0, (chord[0] - 24 - 69) / 12.0) * seconds);
    const double beat = std::fmod (seconds, 0.5);
    v += beat < 0.01 ? 0.5 * (1.0 - beat / 0.01) : 0.0;
    return static_cast<float> (channel == 0 ? v : 0.9 * v);
}

// What the host does before block b of the run.
void moveTransport (int b, int blocks, host::Transport& t)
{
    const int sixth = blocks / 6;
    if (b == 0)
        t = { .hasPosition = true, .playing = true, .timeInSamples = 0, .bpm = 120.0 };
    else if (b == sixth)
        t.timeInSamples = static_cast<std::int64_t> (10 * rate); // jump
    else if (b == 2 * sixth)
        t.playing = false; // stop
    else if (b == 2 * sixth + sixth / 2)
        t = { .hasPosition = true, .playing = true, .timeInSamples = 0, .bpm = 120.0 }; // start again
    else if (b == 3 * sixth)
        t.timeInSamples = 0; // loop back
    else if (b == 4 * sixth)
        t.hasPosition = false; // a host without transport: "listen" alone decides
    else if (b == 5 * sixth)
        t = { .hasPosition = true, .playing = true, .timeInSamples = 123456, .bpm = 90.0 };
}

struct Played
{
    int blocks = 0;
    bool bitExact = true;
};

// The test's own buffers, with room to spare: AudioBuffer's constructor reserves a few bytes less
// than setSize asks for at the same size, and the test must not allocate either.
struct Buffers
{
    explicit Buffers (int channels) : buffer (channels, maxBlock + 8), input (channels, maxBlock + 8) {}
    juce::AudioBuffer<float> buffer, input;
    juce::MidiBuffer midi;
};

// Plays `seconds` of music at four times real time, so that the worker keeps up as it would live.
Played play (juce::AudioPluginInstance& plugin, host::SimulatedPlayHead& head, Buffers& buffers, double seconds)
{
    static constexpr int sizes[] = { 512, 256, 1, 173, 512, 64, 511 };
    Played run;
    auto& [buffer, input, midi] = buffers;
    const int channels = buffer.getNumChannels();
    const auto start = std::chrono::steady_clock::now();
    std::int64_t t = 0;
    const int total = static_cast<int> (seconds * rate / 300.0);

    for (int b = 0; b < total; ++b)
    {
        moveTransport (b, total, head.transport);
        const int n = sizes[b % std::size (sizes)];
        buffer.setSize (channels, n, false, false, true);
        input.setSize (channels, n, false, false, true);
        for (int c = 0; c < channels; ++c)
            for (int j = 0; j < n; ++j)
                input.setSample (c, j, music (t + j, c));
        buffer.makeCopyOf (input, true);

        plugin.processBlock (buffer, midi);
        ++run.blocks;

        for (int c = 0; c < channels; ++c)
            run.bitExact = run.bitExact && std::memcmp (buffer.getReadPointer (c), input.getReadPointer (c), sizeof (float) * static_cast<std::size_t> (n)) == 0;
        if (head.transport.playing && head.transport.hasTimeInSamples)
            head.transport.timeInSamples += n;
        t += n;

        const auto due = start + std::chrono::duration<double> (static_cast<double> (t) / rate / 4.0);
        std::this_thread::sleep_until (std::chrono::time_point_cast<std::chrono::steady_clock::duration> (due));
    }
    return run;
}

// A format with a channel count it accepts.
struct Case
{
    const testsupport::HostedFormat* format;
    int channels;
};

void PrintTo (const Case& c, std::ostream* out)
{
    *out << c.format->name << (c.channels == 1 ? " mono" : " stereo");
}

std::vector<Case> cases()
{
    std::vector<Case> all;
    for (const auto& format : testsupport::hostedFormats)
        for (const int channels : { 2, 1 })
            if (channels == 2 || format.mono)
                all.push_back ({ &format, channels });
    return all;
}

class RealtimeHost : public ::testing::TestWithParam<Case>
{
};
} // namespace

TEST_P (RealtimeHost, AudioThreadNeitherAllocatesNorLocksAndWorkerNeverAllocates)
{
    if (! realtimeprobe::available())
        GTEST_SKIP() << "the allocation and lock probe cannot run under a sanitizer";

    const int channels = GetParam().channels;
    auto plugin = GetParam().format->load (rate, maxBlock);
    ASSERT_NE (plugin, nullptr);

    const auto set = channels == 1 ? juce::AudioChannelSet::mono() : juce::AudioChannelSet::stereo();
    juce::AudioProcessor::BusesLayout layout;
    layout.inputBuses.add (set);
    layout.outputBuses.add (set);
    ASSERT_TRUE (plugin->setBusesLayout (layout));
    // prepare starts the analysis thread: the one thread that it adds to the process (a JUCE LV2
    // host makes a new instance of the plug-in there, whose thread replaces the old one's).
    const auto before = testsupport::processThreads();
    host::prepare (*plugin, rate, maxBlock);
    std::this_thread::sleep_for (std::chrono::milliseconds (200));
    std::vector<pid_t> started;
    std::ranges::set_difference (testsupport::processThreads(), before, std::back_inserter (started));
    ASSERT_EQ (started.size(), 1u) << "prepare should start exactly one thread";
    const pid_t worker = started.front();

    host::SimulatedPlayHead head;
    plugin->setPlayHead (&head);

    std::atomic<pid_t> audioThread { 0 };
    std::atomic<bool> go { false };
    Played run;
    realtimeprobe::Counts onAudio;
    std::thread audio ([&] {
        // One block first: whatever the host side sets up lazily on its first call is not the
        // plug-in's doing.
        Buffers buffers (channels);
        buffers.buffer.clear();
        plugin->processBlock (buffers.buffer, buffers.midi);

        audioThread = realtimeprobe::currentThread();
        while (! go)
            std::this_thread::yield();
        run = play (*plugin, head, buffers, 16.0);
        // Counted here: what the thread does as it ends is no audio callback.
        onAudio = realtimeprobe::countsFor (audioThread);
    });

    while (audioThread == 0)
        std::this_thread::yield();
    realtimeprobe::watch (audioThread);
    realtimeprobe::watch (worker);
    go = true;
    audio.join();

    // The worker still has the last blocks to analyse.
    std::this_thread::sleep_for (std::chrono::milliseconds (300));
    const auto onWorker = realtimeprobe::countsFor (worker);
    realtimeprobe::unwatch (audioThread);
    realtimeprobe::unwatch (worker);
    plugin->releaseResources();

    EXPECT_TRUE (run.bitExact);
    EXPECT_EQ (onAudio.allocations, 0) << "allocations on the audio thread in " << run.blocks << " blocks";
    EXPECT_EQ (onAudio.nestedLocks, 0) << "locks taken inside processBlock";
    EXPECT_GE (onAudio.locks, run.blocks) << "the probe does not see the wrapper's lock around processBlock";
    EXPECT_EQ (onWorker.allocations, 0) << "allocations on the analysis thread after prepare";
    EXPECT_GT (onWorker.locks, 0) << "the worker never published a result";
}

INSTANTIATE_TEST_SUITE_P (Formats, RealtimeHost, ::testing::ValuesIn (cases()), [] (const auto& info) {
    return info.param.format->name + std::string (info.param.channels == 1 ? "Mono" : "Stereo");
});
