/*
 * Keeps one plug-in instance in step with its Link group through a slot of the shared area. Each
 * tick repairs the area, applies a loaded state, waits out a start delay, then writes pending
 * sections, reads the slot and publishes the settings for saving. Sections carry a version and a
 * writer, which tell news from what was already seen and from this instance's own writes. Saving
 * and loading touch just the copies behind settingsLock; the live members belong to the message
 * thread.
 */
#include "link/LinkClient.h"

#include <juce_core/juce_core.h>

#include <algorithm>

namespace
{
// These names are the saved format, used by both fromState and saveTo. A renamed one makes
// existing states read as if the property were missing.
const juce::Identifier linkGroupId ("link_group");
const juce::Identifier linkFollowId ("link_follow");
const juce::Identifier voiceTypeId ("voice_type");
const juce::Identifier voiceStyleId ("voice_style");
const juce::Identifier voiceLowId ("voice_low_hz");
const juce::Identifier voiceHighId ("voice_high_hz");
const juce::Identifier voiceFocusId ("voice_focus_hz");
} // namespace

LinkSettings LinkSettings::fromState (const juce::ValueTree& tree)
{
    LinkSettings s;

    // Read as unsigned, so that negative groups fall back like too large ones.
    const auto group = static_cast<std::uint32_t> (static_cast<int> (tree.getProperty (linkGroupId, 0)));
    // A missing or out-of-range group gives 0, Link off, not the member default of 1: a stored -1
    // becomes 4294967295 and fails the test.
    s.group = group <= 4 ? static_cast<std::int32_t> (group) : 0;

    // The default 7 is 1 + 2 + 4: all three follow flags on, autoSend off.
    const int follow = tree.getProperty (linkFollowId, 7);
    s.followVoice = (follow & 1) != 0;
    s.followKey = (follow & 2) != 0;
    s.followTempo = (follow & 4) != 0;
    s.autoSend = (follow & 8) != 0;

    // voice_type marks that a voice was saved. A missing low or high limit reads as 0, which is
    // outside 40..2000, so the voice is rejected.
    if (tree.hasProperty (voiceTypeId))
    {
        const VoiceSettings v { static_cast<int> (tree.getProperty (voiceTypeId, 0)),
                                static_cast<int> (tree.getProperty (voiceStyleId, 0)),
                                static_cast<float> (tree.getProperty (voiceLowId, 0.0)),
                                static_cast<float> (tree.getProperty (voiceHighId, 0.0)),
                                static_cast<float> (tree.getProperty (voiceFocusId, 0.0)) };
        if (isValidLinkVoice (v))
        {
            s.hasVoice = true;
            s.voice = v;
        }
    }
    return s;
}

std::uint32_t LinkClient::systemMillis()
{
    return juce::Time::getMillisecondCounter();
}

// The member millis is declared before createdAtMillis and so is ready when the start time is
// read. Taking the current reopen count keeps earlier reopenings from triggering a resend.
LinkClient::LinkClient (std::int32_t kind, LinkArea& linkArea, MillisecondCounter counter)
    : pluginKind (kind),
      instanceId (newLinkInstanceId()),
      area (linkArea),
      millis (std::move (counter)),
      areaReopens (linkArea.reopenCount()),
      createdAtMillis (millis())
{
    publishSettingsCopy();
}

void LinkClient::setGroup (std::int32_t newGroup)
{
    group = std::clamp (newGroup, 0, 4);
    // Cleared seen pairs let the next poll take up whatever the new group holds. Unsent sections
    // are dropped, as they were meant for the old group.
    seenVoice = seenKey = seenTempo = {};
    hasGroupKey = hasGroupTempo = false;
    keySentHere = tempoSentHere = false;
    pendingKey.pending = pendingTempo.pending = false;
}

void LinkClient::sendKey (std::int32_t root, bool minor, float confidence)
{
    // The cache changes at once, whether or not the write succeeds. A newer key replaces one still
    // waiting.
    groupKey = { root, minor ? 1 : 0, confidence };
    hasGroupKey = true;
    keyFrom = pluginKind;
    keySentHere = true;
    pendingKey = { groupKey, true };
    flushPending();
}

void LinkClient::sendTempo (float bpm, float confidence)
{
    groupTempo = { bpm, confidence };
    hasGroupTempo = true;
    tempoFrom = pluginKind;
    tempoSentHere = true;
    pendingTempo = { groupTempo, true };
    flushPending();
}

void LinkClient::flushPending()
{
    if (group < 1)
    {
        pendingKey.pending = pendingTempo.pending = false;
        return;
    }

    const auto slot = group - 1;
    const auto kind = static_cast<std::uint32_t> (pluginKind);
    // A failed write, for example while another writer holds the slot, leaves the flag set, so the
    // next flush tries again.
    if (pendingKey.pending
        && area.writeSection (slot, LinkKeyData { pendingKey.value.root, pendingKey.value.minor, pendingKey.value.confidence },
                              instanceId, kind))
        pendingKey.pending = false;

    if (pendingTempo.pending
        && area.writeSection (slot, LinkTempoData { pendingTempo.value.bpm, pendingTempo.value.confidence }, instanceId, kind))
        pendingTempo.pending = false;
}

void LinkClient::poll()
{
    // Writing comes before reading: otherwise another instance's key could enter groupKey just
    // before the pending write replaces it in the slot, and the writer test below would then keep
    // the outdated key cached.
    flushPending();
    if (group < 1)
        return;
    const auto payload = area.readSlot (group - 1);
    if (! payload)
        return;

    // With {3, A} seen, {4, B} is news once. The pair is recorded even when followVoice is off, so
    // switching it on later does not apply an old voice.
    if (const SeenVersion v { payload->voiceVersion, payload->voiceWriter }; v.version != 0 && v != seenVoice)
    {
        seenVoice = v;
        if (v.writer != instanceId && followVoice)
        {
            voice = payload->voice();
            hasVoice = true;
        }
    }

    // Unlike the voice, the key is cached whatever followKey says.
    if (const SeenVersion v { payload->keyVersion, payload->keyWriter }; v.version != 0 && v != seenKey)
    {
        seenKey = v;
        if (v.writer != instanceId)
        {
            keyFrom = static_cast<std::int32_t> (payload->keyWriterKind);
            groupKey = { payload->root, payload->minor, payload->keyConfidence };
            hasGroupKey = true;
            keySentHere = false;
        }
    }

    if (const SeenVersion v { payload->tempoVersion, payload->tempoWriter }; v.version != 0 && v != seenTempo)
    {
        seenTempo = v;
        if (v.writer != instanceId)
        {
            tempoFrom = static_cast<std::int32_t> (payload->tempoWriterKind);
            groupTempo = { payload->bpm, payload->tempoConfidence };
            hasGroupTempo = true;
            tempoSentHere = false;
        }
    }
}

bool LinkClient::markGroupSeen()
{
    // With Link off or no usable area there is nothing to wait for, so tick may go on.
    if (group < 1 || ! area.isUsable())
        return true;
    const auto payload = area.readSlot (group - 1);
    if (! payload)
        return false;
    // Only the pairs are recorded, not the values. A never-written slot gives version 0, so its
    // first write still counts as news.
    seenVoice = { payload->voiceVersion, payload->voiceWriter };
    seenKey = { payload->keyVersion, payload->keyWriter };
    seenTempo = { payload->tempoVersion, payload->tempoWriter };
    return true;
}

void LinkClient::tick()
{
    // Another program may have shrunk the area; once it is grown back its slots start afresh, with
    // versions counting from 1 again: what this instance had seen means nothing any more, and what
    // it had sent itself goes out again.
    area.maintain();
    if (const auto reopens = area.reopenCount(); reopens != areaReopens)
    {
        areaReopens = reopens;
        seenVoice = seenKey = seenTempo = {};
        // Values taken from others are not resent, as that would record this instance as their
        // writer.
        if (hasGroupKey && keySentHere)
            pendingKey = { groupKey, true };
        if (hasGroupTempo && tempoSentHere)
            pendingTempo = { groupTempo, true };
    }

    LinkSettings loaded;
    bool wasPending = false;
    {
        // Copy and flag are taken under one lock, so a load arriving afterwards sets the flag
        // again and is applied next tick. The lock must be released before publishSettingsCopy,
        // which takes the same non-recursive mutex.
        const std::lock_guard lock (settingsLock);
        loaded = loadedCopy;
        wasPending = loadPending;
        loadPending = false;
    }

    if (wasPending)
    {
        // A loaded state skips the start delay and ignores what the group held when it was loaded.
        setGroup (loaded.group);
        followVoice = loaded.followVoice;
        followKey = loaded.followKey;
        followTempo = loaded.followTempo;
        autoSend = loaded.autoSend;
        hasVoice = loaded.hasVoice;
        if (hasVoice)
            voice = loaded.voice;
        started = true;
        markSeenPending = true;
    }

    if (markSeenPending)
    {
        if (! markGroupSeen())
        {
            // The slot cannot be read now: held by a writer, perhaps one that died. Pending writes
            // still go out, as only a write takes over a slot after the stale-writer wait; the
            // group's contents count as seen once the slot can be read again.
            flushPending();
            return;
        }
        markSeenPending = false;
    }

    if (! started)
    {
        // Unsigned subtraction survives the counter's wrap: created at 4294967000, now 1204, gives
        // 1500, and polling starts.
        if (static_cast<std::uint32_t> (millis() - createdAtMillis) < 1500u)
            return;
        started = true;
    }

    poll();
    publishSettingsCopy();
}

void LinkClient::publishSettingsCopy()
{
    const std::lock_guard lock (settingsLock);
    // A load that arrived during this tick has already put its settings into savedCopy;
    // overwriting them would save the old ones.
    if (! loadPending)
        savedCopy = { group, followVoice, followKey, followTempo, autoSend, hasVoice, voice };
}

void LinkClient::saveTo (juce::ValueTree& tree) const
{
    const std::lock_guard lock (settingsLock);
    tree.setProperty (linkGroupId, savedCopy.group, nullptr);
    tree.setProperty (linkFollowId,
                      (savedCopy.followVoice ? 1 : 0) + (savedCopy.followKey ? 2 : 0) + (savedCopy.followTempo ? 4 : 0)
                          + (savedCopy.autoSend ? 8 : 0),
                      nullptr);
    // A tree that already held a voice must lose it, since fromState takes voice_type as the sign
    // of one.
    for (const auto& id : { voiceTypeId, voiceStyleId, voiceLowId, voiceHighId, voiceFocusId })
        tree.removeProperty (id, nullptr);
    if (savedCopy.hasVoice)
    {
        tree.setProperty (voiceTypeId, savedCopy.voice.type, nullptr);
        tree.setProperty (voiceStyleId, savedCopy.voice.style, nullptr);
        tree.setProperty (voiceLowId, savedCopy.voice.lowHz, nullptr);
        tree.setProperty (voiceHighId, savedCopy.voice.highHz, nullptr);
        tree.setProperty (voiceFocusId, savedCopy.voice.focusHz, nullptr);
    }
}

void LinkClient::loadFrom (const juce::ValueTree& tree)
{
    const auto settings = LinkSettings::fromState (tree);
    const std::lock_guard lock (settingsLock);
    // Setting savedCopy here too makes a save before the next tick return the loaded settings. A
    // second load before that tick replaces the first.
    savedCopy = loadedCopy = settings;
    loadPending = true;
}
