/*
 * Shows the state of a LinkClient as a short label and a tooltip and lets the user change it from
 * a menu. refresh() reads the settings and the area status and rebuilds both texts; the
 * constructor, the timer, size changes and menu results lead to it. The menu opens asynchronously:
 * buildLinkMenu() creates it, menuCallback() catches its result and handleMenuResult() passes the
 * choice to the client. The button keeps no copy of the Link state, so changes made elsewhere
 * appear at the next tick.
 */
#include "ui/LinkButton.h"

#include "analysis/ResultTerms.h"

namespace hvl::ui
{
namespace
{
// " from Pitchwright", or nothing for a writer kind without a name.
juce::String fromText (std::int32_t kind)
{
    // Zero and negative kinds are sorted out before the cast, which would turn -1 into 4294967295.
    const auto* name = kind > 0 ? linkPluginKindName (static_cast<std::uint32_t> (kind)) : nullptr;
    return name != nullptr ? " from " + juce::String (name) : juce::String();
}
} // namespace

LinkButton::LinkButton (LinkClient& linkClient) : client (&linkClient)
{
    setTitle ("Brackmoor Link");
    onClick = [this] { showLinkMenu(); };
    // At this point the width is still 0, so the short label is chosen; resized() corrects it once
    // the button has its place.
    refresh();
    startTimerHz (4);
}

LinkButton::~LinkButton()
{
    stopTimer();
}

juce::String LinkButton::groupKeyText (const LinkClient::GroupKey& key)
{
    return "Key " + juce::String (keyName (key.root, key.minor != 0)) + fromText (key.from);
}

juce::String LinkButton::groupTempoText (const LinkClient::GroupTempo& tempo)
{
    return "Tempo " + juce::String (tempo.bpm, 1) + " BPM" + fromText (tempo.from);
}

juce::String LinkButton::areaStatusText (LinkAreaStatus status)
{
    switch (status)
    {
        // An empty text means the Link works, and the callers test for that. The other texts end
        // in a full stop because refresh() appends another sentence.
        case LinkAreaStatus::usable: return {};
        case LinkAreaStatus::off: return "HALVORA_LINK=off switches the Link off for this session.";
        case LinkAreaStatus::unavailable: return "the shared Link area could not be opened.";
        case LinkAreaStatus::notPrivate: return "the shared Link area belongs to another user or others can reach it.";
        case LinkAreaStatus::foreign: return "the shared Link area holds something else (another program or an incompatible version).";
        case LinkAreaStatus::shrunk: return "another program shrank the shared Link area; it is opened again in a moment.";
    }
    return {};
}

void LinkButton::refresh()
{
    const auto& settings = client->settings();
    const auto group = settings.group;
    const auto groupText = group > 0 ? juce::String (groupLetter (group)) : juce::String ("Off");
    const auto unusable = areaStatusText (client->areaStatus());

    const auto* voiceName = linkVoiceTypeName (settings.voice.type);
    const auto voiceText = settings.hasVoice ? juce::String (voiceName != nullptr ? voiceName : "Voice")
                                             : juce::String ("no voice set");
    const bool wide = getWidth() >= wideFrom;

    juce::String label;
    // Group 2 without a voice reads "B · Voice" from 90 pixels up and "B" below that; with an
    // unusable area it reads "B · No Link" or "B!".
    if (group > 0 && unusable.isNotEmpty())
        label = wide ? groupText + " " + juce::String::charToString (0x00b7) + " No Link" : groupText + "!";
    else if (group > 0)
        label = wide ? groupText + " " + juce::String::charToString (0x00b7) + " "
                           + (settings.hasVoice ? voiceText : juce::String ("Voice"))
                     : groupText;
    else
        label = wide ? "Link off" : "Off";

    juce::String tooltip;
    if (group > 0 && unusable.isNotEmpty())
        tooltip = "Group " + groupText + " cannot share now: " + unusable + " Click to change.";
    else if (group > 0)
        tooltip = "Group " + groupText + ", voice: " + voiceText
                  + ". Share voice settings, song key and tempo with this group. Click to change.";
    else
        tooltip = "Link is off. Click to share your voice settings, song key and tempo with other Brackmoor plugins.";

    setButtonText (label);
    setTooltip (tooltip);
}

juce::PopupMenu LinkButton::buildLinkMenu() const
{
    const auto& settings = client->settings();
    const auto group = settings.group;

    juce::PopupMenu groups;
    groups.addItem (groupOffItemId, "Off (this plugin alone)", true, group == 0);
    // Ids count on from groupOffItemId, so group 3 gets 503, and handleMenuResult() subtracts the
    // base again to get 3. The base itself stands for group 0, Off.
    for (int g = 1; g <= 4; ++g)
        groups.addItem (groupOffItemId + g, "Group " + juce::String (groupLetter (g)), true, group == g);

    juce::PopupMenu menu;
    menu.addSubMenu ("Link group", groups);
    menu.addItem (autoSendItemId, "Send key and tempo automatically when confident", group > 0, settings.autoSend);

    if (group > 0)
    {
        menu.addSeparator();
        if (const auto unusable = areaStatusText (client->areaStatus()); unusable.isNotEmpty())
            menu.addItem (areaStatusItemId, "Link unavailable: " + unusable, false, false);
        const auto& held = client->groupContents();
        // The lines about the group's contents are disabled items: they can be read but not
        // chosen, so their ids need no handling.
        if (held.key)
            menu.addItem (groupKeyItemId, groupKeyText (*held.key), false, false);
        if (held.tempo)
            menu.addItem (groupTempoItemId, groupTempoText (*held.tempo), false, false);
    }
    return menu;
}

void LinkButton::showLinkMenu()
{
    buildLinkMenu().showMenuAsync (juce::PopupMenu::Options().withTargetComponent (this), menuCallback());
}

std::function<void (int)> LinkButton::menuCallback()
{
    // The menu can outlast the button. A safe pointer turns null when the button is deleted, where
    // a captured this would dangle.
    return [button = juce::Component::SafePointer<LinkButton> (this)] (int result) {
        if (auto* b = button.getComponent())
            b->handleMenuResult (result);
    };
}

void LinkButton::handleMenuResult (int itemId)
{
    if (itemId >= groupOffItemId && itemId <= groupOffItemId + 4)
        client->joinGroup (itemId - groupOffItemId);
    else if (itemId == autoSendItemId)
        client->setAutoSend (! client->settings().autoSend);
    // Shows the new state now instead of up to 250 ms later.
    refresh();
}

void LinkButton::resized()
{
    juce::TextButton::resized();
    // The width decides between the long and the short label, so the text has to be rebuilt with
    // the size.
    refresh();
}

void LinkButton::timerCallback()
{
    refresh();
}
} // namespace hvl::ui
