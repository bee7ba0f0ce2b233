// The key hand-off: Apply / Copy, automatic sending, and what instances take from their Link group.
// Every processor works on a Link area in the test's own memory, and the analysis results are
// published into the worker directly instead of being analysed from audio.
#include "link/MemoryArea.h"
#include "processor/KeyProcessor.h"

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
    explicit Instance (LinkArea& area) : processor (area) {}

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

    void publish (const AnalysisSnapshot& s) { processor.worker.publish (s); }

    // One tick of the processor's 20 Hz timer.
    void tick() { processor.linkTimerDuties(); }

    // Past the start delay of a fresh instance, as 1.5 s after its creation.
    void skipStartDelay() { processor.link.started = true; }

    juce::String clipboardRecord() const { return KeyProcessor::clipboardText (processor.getSelectedKey()); }

    LinkClient& link() { return processor.link; }

    KeyProcessor processor;
};

// The system clipboard, where this process can use one (it needs a display): puts a probe text on
// it and tells whether it reads back.
bool clipboardWorks()
{
    const juce::String probe ("brackmoor clipboard probe");
    juce::SystemClipboard::copyTextToClipboard (probe);
    return juce::SystemClipboard::getTextFromClipboard() == probe;
}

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
    const bool clipboard = clipboardWorks();
    RecordProperty ("system_clipboard_checked", clipboard ? "yes" : "no");
    key.manual (2, true); // D minor

    EXPECT_EQ (key.processor.applyOrCopy(), std::optional (sentToGroupA));
    EXPECT_EQ (key.clipboardRecord(), "HALVORA_KEY:1:2:1");
    if (clipboard)
        EXPECT_EQ (juce::SystemClipboard::getTextFromClipboard(), "HALVORA_KEY:1:2:1");

    auto a = slot (1);
    EXPECT_EQ (a.keyVersion, 1u);
    EXPECT_EQ (a.root, 2);
    EXPECT_EQ (a.minor, 1);
    EXPECT_EQ (a.keyConfidence, 1.0f);
    EXPECT_EQ (a.keyWriter, key.link().instanceId);
    EXPECT_EQ (a.keyWriterKind, LinkPluginKind::key);
    EXPECT_EQ (a.tempoVersion, 0u) << "nothing analysed, so no tempo";
    EXPECT_EQ (slot (2).keyVersion, 0u);

    // Every Apply / Copy writes again, changed or not.
    key.processor.applyOrCopy();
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
        const bool clipboard = clipboardWorks();

        EXPECT_EQ (fresh.processor.applyOrCopy(), std::nullopt) << c.what;
        EXPECT_EQ (area.sequence (1), 0u) << c.what << ": nothing written";
        EXPECT_FALSE (fresh.link().hasGroupKey || fresh.link().hasGroupTempo) << c.what;
        if (clipboard)
            EXPECT_EQ (juce::SystemClipboard::getTextFromClipboard(), "brackmoor clipboard probe") << c.what;
    }
}

TEST_F (HandOff, ApplyCopyWithLinkOffOnlyCopies)
{
    key.link().setGroup (0);
    key.publish (detection (9, true, 0.87f, 96.0f, 1.0f)); // A minor

    EXPECT_EQ (key.processor.applyOrCopy(), std::optional (copiedOnly));
    EXPECT_EQ (key.clipboardRecord(), "HALVORA_KEY:1:9:1");
    for (int group = 1; group <= 4; ++group)
        EXPECT_EQ (memory.sequence (group), 0u) << "group " << group;
    EXPECT_FALSE (key.link().hasGroupKey || key.link().pendingKey.pending || key.link().pendingTempo.pending);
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
        b.link().setGroup (2);
        b.publish (detection (9, true, c.confidence, 96.0f, c.bpmConfidence));

        EXPECT_EQ (b.processor.applyOrCopy(),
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
        EXPECT_FALSE (b.link().pendingKey.pending || b.link().pendingTempo.pending);
    }
}

TEST_F (HandOff, AutomaticSendingWritesAKeyOnceAndATempoOnlyWhenItMovesMoreThanHalfABpm)
{
    key.link().autoSend = true;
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

    key.link().autoSend = false;
    key.publish (detection (2, false, 0.8f, 140.0f, 0.8f));
    key.tick();
    EXPECT_EQ (slot (1).keyVersion, 2u) << "automatic sending is off";
    EXPECT_EQ (slot (1).tempoVersion, 2u);
}

TEST_F (HandOff, AutomaticSendingRepeatsKeyAndTempoIntoANewGroup)
{
    key.link().autoSend = true;
    key.publish (detection (9, true, 0.8f, 96.0f, 0.9f));
    key.tick();
    ASSERT_EQ (slot (1).keyVersion, 1u);

    key.link().setGroup (2);
    key.tick();
    EXPECT_EQ (slot (2).keyVersion, 1u);
    EXPECT_EQ (slot (2).root, 9);
    EXPECT_EQ (slot (2).tempoVersion, 1u);
    EXPECT_EQ (slot (2).bpm, 96.0f);
    EXPECT_EQ (slot (1).keyVersion, 1u);

    key.link().setGroup (1);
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
        { 120.0f, 0.19f, false }, { 120.0f, 0.2f, true },   { 19.9f, 0.9f, false },
        { 20.0f, 0.9f, true },    { 400.0f, 0.9f, true },   { 400.5f, 0.9f, false },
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
        fresh.processor.applyOrCopy();
        fresh.link().autoSend = true; // and never later either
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
    key.processor.applyOrCopy();
    other.tick();
    EXPECT_TRUE (other.link().hasGroupKey);
    EXPECT_EQ (other.link().keyFrom, keyKind);
    EXPECT_EQ (other.link().groupKey.root, 2);
    EXPECT_EQ (other.link().groupKey.minor, 1);
    EXPECT_EQ (other.link().groupKey.confidence, 1.0f);

    key.link().groupKey.confidence = 0.5f; // marks the writer's cache: its own write must not replace it
    key.tick();
    EXPECT_EQ ((key.link().seenKey), (LinkClient::SeenVersion { 1, key.link().instanceId }));
    EXPECT_EQ (key.link().groupKey.confidence, 0.5f);

    // The cache names the kind of whoever wrote last.
    siblingWrites (1, LinkKeyData { 7, 0, 0.6f });
    siblingWrites (1, LinkTempoData { 128.0f, 0.7f }, LinkPluginKind::ambiora);
    key.tick();
    EXPECT_EQ (key.link().keyFrom, static_cast<std::int32_t> (pitchwright));
    EXPECT_EQ (key.link().groupKey.root, 7);
    EXPECT_EQ (key.link().groupKey.minor, 0);
    EXPECT_TRUE (key.link().hasGroupTempo);
    EXPECT_EQ (key.link().tempoFrom, static_cast<std::int32_t> (LinkPluginKind::ambiora));
    EXPECT_EQ (key.link().groupTempo.bpm, 128.0f);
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
    loaded.tick();
    EXPECT_FALSE (loaded.link().hasGroupKey);
    EXPECT_FALSE (loaded.link().hasGroupTempo);

    siblingWrites (1, LinkKeyData { 6, 1, 0.8f });
    loaded.tick();
    EXPECT_TRUE (loaded.link().hasGroupKey);
    EXPECT_EQ (loaded.link().groupKey.root, 6);
    EXPECT_EQ (loaded.link().groupKey.minor, 1);
    EXPECT_FALSE (loaded.link().hasGroupTempo);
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
        EXPECT_FALSE (client.hasGroupKey) << createdAt;

        now = createdAt + 1500u;
        client.tick();
        EXPECT_TRUE (client.hasGroupKey) << createdAt;
        EXPECT_EQ (client.groupKey.root, 11) << createdAt;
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

        EXPECT_EQ (instance.processor.applyOrCopy(), std::optional (copiedOnly));
        EXPECT_EQ (instance.clipboardRecord(), "HALVORA_KEY:1:2:1");

        instance.tick();
        const auto& link = instance.link();
        EXPECT_TRUE (link.hasGroupKey);
        EXPECT_EQ (link.keyFrom, keyKind);
        EXPECT_EQ (link.groupKey.root, 2);
        EXPECT_TRUE (link.pendingKey.pending);
        EXPECT_TRUE (link.hasGroupTempo);
        EXPECT_TRUE (link.pendingTempo.pending);
    }
    EXPECT_EQ (foreign.bytes, foreignBytes) << "a foreign area is left untouched";
}

TEST_F (HandOff, ASlotHeldByAnotherWriterStillCountsAsSentAndIsWrittenAtALaterTick)
{
    key.skipStartDelay();
    key.manual (2, true);
    key.processor.applyOrCopy();
    ASSERT_EQ (memory.sequence (1), 2u);

    memory.setSequence (1, 3); // another writer holds the slot
    key.manual (4, false);
    EXPECT_EQ (key.processor.applyOrCopy(), std::optional (sentToGroupA));
    EXPECT_TRUE (key.link().pendingKey.pending);
    EXPECT_EQ (memory.sequence (1), 3u);

    memory.setSequence (1, 2); // and lets go of it
    key.tick();
    EXPECT_FALSE (key.link().pendingKey.pending);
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
    EXPECT_TRUE (key.link().pendingKey.pending) << "the slot has been held for less than a second";
    EXPECT_EQ (memory.sequence (1), 3u);

    now += 50;
    key.tick();
    EXPECT_FALSE (key.link().pendingKey.pending);
    EXPECT_FALSE (key.link().pendingTempo.pending);
    EXPECT_EQ (memory.sequence (1), 8u);
    const auto payload = memory.area.readSlot (0);
    ASSERT_TRUE (payload.has_value());
    EXPECT_EQ (payload->root, 9);
    EXPECT_EQ (payload->minor, 1);
    EXPECT_EQ (payload->bpm, 120.0f);
    EXPECT_EQ (payload->keyWriter, key.link().instanceId);

    key.tick();
    ASSERT_TRUE (memory.area.writeSection (0, LinkKeyData { 4, 0, 0.7f }, 0x51b1u, pitchwright));
    key.tick();
    EXPECT_TRUE (key.link().hasGroupKey);
    EXPECT_EQ (key.link().groupKey.root, 4);
    EXPECT_EQ (key.link().keyFrom, static_cast<std::int32_t> (pitchwright));
}
