#pragma once

// The Link area: a 352-byte named shared-memory block through which the plug-ins of the suite, in
// one process or several, share per Link group (four groups, one slot each) the latest voice
// settings, song key and tempo. The byte layout and the slot protocol below are shared with the
// sibling plug-ins and must not change.
//
// Area layout (all numbers little-endian):
//   0  magic "HALK" (0 in a fresh area)   4  version 1   8  size 352   12  reserved, never touched
//   16, 100, 184, 268  the four slots (groups 1..4), 84 bytes each
// Slot layout: sequence, checksum, then the 19 payload words of LinkPayload.
//
// Slot protocol, no cross-process lock: a writer claims a slot by compare-and-swap of its sequence
// from even s to s + 1, writes the payload and its checksum, and releases with s + 2. A reader
// accepts a copy only when the sequence was even and unchanged around it and the checksum and the
// range checks pass. A writer that died holding a slot is taken over after the same odd sequence
// has been seen for 1000 ms. The sequence wraps modulo 2^32: a slot at 0 is a never-written one
// unless its checksum for 0 holds, which only a write released at the wrap gives it.

#include "link/SharedMemory.h"

#include <array>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <variant>

static_assert (std::endian::native == std::endian::little,
               "the Link area is little-endian and is accessed with native loads and stores");

inline constexpr const char* linkAreaBaseName = "HalvoraLink-1";
inline constexpr const char* linkAreaVariable = "HALVORA_LINK";
inline constexpr std::size_t linkAreaSize = 352;
inline constexpr std::size_t linkHeaderSize = 16;
inline constexpr std::size_t linkSlotSize = 84;
inline constexpr int linkSlotCount = 4;
inline constexpr std::size_t linkPayloadWords = 19;
inline constexpr std::uint32_t linkAreaMagic = 0x4b4c4148u; // the bytes 'H' 'A' 'L' 'K'
inline constexpr std::uint32_t linkAreaVersion = 1;
inline constexpr std::uint32_t linkStaleWriterMillis = 1000;
// A shrunk area stays unusable at least this long: longer than a refresh of a display that shows
// it a few times a second (the Link button's 4 Hz), so that the moment is seen.
inline constexpr std::uint64_t linkReopenDelayMillis = 300;

// Byte offset of slot `slot` (0..3) in the area.
constexpr std::size_t linkSlotOffset (int slot) noexcept
{
    return linkHeaderSize + static_cast<std::size_t> (slot) * linkSlotSize;
}

// The number a writer puts into the writer-kind words: which plug-in of the suite wrote a section.
struct LinkPluginKind
{
    static constexpr std::uint32_t none = 0;
    static constexpr std::uint32_t pitchwright = 1;
    static constexpr std::uint32_t purifex = 2;
    static constexpr std::uint32_t curvana = 3;
    static constexpr std::uint32_t levelor = 4;
    static constexpr std::uint32_t sibilex = 5;
    static constexpr std::uint32_t ambiora = 6;
    static constexpr std::uint32_t key = 7; // this plug-in
    static constexpr std::uint32_t twinnel = 8;
    static constexpr std::uint32_t highest = twinnel;
};

// Display name of a plug-in kind ("Pitchwright" … "Twinnel"), or null for none and unknown kinds.
const char* linkPluginKindName (std::uint32_t kind) noexcept;

// Display name of a voice type 0..5 ("Deep", "Baritone", "Tenor", "Alto", "High", "Custom"), or null.
const char* linkVoiceTypeName (std::int32_t voiceType) noexcept;

// The three sections of a slot.
enum class LinkSection
{
    voice,
    key,
    tempo
};

struct LinkVoiceData
{
    std::int32_t type = 2;  // 0..5
    std::int32_t style = 2; // 0..2
    float lowHz = 120.0f;   // 40..2000
    float highHz = 650.0f;  // 40..2000, above lowHz
    float focusHz = 0.0f;   // 0 (none) or 2000..12000
};

struct LinkKeyData
{
    std::int32_t root = 0;   // pitch class 0..11, 0 = C
    std::int32_t minor = 0;  // 0 major, 1 minor
    float confidence = 0.0f; // 0..1
};

struct LinkTempoData
{
    float bpm = 0.0f;        // 20..400
    float confidence = 0.0f; // 0..1
};

// What writeSection writes; the alternative chosen is the section.
using LinkSectionData = std::variant<LinkVoiceData, LinkKeyData, LinkTempoData>;

LinkSection linkSectionOf (const LinkSectionData& data) noexcept;

// The 19 payload words of a slot, in layout order. Default-constructed, it is the default payload
// that a never-written or damaged slot stands for.
struct LinkPayload
{
    std::uint32_t voiceVersion = 0; // 0: the group has no voice settings; counts voice writes
    std::uint32_t voiceWriter = 0;
    std::uint32_t voiceWriterKind = 0;
    std::int32_t voiceType = 2;
    std::int32_t voiceStyle = 2;
    float lowHz = 120.0f;
    float highHz = 650.0f;
    float focusHz = 0.0f;

    std::uint32_t keyVersion = 0; // 0: no key; counts key writes
    std::uint32_t keyWriter = 0;
    std::uint32_t keyWriterKind = 0;
    std::int32_t root = 0;
    std::int32_t minor = 0;
    float keyConfidence = 0.0f;

    std::uint32_t tempoVersion = 0; // 0: no tempo; counts tempo writes
    std::uint32_t tempoWriter = 0;
    std::uint32_t tempoWriterKind = 0;
    float bpm = 0.0f;
    float tempoConfidence = 0.0f;

    LinkVoiceData voice() const noexcept { return { voiceType, voiceStyle, lowHz, highHz, focusHz }; }
    LinkKeyData key() const noexcept { return { root, minor, keyConfidence }; }
    LinkTempoData tempo() const noexcept { return { bpm, tempoConfidence }; }
};

using LinkPayloadWords = std::array<std::uint32_t, linkPayloadWords>;

static_assert (std::is_trivially_copyable_v<LinkPayload> && std::is_standard_layout_v<LinkPayload>);
static_assert (sizeof (LinkPayload) == linkPayloadWords * 4);
static_assert (offsetof (LinkPayload, keyVersion) == 8 * 4 && offsetof (LinkPayload, tempoVersion) == 14 * 4
               && offsetof (LinkPayload, tempoConfidence) == 18 * 4);

inline LinkPayloadWords toWords (const LinkPayload& payload) noexcept
{
    return std::bit_cast<LinkPayloadWords> (payload);
}

inline LinkPayload fromWords (const LinkPayloadWords& words) noexcept
{
    return std::bit_cast<LinkPayload> (words);
}

// One slot as it lies in the area.
struct LinkSlot
{
    std::uint32_t sequence = 0; // even: stable; odd: a writer holds the slot; 0: never written (or wrapped)
    std::uint32_t checksum = 0;
    LinkPayload payload;
};

static_assert (sizeof (LinkSlot) == linkSlotSize && offsetof (LinkSlot, payload) == 8);

// FNV-1a over the 19 payload words (one step per 32-bit word), with `sequence` folded into the
// offset basis, so a payload only checks out together with the sequence it was released with.
std::uint32_t linkChecksum (const LinkPayload& payload, std::uint32_t sequence) noexcept;

// Range checks. A section's data is checked only when its version is not 0; the three writer
// kinds are always checked. Integers are compared as unsigned, so negative values fail.
bool isValidLinkWriterKind (std::uint32_t kind) noexcept;
bool isValidLinkVoice (const LinkVoiceData& voice) noexcept;
bool isValidLinkKey (const LinkKeyData& key) noexcept;
bool isValidLinkTempo (const LinkTempoData& tempo) noexcept;
bool isValidLinkSection (const LinkSectionData& data) noexcept;
bool isValidLinkPayload (const LinkPayload& payload) noexcept;

// The system's monotonic clock in whole milliseconds.
std::uint64_t steadyMillis() noexcept;

// The clock that the stale-writer rule of writeSection uses; tests put their own in.
using LinkClock = std::function<std::uint64_t()>;

// The platform name of the area for a value of the "HALVORA_LINK" variable (null when it is not
// set). Not set or empty: the default area. "off": none (nullopt). Any other value V: the area
// "HalvoraLink-1-V", a separate one for every value; sharedMemoryObjectName turns a V that cannot
// be part of an object name as it is into a digest.
std::optional<std::string> linkAreaObjectName (const char* variableValue);

// A random non-zero instance identity for the writer words.
std::uint32_t newLinkInstanceId();

// Whether a Link area can be used, and why not.
enum class LinkAreaStatus
{
    usable,
    off,         // "HALVORA_LINK" is "off", or no area was given
    unavailable, // the named object could not be created, opened or mapped
    notPrivate,  // the named object belongs to another user or others can reach it
    foreign,     // the area holds something else: another magic, version or size
    shrunk       // another program shrank the object; it is grown back at the next maintain
};

// The Link area of one process: the mapped 352 bytes with their header checked, and the slot
// operations. Without a usable area every readSlot fails and every writeSection returns false.
//
// Another program may shrink the named object while it is mapped. Every slot operation checks the
// object's size first and, finding it short, leaves the mapping alone: the area is unusable until
// maintain grows it back a moment later and takes it up again (its content is then lost, the slots
// read as never written). A shrink between that check and the access itself, a window of well under a
// microsecond, still ends the process with SIGBUS (see SharedMemory::coversMapping).
//
// Slot operations may be called from any thread; within a process they normally all run on the
// message thread, and maintain always does.
class LinkArea
{
public:
    // No area: the Link does nothing.
    LinkArea() noexcept;

    // Creates or opens the named area (platform name, see linkAreaObjectName) and checks its header.
    explicit LinkArea (const std::string& objectName, LinkClock clock = steadyMillis);

    // Uses `memory`, which must stay valid and 4-byte aligned for the area's life, as the area and
    // checks its header (a zero-filled block becomes a fresh area).
    explicit LinkArea (std::span<std::byte, linkAreaSize> memory, LinkClock clock = steadyMillis);

    LinkArea (const LinkArea&) = delete;
    LinkArea& operator= (const LinkArea&) = delete;

    // The header checks passed and the object is whole: the slots can be read and written.
    bool isUsable() const noexcept { return status() == LinkAreaStatus::usable; }
    LinkAreaStatus status() const noexcept { return currentStatus.load (std::memory_order_acquire); }

    // Message thread, once per tick: finds a shrunk object, and grows back one that was found
    // shrunk at least linkReopenDelayMillis before (by the clock), checking its header again as a
    // new opener does.
    void maintain() noexcept;

    // How often maintain took a shrunk area up again: its slots then start afresh.
    std::uint32_t reopenCount() const noexcept { return reopens.load (std::memory_order_acquire); }

    // A consistent copy of slot `slot` (0..3), or nullopt when the area is unusable, the slot is
    // held by a writer or changed during the copy, or the checksum or a range check fails.
    // A never-written slot reads as the default payload. Failed reads are not retried here.
    std::optional<LinkPayload> readSlot (int slot) const noexcept;

    // Writes one section into slot `slot` (0..3), counting up its version and recording the writer;
    // the other two sections stay as they are, unless the slot was damaged: then it starts again
    // from the default payload. Returns false, writing nothing, when the area is unusable, another
    // writer holds the slot or moved first, or the data or the writer kind are out of range.
    bool writeSection (int slot, const LinkSectionData& data, std::uint32_t writer, std::uint32_t writerKind);

private:
    void checkHeader() noexcept;
    // The view when the area is usable and the object still holds it, else null (a short object
    // is marked shrunk).
    std::uint32_t* viewToUse() const noexcept;
    std::atomic_ref<std::uint32_t> word (std::size_t index) const noexcept;

    SharedMemory mapping;
    void* view = nullptr; // the mapped or given 352 bytes, or null
    // The same once the header checks passed and while the object is whole, else null.
    mutable std::atomic<std::uint32_t*> usableView { nullptr };
    mutable std::atomic<LinkAreaStatus> currentStatus { LinkAreaStatus::off };
    mutable std::atomic<std::uint64_t> shrunkAtMillis { 0 };
    std::atomic<std::uint32_t> reopens { 0 };
    LinkClock clock;

    // Per slot: the odd sequence last seen while trying to write, and the clock's low 32 bits when
    // it was first seen. Atomics only so that callers on several threads are still well-defined.
    std::array<std::atomic<std::uint32_t>, linkSlotCount> lastOddSequence {};
    std::array<std::atomic<std::uint32_t>, linkSlotCount> oddSinceMillis {};
};

// The Link area of this process, opened on first use (reading "HALVORA_LINK" then) under the
// once-only initialisation guarantee and shared by every instance; it stays mapped until the module
// is unloaded.
LinkArea& openLinkArea();
