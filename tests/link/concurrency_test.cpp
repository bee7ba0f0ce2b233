// The slot protocol under real contention: threads sharing one area, processes each mapping the
// named area, and a writer killed while it holds the slot.

#include "link/LinkArea.h"
#include "link/LinkTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <sys/mman.h>

using namespace linktest;

namespace
{
// Runs writers and readers against one slot of a Link area and proves from the data itself that no
// read mixes two writes and no write is lost. Writers turn a counter into sections whose fields
// all follow from one number; readers recompute that number and report fields that disagree. Both
// sides count into a Tally, which is compared with the slot's versions and raw sequence once all
// of them have finished. The same loops run first as threads on one mapping, then as forked
// processes with a mapping each. The last test stops a writer in the middle of a write, kills it
// and checks that another writer gets the slot back.
constexpr int slot = 2;

// Id and kind both follow from the writer's number, so they form a fixed pair: writer 1 is 0x5001
// with kind 2. A section carrying the id of one writer and the kind of another is therefore
// detectable.
constexpr std::uint32_t writerIdOf (int writer) { return 0x5000u + static_cast<std::uint32_t> (writer); }
constexpr std::uint32_t writerKindOf (int writer) { return 1u + static_cast<std::uint32_t> (writer); }

// The c-th section a writer writes. Every field of a section is derived from one number k, so a
// section assembled from two writes shows as fields that disagree about k.
LinkSectionData sectionFor (std::uint32_t c)
{
    // The remainder of c picks the section and the quotient picks the value, so consecutive counts
    // go round voice, key and tempo. For example c = 7 gives remainder 1 and n = 2: a key section
    // with root 2, minor 0 and confidence 2/960.
    const std::uint32_t n = c / 3;
    switch (c % 3)
    {
        case 0:
        {
            // k wraps at 96, so lowHz stays within 40 to 135 and highHz within 1000 to 1095. These
            // whole numbers are exact in a float, which lets the reader recover k by subtraction.
            // Odd k sets a focus and even k leaves it 0, so both forms occur.
            const std::uint32_t k = n % 96;
            return LinkVoiceData { static_cast<std::int32_t> (k % 6), static_cast<std::int32_t> (k % 3),
                                   40.0f + static_cast<float> (k), 1000.0f + static_cast<float> (k),
                                   (k % 2) != 0 ? 2000.0f + static_cast<float> (k) : 0.0f };
        }
        case 1:
        {
            const std::uint32_t k = n % 960;
            return LinkKeyData { static_cast<std::int32_t> (k % 12), static_cast<std::int32_t> ((k / 12) % 2),
                                 static_cast<float> (k) / 960.0f };
        }
        default:
        {
            const std::uint32_t k = n % 380;
            return LinkTempoData { 20.0f + static_cast<float> (k), static_cast<float> (k) / 380.0f };
        }
    }
}

// What is wrong with a payload that the writers above produced, or an empty text.
std::string inconsistency (const LinkPayload& p)
{
    // Sections are judged one by one: different sections may come from different writers and
    // different k, and only fields within one section must agree.
    if (! isValidLinkPayload (p))
        return "out of range";

    const auto knownWriter = [] (std::uint32_t id, std::uint32_t kind) {
        for (int w = 0; w < 8; ++w)
            if (id == writerIdOf (w))
                return kind == writerKindOf (w);
        return false;
    };

    if (p.voiceVersion == 0)
    {
        // A section that was never written has version 0 and must still hold its defaults, with no
        // writer recorded.
        const LinkVoiceData none;
        if (p.voiceWriter != 0 || p.voiceWriterKind != 0 || p.voiceType != none.type || p.voiceStyle != none.style
            || p.lowHz != none.lowHz || p.highHz != none.highHz || p.focusHz != 0.0f)
            return "empty voice section with data";
    }
    else
    {
        // The cast drops any fraction, so comparing lowHz with 40 + k afterwards also catches a
        // value that no writer produces.
        const auto k = static_cast<std::uint32_t> (p.lowHz - 40.0f);
        if (! knownWriter (p.voiceWriter, p.voiceWriterKind) || p.lowHz != 40.0f + static_cast<float> (k)
            || p.voiceType != static_cast<std::int32_t> (k % 6) || p.voiceStyle != static_cast<std::int32_t> (k % 3)
            || p.highHz != 1000.0f + static_cast<float> (k)
            || p.focusHz != ((k % 2) != 0 ? 2000.0f + static_cast<float> (k) : 0.0f))
            return "mixed voice section";
    }

    if (p.keyVersion == 0)
    {
        if (p.keyWriter != 0 || p.keyWriterKind != 0 || p.root != 0 || p.minor != 0 || p.keyConfidence != 0.0f)
            return "empty key section with data";
    }
    else
    {
        // k / 960 is rounded when stored, so multiplying back can land just beside k; truncating
        // could then give k - 1. Once k is recovered, repeating the same division must give
        // exactly the stored float, so equality is the right test.
        const auto k = static_cast<std::uint32_t> (std::lround (p.keyConfidence * 960.0f));
        if (! knownWriter (p.keyWriter, p.keyWriterKind) || p.keyConfidence != static_cast<float> (k) / 960.0f
            || p.root != static_cast<std::int32_t> (k % 12) || p.minor != static_cast<std::int32_t> ((k / 12) % 2))
            return "mixed key section";
    }

    if (p.tempoVersion == 0)
    {
        if (p.tempoWriter != 0 || p.tempoWriterKind != 0 || p.bpm != 0.0f || p.tempoConfidence != 0.0f)
            return "empty tempo section with data";
    }
    else
    {
        const auto k = static_cast<std::uint32_t> (p.bpm - 20.0f);
        if (! knownWriter (p.tempoWriter, p.tempoWriterKind) || p.bpm != 20.0f + static_cast<float> (k)
            || p.tempoConfidence != static_cast<float> (k) / 380.0f)
            return "mixed tempo section";
    }
    return {};
}

// What the writers and readers did; lives in memory shared with child processes.
struct Tally
{
    // Indexed by the variant index of LinkSectionData: 0 voice, 1 key, 2 tempo.
    std::atomic<std::uint64_t> writes[3] {}; // successful writes per section
    std::atomic<std::uint64_t> goodReads {};
    std::atomic<std::uint64_t> failedReads {};
    std::atomic<std::uint64_t> badReads {};
    std::atomic<bool> problemRecorded {};
    // A plain array, because the text of a std::string could lie on a child's own heap, where the
    // parent cannot read it.
    char firstProblem[200] {};

    void report (const std::string& problem)
    {
        badReads.fetch_add (1);
        // Only the first caller sees false from the exchange, so just one thread or process writes
        // the text. The copy stops one byte short and leaves the terminating zero from the
        // initialiser.
        if (! problemRecorded.exchange (true))
            std::strncpy (firstProblem, problem.c_str(), sizeof firstProblem - 1);
    }
};

void writeUntil (LinkArea& area, int writer, std::uint64_t deadline, Tally& tally)
{
    // Starting at the writer's number makes writers begin with different sections. The counter
    // moves on after a refused write too, so that value is skipped, not retried.
    for (auto c = static_cast<std::uint32_t> (writer); monotonicMillis() < deadline; ++c)
    {
        const LinkSectionData data = sectionFor (c);
        // Only accepted writes are counted. Relaxed order is enough since the totals are read
        // after the writers have been joined or waited for.
        if (area.writeSection (slot, data, writerIdOf (writer), writerKindOf (writer)))
            tally.writes[data.index()].fetch_add (1, std::memory_order_relaxed);
    }
}

void readUntil (const LinkArea& area, std::uint64_t deadline, Tally& tally)
{
    LinkPayload last; // all versions 0
    while (monotonicMillis() < deadline)
    {
        const auto payload = area.readSlot (slot);
        if (! payload)
        {
            // A refused read is allowed under contention and is counted apart from bad data.
            tally.failedReads.fetch_add (1, std::memory_order_relaxed);
            continue;
        }
        std::string problem = inconsistency (*payload);
        // An old but complete copy would pass the consistency check; only comparing versions with
        // this reader's previous read reveals it.
        if (problem.empty()
            && (payload->voiceVersion < last.voiceVersion || payload->keyVersion < last.keyVersion
                || payload->tempoVersion < last.tempoVersion))
            problem = "a section version went back";
        if (! problem.empty())
            tally.report (problem);
        else
            tally.goodReads.fetch_add (1, std::memory_order_relaxed);
        last = *payload;
    }
}

std::uint32_t rawSequence (const SharedMemory& raw)
{
    // The slot offset is in bytes, hence the division by 4 to index 32-bit words. The value is odd
    // while a writer holds the slot.
    return std::atomic_ref<std::uint32_t> (static_cast<std::uint32_t*> (raw.data())[linkSlotOffset (slot) / 4])
        .load();
}

// No lost or doubled write: each section's version is its number of successful writes, and
// the sequence moved by two per write.
void expectEveryWriteCounted (const LinkArea& area, const SharedMemory& raw, const Tally& tally)
{
    // Call this only when all writers have finished, on an area that started empty; otherwise the
    // equalities below mean nothing.
    EXPECT_EQ (tally.badReads.load(), 0u) << tally.firstProblem;
    EXPECT_GT (tally.goodReads.load(), 0u);
    const auto final = area.readSlot (slot);
    ASSERT_TRUE (final.has_value());
    EXPECT_EQ (inconsistency (*final), "");
    EXPECT_EQ (final->voiceVersion, tally.writes[0].load());
    EXPECT_EQ (final->keyVersion, tally.writes[1].load());
    EXPECT_EQ (final->tempoVersion, tally.writes[2].load());
    // Without this, a section nobody managed to write would pass as 0 equal to 0.
    for (const auto& count : tally.writes)
        EXPECT_GT (count.load(), 0u);
    const std::uint64_t total = tally.writes[0] + tally.writes[1] + tally.writes[2];
    // The total is cut to 32 bits because the sequence wraps there. For example 13 writes leave it
    // at 26.
    EXPECT_EQ (rawSequence (raw), static_cast<std::uint32_t> (2 * total));
}
} // namespace

TEST (LinkAreaContention, ThreadsSharingOneAreaNeverReadATornSlot)
{
    ScopedAreaName name ("threads");
    LinkArea area (name.objectName);
    ASSERT_TRUE (area.isUsable());
    SharedMemory raw (name.objectName, linkAreaSize);

    Tally tally;
    const std::uint64_t deadline = monotonicMillis() + 1000;
    std::vector<std::thread> threads;
    // The writer's number is captured by value, since the loop variable changes while the threads
    // run.
    for (int writer = 0; writer < 2; ++writer)
        threads.emplace_back ([&, writer] { writeUntil (area, writer, deadline, tally); });
    for (int reader = 0; reader < 2; ++reader)
        threads.emplace_back ([&] { readUntil (area, deadline, tally); });
    for (auto& thread : threads)
        thread.join();

    expectEveryWriteCounted (area, raw, tally);
}

TEST (LinkAreaContention, ProcessesNeverReadATornSlotOrLoseAWrite)
{
    ScopedAreaName name ("processes");
    LinkArea area (name.objectName);
    ASSERT_TRUE (area.isUsable());
    SharedMemory raw (name.objectName, linkAreaSize);

    // The mapping must be shared and made before the fork: an ordinary local Tally would be copied
    // into each child, and the parent would see only zeros.
    void* shared = mmap (nullptr, sizeof (Tally), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE (shared, MAP_FAILED);
    Tally& tally = *new (shared) Tally;

    // Every child maps the area itself, as a plug-in in another host process would.
    const std::uint64_t deadline = monotonicMillis() + 2000;
    std::vector<pid_t> children;
    for (int writer = 0; writer < 3; ++writer)
        children.push_back (forkChild ([&] {
            LinkArea own (name.objectName);
            writeUntil (own, writer, deadline, tally);
            return own.isUsable() ? 0 : 1;
        }));
    for (int reader = 0; reader < 2; ++reader)
        children.push_back (forkChild ([&] {
            const LinkArea own (name.objectName);
            readUntil (own, deadline, tally);
            return own.isUsable() ? 0 : 1;
        }));
    for (const pid_t child : children)
        EXPECT_EQ (waitChild (child, std::chrono::seconds (30)), 0);

    expectEveryWriteCounted (area, raw, tally);
    // Placement new has no automatic counterpart, so the destructor is called by hand before the
    // memory goes.
    tally.~Tally();
    munmap (shared, sizeof (Tally));
}

TEST (LinkAreaContention, WriterKilledWhileHoldingTheSlotIsTakenOver)
{
    ScopedAreaName name ("killed");
    LinkArea area (name.objectName);
    ASSERT_TRUE (area.isUsable());
    SharedMemory raw (name.objectName, linkAreaSize);

    // Stop a writer that writes without pause at moments until it stops inside a write, then kill
    // it there. A write is a small part of its loop: stopping is cheap, where killing took a new
    // process for each try.
    std::uint32_t held = 0;
    {
        const pid_t pid = forkChild ([&] {
            LinkArea own (name.objectName);
            for (std::uint32_t c = 0;; ++c)
                own.writeSection (slot, sectionFor (c), writerIdOf (0), writerKindOf (0));
            return 0;
        });
        ChildGuard writer (pid);
        const std::uint64_t giveUpAt = monotonicMillis() + 30000;
        while ((held & 1u) == 0 && monotonicMillis() < giveUpAt)
        {
            std::this_thread::sleep_for (std::chrono::microseconds (100));
            int status = 0;
            ASSERT_EQ (kill (pid, SIGSTOP), 0);
            // kill returns before the stop has necessarily taken effect. Waiting with WUNTRACED
            // makes sure the child stands still, so the sequence read next cannot move any more.
            ASSERT_EQ (waitpid (pid, &status, WUNTRACED), pid);
            ASSERT_TRUE (WIFSTOPPED (status));
            held = rawSequence (raw);
            // An even value means it stopped between writes, so it runs on for another try. On an
            // odd one it stays stopped, still holding the slot.
            if ((held & 1u) == 0)
                kill (pid, SIGCONT);
        }
    } // killed where it stopped, and reaped here
    ASSERT_EQ (held & 1u, 1u) << "no writer died holding the slot";
    EXPECT_FALSE (area.readSlot (slot).has_value());

    const std::uint64_t start = monotonicMillis();
    const LinkTempoData tempo { 123.0f, 0.5f };
    bool written = false;
    std::uint64_t waited = 0;
    // Writes are refused while the dead writer's hold still counts, so the test retries every 20
    // ms for up to 5 seconds. Success in under a second would mean the slot was taken from a
    // writer that might merely be slow.
    while (! written && waited < 5000)
    {
        written = area.writeSection (slot, tempo, 0xabcu, LinkPluginKind::key);
        waited = monotonicMillis() - start;
        if (! written)
            std::this_thread::sleep_for (std::chrono::milliseconds (20));
    }
    ASSERT_TRUE (written);
    EXPECT_GE (waited, 1000u);
    // A normal write adds 2; taking over adds one more, which brings the odd value back to even: 7
    // becomes 10.
    EXPECT_EQ (rawSequence (raw), held + 3);

    const auto payload = area.readSlot (slot);
    ASSERT_TRUE (payload.has_value());
    EXPECT_EQ (payload->tempoWriter, 0xabcu);
    EXPECT_EQ (payload->bpm, 123.0f);
}
