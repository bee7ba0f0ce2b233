/*
 * Keeps one instance in step with its Link group through the shared area. Each tick maintains the
 * area, applies a loaded state, gets through the start-up phase and then polls: pending sends go
 * out first, then sections that differ from those last noted are taken in. The live settings are
 * used without a lock. Other threads meet only the copies behind settingsLock, where loadFrom
 * leaves settings for the next tick and saveTo reads what was last published or loaded.
 */
#include "processor/LinkClient.h"

#include <juce_core/juce_core.h>

#include <algorithm>

namespace
{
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
    s.group = group <= 4 ? static_cast<std::int32_t> (group) : 0;

    // Bit 1 is voice, 2 key, 4 tempo, 8 automatic sending. A missing property reads as 7, which
    // follows all three and leaves sending off; 5 would follow voice and tempo only.
    const int follow = tree.getProperty (linkFollowId, 7);
    s.followVoice = (follow & 1) != 0;
    s.followKey = (follow & 2) != 0;
    s.followTempo = (follow & 4) != 0;
    s.autoSend = (follow & 8) != 0;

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

LinkClient::LinkClient (std::int32_t pluginKind, LinkArea& linkArea, MillisecondCounter counter)
    : ownKind (pluginKind),
      ownId (newLinkInstanceId()),
      area (linkArea),
      millis (std::move (counter)),
      createdAtMillis (millis()),
      areaReopens (linkArea.reopenCount())
{
    publishSettingsCopy();
}

// Unlike a load, this leaves seenVersions empty, so the next poll takes sections others wrote
// before the join.
void LinkClient::joinGroup (std::int32_t group)
{
    setGroup (group);
    currentPhase = Phase::following;
    publishSettingsCopy();
}

void LinkClient::setAutoSend (bool on)
{
    live.autoSend = on;
    publishSettingsCopy();
}

// Starts over even when the group stays the same. Pending sends are dropped, as they were meant
// for the group being left and would otherwise be written into the new one.
void LinkClient::setGroup (std::int32_t newGroup)
{
    live.group = std::clamp (newGroup, 0, 4);
    seenVersions = {};
    contents = {};
    keySentHere = tempoSentHere = false;
    pendingKey.reset();
    pendingTempo.reset();
}

// The key enters contents at once, whether or not the write succeeds. A failed write stays in
// pendingKey for a later tick, and a newer key sent meanwhile replaces it.
void LinkClient::sendKey (std::int32_t root, bool minor, float confidence)
{
    const LinkKeyData key { root, minor ? 1 : 0, confidence };
    contents.key = GroupKey { key.root, key.minor, key.confidence, ownKind };
    keySentHere = true;
    pendingKey = key;
    flushPending();
}

void LinkClient::sendTempo (float bpm, float confidence)
{
    const LinkTempoData tempo { bpm, confidence };
    contents.tempo = GroupTempo { tempo.bpm, tempo.confidence, ownKind };
    tempoSentHere = true;
    pendingTempo = tempo;
    flushPending();
}

// A section stays pending until writeSection returns true, and key and tempo are retried
// independently. Groups 1 to 4 map to slots 0 to 3; with Link off there is no slot, so pending
// sends are discarded.
void LinkClient::flushPending()
{
    if (live.group < 1)
    {
        pendingKey.reset();
        pendingTempo.reset();
        return;
    }

    const auto slot = live.group - 1;
    const auto writerKind = static_cast<std::uint32_t> (ownKind);
    if (pendingKey && area.writeSection (slot, *pendingKey, ownId, writerKind))
        pendingKey.reset();
    if (pendingTempo && area.writeSection (slot, *pendingTempo, ownId, writerKind))
        pendingTempo.reset();
}

void LinkClient::poll()
{
    flushPending();
    if (live.group < 1)
        return;
    const auto payload = area.readSlot (live.group - 1);
    if (! payload)
        return;

    // Version 0 is treated as nothing written. Version and writer are compared as a pair, for
    // inequality and not order: after version 5 by one writer, version 5 by another still counts
    // as new. The pair is noted even when the voice is not taken.
    if (const SeenVersion v { payload->voiceVersion, payload->voiceWriter }; v.version != 0 && v != seenVersions.voice)
    {
        seenVersions.voice = v;
        if (v.writer != ownId && live.followVoice)
        {
            live.voice = payload->voice();
            live.hasVoice = true;
        }
    }

    // Key and tempo are cached whatever followKey and followTempo say. Taking another's key clears
    // keySentHere, so this instance does not send it as its own after a reopen.
    if (const SeenVersion v { payload->keyVersion, payload->keyWriter }; v.version != 0 && v != seenVersions.key)
    {
        seenVersions.key = v;
        if (v.writer != ownId)
        {
            contents.key = GroupKey { payload->root, payload->minor, payload->keyConfidence,
                                      static_cast<std::int32_t> (payload->keyWriterKind) };
            keySentHere = false;
        }
    }

    if (const SeenVersion v { payload->tempoVersion, payload->tempoWriter }; v.version != 0 && v != seenVersions.tempo)
    {
        seenVersions.tempo = v;
        if (v.writer != ownId)
        {
            contents.tempo = GroupTempo { payload->bpm, payload->tempoConfidence,
                                          static_cast<std::int32_t> (payload->tempoWriterKind) };
            tempoSentHere = false;
        }
    }
}

// With Link off or no usable area there is nothing to mark, and true lets tick move on. False
// means that the slot could not be read, and the next tick tries again.
bool LinkClient::markGroupSeen()
{
    if (live.group < 1 || ! area.isUsable())
        return true;
    const auto payload = area.readSlot (live.group - 1);
    if (! payload)
        return false;
    seenVersions = { { payload->voiceVersion, payload->voiceWriter },
                     { payload->keyVersion, payload->keyWriter },
                     { payload->tempoVersion, payload->tempoWriter } };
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
        seenVersions = {};
        // Only what was sent here is queued again; writing a key taken from another instance would
        // put this instance's kind on it.
        if (contents.key && keySentHere)
            pendingKey = LinkKeyData { contents.key->root, contents.key->minor, contents.key->confidence };
        if (contents.tempo && tempoSentHere)
            pendingTempo = LinkTempoData { contents.tempo->bpm, contents.tempo->confidence };
    }

    // The copy is taken and the flag cleared under one lock, so a load arriving afterwards sets
    // the flag anew and is applied at the next tick.
    LinkSettings loaded;
    bool wasPending = false;
    {
        const std::lock_guard lock (settingsLock);
        loaded = loadedCopy;
        wasPending = loadPending;
        loadPending = false;
    }

    if (wasPending)
    {
        // A loaded state skips the start delay and ignores what the group held when it was loaded.
        setGroup (loaded.group);
        live.followVoice = loaded.followVoice;
        live.followKey = loaded.followKey;
        live.followTempo = loaded.followTempo;
        live.autoSend = loaded.autoSend;
        live.hasVoice = loaded.hasVoice;
        if (live.hasVoice)
            live.voice = loaded.voice;
        currentPhase = Phase::markingGroupSeen;
    }

    if (currentPhase == Phase::markingGroupSeen)
    {
        if (! markGroupSeen())
        {
            // The slot cannot be read now: held by a writer, perhaps one that died. Pending writes
            // still go out, as only a write takes over a slot after the stale-writer wait; the
            // group's contents count as seen once the slot can be read again.
            flushPending();
            return;
        }
        currentPhase = Phase::following;
    }

    if (currentPhase == Phase::startDelay)
    {
        // Unsigned subtraction survives the counter's wrap: from 0xFFFFFF00 to 0x00000400 gives
        // 1280, still under 1500.
        if (static_cast<std::uint32_t> (millis() - createdAtMillis) < startDelayMillis)
            return;
        currentPhase = Phase::following;
    }

    poll();
    publishSettingsCopy();
}

// While a load waits, savedCopy already holds the loaded settings; overwriting it with live would
// make a saveTo before the next tick lose them.
void LinkClient::publishSettingsCopy()
{
    const std::lock_guard lock (settingsLock);
    if (! loadPending)
        savedCopy = live;
}

void LinkClient::saveTo (juce::ValueTree& tree) const
{
    const std::lock_guard lock (settingsLock);
    tree.setProperty (linkGroupId, savedCopy.group, nullptr);
    tree.setProperty (linkFollowId,
                      (savedCopy.followVoice ? 1 : 0) + (savedCopy.followKey ? 2 : 0) + (savedCopy.followTempo ? 4 : 0)
                          + (savedCopy.autoSend ? 8 : 0),
                      nullptr);
    // Old voice properties go first, because fromState could read leftovers as a voice when this
    // instance has none.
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

// The tree is parsed before the lock is taken. Setting savedCopy as well lets a saveTo before the
// next tick return the loaded settings; of two loads before a tick, the later wins.
void LinkClient::loadFrom (const juce::ValueTree& tree)
{
    const auto settings = LinkSettings::fromState (tree);
    const std::lock_guard lock (settingsLock);
    savedCopy = loadedCopy = settings;
    loadPending = true;
}
