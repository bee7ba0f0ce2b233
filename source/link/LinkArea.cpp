#include "link/LinkArea.h"

#include <cmath>
#include <cstdlib>
#include <random>
#include <string_view>
#include <utility>

static_assert (std::atomic_ref<std::uint32_t>::is_always_lock_free,
               "the Link area needs lock-free 32-bit atomics that work across processes");
static_assert (std::atomic_ref<std::uint32_t>::required_alignment <= 4);

namespace
{
// Word indices in the area.
constexpr std::size_t magicWord = 0;
constexpr std::size_t versionWord = 1;
constexpr std::size_t sizeWord = 2;

constexpr std::size_t slotWord (int slot) noexcept { return linkSlotOffset (slot) / 4; }
constexpr std::size_t sequenceWord (int slot) noexcept { return slotWord (slot); }
constexpr std::size_t checksumWord (int slot) noexcept { return slotWord (slot) + 1; }
constexpr std::size_t payloadWord (int slot, std::size_t index) noexcept { return slotWord (slot) + 2 + index; }

// How long an opener waits for another process that is between writing the magic and the size.
constexpr std::uint64_t headerWaitMillis = 100;

bool isSlotIndex (int slot) noexcept { return slot >= 0 && slot < linkSlotCount; }

bool isWithin (float value, float low, float high) noexcept
{
    return std::isfinite (value) && value >= low && value <= high;
}

bool isUnsignedAtMost (std::int32_t value, std::uint32_t highest) noexcept
{
    return static_cast<std::uint32_t> (value) <= highest;
}

template <class... Handlers>
struct Overloaded : Handlers...
{
    using Handlers::operator()...;
};
template <class... Handlers>
Overloaded (Handlers...) -> Overloaded<Handlers...>;

// A section's next version. Counting wraps past 0, which would mean "no section".
std::uint32_t nextVersion (std::uint32_t version) noexcept
{
    return version == 0xffffffffu ? 1u : version + 1;
}

// Puts `data` into its section of `payload`, counting the section's version up.
void replaceSection (LinkPayload& payload, const LinkSectionData& data, std::uint32_t writer,
                     std::uint32_t writerKind) noexcept
{
    std::visit (Overloaded {
                    [&] (const LinkVoiceData& voice) {
                        payload.voiceVersion = nextVersion (payload.voiceVersion);
                        payload.voiceWriter = writer;
                        payload.voiceWriterKind = writerKind;
                        payload.voiceType = voice.type;
                        payload.voiceStyle = voice.style;
                        payload.lowHz = voice.lowHz;
                        payload.highHz = voice.highHz;
                        payload.focusHz = voice.focusHz;
                    },
                    [&] (const LinkKeyData& key) {
                        payload.keyVersion = nextVersion (payload.keyVersion);
                        payload.keyWriter = writer;
                        payload.keyWriterKind = writerKind;
                        payload.root = key.root;
                        payload.minor = key.minor;
                        payload.keyConfidence = key.confidence;
                    },
                    [&] (const LinkTempoData& tempo) {
                        payload.tempoVersion = nextVersion (payload.tempoVersion);
                        payload.tempoWriter = writer;
                        payload.tempoWriterKind = writerKind;
                        payload.bpm = tempo.bpm;
                        payload.tempoConfidence = tempo.confidence;
                    } },
                data);
}
} // namespace

const char* linkPluginKindName (std::uint32_t kind) noexcept
{
    static constexpr std::array<const char*, LinkPluginKind::highest + 1> names {
        nullptr, "Pitchwright", "Purifex", "Curvana", "Levelor", "Sibilex", "Ambiora", "Key", "Twinnel"
    };
    return kind < names.size() ? names[kind] : nullptr;
}

const char* linkVoiceTypeName (std::int32_t voiceType) noexcept
{
    static constexpr std::array<const char*, 6> names { "Deep", "Baritone", "Tenor", "Alto", "High", "Custom" };
    return isUnsignedAtMost (voiceType, names.size() - 1) ? names[static_cast<std::size_t> (voiceType)] : nullptr;
}

LinkSection linkSectionOf (const LinkSectionData& data) noexcept
{
    return static_cast<LinkSection> (data.index());
}

std::uint32_t linkChecksum (const LinkPayload& payload, std::uint32_t sequence) noexcept
{
    std::uint32_t hash = sequence ^ 2166136261u;
    for (const std::uint32_t word : toWords (payload))
        hash = (hash ^ word) * 16777619u;
    return hash;
}

bool isValidLinkWriterKind (std::uint32_t kind) noexcept
{
    return kind <= LinkPluginKind::highest;
}

bool isValidLinkVoice (const LinkVoiceData& voice) noexcept
{
    // Focus is either exactly 0 (none; -0 compares equal to 0) or a frequency in range.
    const bool noFocus = std::fpclassify (voice.focusHz) == FP_ZERO;
    return isUnsignedAtMost (voice.type, 5) && isUnsignedAtMost (voice.style, 2)
           && isWithin (voice.lowHz, 40.0f, 2000.0f) && isWithin (voice.highHz, 40.0f, 2000.0f)
           && voice.highHz > voice.lowHz && (noFocus || isWithin (voice.focusHz, 2000.0f, 12000.0f));
}

bool isValidLinkKey (const LinkKeyData& key) noexcept
{
    return isUnsignedAtMost (key.root, 11) && isUnsignedAtMost (key.minor, 1) && isWithin (key.confidence, 0.0f, 1.0f);
}

bool isValidLinkTempo (const LinkTempoData& tempo) noexcept
{
    return isWithin (tempo.bpm, 20.0f, 400.0f) && isWithin (tempo.confidence, 0.0f, 1.0f);
}

bool isValidLinkSection (const LinkSectionData& data) noexcept
{
    return std::visit (Overloaded { [] (const LinkVoiceData& voice) { return isValidLinkVoice (voice); },
                                    [] (const LinkKeyData& key) { return isValidLinkKey (key); },
                                    [] (const LinkTempoData& tempo) { return isValidLinkTempo (tempo); } },
                       data);
}

bool isValidLinkPayload (const LinkPayload& payload) noexcept
{
    return isValidLinkWriterKind (payload.voiceWriterKind) && isValidLinkWriterKind (payload.keyWriterKind)
           && isValidLinkWriterKind (payload.tempoWriterKind)
           && (payload.voiceVersion == 0 || isValidLinkVoice (payload.voice()))
           && (payload.keyVersion == 0 || isValidLinkKey (payload.key()))
           && (payload.tempoVersion == 0 || isValidLinkTempo (payload.tempo()));
}

std::uint64_t steadyMillis() noexcept
{
    return monotonicMillis();
}

std::optional<std::string> linkAreaObjectName (const char* variableValue)
{
    const std::string_view value = variableValue != nullptr ? std::string_view (variableValue) : std::string_view();
    if (value == "off")
        return std::nullopt;

    // Every other value names an area of its own; one that cannot be part of an object name as it
    // is (a path, spaces, bytes beyond ASCII, an overlong one) is named by its digest.
    std::string logicalName = linkAreaBaseName;
    if (! value.empty())
    {
        logicalName += '-';
        logicalName.append (value);
    }
    return sharedMemoryObjectName (logicalName);
}

std::uint32_t newLinkInstanceId()
{
    std::random_device device;
    std::uint32_t id = 0;
    while (id == 0)
        id = static_cast<std::uint32_t> (device());
    return id;
}

LinkArea::LinkArea() noexcept = default;

LinkArea::LinkArea (const std::string& objectName, LinkClock clockToUse)
    : mapping (objectName, linkAreaSize), view (mapping.data()), clock (std::move (clockToUse))
{
    currentStatus = mapping.failure() == SharedMemory::Failure::notPrivate ? LinkAreaStatus::notPrivate
                                                                           : LinkAreaStatus::unavailable;
    checkHeader();
}

LinkArea::LinkArea (std::span<std::byte, linkAreaSize> memory, LinkClock clockToUse)
    : view (memory.data()), clock (std::move (clockToUse))
{
    currentStatus = LinkAreaStatus::unavailable;
    if (reinterpret_cast<std::uintptr_t> (view) % std::atomic_ref<std::uint32_t>::required_alignment != 0)
        view = nullptr;
    checkHeader();
}

std::atomic_ref<std::uint32_t> LinkArea::word (std::size_t index) const noexcept
{
    return std::atomic_ref<std::uint32_t> (static_cast<std::uint32_t*> (view)[index]);
}

void LinkArea::checkHeader() noexcept
{
    if (view == nullptr)
        return;

    // The first opener turns a zero-filled area into a Link area; an area that carries some other
    // magic belongs to something else and is left untouched.
    currentStatus = LinkAreaStatus::foreign;
    std::uint32_t magic = 0;
    if (word (magicWord).compare_exchange_strong (magic, linkAreaMagic))
    {
        word (versionWord).exchange (linkAreaVersion);
        word (sizeWord).exchange (static_cast<std::uint32_t> (linkAreaSize));
    }
    else if (magic != linkAreaMagic)
    {
        return;
    }

    // Another process may be between its magic and its size: give it a moment. The real clock
    // bounds this wait whatever clock was injected for the slot protocol.
    if (word (sizeWord).load (std::memory_order_acquire) != linkAreaSize)
    {
        const std::uint64_t start = monotonicMillis();
        while (monotonicMillis() - start < headerWaitMillis)
        {
            yieldThread();
            if (word (sizeWord).load (std::memory_order_acquire) == linkAreaSize)
                break;
        }
    }

    if (word (versionWord).load (std::memory_order_acquire) == linkAreaVersion
        && word (sizeWord).load (std::memory_order_acquire) == linkAreaSize)
    {
        usableView = static_cast<std::uint32_t*> (view);
        currentStatus = LinkAreaStatus::usable;
    }
}

std::uint32_t* LinkArea::viewToUse() const noexcept
{
    std::uint32_t* usable = usableView.load (std::memory_order_acquire);
    if (usable != nullptr && mapping.isOpen() && ! mapping.coversMapping())
    {
        usableView = nullptr;
        shrunkAtMillis = clock ? clock() : steadyMillis();
        currentStatus = LinkAreaStatus::shrunk;
        return nullptr;
    }
    return usable;
}

void LinkArea::maintain() noexcept
{
    if (! mapping.isOpen())
        return;
    if (status() == LinkAreaStatus::shrunk)
    {
        // Found shrunk a moment ago: grow it back and take it up as a new opener does. Until that
        // succeeds it stays unusable.
        const std::uint64_t now = clock ? clock() : steadyMillis();
        if (now - shrunkAtMillis.load() >= linkReopenDelayMillis && mapping.restoreSize())
        {
            checkHeader();
            if (isUsable())
                reopens.fetch_add (1, std::memory_order_acq_rel);
        }
        return;
    }
    viewToUse();
}

std::optional<LinkPayload> LinkArea::readSlot (int slot) const noexcept
{
    if (! isSlotIndex (slot) || viewToUse() == nullptr)
        return std::nullopt;

    const std::uint32_t sequence = word (sequenceWord (slot)).load (std::memory_order_acquire);
    if ((sequence & 1u) != 0)
        return std::nullopt;

    // Acquire loads pair with the writers' release stores: if the copy saw any word of a writer
    // that claimed the slot after our first look, the second look sees that claim or later.
    LinkPayloadWords words {};
    for (std::size_t i = 0; i < linkPayloadWords; ++i)
        words[i] = word (payloadWord (slot, i)).load (std::memory_order_acquire);
    const std::uint32_t checksum = word (checksumWord (slot)).load (std::memory_order_acquire);

    if (word (sequenceWord (slot)).load (std::memory_order_acquire) != sequence)
        return std::nullopt;

    // Sequence 0 is a never-written slot, whose checksum word is 0 and never matches, or a write
    // released as the sequence wrapped past 2^32, which carries its checksum like any other.
    const LinkPayload payload = fromWords (words);
    const bool released = checksum == linkChecksum (payload, sequence);
    if (sequence == 0 && ! released)
        return LinkPayload {};
    if (! released || ! isValidLinkPayload (payload))
        return std::nullopt;
    return payload;
}

bool LinkArea::writeSection (int slot, const LinkSectionData& data, std::uint32_t writer, std::uint32_t writerKind)
{
    if (! isSlotIndex (slot) || viewToUse() == nullptr)
        return false;

    // A section that every reader would reject is not written: it would make the whole slot
    // unreadable, and the next writer would discard the other two sections with it.
    if (! isValidLinkWriterKind (writerKind) || ! isValidLinkSection (data))
        return false;

    const auto index = static_cast<std::size_t> (slot);
    auto sequenceRef = word (sequenceWord (slot));
    const std::uint32_t sequence = sequenceRef.load (std::memory_order_acquire);

    std::uint32_t step = 1;
    if ((sequence & 1u) != 0)
    {
        // Held by a writer. Only when the same odd value has been seen for a full second is the
        // holder taken to be dead, and the slot claimed past its value.
        const auto now = static_cast<std::uint32_t> (clock ? clock() : steadyMillis());
        if (lastOddSequence[index].load (std::memory_order_relaxed) != sequence)
        {
            lastOddSequence[index].store (sequence, std::memory_order_relaxed);
            oddSinceMillis[index].store (now, std::memory_order_relaxed);
            return false;
        }
        if (now - oddSinceMillis[index].load (std::memory_order_relaxed) < linkStaleWriterMillis)
            return false;
        step = 2;
    }

    std::uint32_t expected = sequence;
    if (! sequenceRef.compare_exchange_strong (expected, sequence + step, std::memory_order_seq_cst))
        return false;
    const std::uint32_t claimed = sequence + step;

    LinkPayloadWords words {};
    for (std::size_t i = 0; i < linkPayloadWords; ++i)
        words[i] = word (payloadWord (slot, i)).load (std::memory_order_relaxed);
    const std::uint32_t checksum = word (checksumWord (slot)).load (std::memory_order_relaxed);

    // Keep what the slot held if it was released intact (also at sequence 0 after a wrap);
    // otherwise (never written, damaged, or left half-written by a dead writer) start again from
    // the default payload.
    LinkPayload payload = fromWords (words);
    const bool intact = checksum == linkChecksum (payload, sequence & ~1u) && isValidLinkPayload (payload);
    if (! intact)
        payload = LinkPayload {};

    replaceSection (payload, data, writer, writerKind);

    // Release stores: a reader that sees any of these words also sees the claim before them (and
    // so rejects its copy). On x86 they cost nothing more than plain stores.
    const std::uint32_t released = claimed + 1;
    words = toWords (payload);
    for (std::size_t i = 0; i < linkPayloadWords; ++i)
        word (payloadWord (slot, i)).store (words[i], std::memory_order_release);
    word (checksumWord (slot)).store (linkChecksum (payload, released), std::memory_order_release);
    sequenceRef.store (released, std::memory_order_release);
    return true;
}

LinkArea& openLinkArea()
{
    static LinkArea area = []() -> LinkArea {
        const std::optional<std::string> name = linkAreaObjectName (std::getenv (linkAreaVariable));
        if (! name)
            return LinkArea {};
        return LinkArea { *name };
    }();
    return area;
}
