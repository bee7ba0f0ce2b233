// The Link button in the header: its texts and tooltips, the link menu and what choosing in it does.
#include "link/MemoryArea.h"
#include "ui/EditorHarness.h"
#include "ui/LinkButton.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
using hvl::ui::LinkButton;

// juce::String takes a plain char literal as ASCII, so texts holding the bytes c2 b7, the middle
// dot in UTF-8, have to be decoded explicitly.
juce::String utf8 (const char* text)
{
    return juce::String::fromUTF8 (text);
}

// A button on a Link client of its own, over an area in the test's memory, with a millisecond
// counter that stands still unless the test moves it.
struct ButtonOnClient
{
    // A sibling plug-in of the suite writing into a group.
    void siblingWrites (int group, const LinkSectionData& data, std::uint32_t kind)
    {
        // Groups count from 1 and the area's sections from 0, so group 3 is section 2. A failed
        // ASSERT here leaves only this helper; the calling test goes on.
        ASSERT_TRUE (memory.area.writeSection (group - 1, data, 0x51b1u, kind));
    }

    // What the client's next tick takes from the group, the start delay having passed.
    void takeFromGroup()
    {
        // The counter must move before the tick, which otherwise still falls within the start
        // delay.
        now += LinkClient::startDelayMillis;
        client.tick();
    }

    // As right after a saved state in `group` was loaded while that group's slot is held by a
    // writer: the client waits to take the group's contents as seen.
    void loadStateWhileTheSlotIsHeld (int group)
    {
        juce::ValueTree tree ("HALVORA_KEY");
        tree.setProperty ("link_group", group, nullptr);
        client.loadFrom (tree);
        const auto sequence = memory.sequence (group);
        // Setting the lowest bit makes the sequence odd, which marks the slot as being written: 2
        // becomes 3. The tick in between therefore cannot take the group's contents, and the
        // client stays in markingGroupSeen. Putting the old value back releases the slot for later
        // ticks.
        memory.setSequence (group, sequence | 1u);
        client.tick();
        memory.setSequence (group, sequence);
        ASSERT_EQ (client.phase(), LinkClient::Phase::markingGroupSeen);
    }

    // The menu as lines: "> submenu", "id text", "---", with "(disabled)" and "(ticked)" marks;
    // submenu items are indented.
    std::vector<std::string> menuLines() const { return describe (button.buildLinkMenu(), ""); }

    // Static, so that it also serves a button built outside this struct. It calls itself for
    // submenus with two more spaces of indent, and the marks are appended in a fixed order,
    // disabled before ticked, which the expected lines rely on.
    static std::vector<std::string> describe (const juce::PopupMenu& menu, const std::string& indent)
    {
        std::vector<std::string> lines;
        for (juce::PopupMenu::MenuItemIterator it (menu); it.next();)
        {
            const auto& item = it.getItem();
            if (item.isSeparator)
            {
                // A separator is written without id or marks, so the rest of the loop is skipped.
                lines.push_back (indent + "---");
                continue;
            }
            auto line = indent + (item.subMenu != nullptr ? std::string (">") : std::to_string (item.itemID)) + " "
                        + item.text.toStdString();
            if (! item.isEnabled)
                line += " (disabled)";
            if (item.isTicked)
                line += " (ticked)";
            lines.push_back (line);
            if (item.subMenu != nullptr)
                for (auto& l : describe (*item.subMenu, indent + "  "))
                    lines.push_back (l);
        }
        return lines;
    }

    // Reads the group back through a fresh saved state, as a host would store it. The default of
    // -1 tells a property that was not written from group 0, which means off.
    int linkGroupSaved() const
    {
        juce::ValueTree tree ("HALVORA_KEY");
        client.saveTo (tree);
        return tree.getProperty ("link_group", -1);
    }

    int linkFollowSaved() const
    {
        juce::ValueTree tree ("HALVORA_KEY");
        client.saveTo (tree);
        return tree.getProperty ("link_follow", -1);
    }

    // The order of these members matters: the client is built on the area and the button on the
    // client, and destruction runs the other way round. The client's counter reads `now` through
    // `this`, so a copied or moved object would leave it looking at the old one.
    linktest::MemoryArea memory;
    std::uint32_t now = 5000;
    LinkClient client { static_cast<std::int32_t> (LinkPluginKind::key), memory.area, [this] { return now; } };
    // Held by pointer so that a test can destroy the button while its client lives on. After that
    // the reference below is dangling and must not be used.
    std::unique_ptr<LinkButton> owned = std::make_unique<LinkButton> (client);
    LinkButton& button = *owned;
};

// The expected "Link group" submenu, with one entry ticked; 0 ticks Off.
std::vector<std::string> groupItems (int tickedGroup)
{
    std::vector<std::string> lines { "  500 Off (this plugin alone)" };
    for (int g = 1; g <= 4; ++g)
        lines.push_back ("  " + std::to_string (500 + g) + " Group " + std::string (1, static_cast<char> ('A' + g - 1)));
    // The tick is set before the heading goes in front, while a line's index still equals its
    // group number: index 3 is "503 Group C".
    lines[static_cast<std::size_t> (tickedGroup)] += " (ticked)";
    lines.insert (lines.begin(), "> Link group");
    return lines;
}

// Joins two parts of an expected menu. The first is taken by value, so it can be extended and
// returned without touching the caller's lines.
std::vector<std::string> operator+ (std::vector<std::string> a, const std::vector<std::string>& b)
{
    a.insert (a.end(), b.begin(), b.end());
    return a;
}
} // namespace

TEST (LinkButton, TextAndTooltipFollowTheGroupTheVoiceAndTheWidth)
{
    const auto groupTip = [] (const char* letter, const char* voice) {
        return "Group " + juce::String (letter) + ", voice: " + voice
               + ". Share voice settings, song key and tempo with this group. Click to change.";
    };
    const juce::String offTip = "Link is off. Click to share your voice settings, song key and tempo with other Brackmoor plugins.";

    // The widths 90 and 89 sit on either side of the point where the voice drops out of the text;
    // the tooltip stays the same at both. An empty adoptedVoice leaves the client without a voice.
    const struct
    {
        int group;
        std::optional<int> adoptedVoice; // voice type a sibling wrote into group 1 before
        int width;
        juce::String text, tooltip;
    } cases[] = {
        { 2, {}, 120, utf8 ("B \xc2\xb7 Voice"), groupTip ("B", "no voice set") },
        { 2, {}, 60, "B", groupTip ("B", "no voice set") },
        { 0, {}, 120, "Link off", offTip },
        { 0, {}, 60, "Off", offTip },
        { 1, 3, 120, utf8 ("A \xc2\xb7 Alto"), groupTip ("A", "Alto") },
        { 1, 3, 90, utf8 ("A \xc2\xb7 Alto"), groupTip ("A", "Alto") },
        { 1, 3, 89, "A", groupTip ("A", "Alto") },
        { 4, 5, 118, utf8 ("D \xc2\xb7 Custom"), groupTip ("D", "Custom") },
        { 0, 3, 118, "Link off", offTip }, // the voice stays, but Link is off
    };
    for (const auto& c : cases)
    {
        ButtonOnClient b;
        if (c.adoptedVoice)
        {
            // A fresh client is in group 1, so a voice written there is adopted at the tick.
            // Joining another group afterwards keeps it, which is how the row with group 4 and
            // voice type 5 ends as Custom in group D.
            b.siblingWrites (1, LinkVoiceData { *c.adoptedVoice, 1, 110.0f, 700.0f, 0.0f }, LinkPluginKind::pitchwright);
            b.takeFromGroup();
            ASSERT_TRUE (b.client.settings().hasVoice);
        }
        b.client.joinGroup (c.group);

        // The group was changed on the client directly, so the button's text is out of date until
        // this refresh.
        b.button.setSize (c.width, 32); // resizing refreshes
        EXPECT_EQ (b.button.getButtonText(), c.text) << c.group << " at " << c.width;
        EXPECT_EQ (b.button.getTooltip(), c.tooltip) << c.group << " at " << c.width;
    }
}

TEST (LinkButton, MenuItemsTicksEnabledStatesAndInformationLines)
{
    // Tick and enabled state are independent: with Link off the item cannot be chosen but still
    // shows that automatic sending is on.
    const auto autoSend = [] (bool enabled, bool ticked) {
        return std::string ("604 Send key and tempo automatically when confident") + (enabled ? "" : " (disabled)")
               + (ticked ? " (ticked)" : "");
    };

    // Each case prepares a client of its own and lists the whole menu, so an extra or missing line
    // fails as well. In a group the separator appears even when nothing follows it; with Link off
    // there is none.
    const struct
    {
        const char* what;
        std::function<void (ButtonOnClient&)> setUp;
        std::vector<std::string> lines;
    } cases[] = {
        { "a fresh instance in group A", [] (ButtonOnClient&) {}, groupItems (1) + std::vector { autoSend (true, false), std::string ("---") } },
        { "Link off, automatic sending on",
          [] (ButtonOnClient& b) {
              b.client.joinGroup (0);
              b.client.setAutoSend (true);
          },
          groupItems (0) + std::vector { autoSend (false, true) } },
        { "group C holding a sibling's key and tempo",
          [] (ButtonOnClient& b) {
              // Written before the client joins, so the lines prove that it takes what a group
              // already holds. Key 1 with minor set reads "C# minor", and 119.96 BPM is rounded to
              // one decimal, 120.0.
              b.siblingWrites (3, LinkKeyData { 1, 1, 0.7f }, LinkPluginKind::pitchwright);
              b.siblingWrites (3, LinkTempoData { 119.96f, 0.8f }, LinkPluginKind::ambiora);
              b.client.joinGroup (3);
              b.client.setAutoSend (true);
              b.takeFromGroup();
          },
          groupItems (3)
              + std::vector<std::string> { autoSend (true, true), "---", "701 Key C# minor from Pitchwright (disabled)",
                                           "702 Tempo 120.0 BPM from Ambiora (disabled)" } },
        { "after sending its own key and tempo",
          [] (ButtonOnClient& b) {
              // No tick follows: what the instance sends itself is in its menu at once, under its
              // own plug-in's name.
              b.client.sendKey (9, true, 0.8f);
              b.client.sendTempo (96.0f, 1.0f);
          },
          groupItems (1)
              + std::vector<std::string> { autoSend (true, false), "---", "701 Key A minor from Key (disabled)",
                                           "702 Tempo 96.0 BPM from Key (disabled)" } },
        { "a key written without a plug-in kind names no one",
          [] (ButtonOnClient& b) {
              b.siblingWrites (1, LinkKeyData { 4, 0, 0.7f }, LinkPluginKind::none);
              b.takeFromGroup();
          },
          groupItems (1) + std::vector<std::string> { autoSend (true, false), "---", "701 Key E major (disabled)" } },
    };
    for (const auto& c : cases)
    {
        ButtonOnClient b;
        c.setUp (b);
        EXPECT_EQ (b.menuLines(), c.lines) << c.what;
    }
}

// The client starts out waiting on group 1, which holds a different key. Choosing group 3 has to
// end that waiting, and group 1's C major must not turn up in the menu.
TEST (LinkButton, ChoosingAGroupTakesWhatItHoldsAtTheNextTick)
{
    ButtonOnClient b;
    b.siblingWrites (1, LinkKeyData { 0, 0, 0.9f }, LinkPluginKind::pitchwright);
    b.siblingWrites (3, LinkKeyData { 7, 1, 0.9f }, LinkPluginKind::pitchwright);
    b.siblingWrites (3, LinkTempoData { 90.0f, 0.9f }, LinkPluginKind::ambiora);
    b.loadStateWhileTheSlotIsHeld (1);

    // Item ids are groupOffItemId plus the group number, so this is group C.
    b.button.handleMenuResult (LinkButton::groupOffItemId + 3);
    EXPECT_EQ (b.client.settings().group, 3);
    EXPECT_EQ (b.client.phase(), LinkClient::Phase::following);
    EXPECT_EQ (b.linkGroupSaved(), 3);
    // The button has not been given a size in this test, so its text is the short form.
    EXPECT_EQ (b.button.getButtonText(), "C");

    b.client.tick();
    const auto lines = b.menuLines();
    // Guards the index below, where size() - 2 would wrap round on a shorter list.
    ASSERT_GE (lines.size(), 2u);
    EXPECT_EQ (lines[lines.size() - 2], "701 Key G minor from Pitchwright (disabled)");
    EXPECT_EQ (lines.back(), "702 Tempo 90.0 BPM from Ambiora (disabled)");

    b.button.handleMenuResult (LinkButton::groupOffItemId);
    EXPECT_EQ (b.client.settings().group, 0);
    EXPECT_EQ (b.linkGroupSaved(), 0);
    // Leaving the group empties its contents without waiting for a tick.
    EXPECT_FALSE (b.client.groupContents().key || b.client.groupContents().tempo);
}

TEST (LinkButton, AutomaticSendingItemTogglesAndIsSaved)
{
    ButtonOnClient b;
    b.button.handleMenuResult (LinkButton::autoSendItemId);
    EXPECT_TRUE (b.client.settings().autoSend);
    // Automatic sending accounts for 8 of the saved value: 15 with it and 7 without, the rest
    // unchanged.
    EXPECT_EQ (b.linkFollowSaved(), 15);

    b.button.handleMenuResult (LinkButton::autoSendItemId);
    EXPECT_FALSE (b.client.settings().autoSend);
    EXPECT_EQ (b.linkFollowSaved(), 7);
}

TEST (LinkButton, DismissingOrAnInformationLineOnlyRefreshes)
{
    // JUCE reports a dismissed menu as 0. The values 499 and 505 lie just outside the group ids
    // 500 to 504 and must not be taken for a group.
    for (const int result : { 0, LinkButton::groupKeyItemId, LinkButton::groupTempoItemId, 499, 505 })
    {
        ButtonOnClient b;
        b.button.setSize (120, 32);
        // The button is sized first, while the client is in group A, so its text is known to be
        // stale when the menu result arrives. A changed text afterwards can then come only from
        // the refresh.
        b.loadStateWhileTheSlotIsHeld (4); // the group changes behind the button's back
        ASSERT_EQ (b.button.getButtonText(), utf8 ("A \xc2\xb7 Voice")) << result;

        b.button.handleMenuResult (result);
        EXPECT_EQ (b.button.getButtonText(), utf8 ("D \xc2\xb7 Voice")) << result;
        EXPECT_EQ (b.client.settings().group, 4) << result;
        // Still waiting: choosing a group would have moved the client on to following.
        EXPECT_EQ (b.client.phase(), LinkClient::Phase::markingGroupSeen) << result;
        EXPECT_FALSE (b.client.settings().autoSend) << result;
        EXPECT_EQ (b.linkGroupSaved(), 4) << result;
    }
}

// The menu is answered asynchronously, so the editor may close first. The callback is taken while
// the button exists and used once with effect, which shows that the later calls do nothing because
// the button is gone.
TEST (LinkButton, AMenuThatOutlivesItsButtonEndsWithoutEffect)
{
    ButtonOnClient b;
    const auto finish = b.button.menuCallback();
    finish (LinkButton::groupOffItemId + 2);
    EXPECT_EQ (b.client.settings().group, 2);

    // The client outlives the button here, so any effect of the two calls below would show in its
    // settings.
    b.owned.reset();
    finish (LinkButton::groupOffItemId + 4);
    finish (LinkButton::autoSendItemId);
    EXPECT_EQ (b.client.settings().group, 2);
    EXPECT_FALSE (b.client.settings().autoSend);
}

TEST (LinkButton, EditorPutsItIntoTheHeader)
{
    uitest::EditorHarness h;
    auto* link = h.editor->linkButton.get();
    ASSERT_NE (link, nullptr);
    EXPECT_EQ (h.editor->headerSlots.link, link);
    EXPECT_EQ (link->getParentComponent(), h.editor.get());
    EXPECT_TRUE (link->isVisible());
    EXPECT_EQ (link->getTitle(), "Brackmoor Link");

    // The opening header is 872 wide, below the 1100 at which its buttons become wide, and 36
    // pixels leave room for the letter alone.
    EXPECT_EQ (link->getWidth(), 36); // opening size, compact header
    EXPECT_EQ (link->getButtonText(), "A");

    // A window of 1280 gives a header of 1252, so the button grows to 118 and its text to the long
    // form by itself.
    h.editor->setSize (1280, 760);
    EXPECT_EQ (link->getWidth(), 118);
    EXPECT_EQ (link->getButtonText(), utf8 ("A \xc2\xb7 Voice"));
}

// Without a usable Link area the button says so wherever the user looks, and why.
TEST (LinkButton, AnUnusableAreaIsNamedWithItsReason)
{
    // The process id in the name keeps test programs running at the same time off each other's
    // objects.
    const auto privateName = [] (const char* tag) { return *linkAreaObjectName (("ui-test-" + std::to_string (::getpid()) + tag).c_str()); };

    // An object that others can read, made as another program might have.
    const auto readableByAll = privateName ("-readable");
    ::shm_unlink (readableByAll.c_str());
    // O_EXCL makes this fail if the name still exists, hence the unlink before it. The mode is
    // widened afterwards with fchmod, which the umask does not affect, unlike the mode given here.
    const int fd = ::shm_open (readableByAll.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE (fd, 0);
    ::fchmod (fd, 0644);
    ::close (fd);

    // A private object that another program shrinks while it is mapped.
    const auto shrinking = privateName ("-shrinking");
    ::shm_unlink (shrinking.c_str());

    LinkArea off;
    linktest::MemoryArea foreign (0x41424344u);
    // The inner parentheses are needed: without them this line would declare a function instead of
    // an object.
    LinkArea unavailable ((std::string()));
    LinkArea notPrivate (readableByAll);
    LinkArea shrunk (shrinking);
    // The area has to be mapped and working before it is cut, or the reason reported later would
    // be that of a failed opening. Linux shows shared memory objects as files under /dev/shm, so
    // truncate can reach it by path.
    ASSERT_TRUE (shrunk.isUsable());
    ASSERT_EQ (::truncate (("/dev/shm" + shrinking).c_str(), 0), 0);

    const struct
    {
        // A reference, so the client works on the very area prepared above.
        LinkArea& area;
        const char* reason;
    } cases[] = {
        { off, "HALVORA_LINK=off switches the Link off for this session." },
        { foreign.area, "the shared Link area holds something else (another program or an incompatible version)." },
        { unavailable, "the shared Link area could not be opened." },
        { notPrivate, "the shared Link area belongs to another user or others can reach it." },
        { shrunk, "another program shrank the shared Link area; it is opened again in a moment." },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.reason);
        std::uint32_t now = 0;
        LinkClient client (static_cast<std::int32_t> (LinkPluginKind::key), c.area, [&now] { return now; });
        // Moved past the start delay before the tick, so that the client looks at its area instead
        // of still waiting.
        now = LinkClient::startDelayMillis;
        client.tick();
        LinkButton button (client);
        button.setSize (120, 32);
        // The same trouble has two forms: "No Link" in place of the voice when wide, and an
        // exclamation mark after the letter when narrow.
        EXPECT_EQ (button.getButtonText(), utf8 ("A \xc2\xb7 No Link"));
        EXPECT_EQ (button.getTooltip(), "Group A cannot share now: " + juce::String (c.reason) + " Click to change.");
        const auto lines = ButtonOnClient::describe (button.buildLinkMenu(), "");
        EXPECT_EQ (lines.back(), "703 Link unavailable: " + std::string (c.reason) + " (disabled)");
        button.setSize (60, 32);
        EXPECT_EQ (button.getButtonText(), "A!");

        client.joinGroup (0);
        // joinGroup acts on the client alone, so the button must be told. Its width is still 60,
        // which gives "Off" rather than "Link off".
        button.refresh();
        EXPECT_EQ (button.getButtonText(), "Off") << "Link off by choice needs no reason";
    }

    // The shrunk area is grown back a moment later and works again.
    LinkClient client (static_cast<std::int32_t> (LinkPluginKind::key), shrunk);
    // This client is built without the test's counter, so the reopening delay has to pass in real
    // time before the tick.
    juce::Thread::sleep (static_cast<int> (linkReopenDelayMillis));
    client.tick();
    LinkButton button (client);
    button.setSize (120, 32);
    EXPECT_EQ (button.getButtonText(), utf8 ("A \xc2\xb7 Voice"));
    // The text alone could be right by chance of timing; a successful write into section 0, which
    // is group A, shows that the area takes data again.
    EXPECT_TRUE (shrunk.writeSection (0, LinkKeyData { 4, 0, 0.5f }, 1, LinkPluginKind::key));

    ::shm_unlink (readableByAll.c_str());
    ::shm_unlink (shrinking.c_str());
}
