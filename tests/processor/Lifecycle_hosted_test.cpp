// The real VST3 and LV2 through a host's whole life with them: many instances created and
// destroyed, some never prepared; prepared at every sample rate from 22.05 to 192 kHz with block
// sizes from 1 to 8192, mono (where the format has it) and stereo, and at rates the analysis
// refuses; and, while audio runs on its own thread, reset, bypass, parameter changes, state saves
// and loads, program changes and the editor opening and closing from the message thread. Nothing
// may crash, deadlock (a watchdog aborts a test that stops moving) or leak (LeakSanitizer in the
// asan run), and the audio passes through unchanged all the while.
#include "processor/HostedFormats.h"
#include "support/ProcessThreads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <limits>
#include <mutex>
#include <thread>

namespace juce::detail
{
bool dispatchNextMessageOnSystemQueue (bool returnIfNoPendingMessages);
}

namespace
{
using namespace std::chrono_literals;

// Aborts the program when a test has not finished in time: a deadlock must fail loudly, not hang
// until CTest's timeout.
class Watchdog
{
public:
    explicit Watchdog (std::chrono::seconds limit)
        : thread ([this, limit] {
              std::unique_lock lock (mutex);
              if (! finished.wait_for (lock, limit, [this] { return done; }))
              {
                  std::fprintf (stderr, "%s: no progress for %lld s, probably a deadlock\n",
                                ::testing::UnitTest::GetInstance()->current_test_info()->name(),
                                static_cast<long long> (limit.count()));
                  std::abort();
              }
          })
    {
    }

    ~Watchdog()
    {
        {
            const std::lock_guard lock (mutex);
            done = true;
        }
        finished.notify_all();
        thread.join();
    }

private:
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    std::thread thread;
};

bool setChannels (juce::AudioPluginInstance& plugin, int channels)
{
    const auto set = channels == 1 ? juce::AudioChannelSet::mono() : juce::AudioChannelSet::stereo();
    juce::AudioProcessor::BusesLayout layout;
    layout.inputBuses.add (set);
    layout.outputBuses.add (set);
    return plugin.setBusesLayout (layout);
}

// JUCE's windows assume a window manager, which has made the atoms of its protocols: on a bare X
// server (Xvfb) they are made here, before main, since JUCE looks them up as it starts. The
// connection stays open (a server may forget its atoms when its last client goes), held here so
// that it is not taken for a leak.
void* atomsDisplay = nullptr;
[[maybe_unused]] const bool windowManagerAtoms = [] {
    void* x11 = ::dlopen ("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
    if (x11 == nullptr || std::getenv ("DISPLAY") == nullptr)
        return false;
    using OpenDisplay = void* (*) (const char*);
    using InternAtom = unsigned long (*) (void*, const char*, int);
    auto* open = reinterpret_cast<OpenDisplay> (::dlsym (x11, "XOpenDisplay"));
    auto* intern = reinterpret_cast<InternAtom> (::dlsym (x11, "XInternAtom"));
    atomsDisplay = open != nullptr ? open (nullptr) : nullptr;
    if (atomsDisplay == nullptr || intern == nullptr)
        return false;
    for (const char* name : { "WM_PROTOCOLS", "WM_TAKE_FOCUS", "WM_DELETE_WINDOW", "_NET_WM_PING", "WM_CHANGE_STATE",
                              "WM_STATE", "_NET_WM_WINDOW_TYPE", "_NET_WM_WINDOW_TYPE_NORMAL", "_NET_WM_STATE",
                              "_NET_WM_STATE_HIDDEN" })
        intern (atomsDisplay, name, 0);
    return true;
}();

// Runs the message loop for a while, as a host's message thread would.
void pumpMessages (std::chrono::milliseconds duration)
{
    const auto end = std::chrono::steady_clock::now() + duration;
    while (std::chrono::steady_clock::now() < end)
        if (! juce::detail::dispatchNextMessageOnSystemQueue (true))
            std::this_thread::sleep_for (1ms);
}

// Opens the plug-in's editor as a host does (on screen when there is a display) and closes it.
void openAndCloseEditor (juce::AudioPluginInstance& plugin)
{
    std::unique_ptr<juce::AudioProcessorEditor> editor (plugin.createEditorIfNeeded());
    ASSERT_NE (editor, nullptr);
    EXPECT_GE (editor->getWidth(), 760);
    EXPECT_GE (editor->getHeight(), 480);
    if (std::getenv ("DISPLAY") != nullptr)
    {
        editor->addToDesktop (juce::ComponentPeer::windowHasTitleBar);
        editor->setVisible (true);
        pumpMessages (60ms);
        // JUCE's XEmbed component, in which its LV2 hosting shows an LV2 editor's window, answers
        // the window's resizes with an asynchronous call on itself: a host's message loop has run
        // such calls before the user can close the window.
        for (int i = 0; i < 1000 && juce::detail::dispatchNextMessageOnSystemQueue (true); ++i)
        {
        }
    }
    editor.reset();
    pumpMessages (5ms);
}

// Noise with the values hosts should never send but sometimes do.
void fillBlock (juce::AudioBuffer<float>& buffer, juce::Random& random)
{
    for (int c = 0; c < buffer.getNumChannels(); ++c)
        for (int j = 0; j < buffer.getNumSamples(); ++j)
            buffer.setSample (c, j, random.nextFloat() * 2.0f - 1.0f);
    const float specials[] = { std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(), 1e-40f, 1e30f };
    for (int s = 0; s < 4; ++s)
        buffer.setSample (s % buffer.getNumChannels(), random.nextInt (buffer.getNumSamples()), specials[s]);
}

// Processes one block and tells whether the audio came out as it went in (non-finite samples as 0).
// The block is processed under the hosted plug-in's callback lock, as JUCE's audio players do: its
// LV2 hosting loads a host state under that lock while audio runs.
bool passesUnchanged (juce::AudioPluginInstance& plugin, juce::AudioBuffer<float>& input, juce::AudioBuffer<float>& buffer,
                      bool hostBypassed)
{
    buffer.makeCopyOf (input, true);
    juce::MidiBuffer midi;
    const juce::ScopedLock lock (plugin.getCallbackLock());
    if (hostBypassed)
        plugin.processBlockBypassed (buffer, midi);
    else
        plugin.processBlock (buffer, midi);

    for (int c = 0; c < input.getNumChannels(); ++c)
        for (int j = 0; j < input.getNumSamples(); ++j)
        {
            const float in = input.getSample (c, j);
            const float expected = std::isfinite (in) ? in : 0.0f;
            const float out = buffer.getSample (c, j);
            if (std::memcmp (&out, &expected, sizeof out) != 0)
                return false;
        }
    return true;
}

class Lifecycle : public ::testing::TestWithParam<testsupport::HostedFormat>
{
};
} // namespace

TEST_P (Lifecycle, ManyInstancesComeAndGoWithoutLeavingThreadsBehind)
{
    const Watchdog watchdog (300s);
    std::vector<std::unique_ptr<juce::AudioPluginInstance>> alive;
    juce::Random random (11);
    juce::AudioBuffer<float> input (2, 256), buffer (2, 256);
    host::SimulatedPlayHead head;
    head.transport.playing = true;

    // Never prepared, destroyed while prepared, prepared and released, or with its editor opened.
    const auto exercise = [&] (juce::AudioPluginInstance& plugin, int kind) {
        plugin.setPlayHead (&head);
        switch (kind)
        {
            case 0: break;
            case 1:
                host::prepare (plugin, 44100.0, 256);
                for (int b = 0; b < 8; ++b)
                {
                    fillBlock (input, random);
                    EXPECT_TRUE (passesUnchanged (plugin, input, buffer, false));
                }
                break;
            case 2:
                host::prepare (plugin, 96000.0, 256);
                plugin.releaseResources();
                break;
            default: openAndCloseEditor (plugin); break;
        }
    };

    // One round first, so that whatever the host and the module keep for the process exists.
    for (int kind = 0; kind < 4; ++kind)
        if (auto plugin = GetParam().load())
            exercise (*plugin, kind);
    pumpMessages (50ms);
    const auto threadsBefore = testsupport::processThreads().size();

    for (int i = 0; i < 24; ++i)
    {
        auto plugin = GetParam().load();
        ASSERT_NE (plugin, nullptr);
        exercise (*plugin, i % 4);
        alive.push_back (std::move (plugin));
        if (alive.size() > 3)
            alive.erase (alive.begin() + random.nextInt (static_cast<int> (alive.size())));
    }
    alive.clear();
    pumpMessages (50ms);

    // Every instance stopped its analysis thread when it went.
    EXPECT_LE (testsupport::processThreads().size(), threadsBefore);
}

TEST_P (Lifecycle, PreparesAtEveryRateAndBlockSize)
{
    const Watchdog watchdog (300s);
    auto plugin = GetParam().load();
    ASSERT_NE (plugin, nullptr);
    host::SimulatedPlayHead head;
    plugin->setPlayHead (&head);
    juce::Random random (5);

    int round = 0;
    for (const double rate : { 22050.0, 44100.0, 48000.0, 88200.0, 96000.0, 176400.0, 192000.0 })
        for (const int maxBlock : { 1, 2, 3, 64, 127, 512, 1000, 1031, 4096, 8191, 8192 })
        {
            const int channels = ++round % 3 == 0 && GetParam().mono ? 1 : 2;
            plugin->releaseResources();
            ASSERT_TRUE (setChannels (*plugin, channels));
            host::prepare (*plugin, rate, maxBlock);

            head.transport = { .hasPosition = true, .playing = true, .timeInSamples = 0, .bpm = 120.0 };
            for (const int n : { maxBlock, maxBlock / 2 + 1, maxBlock })
            {
                juce::AudioBuffer<float> input (channels, n), buffer (channels, n);
                fillBlock (input, random);
                ASSERT_TRUE (passesUnchanged (*plugin, input, buffer, false)) << rate << " Hz, blocks of " << maxBlock;
                head.transport.timeInSamples += n;
            }
            plugin->reset();
        }

    // Rates outside the analysis range turn the analysis off; the audio passes all the same (a
    // rate of 2147483647 Hz used to make the tempo detector's buffers fail to allocate).
    for (const double rate : { 1.0, 7999.0, 768001.0, 1.0e9, 2147483647.0 })
        for (const int maxBlock : { 64, 4096 })
        {
            plugin->releaseResources();
            ASSERT_TRUE (setChannels (*plugin, 2));
            host::prepare (*plugin, rate, maxBlock);
            head.transport = { .hasPosition = true, .playing = true, .timeInSamples = 0, .bpm = 120.0 };
            juce::AudioBuffer<float> input (2, maxBlock), buffer (2, maxBlock);
            for (int b = 0; b < 4; ++b)
            {
                fillBlock (input, random);
                ASSERT_TRUE (passesUnchanged (*plugin, input, buffer, false)) << rate << " Hz, blocks of " << maxBlock;
                head.transport.timeInSamples += maxBlock;
            }
        }
    plugin->releaseResources();
}

TEST_P (Lifecycle, HostCallsWhileAudioRuns)
{
    const Watchdog watchdog (600s);
    auto plugin = GetParam().load();
    ASSERT_NE (plugin, nullptr);
    host::prepare (*plugin, 48000.0, 512);

    std::atomic<bool> stop { false };
    std::atomic<int> blocks { 0 }, damaged { 0 };
    std::thread audio ([&] {
        host::SimulatedPlayHead head;
        plugin->setPlayHead (&head);
        juce::AudioBuffer<float> input (2, 512), buffer (2, 512);
        juce::Random random (3);
        for (int b = 0; ! stop; ++b)
        {
            // Plays 2 s, jumps, plays, stops for half a second, again and again.
            switch (b % 300)
            {
                case 0: head.transport = { .hasPosition = true, .playing = true, .timeInSamples = 0, .bpm = 128.0 }; break;
                case 190: head.transport.timeInSamples = 480000; break;
                case 250: head.transport.playing = false; break;
                default: break;
            }
            fillBlock (input, random);
            if (! passesUnchanged (*plugin, input, buffer, b % 7 == 6))
                ++damaged;
            if (head.transport.playing)
                head.transport.timeInSamples += 512;
            ++blocks;
            std::this_thread::sleep_for (2ms); // about 5 times real time
        }
    });

    using testsupport::parameterNamed;
    auto& bypass = parameterNamed (*plugin, "Bypass");
    auto& listen = parameterNamed (*plugin, "Listen");
    juce::Random random (8);
    juce::MemoryBlock state;
    for (int i = 0; i < 160; ++i)
    {
        switch (i % 8)
        {
            case 0: plugin->reset(); break;
            case 1:
                plugin->getStateInformation (state);
                plugin->setStateInformation (state.getData(), static_cast<int> (state.getSize()));
                break;
            case 2: bypass.setValueNotifyingHost (bypass.getValue() > 0.5f ? 0.0f : 1.0f); break;
            case 3: listen.setValueNotifyingHost (listen.getValue() > 0.5f ? 0.0f : 1.0f); break;
            case 4: openAndCloseEditor (*plugin); break;
            case 5: plugin->setCurrentProgram (0); break;
            case 6:
            {
                juce::MemoryBlock junk (static_cast<size_t> (random.nextInt (300)));
                random.fillBitsRandomly (junk.getData(), junk.getSize());
                plugin->setStateInformation (junk.getData(), static_cast<int> (junk.getSize()));
                break;
            }
            default:
                parameterNamed (*plugin, "Root").setValueNotifyingHost (static_cast<float> (random.nextInt (12)) / 11.0f);
                parameterNamed (*plugin, "Key override").setValueNotifyingHost (1.0f);
                break;
        }
        pumpMessages (10ms);
    }

    // A state saved while audio runs loads into a new instance with the same values.
    plugin->getStateInformation (state);
    stop = true;
    audio.join();
    plugin->releaseResources();

    EXPECT_GT (blocks.load(), 100);
    EXPECT_EQ (damaged.load(), 0) << "blocks that did not pass through unchanged";

    // The plug-in's saved document, as the new instance saves it again: an LV2 host learns the
    // plug-in's own changes (such as "listen" at a playback start) only with the next block, so
    // the host's view of the old instance may lag behind what it saved.
    auto other = GetParam().load();
    ASSERT_NE (other, nullptr);
    other->setStateInformation (state.getData(), static_cast<int> (state.getSize()));
    juce::String error;
    const auto saved = host::savedDocument (state, plugin->getPluginDescription(), error);
    const auto loaded = host::savedDocument (*other, error);
    ASSERT_TRUE (saved && loaded) << error;
    const auto savedXml = juce::AudioProcessor::getXmlFromBinary (saved->getData(), static_cast<int> (saved->getSize()));
    const auto loadedXml = juce::AudioProcessor::getXmlFromBinary (loaded->getData(), static_cast<int> (loaded->getSize()));
    ASSERT_TRUE (savedXml != nullptr && loadedXml != nullptr);
    EXPECT_TRUE (loadedXml->isEquivalentTo (savedXml.get(), true)) << savedXml->toString() << loadedXml->toString();
}

INSTANTIATE_TEST_SUITE_P (Formats, Lifecycle, ::testing::ValuesIn (testsupport::hostedFormats), testsupport::formatName);
