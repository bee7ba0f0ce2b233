// The Link between processes. Two plugin-host processes load the built bundles, one the VST3 and
// the other the LV2 and then the other way round: one plays the demo clip (A minor, 96 BPM) with
// the plug-in sending automatically into group A, the other runs a second instance and reports what
// the group holds as it changes. A third instance, built from the plug-in's own code in this test
// program, ticks as its timer would and must take the key and tempo into its group cache and its
// Link menu. All of them share this test program's private Link area (the children inherit
// "HALVORA_LINK"). And another program shrinks that area's object while instances have it mapped:
// they carry on.
#include "processor/KeyProcessor.h"
#include "ui/LinkButton.h"

#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <cstdlib>

namespace
{
// Waits for a child to end, ticking `tick` every 50 ms meanwhile; gives up (killing it) after
// `limitSeconds`, which only guards against a hanging child. Returns its output.
juce::String finish (juce::ChildProcess& child, double limitSeconds, const std::function<void()>& tick = {})
{
    const auto deadline = juce::Time::getMillisecondCounterHiRes() + limitSeconds * 1000.0;
    while (child.isRunning() && juce::Time::getMillisecondCounterHiRes() < deadline)
    {
        if (tick)
            tick();
        juce::Thread::sleep (50);
    }
    if (child.isRunning())
    {
        ADD_FAILURE() << "a plugin-host process did not end within " << limitSeconds << " s";
        child.kill();
    }
    return child.readAllProcessOutput();
}

// The lines after "Link group A holds:" in a plugin-host report.
juce::String groupReport (const juce::String& output)
{
    return output.fromLastOccurrenceOf ("Link group A holds:", false, false);
}

struct Bundles
{
    const char* name;
    const char* sender;
    const char* watcher;
};

void PrintTo (const Bundles& bundles, std::ostream* out)
{
    *out << bundles.name;
}

class LinkProcesses : public ::testing::TestWithParam<Bundles>
{
};
} // namespace

TEST_P (LinkProcesses, AutomaticSendingInOneHostReachesInstancesInOtherProcesses)
{
    // CTest runs each format pair in a process of its own, with a Link area of its own.
    ASSERT_TRUE (openLinkArea().isUsable());

    KeyProcessor receiver; // a fresh instance in group A
    hvl::ui::LinkButton receiverButton (receiver.linkClient());

    const juce::String pluginHost (BRACKMOOR_PLUGIN_HOST);
    const juce::TemporaryFile stop (".stop");

    juce::ChildProcess watcher, sender;
    ASSERT_TRUE (watcher.start (juce::StringArray { pluginHost, "link-watch", "--bundle", GetParam().watcher, "--seconds",
                                                    "300", "--until-file", stop.getFile().getFullPathName() }));
    ASSERT_TRUE (sender.start (juce::StringArray { pluginHost, "link-send", "--bundle", GetParam().sender, "--speed", "1.5",
                                                   "--seconds", "10", "--hold", "1", BRACKMOOR_DEMO_CLIP }));

    const auto tick = [&receiver] { receiver.linkTimerDuties(); };
    const auto sent = finish (sender, 300.0, tick);
    EXPECT_EQ (sender.getExitCode(), 0u) << sent;
    EXPECT_TRUE (sent.contains ("bit-exact pass-through")) << sent;
    tick();

    ASSERT_TRUE (stop.getFile().create());
    const auto watched = finish (watcher, 300.0);
    EXPECT_EQ (watcher.getExitCode(), 0u) << watched;

    // What the sending process and the watching process see in the group.
    for (const auto* output : { &sent, &watched })
    {
        const auto group = groupReport (*output);
        EXPECT_TRUE (group.contains ("  Key A minor from Key (version ")) << *output;
        EXPECT_TRUE (group.contains ("  Tempo 96.0 BPM from Key (version ")) << *output;
    }
    EXPECT_TRUE (watched.contains ("Watching Link group A beside a second instance of Brackmoor Key")) << watched;

    // What this process's instance took into its group cache, from another instance.
    const auto& link = receiver.linkClient();
    const auto& held = link.groupContents();
    ASSERT_TRUE (held.key);
    EXPECT_EQ (held.key->root, 9);
    EXPECT_EQ (held.key->minor, 1);
    EXPECT_EQ (held.key->from, static_cast<std::int32_t> (LinkPluginKind::key));
    ASSERT_TRUE (held.tempo);
    EXPECT_NEAR (held.tempo->bpm, 96.0f, 0.5f);
    EXPECT_EQ (held.tempo->from, static_cast<std::int32_t> (LinkPluginKind::key));

    const auto slot = openLinkArea().readSlot (0);
    ASSERT_TRUE (slot);
    EXPECT_NE (slot->keyWriter, link.instanceId());
    EXPECT_NE (slot->tempoWriter, link.instanceId());

    const auto linkMenu = receiverButton.buildLinkMenu();
    juce::StringArray menu;
    for (juce::PopupMenu::MenuItemIterator it (linkMenu); it.next();)
        menu.add (it.getItem().text);
    EXPECT_TRUE (menu.contains ("Key A minor from Key")) << menu.joinIntoString (" | ");
    EXPECT_TRUE (menu.contains ("Tempo 96.0 BPM from Key")) << menu.joinIntoString (" | ");
}

INSTANTIATE_TEST_SUITE_P (Formats, LinkProcesses,
                          ::testing::Values (Bundles { "Lv2SendsVst3Watches", BRACKMOOR_LV2_BUNDLE, BRACKMOOR_VST3_BUNDLE },
                                             Bundles { "Vst3SendsLv2Watches", BRACKMOOR_VST3_BUNDLE, BRACKMOOR_LV2_BUNDLE }),
                          [] (const auto& info) { return std::string (info.param.name); });

// Another program (coreutils' truncate) shrinks the Link area's object while instances have it
// mapped: to nothing, then to 100 bytes. Touching the lost bytes used to end every process that had
// it mapped with SIGBUS. Two instances in this process send and watch, each with its Link button,
// and a plugin-host process watches with the built plug-in: the buttons say that the area cannot
// be used, the next tick grows it back, and the key sent meanwhile reaches both watchers.
TEST (LinkProcesses, InstancesSurviveAnotherProgramShrinkingTheAreaAndGrowItBack)
{
    ASSERT_TRUE (openLinkArea().isUsable());
    const auto objectName = linkAreaObjectName (std::getenv (linkAreaVariable));
    ASSERT_TRUE (objectName.has_value());
    const auto objectPath = "/dev/shm" + juce::String (*objectName);

    // Both instances' clocks stand still until the test moves them past the start delay.
    std::uint32_t now = 0;
    const auto clock = [&now] { return now; };
    KeyProcessor sender (openLinkArea(), clock), watcher (openLinkArea(), clock);
    auto& senderLink = sender.linkClient();
    const auto& watcherLink = watcher.linkClient();
    hvl::ui::LinkButton senderButton (sender.linkClient()), watcherButton (watcher.linkClient());
    senderButton.setSize (120, 32);
    watcherButton.setSize (120, 32);
    const auto tickBoth = [&] {
        sender.linkTimerDuties();
        watcher.linkTimerDuties();
        senderButton.refresh();
        watcherButton.refresh();
    };
    now += LinkClient::startDelayMillis;

    // The watching process, paused while this process shrinks the object and finds it short, so
    // that it is this process that grows it back.
    const juce::TemporaryFile stop (".stop"), pidFile (".pid"), output (".out");
    juce::ChildProcess watcherProcess;
    ASSERT_TRUE (watcherProcess.start (juce::StringArray { "/bin/sh", "-c", "echo $$ > \"$0\"; exec \"$@\" > \"" + output.getFile().getFullPathName() + "\"",
                                                           pidFile.getFile().getFullPathName(), BRACKMOOR_PLUGIN_HOST, "link-watch", "--bundle",
                                                           BRACKMOOR_VST3_BUNDLE, "--seconds", "300", "--until-file",
                                                           stop.getFile().getFullPathName() }));
    while (! output.getFile().loadFileAsString().contains ("Watching Link group A") && watcherProcess.isRunning())
        juce::Thread::sleep (20);
    const auto watcherPid = pidFile.getFile().loadFileAsString().trim().getIntValue();
    ASSERT_GT (watcherPid, 0);

    senderLink.sendKey (7, false, 0.9f);
    senderLink.sendTempo (96.0f, 1.0f);
    tickBoth();
    ASSERT_TRUE (watcherLink.groupContents().key);
    EXPECT_EQ (watcherLink.groupContents().key->root, 7);

    const struct
    {
        const char* size;
        int root;
        int minor;
    } rounds[] = { { "0", 4, 0 }, { "100", 9, 1 } };
    for (const auto& round : rounds)
    {
        SCOPED_TRACE (round.size);
        ASSERT_EQ (::kill (watcherPid, SIGSTOP), 0);
        juce::ChildProcess truncate;
        ASSERT_TRUE (truncate.start (juce::StringArray { "truncate", "-s", round.size, objectPath }));
        ASSERT_TRUE (truncate.waitForProcessToFinish (10000));
        ASSERT_EQ (truncate.getExitCode(), 0u);

        tickBoth(); // finds the object short and leaves it alone
        EXPECT_EQ (openLinkArea().status(), LinkAreaStatus::shrunk);
        for (auto* button : { &senderButton, &watcherButton })
        {
            EXPECT_EQ (button->getButtonText(), juce::String::fromUTF8 ("A \xc2\xb7 No Link"));
            EXPECT_TRUE (button->getTooltip().contains ("another program shrank the shared Link area")) << button->getTooltip();
        }

        senderLink.sendKey (round.root, round.minor != 0, 0.8f); // waits
        EXPECT_TRUE (senderLink.isKeyPending());
        tickBoth();
        EXPECT_EQ (openLinkArea().status(), LinkAreaStatus::shrunk) << "unusable for a moment";

        juce::Thread::sleep (static_cast<int> (linkReopenDelayMillis));
        tickBoth(); // grows it back; the key goes out and the watcher takes it
        ASSERT_EQ (::kill (watcherPid, SIGCONT), 0);
        EXPECT_TRUE (openLinkArea().isUsable());
        EXPECT_FALSE (senderLink.isKeyPending());
        EXPECT_FALSE (senderLink.isTempoPending()) << "what it had sent before went out again";
        EXPECT_EQ (watcherLink.groupContents().key->root, round.root);
        EXPECT_EQ (watcherLink.groupContents().key->minor, round.minor);
        for (auto* button : { &senderButton, &watcherButton })
            EXPECT_EQ (button->getButtonText(), juce::String::fromUTF8 ("A \xc2\xb7 Voice"));
        juce::Thread::sleep (300); // the watching process reads the group again
    }

    ASSERT_TRUE (stop.getFile().create());
    finish (watcherProcess, 60.0);
    EXPECT_EQ (watcherProcess.getExitCode(), 0u) << "the watching process did not survive";
    const auto watched = output.getFile().loadFileAsString();
    EXPECT_TRUE (groupReport (watched).contains ("  Key A minor from Key (version ")) << watched;
    EXPECT_TRUE (groupReport (watched).contains ("  Tempo 96.0 BPM from Key (version ")) << watched;
}
