// The plug-in's state loading on arbitrary bytes, as a host may hand them to setStateInformation.
// An input that starts with '<' is taken as XML text and wrapped the way getStateInformation
// wraps documents, so the fuzzer reaches the document reader as well as JUCE's binary envelope.
//
// Every input is loaded into an instance reset to its defaults. Checked: whatever was loaded, the
// instance then saves a document of its own kind (the root tag, schema 2, the five parameters with
// values in their ranges, Link group 0..4 and follow bits 0..15), and loading that document again
// and saving gives the same bytes.
//
// The loads run under a UTF-8 locale, as in the many hosts that take the user's locale, so that
// nothing in loading may depend on which characters beyond ASCII the C library calls letters or
// white space, and on a thread with a small stack, as some hosts load projects on such threads, so
// that any reading that recurses on the text's nesting crashes within the fuzzer's input length.
#include "FuzzInput.h"
#include "support/FuzzJuce.h"

#include "processor/KeyProcessor.h"
#include "processor/StateReader.h"

#include <clocale>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <pthread.h>

namespace
{
// One thread with a small stack that runs one job at a time for the fuzzer's thread.
class SmallStackThread
{
public:
    static constexpr std::size_t stackBytes = 256 * 1024;

    SmallStackThread()
    {
        pthread_attr_t attributes;
        pthread_attr_init (&attributes);
        pthread_attr_setstacksize (&attributes, stackBytes);
        pthread_create (
            &thread, &attributes,
            [] (void* self) -> void* {
                static_cast<SmallStackThread*> (self)->serve();
                return nullptr;
            },
            this);
        pthread_attr_destroy (&attributes);
    }

    ~SmallStackThread()
    {
        run ({});
        pthread_join (thread, nullptr);
    }

    // Runs `job` there and waits for it; an empty job ends the thread.
    void run (std::function<void()> job)
    {
        std::unique_lock lock (mutex);
        pending = std::move (job);
        hasJob = true;
        changed.notify_all();
        changed.wait (lock, [this] { return ! hasJob; });
    }

private:
    void serve()
    {
        for (;;)
        {
            std::unique_lock lock (mutex);
            changed.wait (lock, [this] { return hasJob; });
            const bool last = ! pending;
            if (pending)
                pending();
            hasJob = false;
            changed.notify_all();
            if (last)
                return;
        }
    }

    pthread_t thread {};
    std::mutex mutex;
    std::condition_variable changed;
    std::function<void()> pending;
    bool hasJob = false;
};

struct Harness
{
    KeyProcessor processor;
    juce::MemoryBlock defaults;
    SmallStackThread loader;
};

Harness* harness = nullptr;

juce::MemoryBlock save (KeyProcessor& p)
{
    juce::MemoryBlock block;
    p.getStateInformation (block);
    return block;
}

void load (KeyProcessor& p, const juce::MemoryBlock& block)
{
    p.setStateInformation (block.getData(), static_cast<int> (block.getSize()));
}

// The binary envelope of AudioProcessor::copyXmlToBinary around a text.
juce::MemoryBlock wrapText (const std::uint8_t* text, std::size_t size)
{
    juce::MemoryBlock block;
    juce::MemoryOutputStream out (block, false);
    out.writeInt (0x21324356);
    out.writeInt (static_cast<int> (size + 1));
    out.write (text, size);
    out.writeByte (0);
    return block;
}

void checkDocument (const juce::MemoryBlock& block)
{
    // Read as the plug-in reads a state: a name beyond ASCII that it loaded and writes back is one
    // that JUCE's own XML reader would refuse.
    const auto tree = stateReader::fromEnvelope (block.getData(), static_cast<int> (block.getSize()));
    fuzz::check (tree.isValid() && tree.getType().toString().equalsIgnoreCase (KeyProcessor::stateType),
                 "the saved state is not a HALVORA_KEY document");
    fuzz::check (static_cast<int> (tree.getProperty ("schema_version")) == 2, "the saved state does not carry schema 2");
    fuzz::check (static_cast<int> (tree.getProperty ("factory_program", -1)) == 0, "the saved program is not 0");

    const int group = tree.getProperty ("link_group", -1);
    fuzz::check (group >= 0 && group <= 4, "the saved Link group is out of range");
    const int follow = tree.getProperty ("link_follow", -1);
    fuzz::check (follow >= 0 && follow <= 15, "the saved Link follow bits are out of range");

    const struct
    {
        const char* id;
        double highest;
    } parameters[] = { { KeyProcessor::listenId, 1 }, { KeyProcessor::rootId, 11 }, { KeyProcessor::scaleId, 1 }, { KeyProcessor::bypassId, 1 }, { KeyProcessor::manualOverrideId, 1 } };
    for (const auto& p : parameters)
    {
        const auto child = tree.getChildWithProperty ("id", p.id);
        fuzz::check (child.isValid(), "a parameter is missing from the saved state:", p.id);
        const double value = child.getProperty ("value", -1.0);
        fuzz::check (value >= 0.0 && value <= p.highest && std::abs (value - std::round (value)) < 1e-9, "a saved parameter value is out of range:", p.id);
    }
}
} // namespace

extern "C" int LLVMFuzzerInitialize (int*, char***)
{
    if (std::setlocale (LC_CTYPE, "C.UTF-8") == nullptr)
        std::setlocale (LC_CTYPE, "en_US.UTF-8");
    fuzzsupport::initialiseJuce();
    harness = new Harness();
    harness->defaults = save (harness->processor);
    fuzzsupport::shutDownAtExit ([] { delete std::exchange (harness, nullptr); });
    return 0;
}

namespace
{
void testOneInput (const std::uint8_t* data, std::size_t size)
{
    auto& p = harness->processor;
    load (p, harness->defaults);

    juce::MemoryBlock input;
    if (size > 0 && data[0] == '<')
        input = wrapText (data, size);
    else
        input.append (data, size);
    load (p, input);

    const auto first = save (p);
    checkDocument (first);

    load (p, first);
    fuzz::check (save (p) == first, "loading a saved state and saving again changed the document");
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    harness->loader.run ([data, size] { testOneInput (data, size); });
    return 0;
}
