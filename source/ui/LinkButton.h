#pragma once

#include "processor/LinkClient.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

namespace hvl::ui
{
// The header button that shows an instance's Link group and voice and opens the link menu: choose
// the group or switch Link off, switch automatic sending of key and tempo, and read which key and
// tempo the group holds and which plug-in of the suite provided them. When the Link area cannot be
// used, the button, its tooltip and the menu say so and why.
//
// Works directly on the processor's LinkClient, which outlives the button; message thread only.
// Refreshes its text and tooltip four times a second and whenever its size changes.
class LinkButton : public juce::TextButton, private juce::Timer
{
public:
    explicit LinkButton (LinkClient& client);
    ~LinkButton() override;

    // Menu item ids.
    static constexpr int groupOffItemId = 500; // groups 1..4 (A..D) are 501..504
    static constexpr int autoSendItemId = 604;
    static constexpr int groupKeyItemId = 701;   // information only
    static constexpr int groupTempoItemId = 702; // information only
    static constexpr int areaStatusItemId = 703; // information only: why the Link cannot be used

    // Buttons at least this wide name the voice as well as the group.
    static constexpr int wideFrom = 90;

    // Recomputes the text and the tooltip from the client.
    void refresh();

    // The link menu for the client's current settings and group cache.
    juce::PopupMenu buildLinkMenu() const;

    // Shows the link menu beside the button, asynchronously, finishing with menuCallback.
    void showLinkMenu();

    // What a shown menu calls when it closes (0 when dismissed): hands the result to
    // handleMenuResult while the button exists, and does nothing once it is gone.
    std::function<void (int)> menuCallback();

    // Acts on a menu result: a group item joins that group (the next tick takes what it holds), the
    // automatic-sending item toggles it; anything else, dismissal (0) included, only refreshes.
    void handleMenuResult (int itemId);

    void resized() override;

    // The information lines of the menu: "Key A minor from Key", "Tempo 96.0 BPM from Key".
    static juce::String groupKeyText (const LinkClient::GroupKey& key);
    static juce::String groupTempoText (const LinkClient::GroupTempo& tempo);

    // Why the Link area cannot be used, as the end of a sentence ("another program shrank …"), or
    // nothing when it can.
    static juce::String areaStatusText (LinkAreaStatus status);

private:
    void timerCallback() override;

    LinkClient* const client;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (LinkButton)
};
} // namespace hvl::ui
