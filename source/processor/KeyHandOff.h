#pragma once

#include "analysis/AnalysisSnapshot.h"
#include "processor/LinkClient.h"

#include <juce_core/juce_core.h>

#include <cstdint>
#include <functional>
#include <optional>

// A key as the hand-off passes it on: root 0..11 (0 = C) and mode.
struct KeySelection
{
    std::int32_t root = 0;
    bool minor = false;
    bool operator== (const KeySelection&) const = default;
};

// The key hand-off of one instance: what Apply / Copy and automatic sending give to the clipboard
// and to the instance's Link group. The key handed on is the manual key in Manual and a confident
// detection in Auto; the tempo is always the detected one, and only when it is clear. Each send
// reads the analysis result once, so that the key, its confidence and the tempo sent together all
// come from one analysis step. Message thread only.
class KeyHandOff
{
public:
    using SnapshotSource = std::function<AnalysisSnapshot()>;
    using ManualKeySource = std::function<std::optional<KeySelection>()>; // none in Auto

    // How a send went with the Link group.
    enum class LinkOutcome
    {
        sent,          // a key or tempo was written into a usable Link area (or waits for a held slot)
        nothingToSend, // no key and no clear tempo, or nothing changed since the last automatic send
        linkOff,       // the instance's Link is off
        areaUnusable,  // recorded and kept pending, but the Link area cannot be used now
    };

    // What one send did.
    struct Result
    {
        std::optional<KeySelection> key; // the key handed on; none: nothing at all was done
        bool keySent = false;            // the key went to the Link group
        bool tempoSent = false;          // a clear tempo went to the Link group
        std::int32_t group = 0;          // the instance's Link group, 0 = off
        LinkOutcome link = LinkOutcome::nothingToSend;
    };

    KeyHandOff (LinkClient& link, SnapshotSource readSnapshot, ManualKeySource manualKey);

    // Apply / Copy: hands the selected key, and a clear tempo, to the Link group, changed or not.
    // The caller puts the key on the clipboard. Without a key to hand on, does nothing.
    Result applyOrCopy();

    // The timer's step after the Link client's tick: with automatic sending on, sends what changed
    // since the last send into this group; a new group gets key and tempo again.
    Result sendAutomatically();

    // The clipboard record of a key: "HALVORA_KEY:1:<root 0..11>:<0 major, 1 minor>".
    static juce::String clipboardText (const KeySelection& key);

    // The displayed key of a result that is confident enough to hand on, or none.
    static std::optional<KeySelection> confidentKey (const AnalysisSnapshot& result);

private:
    // Sends the manual key or else the result's confident key, and the result's clear tempo.
    Result send (const AnalysisSnapshot& result, const std::optional<KeySelection>& manual, bool onlyIfChanged);

    LinkClient& link;
    SnapshotSource readSnapshot;
    ManualKeySource manualKey;

    std::int32_t lastSentKeyCode = -1; // root × 2 + minor of the key last sent to the group
    std::int32_t lastLinkGroup = -1;   // group seen at the previous automatic send
    float lastSentBpm = 0.0f;          // tempo last sent to the group
};
