// The key hand-off: Apply / Copy, automatic sending, and what instances take from their Link group.
// Every processor works on a Link area in the test's own memory with a millisecond counter of the
// test's own, and the analysis results are published into the processor directly instead of being
// analysed from audio. The message line is the one the window makes of each hand-off.
#include "link/MemoryArea.h"
#include "processor/KeyProcessor.h"
#include "ui/StatusDisplay.h"

#include <gtest/gtest.h>

#include <limits>

namespace
{
using linktest::MemoryArea;

const juce::String sentToGroupA = "Copied and sent to Link group A: Pitchwright instances that follow the key apply it.";
const juce::String copiedOnly = "Selection copied. In the chosen Pitchwright instance: Notes & MIDI > Import from Key.";

constexpr std::uint32_t pitchwright = LinkPluginKind::pitchwright;
constexpr std::int32_t keyKind = static_cast<std::int32_t> (LinkPluginKind::key);

// An analysis result whose displayed key is root/minor.
AnalysisSnapshot detection (int root, bool minor, float confidence, float bpm = 0.0f, float bpmConfidence = 0.0f,
                            bool sure = true)
{
    auto s = defaultSnapshot();
    s.candidates[0] = { root, minor, 0.9f };
    s.confidence = confidence;
    s.bpm = bpm;
    s.bpmConfidence = bpmConfidence;
    s.notSureYet = ! sure;
    s.hasEvidence = true;
    s.firstSampleSeconds = s.evidenceStartSeconds = 1.0;
    s.endSeconds = 20.0;
    return s;
}

// One plug-in instance as its host and its editor drive it.
struct Instance
{
    explicit Instance (LinkArea& area) : processor (area, [this] { return now; }) {}

    void setPlain (const char* id, float value)
    {
        auto* p = processor.valueTreeState.getParameter (id);
        p->setValueNotifyingHost (p->convertTo0to1 (value));
    }

    void manual (int root, bool minor)
    {
        setPlain (KeyProcessor::manualOverrideId, 1.0f);
        setPlain (KeyProcessor::rootId, static_cast<float> (root));
        setPlain (KeyProcessor::scaleId, minor ? 1.0f : 0.0f);
    }

    void publish (const AnalysisSnapshot& s) { processor.publishAnalysisResult (s); }

    // One tick of the processor's 20 Hz timer.
    void tick() { processor.linkTimerDuties(); }

    // Past the start delay of a fresh instance: its clock moves on by the delay.
    void skipStartDelay() { now += LinkClient::startDelayMillis; }

    // Apply / Copy: the message line the window shows for it, none when nothing was handed on.
    std::optional<juce::String> apply()
    {
        applied = processor.applyOrCopy();
        return handOffMessage (applied);
    }

    // The clipboard record of the key the last Apply / Copy handed on.
    juce::String clipboardRecord() const { return applied.key ? KeyHandOff::clipboardText (*applied.key) : juce::String(); }

    const LinkClient& link() const { return processor.linkClient(); }
    LinkClient& link() { return processor.linkClient(); }

    std::uint32_t now = 0;
    KeyProcessor processor;
    KeyHandOff::Result applied;
};

struct HandOff : ::testing::Test
{
    LinkPayload slot (int group) const
    {
        const auto payload = memory.area.readSlot (group - 1);
        EXPECT_TRUE (payload.has_value()) << "group " << group;
        return payload.value_or (LinkPayload {});
    }

    // A sibling plug-in of the suite writing into a group.
    void siblingWrites (int group, const LinkSectionData& data, std::uint32_t kind = pitchwright)
    {
        ASSERT_TRUE (memory.area.writeSection (group - 1, data, 0x51b1u, kind));
    }

    MemoryArea memory;
    Instance key { memory.area };
};
} // namespace

TEST_F (HandOff, ApplyCopyInManualCopiesAndSendsTheKeyWithFullConfidence)
{
    key.manual (2, true); // D minor

    EXPECT_EQ (key.apply(), std::optional (sentToGroupA));
    EXPECT_EQ (key.clipboardRecord(), "HALVORA_KEY:1:2:1");

    auto a = slot (1);
    EXPECT_EQ (a.keyVersion, 1u);
    EXPECT_EQ (a.root, 2);
    EXPECT_EQ (a.minor, 1);
    EXPECT_EQ (a.keyConfidence, 1.0f);
    EXPECT_EQ (a.keyWriter, key.link().instanceId());
    EXPECT_EQ (a.keyWriterKind, LinkPluginKind::key);
    EXPECT_EQ (a.tempoVersion, 0u) << "nothing analysed, so no tempo";
    EXPECT_EQ (slot (2).keyVersion, 0u);

    // Every Apply / Copy writes again, changed or not.
    key.apply();
    EXPECT_EQ (slot (1).keyVersion, 2u);
}

TEST_F (HandOff, ApplyCopyInAutoWithoutAConfidentDetectionDoesNothing)
{
    const struct
    {
        const char* what;
        AnalysisSnapshot snapshot;
    } cases[] = {
        { "nothing analysed", defaultSnapshot() },
        { "not sure yet", detection (9, true, 0.3f, 96.0f, 1.0f, false) },
    };
    for (const auto& c : cases)
    {
        MemoryArea area;
        Instance fresh (area.area);
        fresh.publish (c.snapshot);

        EXPECT_EQ (fresh.apply(), std::nullopt) << c.what;
        EXPECT_FALSE (fresh.applied.key.has_value()) << c.what << ": nothing for the clipboard";
        EXPECT_EQ (area.sequence (1), 0u) << c.what << ": nothing written";
        EXPECT_FALSE (fresh.link().groupContents().key || fresh.link().groupContents().tempo) << c.what;
    }
}

TEST_F (HandOff, ApplyCopyWithLinkOffOnlyCopies)
{
    key.link().joinGroup (0);
    key.publish (detection (9, true, 0.87f, 96.0f, 1.0f)); // A minor

    EXPECT_EQ (key.apply(), std::optional (copiedOnly));
    EXPECT_EQ (key.clipboardRecord(), "HALVORA_KEY:1:9:1");
    for (int group = 1; group <= 4; ++group)
        EXPECT_EQ (memory.sequence (group), 0u) << "group " << group;
    EXPECT_FALSE (key.link().groupContents().key || key.link().isKeyPending() || key.link().isTempoPending());
}

TEST_F (HandOff, ApplyCopyInAutoSendsTheDetectionAndAClearTempoWithConfidencesClamped)
{
    const struct
    {
        float confidence, bpmConfidence;
        float sentConfidence, sentBpmConfidence;
    } cases[] = {
        { 0.87f, 0.6f, 0.87f, 0.6f },
        { 1.4f, 1.3f, 1.0f, 1.0f }, // out of the slot's range: sent clamped, not refused
    };
    for (const auto& c : cases)
    {
        MemoryArea area;
        Instance b (area.area);
        b.link().joinGroup (2);
        b.publish (detection (9, true, c.confidence, 96.0f, c.bpmConfidence));

        EXPECT_EQ (b.apply(),
                   std::optional (juce::String ("Copied and sent to Link group B: Pitchwright instances that follow the key apply it.")));
        const auto payload = area.area.readSlot (1);
        ASSERT_TRUE (payload);
        EXPECT_EQ (payload->keyVersion, 1u);
        EXPECT_EQ (payload->root, 9);
        EXPECT_EQ (payload->minor, 1);
        EXPECT_EQ (payload->keyConfidence, c.sentConfidence);
        EXPECT_EQ (payload->tempoVersion, 1u);
        EXPECT_EQ (payload->bpm, 96.0f);
        EXPECT_EQ (payload->tempoConfidence, c.sentBpmConfidence);
        EXPECT_FALSE (b.link().isKeyPending() || b.link().isTempoPending());
    }
}

TEST_F (HandOff, AutomaticSendingWritesAKeyOnceAndATempoOnlyWhenItMovesMoreThanHalfABpm)
{
    key.link().setAutoSend (true);
    key.publish (detection (9, true, 0.8f, 120.0f, 0.8f));
    key.tick();
    EXPECT_EQ (slot (1).keyVersion, 1u);
    EXPECT_EQ (slot (1).tempoVersion, 1u);

    key.tick();
    key.tick();
    EXPECT_EQ (slot (1).keyVersion, 1u) << "a steady detection is written once";
    EXPECT_EQ (slot (1).tempoVersion, 1u);

    key.publish (detection (9, true, 0.8f, 120.4f, 0.8f));
    key.tick();
    EXPECT_EQ (slot (1).tempoVersion, 1u) << "0.4 BPM from what was sent";

    key.publish (detection (9, true, 0.8f, 120.6f, 0.8f));
    key.tick();
    EXPECT_EQ (slot (1).tempoVersion, 2u) << "0.6 BPM from what was sent";
    EXPECT_EQ (slot (1).bpm, 120.6f);
    EXPECT_EQ (slot (1).keyVersion, 1u);

    key.publish (detection (0, false, 0.8f, 120.6f, 0.8f)); // C major
    key.tick();
    EXPECT_EQ (slot (1).keyVersion, 2u);
    EXPECT_EQ (slot (1).root, 0);
    EXPECT_EQ (slot (1).minor, 0);
    EXPECT_EQ (slot (1).tempoVersion, 2u);

    key.link().setAutoSend (false);
    key.publish (detection (2, false, 0.8f, 140.0f, 0.8f));
    key.tick();
    EXPECT_EQ (slot (1).keyVersion, 2u) << "automatic sending is off";
    EXPECT_EQ (slot (1).tempoVersion, 2u);
}

TEST_F (HandOff, AutomaticSendingRepeatsKeyAndTempoIntoANewGroup)
{
    key.link().setAutoSend (true);
    key.publish (detection (9, true, 0.8f, 96.0f, 0.9f));
    key.tick();
    ASSERT_EQ (slot (1).keyVersion, 1u);

    key.link().joinGroup (2);
    key.tick();
    EXPECT_EQ (slot (2).keyVersion, 1u);
    EXPECT_EQ (slot (2).root, 9);
    EXPECT_EQ (slot (2).tempoVersion, 1u);
    EXPECT_EQ (slot (2).bpm, 96.0f);
    EXPECT_EQ (slot (1).keyVersion, 1u);

    key.link().joinGroup (1);
    key.tick();
    EXPECT_EQ (slot (1).keyVersion, 2u) << "back in A: sent again";
    EXPECT_EQ (slot (1).tempoVersion, 2u);
}

TEST_F (HandOff, OnlyAClearDetectedTempoIsEverSent)
{
    const struct
    {
        float bpm, confidence;
        bool sent;
    } cases[] = {
        { 120.0f, 0.19f, false },
        { 120.0f, 0.2f, true },
        { 19.9f, 0.9f, false },
        { 20.0f, 0.9f, true },
        { 400.0f, 0.9f, true },
        { 400.5f, 0.9f, false },
        { std::numeric_limits<float>::quiet_NaN(), 0.9f, false },
    };
    for (const auto& c : cases)
    {
        // Manual, so that the key goes regardless; the tempo is still the detected one.
        MemoryArea area;
        Instance fresh (area.area);
        fresh.manual (4, false);
        fresh.publish (detection (9, true, 0.2f, c.bpm, c.confidence, false));
        fresh.tick();
        fresh.apply();
        fresh.link().setAutoSend (true); // and never later either
        fresh.tick();
        fresh.tick();

        const auto payload = area.area.readSlot (0);
        ASSERT_TRUE (payload);
        EXPECT_EQ (payload->keyVersion, 1u) << c.bpm << " BPM at " << c.confidence;
        EXPECT_EQ (payload->tempoVersion, c.sent ? 1u : 0u) << c.bpm << " BPM at " << c.confidence;
        if (c.sent)
            EXPECT_EQ (payload->bpm, c.bpm);
    }
}

TEST_F (HandOff, TwoInstancesInOneGroupTakeEachOthersWritesAndTheWriterOnlyNotesItsOwn)
{
    Instance other (memory.area);
    key.skipStartDelay();
    other.skipStartDelay();

    key.manual (2, true);
    key.apply();
    other.tick();
    ASSERT_TRUE (other.link().groupContents().key);
    EXPECT_EQ (*other.link().groupContents().key, (LinkClient::GroupKey { 2, 1, 1.0f, keyKind }));

    // The writer notes its own write but never takes it, whatever it holds: here a write carrying
    // its identity with another key, as if it had written that too.
    key.tick();
    EXPECT_EQ (key.link().seen().key, (LinkClient::SeenVersion { 1, key.link().instanceId() }));
    ASSERT_TRUE (memory.area.writeSection (0, LinkKeyData { 5, 0, 0.5f }, key.link().instanceId(), pitchwright));
    key.tick();
    EXPECT_EQ (key.link().seen().key, (LinkClient::SeenVersion { 2, key.link().instanceId() }));
    EXPECT_EQ (*key.link().groupContents().key, (LinkClient::GroupKey { 2, 1, 1.0f, keyKind }));

    // The cache names the kind of whoever wrote last.
    siblingWrites (1, LinkKeyData { 7, 0, 0.6f });
    siblingWrites (1, LinkTempoData { 128.0f, 0.7f }, LinkPluginKind::ambiora);
    key.tick();
    const auto& held = key.link().groupContents();
    ASSERT_TRUE (held.key);
    EXPECT_EQ (held.key->from, static_cast<std::int32_t> (pitchwright));
    EXPECT_EQ (held.key->root, 7);
    EXPECT_EQ (held.key->minor, 0);
    ASSERT_TRUE (held.tempo);
    EXPECT_EQ (held.tempo->from, static_cast<std::int32_t> (LinkPluginKind::ambiora));
    EXPECT_EQ (held.tempo->bpm, 128.0f);
}

TEST_F (HandOff, ALoadedStateIgnoresWhatTheGroupHeldAndTakesWhatComesAfter)
{
    siblingWrites (1, LinkKeyData { 4, 0, 0.9f });
    siblingWrites (1, LinkTempoData { 100.0f, 0.9f });

    juce::MemoryBlock state;
    key.processor.getStateInformation (state);
    Instance loaded (memory.area);
    loaded.processor.setStateInformation (state.getData(), static_cast<int> (state.getSize()));
    loaded.tick();
    EXPECT_EQ (loaded.link().phase(), LinkClient::Phase::following) << "no start delay after a load";
    loaded.tick();
    EXPECT_FALSE (loaded.link().groupContents().key);
    EXPECT_FALSE (loaded.link().groupContents().tempo);

    siblingWrites (1, LinkKeyData { 6, 1, 0.8f });
    loaded.tick();
    ASSERT_TRUE (loaded.link().groupContents().key);
    EXPECT_EQ (loaded.link().groupContents().key->root, 6);
    EXPECT_EQ (loaded.link().groupContents().key->minor, 1);
    EXPECT_FALSE (loaded.link().groupContents().tempo);
}

TEST (LinkClientStart, AFreshInstanceWaitsOneAndAHalfSecondsThenTakesWhatTheGroupHolds)
{
    // The second start lies 1 s before the 32-bit millisecond counter wraps.
    for (const std::uint32_t createdAt : { 1000u, 0xfffffc18u })
    {
        MemoryArea memory;
        ASSERT_TRUE (memory.area.writeSection (0, LinkKeyData { 11, 1, 0.9f }, 0x51b1u, pitchwright));

        std::uint32_t now = createdAt;
        LinkClient client (keyKind, memory.area, [&now] { return now; });

        now = createdAt + 1499u;
        client.tick();
        EXPECT_FALSE (client.groupContents().key) << createdAt;
        EXPECT_EQ (client.phase(), LinkClient::Phase::startDelay) << createdAt;

        now = createdAt + 1500u;
        client.tick();
        EXPECT_EQ (client.phase(), LinkClient::Phase::following) << createdAt;
        ASSERT_TRUE (client.groupContents().key) << createdAt;
        EXPECT_EQ (client.groupContents().key->root, 11) << createdAt;
    }
}

// Without a usable Link area (variable "off", no memory, a foreign header) Apply / Copy owns up to
// copying only; the send is still recorded and keeps waiting.
TEST (HandOffWithoutLinkArea, ApplyCopyReportsTheClipboardOnlyAndKeepsTheSendPending)
{
    LinkArea none;
    MemoryArea foreign (0x41424344u);
    const auto foreignBytes = foreign.bytes;

    for (auto* area : { &none, &foreign.area })
    {
        Instance instance (*area);
        instance.manual (2, true);
        instance.publish (detection (9, true, 0.9f, 120.0f, 0.9f));

        EXPECT_EQ (instance.apply(), std::optional (copiedOnly));
        EXPECT_EQ (instance.applied.link, KeyHandOff::LinkOutcome::areaUnusable);
        EXPECT_EQ (instance.clipboardRecord(), "HALVORA_KEY:1:2:1");

        instance.tick();
        const auto& link = instance.link();
        ASSERT_TRUE (link.groupContents().key);
        EXPECT_EQ (link.groupContents().key->from, keyKind);
        EXPECT_EQ (link.groupContents().key->root, 2);
        EXPECT_TRUE (link.isKeyPending());
        EXPECT_TRUE (link.groupContents().tempo);
        EXPECT_TRUE (link.isTempoPending());
    }
    EXPECT_EQ (foreign.bytes, foreignBytes) << "a foreign area is left untouched";
}

TEST_F (HandOff, ASlotHeldByAnotherWriterStillCountsAsSentAndIsWrittenAtALaterTick)
{
    key.skipStartDelay();
    key.manual (2, true);
    key.apply();
    ASSERT_EQ (memory.sequence (1), 2u);

    memory.setSequence (1, 3); // another writer holds the slot
    key.manual (4, false);
    EXPECT_EQ (key.apply(), std::optional (sentToGroupA));
    EXPECT_TRUE (key.link().isKeyPending());
    EXPECT_EQ (memory.sequence (1), 3u);

    memory.setSequence (1, 2); // and lets go of it
    key.tick();
    EXPECT_FALSE (key.link().isKeyPending());
    EXPECT_EQ (slot (1).keyVersion, 2u);
    EXPECT_EQ (slot (1).root, 4);
    EXPECT_EQ (slot (1).minor, 0);
}

// A sibling died in the middle of a write, leaving the group's slot held, and then an instance loads
// its state with automatic sending on: its key and tempo wait, take the slot over once it has been
// held for a second, and the group is live for it again.
TEST (HandOffAfterADeadWriter, ALoadedInstanceTakesTheSlotOverAndSendsWhatWaited)
{
    std::uint64_t now = 1'000'000;
    MemoryArea memory (0, [&now] { return now; });
    ASSERT_TRUE (memory.area.writeSection (0, LinkTempoData { 100.0f, 0.9f }, 0x51b1u, pitchwright));
    memory.setSequence (1, 3); // claimed, never released

    Instance key (memory.area);
    juce::MemoryBlock state;
    juce::AudioProcessor::copyXmlToBinary (*juce::parseXML ("<HALVORA_KEY schema_version=\"2\" link_group=\"1\" link_follow=\"15\"/>"),
                                           state);
    key.processor.setStateInformation (state.getData(), static_cast<int> (state.getSize()));
    key.publish (detection (9, true, 0.9f, 120.0f, 0.8f));

    for (int tick = 0; tick < 20; ++tick, now += 50)
        key.tick();
    EXPECT_TRUE (key.link().isKeyPending()) << "the slot has been held for less than a second";
    EXPECT_EQ (key.link().phase(), LinkClient::Phase::markingGroupSeen);
    EXPECT_EQ (memory.sequence (1), 3u);

    now += 50;
    key.tick();
    EXPECT_FALSE (key.link().isKeyPending());
    EXPECT_FALSE (key.link().isTempoPending());
    EXPECT_EQ (memory.sequence (1), 8u);
    const auto payload = memory.area.readSlot (0);
    ASSERT_TRUE (payload.has_value());
    EXPECT_EQ (payload->root, 9);
    EXPECT_EQ (payload->minor, 1);
    EXPECT_EQ (payload->bpm, 120.0f);
    EXPECT_EQ (payload->keyWriter, key.link().instanceId());

    key.tick();
    ASSERT_TRUE (memory.area.writeSection (0, LinkKeyData { 4, 0, 0.7f }, 0x51b1u, pitchwright));
    key.tick();
    ASSERT_TRUE (key.link().groupContents().key);
    EXPECT_EQ (key.link().groupContents().key->root, 4);
    EXPECT_EQ (key.link().groupContents().key->from, static_cast<std::int32_t> (pitchwright));
}

// The analysis worker publishes a new result every analysis step, and a send may fall between two.
// Each send reads the result once: the key, its confidence and the tempo that go out together are
// one step's, never a key of one step with the confidence or tempo of the next.
TEST (KeyHandOff, KeyConfidenceAndTempoSentTogetherComeFromOneAnalysisResult)
{
    MemoryArea memory;
    std::uint32_t now = 0;
    LinkClient link (keyKind, memory.area, [&now] { return now; });

    const AnalysisSnapshot steps[] = { detection (9, true, 0.9f, 96.0f, 0.9f), detection (0, false, 0.3f, 140.0f, 0.5f) };
    int reads = 0;
    KeyHandOff handOff (
        link, [&] { return steps[reads++ % 2]; }, [] { return std::optional<KeySelection>(); });

    const struct
    {
        std::int32_t root, minor;
        float confidence, bpm, bpmConfidence;
    } sent[] = { { 9, 1, 0.9f, 96.0f, 0.9f }, { 0, 0, 0.3f, 140.0f, 0.5f }, { 9, 1, 0.9f, 96.0f, 0.9f } };
    for (int send = 0; send < 3; ++send)
    {
        SCOPED_TRACE (send);
        if (send == 2)
            link.setAutoSend (true);
        const auto result = send == 2 ? handOff.sendAutomatically() : handOff.applyOrCopy();
        EXPECT_EQ (reads, send + 1) << "one read per send";
        EXPECT_EQ (result.key, (KeySelection { sent[send].root, sent[send].minor != 0 }));
        EXPECT_TRUE (result.keySent && result.tempoSent);
        EXPECT_EQ (result.link, KeyHandOff::LinkOutcome::sent);

        const auto payload = memory.area.readSlot (0);
        ASSERT_TRUE (payload);
        EXPECT_EQ (payload->root, sent[send].root);
        EXPECT_EQ (payload->minor, sent[send].minor);
        EXPECT_EQ (payload->keyConfidence, sent[send].confidence);
        EXPECT_EQ (payload->bpm, sent[send].bpm);
        EXPECT_EQ (payload->tempoConfidence, sent[send].bpmConfidence);
    }
}
