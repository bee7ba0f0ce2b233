// The Link area's slot operations on arbitrary area contents: the first 352 bytes of the input are
// the area as another process may have left it; the rest is a sequence of reads, section writes
// with arbitrary slot numbers, data and writer words, and clock steps.
//
// Checked after every operation: a read never changes the area and only accepts payloads that pass
// the range checks; a write that fails changes nothing; a write that succeeds touches its own slot
// only, leaves it released (even sequence, s + 2, or s + 3 over a dead writer), readable with the
// new section in it, and keeps the other two sections of an intact slot. The reserved header word
// is never touched, and an unusable area is never written at all.
#include "FuzzInput.h"

#include "link/LinkArea.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <span>

namespace
{
using Area = std::array<std::uint32_t, linkAreaSize / 4>;

constexpr std::size_t sequenceWordOf (int slot) { return linkSlotOffset (slot) / 4; }

bool sameSection (const LinkPayload& a, const LinkPayload& b, LinkSection section)
{
    const auto wa = toWords (a), wb = toWords (b);
    const std::size_t first = section == LinkSection::voice ? 0 : section == LinkSection::key ? 8
                                                                                              : 14;
    const std::size_t count = section == LinkSection::voice ? 8 : section == LinkSection::key ? 6
                                                                                              : 5;
    return std::memcmp (wa.data() + first, wb.data() + first, count * 4) == 0;
}

std::uint32_t versionOf (const LinkPayload& p, LinkSection section)
{
    return section == LinkSection::voice ? p.voiceVersion : section == LinkSection::key ? p.keyVersion
                                                                                        : p.tempoVersion;
}

LinkSectionData sectionData (fuzz::Input& in, unsigned which)
{
    switch (which)
    {
        case 0:
            return LinkVoiceData { in.take<std::int32_t>(), in.take<std::int32_t>(), in.take<float>(), in.take<float>(), in.take<float>() };
        case 1:
            return LinkKeyData { in.take<std::int32_t>(), in.take<std::int32_t>(), in.take<float>() };
        default:
            return LinkTempoData { in.take<float>(), in.take<float>() };
    }
}

// What the section data reads back as from a slot.
LinkPayload withSection (LinkPayload p, const LinkSectionData& data, std::uint32_t writer, std::uint32_t kind)
{
    if (const auto* v = std::get_if<LinkVoiceData> (&data))
    {
        p.voiceWriter = writer, p.voiceWriterKind = kind;
        p.voiceType = v->type, p.voiceStyle = v->style, p.lowHz = v->lowHz, p.highHz = v->highHz, p.focusHz = v->focusHz;
    }
    else if (const auto* k = std::get_if<LinkKeyData> (&data))
    {
        p.keyWriter = writer, p.keyWriterKind = kind;
        p.root = k->root, p.minor = k->minor, p.keyConfidence = k->confidence;
    }
    else if (const auto* t = std::get_if<LinkTempoData> (&data))
    {
        p.tempoWriter = writer, p.tempoWriterKind = kind;
        p.bpm = t->bpm, p.tempoConfidence = t->confidence;
    }
    return p;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    fuzz::Input in (data, size);

    Area memory {};
    in.copyTo (memory.data(), linkAreaSize);

    // An area with the magic but not yet its size makes the opener wait 100 ms for the process
    // that is still writing the header; the unit tests cover that wait, here it would only slow
    // the fuzzing down.
    if (memory[0] == linkAreaMagic && memory[2] != linkAreaSize)
        return 0;

    const Area initial = memory;
    std::uint64_t now = in.take<std::uint32_t>();
    LinkArea area (std::as_writable_bytes (std::span<std::uint32_t, linkAreaSize / 4> (memory)), [&now] { return now; });

    // Opening turns a zero magic into a fresh header and leaves every other area as it was.
    if (initial[0] == 0)
    {
        fuzz::check (memory[0] == linkAreaMagic && memory[1] == linkAreaVersion && memory[2] == linkAreaSize,
                     "opening a fresh area did not write the header");
        fuzz::check (std::equal (memory.begin() + 3, memory.end(), initial.begin() + 3), "opening a fresh area changed more than the header");
    }
    else
    {
        fuzz::check (memory == initial, "opening an existing area changed it");
    }
    const bool validHeader = memory[0] == linkAreaMagic && memory[1] == linkAreaVersion && memory[2] == linkAreaSize;
    fuzz::check (area.isUsable() == validHeader, "usability disagrees with the header");
    const auto reserved = memory[3];

    while (! in.empty())
    {
        const unsigned op = in.choose (5);
        const std::uint8_t slotByte = in.byte();
        // Mostly real slots, sometimes any number at all.
        const int slot = (slotByte & 0x80) != 0 ? in.take<std::int32_t>() : static_cast<int> (slotByte % linkSlotCount);
        const bool realSlot = slot >= 0 && slot < linkSlotCount;
        const Area before = memory;

        if (op == 0)
        {
            const auto payload = area.readSlot (slot);
            fuzz::check (memory == before, "readSlot changed the area");
            if (payload)
            {
                fuzz::check (area.isUsable() && realSlot, "readSlot succeeded on an unusable area or a bad slot");
                fuzz::check (isValidLinkPayload (*payload), "readSlot accepted a payload that fails the range checks");
            }
        }
        else if (op <= 3)
        {
            const auto section = sectionData (in, op - 1);
            const std::uint8_t kindByte = in.byte();
            const std::uint32_t kind = (kindByte & 0x80) != 0 ? in.take<std::uint32_t>() : kindByte % 10u;
            const auto writer = in.take<std::uint32_t>();

            const auto previous = area.readSlot (slot);
            const std::uint32_t sequence = realSlot ? memory[sequenceWordOf (slot)] : 0;

            if (! area.writeSection (slot, section, writer, kind))
            {
                fuzz::check (memory == before, "a failed writeSection changed the area");
                continue;
            }

            fuzz::check (area.isUsable() && realSlot, "writeSection succeeded on an unusable area or a bad slot");
            fuzz::check (isValidLinkWriterKind (kind) && isValidLinkSection (section), "writeSection accepted data that fails the range checks");

            const auto first = linkSlotOffset (slot) / 4, last = first + linkSlotSize / 4;
            for (std::size_t w = 0; w < memory.size(); ++w)
                if (w < first || w >= last)
                    fuzz::check (memory[w] == before[w], "writeSection changed bytes outside its slot");

            const std::uint32_t released = memory[first];
            fuzz::check (released == sequence + ((sequence & 1u) != 0 ? 3u : 2u), "the released sequence is not s + 2 (or s + 3 over a dead writer)");

            const auto written = area.readSlot (slot);
            fuzz::check (written.has_value(), "a slot is unreadable right after a successful write");

            const auto which = linkSectionOf (section);
            fuzz::check (sameSection (*written, withSection (*written, section, writer, kind), which),
                         "the slot does not hold the section just written");

            if (previous)
            {
                // An intact slot keeps the other two sections and counts the written one up.
                // Versions skip 0 when they wrap.
                const auto expected = versionOf (*previous, which) + 1;
                fuzz::check (versionOf (*written, which) == (expected == 0 ? 1 : expected), "the section version did not count up by one");
                for (const auto other : { LinkSection::voice, LinkSection::key, LinkSection::tempo })
                    if (other != which)
                        fuzz::check (sameSection (*written, *previous, other), "a write changed another section of an intact slot");
            }
            else if ((sequence & 1u) == 0)
            {
                // A released slot that fails its checks is damaged: the writer starts from the default.
                for (const auto other : { LinkSection::voice, LinkSection::key, LinkSection::tempo })
                    if (other != which)
                        fuzz::check (sameSection (*written, LinkPayload {}, other), "a write over a damaged slot kept its old sections");
                fuzz::check (versionOf (*written, which) == 1, "a write over a damaged slot did not start the version at 1");
            }
        }
        else
        {
            // Time passes (up to a minute), or the clock jumps anywhere.
            now = (slotByte & 1) != 0 ? now + in.take<std::uint16_t>() : in.take<std::uint64_t>();
        }

        fuzz::check (memory[3] == reserved, "the reserved header word changed");
        if (! area.isUsable())
            fuzz::check (memory == before, "an unusable area was written");
    }
    return 0;
}
