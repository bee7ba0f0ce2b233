// The Link between processes. Two plugin-host processes load the built bundles, one the VST3 and
// the other the LV2 and then the other way round: one plays the demo clip (A minor, 96 BPM) with
// the plug-in sending automatically into group A, the other runs a second instance and reports what
// the group holds as it changes. A third instance, built from the plug-in's own code in this test
// program, ticks as its timer would and must take the key and tempo into its group cache and its
// Link menu. All of them share this test program's private Link area (the children inherit
// "HALVORA_LINK").
#include "processor/KeyProcessor.h"
#include "ui/LinkButton.h"

#include <gtest/gtest.h>

#include <cmath>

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
    hvl::ui::LinkButton receiverButton (receiver.link);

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
    const auto& link = receiver.link;
    ASSERT_TRUE (link.hasGroupKey);
    EXPECT_EQ (link.groupKey.root, 9);
    EXPECT_EQ (link.groupKey.minor, 1);
    EXPECT_EQ (link.keyFrom, static_cast<std::int32_t> (LinkPluginKind::key));
    ASSERT_TRUE (link.hasGroupTempo);
    EXPECT_NEAR (link.groupTempo.bpm, 96.0f, 0.5f);
    EXPECT_EQ (link.tempoFrom, static_cast<std::int32_t> (LinkPluginKind::key));

    const auto slot = openLinkArea().readSlot (0);
    ASSERT_TRUE (slot);
    EXPECT_NE (slot->keyWriter, link.instanceId);
    EXPECT_NE (slot->tempoWriter, link.instanceId);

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
