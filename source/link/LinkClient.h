#pragma once

#include "link/LinkArea.h"

#include <juce_data_structures/juce_data_structures.h>

#include <cstdint>
#include <functional>
#include <mutex>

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
// sections it still has to write. Driven on the message thread by the processor's timer; saveTo and
// loadFrom may come from any thread.
class LinkClient
{
public:
    using MillisecondCounter = std::function<std::uint32_t()>;

    // The 32-bit system millisecond counter (wraps).
    static std::uint32_t systemMillis();

    LinkClient (std::int32_t pluginKind, LinkArea& area, MillisecondCounter millis = systemMillis);

    void setGroup (std::int32_t newGroup);
    void sendKey (std::int32_t root, bool minor, float confidence);
    void sendTempo (float bpm, float confidence);
    void flushPending();
    void poll();
    bool markGroupSeen();
    void tick();
    void publishSettingsCopy();

    void saveTo (juce::ValueTree& tree) const;
    void loadFrom (const juce::ValueTree& tree);

    // Whether writes can reach other instances at all (the area exists and is ours to use), and
    // why not.
    bool isAreaUsable() const noexcept { return area.isUsable(); }
    LinkAreaStatus areaStatus() const noexcept { return area.status(); }

    struct GroupKey
    {
        std::int32_t root = 0;
        std::int32_t minor = 0;
        float confidence = 0.0f;
    };
    struct GroupTempo
    {
        float bpm = 0.0f;
        float confidence = 0.0f;
    };
    struct SeenVersion
    {
        std::uint32_t version = 0;
        std::uint32_t writer = 0;
        bool operator== (const SeenVersion&) const = default;
    };

    const std::int32_t pluginKind;
    const std::uint32_t instanceId;
    std::int32_t group = 1;
    bool followVoice = true;
    bool followKey = true;
    bool followTempo = true;
    VoiceSettings voice {};
    bool hasVoice = false;
    GroupKey groupKey {};
    bool hasGroupKey = false;
    GroupTempo groupTempo {};
    bool hasGroupTempo = false;
    std::int32_t keyFrom = 0;
    std::int32_t tempoFrom = 0;

private:
    LinkArea& area;
    MillisecondCounter millis;
    std::uint32_t areaReopens = 0; // the area's reopen count this client has caught up with
    bool keySentHere = false;      // groupKey is what this instance sent, not what it took
    bool tempoSentHere = false;    // the same for groupTempo

public:
    SeenVersion seenVoice, seenKey, seenTempo;

    struct PendingKey
    {
        GroupKey value {};
        bool pending = false;
    } pendingKey;
    struct PendingTempo
    {
        GroupTempo value {};
        bool pending = false;
    } pendingTempo;

    bool autoSend = false;

private:
    mutable std::mutex settingsLock;
    LinkSettings savedCopy;
    LinkSettings loadedCopy;
    bool loadPending = false;

public:
    const std::uint32_t createdAtMillis;
    bool started = false;
    bool markSeenPending = false;
};
