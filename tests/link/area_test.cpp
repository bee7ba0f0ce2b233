// The Link area's header checks and slot protocol, over memory owned by the test and with a clock
// the test moves by hand.

#include "link/LinkArea.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace
{
using AreaBytes = std::array<std::byte, linkAreaSize>;

// Copies the four bytes out with memcpy, so the byte array is never accessed through a pointer of
// another type. The value comes out in the machine's own byte order.
std::uint32_t wordAt (const AreaBytes& bytes, std::size_t offset)
{
    std::uint32_t value = 0;
    std::memcpy (&value, bytes.data() + offset, sizeof value);
    return value;
}

// Writes behind the LinkArea's back: no sequence moves and no checksum is renewed, which is how
// the tests plant foreign headers and other writers' sequences.
void putWord (AreaBytes& bytes, std::size_t offset, std::uint32_t value)
{
    std::memcpy (bytes.data() + offset, &value, sizeof value);
}

// The slot's raw bytes, without the checks of readSlot, so a test can also look at the sequence of
// a slot that is held or damaged.
LinkSlot slotAt (const AreaBytes& bytes, int slot)
{
    LinkSlot result;
    std::memcpy (&result, bytes.data() + linkSlotOffset (slot), sizeof result);
    return result;
}

// Replaces sequence, checksum and payload together, so nothing of the slot's earlier state is left
// over for the next step of a test.
void putSlot (AreaBytes& bytes, int slot, const LinkSlot& value)
{
    std::memcpy (bytes.data() + linkSlotOffset (slot), &value, sizeof value);
}

// A slot released at `sequence` with a correct checksum.
LinkSlot releasedSlot (const LinkPayload& payload, std::uint32_t sequence)
{
    // The checksum covers the sequence as well as the payload. The same payload under another
    // sequence therefore no longer matches, and a test that changes the sequence afterwards keeps
    // the checksum of the old one.
    return { sequence, linkChecksum (payload, sequence), payload };
}

// Compares the payloads as words rather than float by float. A NaN kept in an empty section would
// never equal itself under float comparison, and -0 would pass for 0.
void expectSamePayload (const LinkPayload& actual, const LinkPayload& expected)
{
    EXPECT_EQ (toWords (actual), toWords (expected));
}

// All three sections present and in range.
LinkPayload fullPayload()
{
    // The three versions differ (3, 5 and 2), as do the writers and kinds, so a mix-up between
    // sections shows. Every value differs from the default payload's, which lets a test tell a
    // kept section from a reset one.
    LinkPayload p;
    p.voiceVersion = 3;
    p.voiceWriter = 0x1111;
    p.voiceWriterKind = LinkPluginKind::pitchwright;
    p.voiceType = 5;
    p.voiceStyle = 1;
    p.lowHz = 80.0f;
    p.highHz = 900.0f;
    p.focusHz = 3000.0f;
    p.keyVersion = 5;
    p.keyWriter = 0x2222;
    p.keyWriterKind = LinkPluginKind::key;
    p.root = 9;
    p.minor = 1;
    p.keyConfidence = 0.75f;
    p.tempoVersion = 2;
    p.tempoWriter = 0x3333;
    p.tempoWriterKind = LinkPluginKind::ambiora;
    p.bpm = 128.0f;
    p.tempoConfidence = 0.5f;
    return p;
}

constexpr std::uint32_t writerId = 0x12345678;

// A fresh area over zeroed memory, with a hand-driven clock.
class LinkAreaTest : public ::testing::Test
{
protected:
    // Must be declared before the area: members are built in order, and the area writes its header
    // into these bytes when it is constructed. The alignment matters too, since an area over
    // misaligned memory is unusable.
    alignas (4) AreaBytes memory {};
    std::uint64_t now = 5'000'000;
    // The clock captures the fixture and reads its time at every call, so a test moves the area's
    // time simply by changing that member.
    LinkArea area { std::span (memory), [this] { return now; } };
};
} // namespace

TEST (LinkAreaHeader, FreshAreaGetsHeaderAndReadsDefaultPayloads)
{
    alignas (4) AreaBytes memory {};
    putWord (memory, 12, 0xdeadbeef); // reserved: never read or written
    const LinkArea area { std::span (memory) };

    ASSERT_TRUE (area.isUsable());
    EXPECT_EQ (std::memcmp (memory.data(), "HALK", 4), 0);
    EXPECT_EQ (wordAt (memory, 4), 1u);
    // 352 is the 16-byte header plus four slots of 84 bytes: sequence, checksum and 19 payload
    // words (8 for voice, 6 for key, 5 for tempo).
    EXPECT_EQ (wordAt (memory, 8), 352u);
    EXPECT_EQ (wordAt (memory, 12), 0xdeadbeefu);

    // An all-zero slot is not the byte image of the default payload, whose voice range is 120 to
    // 650 Hz. The reader has to recognise a slot nobody has written and supply the defaults
    // itself.
    for (int slot = 0; slot < linkSlotCount; ++slot)
    {
        const auto payload = area.readSlot (slot);
        ASSERT_TRUE (payload.has_value()) << "slot " << slot;
        expectSamePayload (*payload, LinkPayload {});
    }
    // Reading wrote nothing into the slots.
    for (std::size_t i = linkHeaderSize; i < linkAreaSize; ++i)
        ASSERT_EQ (memory[i], std::byte { 0 }) << "byte " << i;
}

TEST (LinkAreaHeader, ExistingHeadersAreUsedOrLeftAlone)
{
    struct Case
    {
        const char* what;
        std::uint32_t magic, version, size;
        bool usable;
    };
    // Only a header whose magic, version and size all match is used. A magic of 1 with zeros
    // behind it shows that any nonzero magic counts as taken: a new header goes only where the
    // magic is still 0.
    const Case cases[] = {
        { "a Link area another process made", linkAreaMagic, 1, 352, true },
        { "foreign magic", 0x44434241, 1, 352, false },
        { "foreign magic, rest zero", 0x00000001, 0, 0, false },
        { "another layout version", linkAreaMagic, 2, 352, false },
        { "another size", linkAreaMagic, 1, 353, false },
        { "creator stalled before its size", linkAreaMagic, 1, 0, false },
    };

    for (const Case& c : cases)
    {
        SCOPED_TRACE (c.what);
        alignas (4) AreaBytes memory {};
        putWord (memory, 0, c.magic);
        putWord (memory, 4, c.version);
        putWord (memory, 8, c.size);
        LinkPayload payload = fullPayload();
        // A readable slot is planted in every case, so a refused read can only come from the
        // header and not from the slot.
        putSlot (memory, 2, releasedSlot (payload, 6));
        // Taken before the area is constructed, because the constructor is the first that could
        // write to a header it does not own.
        const AreaBytes before = memory;

        LinkArea area { std::span (memory) };
        EXPECT_EQ (area.isUsable(), c.usable);
        EXPECT_EQ (area.readSlot (2).has_value(), c.usable);
        // The write is expected to succeed exactly when the area is usable. It then changes slot
        // 2, which is why the usable case compares only the header bytes afterwards.
        EXPECT_EQ (area.writeSection (2, LinkTempoData { 90.0f, 1.0f }, writerId, LinkPluginKind::key), c.usable);
        if (! c.usable)
            EXPECT_EQ (memory, before) << "an unusable area must stay untouched";
        else
            EXPECT_EQ (std::memcmp (memory.data(), before.data(), linkHeaderSize), 0) << "the header must stay";
    }
}

TEST (LinkAreaHeader, NoAreaOrMisalignedMemoryDoesNothing)
{
    // A default-constructed area has no memory at all, yet reads and writes on it are plain
    // refusals that callers need not guard against.
    LinkArea none;
    EXPECT_FALSE (none.isUsable());
    EXPECT_FALSE (none.readSlot (0).has_value());
    EXPECT_FALSE (none.writeSection (0, LinkKeyData { 1, 0, 0.5f }, writerId, LinkPluginKind::key));

    // Four spare bytes keep the shifted span inside the storage: it covers bytes 1 to 352 of 356.
    // The storage itself is aligned to 4, so an offset of 1 is certain to be misaligned.
    alignas (4) std::array<std::byte, linkAreaSize + 4> storage {};
    LinkArea misaligned { std::span<std::byte, linkAreaSize> (storage.data() + 1, linkAreaSize) };
    EXPECT_FALSE (misaligned.isUsable());
    EXPECT_FALSE (misaligned.writeSection (0, LinkKeyData { 1, 0, 0.5f }, writerId, LinkPluginKind::key));
    // All zeros means that not even the header was written, although the magic word was 0 as in a
    // fresh area.
    EXPECT_EQ (storage, (std::array<std::byte, linkAreaSize + 4> {}));
}

TEST_F (LinkAreaTest, FirstKeyWriteHasTheSharedByteLayout)
{
    // The write goes to slot 1 rather than slot 0, so a wrong slot offset would show as well.
    ASSERT_TRUE (area.writeSection (1, LinkKeyData { 2, 1, 1.0f }, writerId, LinkPluginKind::key));

    // Sequence 2, checksum, voice version 0 with the default voice words, key version 1 with writer,
    // kind 7, D minor, confidence 1.0, tempo words 0; computed independently of this code.
    const std::string expected = "02000000462a15c8"
                                 "000000000000000000000000020000000200000000"
                                 "00f0420080224400000000"
                                 "01000000785634120700000002000000010000000000803f"
                                 "0000000000000000000000000000000000000000";
    std::string actual;
    for (std::size_t i = 0; i < linkSlotSize; ++i)
    {
        static constexpr char digits[] = "0123456789abcdef";
        const auto value = std::to_integer<unsigned> (memory[linkSlotOffset (1) + i]);
        // High digit first within each byte, while the bytes stay in memory order. The writer
        // 0x12345678 thus reads 78563412, and the confidence 1.0, which is 0x3f800000, reads
        // 0000803f.
        actual += digits[value >> 4];
        actual += digits[value & 15];
    }
    EXPECT_EQ (actual, expected);

    const auto payload = area.readSlot (1);
    ASSERT_TRUE (payload.has_value());
    EXPECT_EQ (payload->keyVersion, 1u);
    EXPECT_EQ (payload->keyWriter, writerId);
    for (const int other : { 0, 2, 3 })
        EXPECT_EQ (slotAt (memory, other).sequence, 0u);
}

TEST_F (LinkAreaTest, SectionsCountTheirWritesAndKeepEachOther)
{
    // Each write replaces one section, sets that section's writer and kind and raises its version
    // by one. The other two sections are carried over from what the slot held.
    ASSERT_TRUE (area.writeSection (0, LinkKeyData { 4, 0, 0.9f }, 1, LinkPluginKind::key));
    ASSERT_TRUE (area.writeSection (0, LinkTempoData { 97.5f, 0.4f }, 2, LinkPluginKind::ambiora));
    ASSERT_TRUE (area.writeSection (0, LinkVoiceData { 5, 0, 60.0f, 1500.0f, 0.0f }, 3, LinkPluginKind::pitchwright));
    ASSERT_TRUE (area.writeSection (0, LinkKeyData { 11, 1, 0.2f }, 4, LinkPluginKind::twinnel));

    // A write moves the sequence by two, odd while the slot is held and even once released, so
    // four writes lead from 0 to 8.
    EXPECT_EQ (slotAt (memory, 0).sequence, 8u);
    const auto p = area.readSlot (0);
    ASSERT_TRUE (p.has_value());
    EXPECT_EQ (p->voiceVersion, 1u);
    // The key section was written twice, so its version is 2 and its writer is the later one, 4.
    // Voice and tempo were written once each and stay at 1.
    EXPECT_EQ (p->keyVersion, 2u);
    EXPECT_EQ (p->tempoVersion, 1u);
    EXPECT_EQ (p->keyWriter, 4u);
    EXPECT_EQ (p->keyWriterKind, LinkPluginKind::twinnel);
    EXPECT_EQ (p->root, 11);
    EXPECT_EQ (p->minor, 1);
    EXPECT_EQ (p->tempoWriter, 2u);
    EXPECT_EQ (p->bpm, 97.5f);
    EXPECT_EQ (p->voiceWriterKind, LinkPluginKind::pitchwright);
    EXPECT_EQ (p->lowHz, 60.0f);
    EXPECT_EQ (p->highHz, 1500.0f);
}

TEST_F (LinkAreaTest, CountersWrapPast2To32LosingNothing)
{
    const LinkTempoData tempo { 140.0f, 0.9f };
    // The payload expected after a tempo write over the full one: the tempo version goes from 2 to
    // 3, while voice and key stay as they were.
    LinkPayload withTempo = fullPayload();
    withTempo.tempoVersion += 1;
    withTempo.tempoWriter = writerId;
    withTempo.tempoWriterKind = LinkPluginKind::key;
    withTempo.bpm = 140.0f;
    withTempo.tempoConfidence = 0.9f;

    // This process writes across the wrap: released at 0xfffffffe, the next write releases at 0.
    putSlot (memory, 0, releasedSlot (fullPayload(), 0xfffffffeu));
    ASSERT_TRUE (area.writeSection (0, tempo, writerId, LinkPluginKind::key));
    EXPECT_EQ (slotAt (memory, 0).sequence, 0u);
    auto p = area.readSlot (0);
    ASSERT_TRUE (p.has_value());
    expectSamePayload (*p, withTempo);

    // This write starts from a slot released at 0, the sequence that a never-written slot has too.
    // Taking 0 alone as a sign of an empty slot would reset the voice and tempo here.
    ASSERT_TRUE (area.writeSection (0, LinkKeyData { 2, 0, 0.5f }, writerId, LinkPluginKind::key));
    EXPECT_EQ (slotAt (memory, 0).sequence, 2u);
    p = area.readSlot (0);
    ASSERT_TRUE (p.has_value());
    EXPECT_EQ (p->keyVersion, fullPayload().keyVersion + 1);
    EXPECT_EQ (p->root, 2);
    EXPECT_EQ (p->voiceVersion, fullPayload().voiceVersion) << "the voice survived the wrap";
    EXPECT_EQ (p->bpm, 140.0f) << "the tempo survived the wrap";

    // A sibling released its write at the wrap.
    putSlot (memory, 1, releasedSlot (fullPayload(), 0));
    p = area.readSlot (1);
    ASSERT_TRUE (p.has_value());
    expectSamePayload (*p, fullPayload());

    // A writer died holding 0xffffffff: taken over at 1, released at 2, the payload kept.
    LinkSlot held = releasedSlot (fullPayload(), 0xfffffffeu);
    // Set after the checksum was computed, so the checksum still belongs to 0xfffffffe, the last
    // release. That is what lets the next writer recognise the payload as intact.
    held.sequence = 0xffffffffu;
    putSlot (memory, 2, held);
    // This refused write is needed: it is the first sight of the odd sequence, and the wait for a
    // takeover counts from it.
    EXPECT_FALSE (area.writeSection (2, tempo, writerId, LinkPluginKind::key));
    now += linkStaleWriterMillis;
    ASSERT_TRUE (area.writeSection (2, tempo, writerId, LinkPluginKind::key));
    EXPECT_EQ (slotAt (memory, 2).sequence, 2u);
    p = area.readSlot (2);
    ASSERT_TRUE (p.has_value());
    expectSamePayload (*p, withTempo);

    // A section's version skips 0, which would mean the group has no such section.
    LinkPayload last = fullPayload();
    // Adding one to 0xffffffff gives 0, so the expected version is 1. Readers would otherwise take
    // a section just written for an absent one.
    last.keyVersion = 0xffffffffu;
    putSlot (memory, 3, releasedSlot (last, 40));
    ASSERT_TRUE (area.writeSection (3, LinkKeyData { 7, 1, 0.5f }, writerId, LinkPluginKind::key));
    p = area.readSlot (3);
    ASSERT_TRUE (p.has_value());
    EXPECT_EQ (p->keyVersion, 1u);
    EXPECT_EQ (p->root, 7);
}

TEST_F (LinkAreaTest, OutOfRangeSectionsAndSlotsAreNotWritten)
{
    ASSERT_TRUE (area.writeSection (0, LinkKeyData { 4, 0, 0.9f }, writerId, LinkPluginKind::key));
    // The snapshot includes the sequence words. A refused write must therefore not even claim and
    // release the slot, since that alone would move slot 0 on from 2.
    const AreaBytes before = memory;
    const float nan = std::numeric_limits<float>::quiet_NaN();

    struct Case
    {
        const char* what;
        int slot;
        LinkSectionData data;
        std::uint32_t kind;
    };
    // Each case breaks one rule and leaves the rest valid, so no other check can be the reason for
    // the refusal. Slots run from 0 to 3, which makes -1 and 4 the nearest values outside.
    const Case cases[] = {
        { "minor 2", 0, LinkKeyData { 4, 2, 0.5f }, LinkPluginKind::key },
        { "root -1", 0, LinkKeyData { -1, 0, 0.5f }, LinkPluginKind::key },
        { "key confidence 1.5", 0, LinkKeyData { 4, 0, 1.5f }, LinkPluginKind::key },
        { "tempo NaN", 0, LinkTempoData { nan, 0.5f }, LinkPluginKind::key },
        { "voice focus NaN", 0, LinkVoiceData { 2, 2, 120.0f, 650.0f, nan }, LinkPluginKind::key },
        { "voice high equal to low", 0, LinkVoiceData { 2, 2, 300.0f, 300.0f, 0.0f }, LinkPluginKind::key },
        { "writer kind 9", 0, LinkKeyData { 4, 0, 0.5f }, 9 },
        { "slot -1", -1, LinkKeyData { 4, 0, 0.5f }, LinkPluginKind::key },
        { "slot 4", 4, LinkKeyData { 4, 0, 0.5f }, LinkPluginKind::key },
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE (c.what);
        EXPECT_FALSE (area.writeSection (c.slot, c.data, writerId, c.kind));
        EXPECT_EQ (memory, before);
    }
    EXPECT_FALSE (area.readSlot (-1).has_value());
    EXPECT_FALSE (area.readSlot (4).has_value());
}

TEST_F (LinkAreaTest, DamagedSlotsFailEveryReadAndHealAtTheNextWrite)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();

    struct Case
    {
        const char* what;
        std::function<void (LinkSlot&)> damage;
        bool readable;
    };
    // Builds a damage step out of a payload change. The change is captured by value because the
    // returned function outlives this call, and the checksum is taken last, over the changed
    // payload and the sequence the slot has by then.
    const auto payloadChange = [] (std::function<void (LinkPayload&)> change) {
        // Damage that still carries a correct checksum: only the range checks can catch it.
        return [change] (LinkSlot& s) {
            change (s.payload);
            s.checksum = linkChecksum (s.payload, s.sequence);
        };
    };
    // The section rules the cases trace: root 0 to 11, minor 0 or 1, confidences 0 to 1, low from
    // 40 Hz, high above low and up to 2000 Hz, focus 0 or 2000 to 12000 Hz, tempo 20 to 400. A
    // section with version 0 is exempt from its value ranges, but its writer kind is still
    // checked.
    const std::vector<Case> cases = {
        { "intact", [] (LinkSlot&) {}, true },
        { "held by a writer", [] (LinkSlot& s) { s.sequence += 1; }, false },
        { "checksum of an earlier sequence", [] (LinkSlot& s) { s.checksum = linkChecksum (s.payload, s.sequence - 2); }, false },
        { "one payload bit flipped", [] (LinkSlot& s) { s.payload.bpm = std::nextafter (s.payload.bpm, 500.0f); }, false },
        { "minor 2", payloadChange ([] (LinkPayload& p) { p.minor = 2; }), false },
        { "root 12", payloadChange ([] (LinkPayload& p) { p.root = 12; }), false },
        { "root -1", payloadChange ([] (LinkPayload& p) { p.root = -1; }), false },
        { "key confidence 1.5", payloadChange ([] (LinkPayload& p) { p.keyConfidence = 1.5f; }), false },
        { "key confidence NaN", payloadChange ([nan] (LinkPayload& p) { p.keyConfidence = nan; }), false },
        { "voice writer kind 9", payloadChange ([] (LinkPayload& p) { p.voiceWriterKind = 9; }), false },
        { "key writer kind 9", payloadChange ([] (LinkPayload& p) { p.keyWriterKind = 9; }), false },
        { "tempo writer kind 9", payloadChange ([] (LinkPayload& p) { p.tempoWriterKind = 9; }), false },
        { "writer kind 9 in an empty section",
          payloadChange ([] (LinkPayload& p) { p.keyVersion = 0; p.keyWriterKind = 9; }), false },
        { "voice type 6", payloadChange ([] (LinkPayload& p) { p.voiceType = 6; }), false },
        { "voice type -1", payloadChange ([] (LinkPayload& p) { p.voiceType = -1; }), false },
        { "voice style 3", payloadChange ([] (LinkPayload& p) { p.voiceStyle = 3; }), false },
        { "low 39.9", payloadChange ([] (LinkPayload& p) { p.lowHz = 39.9f; }), false },
        { "low NaN", payloadChange ([nan] (LinkPayload& p) { p.lowHz = nan; }), false },
        { "high equal to low", payloadChange ([] (LinkPayload& p) { p.highHz = p.lowHz; }), false },
        { "high 2000.5", payloadChange ([] (LinkPayload& p) { p.highHz = 2000.5f; }), false },
        { "focus NaN", payloadChange ([nan] (LinkPayload& p) { p.focusHz = nan; }), false },
        { "focus 1999", payloadChange ([] (LinkPayload& p) { p.focusHz = 1999.0f; }), false },
        { "focus 12000.5", payloadChange ([] (LinkPayload& p) { p.focusHz = 12000.5f; }), false },
        { "focus infinite", payloadChange ([inf] (LinkPayload& p) { p.focusHz = inf; }), false },
        { "bpm 19.9", payloadChange ([] (LinkPayload& p) { p.bpm = 19.9f; }), false },
        { "bpm 400.5", payloadChange ([] (LinkPayload& p) { p.bpm = 400.5f; }), false },
        { "bpm infinite", payloadChange ([inf] (LinkPayload& p) { p.bpm = inf; }), false },
        { "tempo confidence -0.1", payloadChange ([] (LinkPayload& p) { p.tempoConfidence = -0.1f; }), false },
        // The bounds themselves, and unchecked data of empty sections.
        { "focus 0", payloadChange ([] (LinkPayload& p) { p.focusHz = 0.0f; }), true },
        { "focus -0", payloadChange ([] (LinkPayload& p) { p.focusHz = -0.0f; }), true },
        { "focus 2000", payloadChange ([] (LinkPayload& p) { p.focusHz = 2000.0f; }), true },
        { "focus 12000", payloadChange ([] (LinkPayload& p) { p.focusHz = 12000.0f; }), true },
        { "voice 40 to 2000", payloadChange ([] (LinkPayload& p) { p.lowHz = 40.0f; p.highHz = 2000.0f; }), true },
        { "bpm 20, confidences 0", payloadChange ([] (LinkPayload& p) { p.bpm = 20.0f; p.tempoConfidence = 0.0f; p.keyConfidence = 0.0f; }), true },
        { "bpm 400, confidences 1", payloadChange ([] (LinkPayload& p) { p.bpm = 400.0f; p.tempoConfidence = 1.0f; p.keyConfidence = 1.0f; }), true },
        { "minor 2 in an empty key section", payloadChange ([] (LinkPayload& p) { p.keyVersion = 0; p.minor = 2; }), true },
        { "NaN bpm in an empty tempo section", payloadChange ([nan] (LinkPayload& p) { p.tempoVersion = 0; p.bpm = nan; }), true },
    };

    for (const Case& c : cases)
    {
        SCOPED_TRACE (c.what);
        // Starts every case from an intact slot at 40, whatever the case before left there, so an
        // earlier repair cannot hide damage.
        LinkSlot slot = releasedSlot (fullPayload(), 40);
        c.damage (slot);
        putSlot (memory, 3, slot);

        EXPECT_EQ (area.readSlot (3).has_value(), c.readable);
        // Reading must not repair or remember anything. Only a write changes the slot, so a second
        // read gives the same answer.
        EXPECT_EQ (area.readSlot (3).has_value(), c.readable) << "a failed read must fail again";
        if (c.readable)
            expectSamePayload (*area.readSlot (3), slot.payload);

        // In the held case the sequence is 41. A write there would be refused until the waiting
        // time is over, so the healing check below does not apply.
        if ((slot.sequence & 1u) != 0)
            continue; // a held slot is the stale-writer tests' business

        // A damaged slot heals: the writer starts from the default payload. An intact one keeps
        // its other sections.
        ASSERT_TRUE (area.writeSection (3, LinkTempoData { 100.0f, 0.8f }, writerId, LinkPluginKind::key));
        // Released at 42, two above 40: healing discards the damaged payload but carries the
        // sequence on instead of restarting it.
        EXPECT_EQ (slotAt (memory, 3).sequence, 42u);
        const auto healed = area.readSlot (3);
        ASSERT_TRUE (healed.has_value());
        // After damage the tempo version starts again from the default 0 and becomes 1, while an
        // intact slot goes from 2 to 3. Voice and key show the same choice: kept, or back to their
        // defaults.
        LinkPayload expected = c.readable ? slot.payload : LinkPayload {};
        expected.tempoVersion += 1;
        expected.tempoWriter = writerId;
        expected.tempoWriterKind = LinkPluginKind::key;
        expected.bpm = 100.0f;
        expected.tempoConfidence = 0.8f;
        expectSamePayload (*healed, expected);
    }
}

TEST_F (LinkAreaTest, DeadWriterIsTakenOverAfterOneSecondOfTheSameOddSequence)
{
    struct Case
    {
        const char* what;
        std::uint64_t start;
        bool payloadIntact;
    };
    // The third start lies 512 ms before the low 32 bits of the clock wrap. At 999 ms those bits
    // read 487, so a wait measured by comparing truncated times would go wrong.
    const Case cases[] = {
        { "payload released intact at 6 is kept", 5'000'000, true },
        { "half-written payload is dropped", 5'000'000, false },
        { "clock's low 32 bits wrap during the wait", 0x1'ffff'fe00, true },
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE (c.what);
        // Clears the header and the slot of the previous case. The new area then writes its own
        // header and has no sighting of 7 left over, so its wait begins within this case.
        for (auto& byte : memory)
            byte = std::byte { 0 };
        LinkArea fresh { std::span (memory), [this] { return now; } };

        // A writer claimed 7 over a payload released at 6 and died.
        LinkSlot slot = releasedSlot (fullPayload(), 6);
        // The checksum stays the one made for 6. With the payload untouched it still matches at
        // one below the held sequence; with the root changed from 9 to 3 it does not, and the
        // defaults are used.
        slot.sequence = 7;
        if (! c.payloadIntact)
            slot.payload.root = 3; // the dead writer's unfinished change
        putSlot (memory, 0, slot);
        const LinkTempoData tempo { 140.0f, 0.9f };

        now = c.start;
        EXPECT_FALSE (fresh.readSlot (0).has_value());
        EXPECT_FALSE (fresh.writeSection (0, tempo, writerId, LinkPluginKind::key)) << "first sight of 7";
        // One millisecond short of the limit. With the step to 1000 below, this pins the boundary:
        // 999 is refused and exactly 1000 is enough.
        now = c.start + 999;
        EXPECT_FALSE (fresh.writeSection (0, tempo, writerId, LinkPluginKind::key)) << "within the second";
        EXPECT_EQ (slotAt (memory, 0).sequence, 7u);

        now = c.start + 1000;
        ASSERT_TRUE (fresh.writeSection (0, tempo, writerId, LinkPluginKind::key));
        // Taken over at 9 and released at 10, so the takeover does not reuse the dead writer's 7
        // and the slot ends on an even number again.
        EXPECT_EQ (slotAt (memory, 0).sequence, 10u);

        const auto p = fresh.readSlot (0);
        ASSERT_TRUE (p.has_value());
        LinkPayload expected = c.payloadIntact ? fullPayload() : LinkPayload {};
        expected.tempoVersion += 1;
        expected.tempoWriter = writerId;
        expected.tempoWriterKind = LinkPluginKind::key;
        expected.bpm = 140.0f;
        expected.tempoConfidence = 0.9f;
        expectSamePayload (*p, expected);
    }
}

TEST_F (LinkAreaTest, OddSequenceThatMovesOnIsNotTakenOver)
{
    const LinkKeyData key { 1, 0, 0.5f };
    LinkSlot slot = releasedSlot (fullPayload(), 6);
    slot.sequence = 7;
    putSlot (memory, 0, slot);

    // First sight of 7, at 5,000,000 on the test's clock.
    EXPECT_FALSE (area.writeSection (0, key, writerId, LinkPluginKind::key));

    // Live writers released 8 and another claimed 9: the wait starts again from 9.
    now += 1500;
    // Only the sequence word changes. By now 1500 ms have passed since the first refusal, so a
    // wait that counted any odd sequence, and not this very one, would take the slot from a live
    // writer here.
    putWord (memory, linkSlotOffset (0), 9);
    EXPECT_FALSE (area.writeSection (0, key, writerId, LinkPluginKind::key));
    now += 999;
    // At 5,002,499, which is 2499 ms after 7 was seen but only 999 ms after 9 was.
    EXPECT_FALSE (area.writeSection (0, key, writerId, LinkPluginKind::key));
    EXPECT_EQ (slotAt (memory, 0).sequence, 9u);

    // The memory of 9 belongs to slot 0 only.
    putSlot (memory, 1, slot);
    // Sees 7 in slot 1 between two tries on slot 0. If the area remembered one sequence for all
    // slots, this would replace the 9 and the takeover below would be refused.
    EXPECT_FALSE (area.writeSection (1, key, writerId, LinkPluginKind::key));

    now += 1;
    EXPECT_TRUE (area.writeSection (0, key, writerId, LinkPluginKind::key));
    // 9 is taken over at 11 and released at 12. Slot 1 is still at 7, since its own wait began
    // just a millisecond ago.
    EXPECT_EQ (slotAt (memory, 0).sequence, 12u);
    EXPECT_EQ (slotAt (memory, 1).sequence, 7u);
}
