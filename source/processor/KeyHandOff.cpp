/*
 * Passes the detected or manually chosen key, and a clear detected tempo, to the link client. The
 * explicit and the automatic path both end in send, which records what went out; the automatic
 * path compares against that record and skips what has hardly changed.
 */
#include "processor/KeyHandOff.h"

#include "analysis/ResultTerms.h"

#include <cmath>

KeyHandOff::KeyHandOff (LinkClient& linkClient, SnapshotSource snapshotSource, ManualKeySource manualKeySource)
    : link (linkClient), readSnapshot (std::move (snapshotSource)), manualKey (std::move (manualKeySource))
{
}

std::optional<KeySelection> KeyHandOff::confidentKey (const AnalysisSnapshot& result)
{
    if (result.endSeconds > 0.0 && ! result.notSureYet)
        return KeySelection { result.candidates[0].root, result.candidates[0].minor };
    return std::nullopt;
}

juce::String KeyHandOff::clipboardText (const KeySelection& key)
{
    return "HALVORA_KEY:1:" + juce::String (key.root) + ":" + (key.minor ? "1" : "0");
}

KeyHandOff::Result KeyHandOff::applyOrCopy()
{
    const auto result = readSnapshot();
    const auto manual = manualKey();
    // Without a key this returns before send, so a clear tempo alone does not go out on this path.
    if (! manual && ! confidentKey (result))
        return {};
    return send (result, manual, false);
}

KeyHandOff::Result KeyHandOff::sendAutomatically()
{
    if (const auto group = link.settings().group; group != lastLinkGroup)
    {
        // A new group gets the current key and tempo again.
        lastLinkGroup = group;
        // No root from 0 up yields code -1, so the next key counts as changed.
        lastSentKeyCode = -1;
        lastSentBpm = 0.0f;
    }
    if (! link.settings().autoSend)
    {
        Result nothing;
        nothing.group = link.settings().group;
        return nothing;
    }

    return send (readSnapshot(), manualKey(), true);
}

KeyHandOff::Result KeyHandOff::send (const AnalysisSnapshot& result, const std::optional<KeySelection>& manual,
                                     bool onlyIfChanged)
{
    Result r;
    r.key = manual ? manual : confidentKey (result);
    r.group = link.settings().group;
    if (r.group < 1)
    {
        // Leaves before the records change, so nothing counts as sent; r.key is still filled in
        // for the caller.
        r.link = LinkOutcome::linkOff;
        return r;
    }

    if (const auto& key = r.key)
    {
        // A manual key is the user's own choice: it goes with full confidence.
        const float confidence = manual ? 1.0f : juce::jlimit (0.0f, 1.0f, result.confidence);
        // Root 9 gives 19 in minor and 18 in major, so one comparison covers both.
        const auto code = key->root * 2 + (key->minor ? 1 : 0);
        if (! onlyIfChanged || code != lastSentKeyCode)
        {
            link.sendKey (key->root, key->minor, confidence);
            lastSentKeyCode = code;
            r.keySent = true;
        }
    }

    // Only a clear detected tempo is ever sent, in Manual too.
    if (isClearTempo (result.bpm, result.bpmConfidence) && (! onlyIfChanged || std::abs (result.bpm - lastSentBpm) > 0.5f))
    {
        link.sendTempo (result.bpm, juce::jlimit (0.0f, 1.0f, result.bpmConfidence));
        // Comparing with the last sent value lets slow drift add up: after 120.0, 120.4 is held
        // back automatically but 120.6 goes out.
        lastSentBpm = result.bpm;
        r.tempoSent = true;
    }

    // Sends into an unusable area stay recorded and pending, but reach nobody: not a success.
    if (r.keySent || r.tempoSent)
        r.link = link.isAreaUsable() ? LinkOutcome::sent : LinkOutcome::areaUnusable;
    return r;
}
