#pragma once

#include "link/LinkArea.h"

#include <juce_data_structures/juce_data_structures.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

// The voice settings of an instance: the same five values as the voice section of a Link slot.
using VoiceSettings = LinkVoiceData;

// The saved part of an instance's Link settings.
struct LinkSettings
{
    std::int32_t group = 1; // 0 = Link off, 1..4 = groups A..D
    bool followVoice = true;
    bool followKey = true;
    bool followTempo = true;
    bool autoSend = false;
    bool hasVoice = false;
    VoiceSettings voice {};

    // Reads the settings attributes of a saved state; out-of-range values fall back to defaults,
    // and a voice is accepted only whole and only when it passes the Link area's voice checks.
    static LinkSettings fromState (const juce::ValueTree& tree);
};

// One instance's view of its Link group: its settings, its cache of what the group holds, and the
// sections it still has to write. Driven on the message thread by the processor's timer (tick),
// the Link menu (joinGroup, setAutoSend) and the key hand-off (sendKey, sendTempo); saveTo and
// loadFrom may come from any thread.
class LinkClient
{
public:
    // The clock of the start delay: a 32-bit millisecond count that wraps.
    using MillisecondCounter = std::function<std::uint32_t()>;

    // How long a new instance waits before it takes what its group holds.
    static constexpr std::uint32_t startDelayMillis = 1500;

    // Where the client stands in its start-up.
    enum class Phase
    {
        startDelay,       // a new instance: the group is neither read nor taken for startDelayMillis
        markingGroupSeen, // settings just loaded: what the group holds counts as seen once its slot reads
        following,        // takes what other instances write into the group
    };

    // The group's latest key and tempo as this instance knows them, with the plug-in kind that
    // wrote each (this instance's own kind for what it sent itself).
    struct GroupKey
    {
        std::int32_t root = 0;
        std::int32_t minor = 0;
        float confidence = 0.0f;
        std::int32_t from = 0;
        bool operator== (const GroupKey&) const = default;
    };
    struct GroupTempo
    {
        float bpm = 0.0f;
        float confidence = 0.0f;
        std::int32_t from = 0;
        bool operator== (const GroupTempo&) const = default;
    };
    struct GroupContents
    {
        std::optional<GroupKey> key;
        std::optional<GroupTempo> tempo;
    };

    // A section version taken note of: its version number and the instance that wrote it.
    struct SeenVersion
    {
        std::uint32_t version = 0;
        std::uint32_t writer = 0;
        bool operator== (const SeenVersion&) const = default;
    };
    struct SeenVersions
    {
        SeenVersion voice, key, tempo;
    };

    // The 32-bit system millisecond counter (wraps).
    static std::uint32_t systemMillis();

    // A new instance of plug-in kind `pluginKind` on `area`, in group A, in its start delay from
    // now as `millis` counts.
    LinkClient (std::int32_t pluginKind, LinkArea& area, MillisecondCounter millis = systemMillis);

    // The timer's step: applies loaded settings, writes what is pending, takes what others wrote.
    void tick();

    // The menu's group choice (0 = Link off): takes what the group holds at the next tick, with no
    // start delay, and is saved with the settings.
    void joinGroup (std::int32_t group);

    // The menu's switch for automatic sending of key and tempo; saved with the settings.
    void setAutoSend (bool on);

    // Records a key or tempo as the group's and writes it into the group now or at a later tick.
    void sendKey (std::int32_t root, bool minor, float confidence);
    void sendTempo (float bpm, float confidence);

    // The live settings (message thread).
    const LinkSettings& settings() const noexcept { return live; }

    // What the group holds as far as this instance knows (message thread).
    const GroupContents& groupContents() const noexcept { return contents; }

    // The start-up phase.
    Phase phase() const noexcept { return currentPhase; }

    // Whether a sent key or tempo still waits to be written into the group.
    bool isKeyPending() const noexcept { return pendingKey.has_value(); }
    bool isTempoPending() const noexcept { return pendingTempo.has_value(); }

    // The section versions of the group's slot already taken note of.
    const SeenVersions& seen() const noexcept { return seenVersions; }

    // What this plug-in is, and who this instance is, in the Link area.
    std::int32_t pluginKind() const noexcept { return ownKind; }
    std::uint32_t instanceId() const noexcept { return ownId; }

    // Whether writes can reach other instances at all (the area exists and is ours to use), and
    // why not.
    bool isAreaUsable() const noexcept { return area.isUsable(); }
    LinkAreaStatus areaStatus() const noexcept { return area.status(); }

    // Any thread: writes the settings as they were last published, or as last loaded.
    void saveTo (juce::ValueTree& tree) const;

    // Any thread: reads settings from a saved state; they become live at the next tick.
    void loadFrom (const juce::ValueTree& tree);

private:
    void setGroup (std::int32_t newGroup);
    void flushPending();
    void poll();
    bool markGroupSeen();
    void publishSettingsCopy();

    const std::int32_t ownKind;
    const std::uint32_t ownId;
    LinkArea& area;
    MillisecondCounter millis;
    const std::uint32_t createdAtMillis;
    Phase currentPhase = Phase::startDelay;

    LinkSettings live;
    GroupContents contents;
    SeenVersions seenVersions;
    std::optional<LinkKeyData> pendingKey; // waiting to be written into the group
    std::optional<LinkTempoData> pendingTempo;
    std::uint32_t areaReopens = 0; // the area's reopen count this client has caught up with
    bool keySentHere = false;      // contents.key is what this instance sent, not what it took
    bool tempoSentHere = false;    // the same for contents.tempo

    mutable std::mutex settingsLock; // guards the three members below
    LinkSettings savedCopy;
    LinkSettings loadedCopy;
    bool loadPending = false;
};
