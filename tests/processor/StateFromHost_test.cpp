// Whatever bytes a host hands to setStateInformation. Found by fuzzing the state loader and by
// hostile documents: data that JUCE's XML reader cannot take safely (text that is not well-formed
// UTF-8, a processing instruction followed by text inside an element, a document type with a
// recursive entity, deep nesting, tens of thousands of attributes) and text that only JUCE takes for
// XML (repeated attributes) are refused and change nothing, while well-formed UTF-8 beyond ASCII,
// the document's own declaration and documents up to every limit still load.
#include "ProcessorFixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <clocale>
#include <cstring>
#include <ctime>
#include <functional>
#include <pthread.h>
#include <string>
#include <vector>

namespace
{
// copyXmlToBinary's envelope around raw text, in a block of exactly its size, so that a read past
// the end is a read past the allocation.
std::vector<char> envelope (const std::string& text, int declaredLength)
{
    std::vector<char> bytes (8 + text.size());
    const auto magic = juce::ByteOrder::swapIfBigEndian (static_cast<juce::uint32> (0x21324356));
    const auto length = juce::ByteOrder::swapIfBigEndian (static_cast<juce::uint32> (declaredLength));
    std::memcpy (bytes.data(), &magic, 4);
    std::memcpy (bytes.data() + 4, &length, 4);
    std::memcpy (bytes.data() + 8, text.data(), text.size());
    return bytes;
}

std::vector<char> envelope (const std::string& text)
{
    return envelope (text, static_cast<int> (text.size()));
}

juce::MemoryBlock saved (KeyProcessor& p)
{
    juce::MemoryBlock block;
    p.getStateInformation (block);
    return block;
}

void load (KeyProcessor& p, const std::vector<char>& bytes)
{
    p.setStateInformation (bytes.data(), static_cast<int> (bytes.size()));
}

const std::string manualA = "<HALVORA_KEY schema_version=\"2\"><PARAM id=\"root\" value=\"9\"/>"
                            "<PARAM id=\"manual_override\" value=\"1\"/></HALVORA_KEY>";

std::string repeated (const std::string& piece, int times)
{
    std::string text;
    for (int i = 0; i < times; ++i)
        text += piece;
    return text;
}

// The root element with `attributes`, its content `inside` and the two parameters of manualA:
// loaded, it selects A by hand, so a document that is not refused shows.
std::string manualAWith (const std::string& attributes, const std::string& inside)
{
    return "<HALVORA_KEY schema_version=\"2\"" + attributes + ">" + inside
           + "<PARAM id=\"root\" value=\"9\"/><PARAM id=\"manual_override\" value=\"1\"/></HALVORA_KEY>";
}

// `depth` levels of an unknown element below the root (which is level 1).
std::string nested (int depth)
{
    return repeated ("<a>", depth - 1) + repeated ("</a>", depth - 1);
}

// `count` distinct attributes " a0=\"\"" … on one element.
std::string attributes (int count, int first = 0)
{
    std::string text;
    for (int i = first; i < first + count; ++i)
        text += " a" + std::to_string (i) + "=\"\"";
    return text;
}

// Runs `body` on a thread with `stackBytes` of stack, as hosts with small loading threads do. A body
// that has not ended after a minute has stalled: the test program stops, since the thread cannot be.
void onThreadWithStack (std::size_t stackBytes, std::function<void()> body)
{
    pthread_attr_t attributes;
    pthread_attr_init (&attributes);
    pthread_attr_setstacksize (&attributes, stackBytes);
    pthread_t thread;
    auto run = [] (void* b) -> void* {
        (*static_cast<std::function<void()>*> (b))();
        return nullptr;
    };
    ASSERT_EQ (pthread_create (&thread, &attributes, run, &body), 0);
    pthread_attr_destroy (&attributes);

    timespec deadline {};
    clock_gettime (CLOCK_REALTIME, &deadline);
    deadline.tv_sec += 60;
    if (pthread_timedjoin_np (thread, nullptr, &deadline) != 0)
    {
        std::fprintf (stderr, "loading a state stalled for a minute\n");
        std::abort();
    }
}

constexpr std::size_t oneMegabyte = 1 << 20;
constexpr std::size_t smallStack = 256 * 1024; // as the state fuzzer's loading thread
} // namespace

TEST (StateFromHost, TextThatIsNotUtf8IsRefusedWithoutReadingPastTheData)
{
    const struct
    {
        const char* what;
        std::string text;
    } cases[] = {
        { "a byte that never starts a character, last", std::string ("<HALVORA_KEY schema_version=\"2\" s=\"") + '\xff' },
        { "a two-byte lead before the terminator", std::string ("<HALVORA_KEY schema_version=\"2\" s=\"") + '\xc3' + '\0' },
        { "a three-byte character cut short", std::string ("<HALVORA_KEY schema_version=\"2\" s=\"\xe2\x82") },
        { "a lead followed by ASCII", std::string ("<HALVORA_KEY schema_version=\"2\" s=\"\xc3"
                                                   "A\"/>") },
        { "an overlong encoding", std::string ("<HALVORA_KEY schema_version=\"2\" s=\"\xc0\x80\"/>") },
        { "a lead byte beyond Unicode", std::string ("<HALVORA_KEY schema_version=\"2\" s=\"\xf8\x88\x80\x80\x80\"/>") },
    };

    for (const auto& c : cases)
    {
        KeyProcessor p;
        load (p, envelope (manualA + '\0'));
        const auto before = saved (p);

        load (p, envelope (c.text));
        load (p, envelope (c.text, static_cast<int> (c.text.size()) + 1000)); // a length beyond the data
        EXPECT_EQ (saved (p), before) << c.what;
    }
}

TEST (StateFromHost, Utf8BeyondAsciiStillLoads)
{
    KeyProcessor p;
    load (p, envelope ("<HALVORA_KEY schema_version=\"2\" note=\"Grüße \xe2\x99\xaf \xf0\x9f\x8e\xb5\" signs=\"&#x266F;&#9837;&#x1f3B5;&amp;\">"
                       "<PARAM id=\"root\" value=\"9\"/><PARAM id=\"manual_override\" value=\"1\"/></HALVORA_KEY>"));
    EXPECT_EQ (p.rootParam->getCurrentValueAsText(), "A");

    const auto block = saved (p);
    const auto xml = juce::AudioProcessor::getXmlFromBinary (block.getData(), static_cast<int> (block.getSize()));
    ASSERT_NE (xml, nullptr);
    EXPECT_EQ (xml->getStringAttribute ("note"), juce::String::fromUTF8 ("Grüße \xe2\x99\xaf \xf0\x9f\x8e\xb5"));
    EXPECT_EQ (xml->getStringAttribute ("signs"), juce::String::fromUTF8 ("\xe2\x99\xaf\xe2\x99\xad\xf0\x9f\x8e\xb5&")) << "character references load";
}

TEST (StateFromHost, TextJuceWouldReadWronglyChangesNothing)
{
    const std::string declaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n\n";
    for (const std::string& text : std::vector<std::string> { "<HALVORA_KEY schema_version=\"2\" voice_style=\"\" voice_style=\"1\"/>",
                                                              "<HALVORA_KEY schema_version=\"2\" link_group=\"2\"><PARAM id=\"root\" id=\"scale\" value=\"1\"/></HALVORA_KEY>",
                                                              // JUCE's reader would never return from these
                                                              declaration + "<HALVORA_KEY schema_version=\"2\"><?pi?>text</HALVORA_KEY>",
                                                              "<HALVORA_KEY schema_version=\"2\"><PARAM id=\"root\" value=\"9\"/>\n  <?xml version=\"1.0\"?>a</HALVORA_KEY>",
                                                              // the reader takes "&q\" y='" for an entity and the instruction for content
                                                              "<HALVORA_KEY schema_version=\"2\"><a x=\"&q\" y=';\" ><?pi?>t'></a></HALVORA_KEY>",
                                                              // the reader steps over the zero byte that cuts the reference short
                                                              "<HALVORA_KEY schema_version=\"2\" note=\"&#x41" + std::string (1, '\0')
                                                                  + "\"><a>t<?pi?>u</a></HALVORA_KEY>",
                                                              // ... and over the text's own terminator, reading past the end of the data
                                                              "<HALVORA_KEY schema_version=\"2\"><a>&#x",
                                                              "<HALVORA_KEY schema_version=\"2\"><a>&#x4",
                                                              // it steps over the '<' that cuts a reference short, and reads "1<a>" as digits
                                                              "<HALVORA_KEY schema_version=\"2\"><b>&#x4<a>t<?pi?>u</a></b></HALVORA_KEY>",
                                                              "<HALVORA_KEY schema_version=\"2\"><b>&#1<a>;t<?pi?>u</a></b></HALVORA_KEY>",
                                                              "<HALVORA_KEY schema_version=\"2\" note=\"&#x000000041;\"/>", // more digits than it reads
                                                              // characters XML does not allow
                                                              "<HALVORA_KEY schema_version=\"2\" note=\"&#0;\"/>",
                                                              "<HALVORA_KEY schema_version=\"2\" note=\"&#xD800;\"/>",
                                                              "<HALVORA_KEY schema_version=\"2\" note=\"&#x110000;\"/>",
                                                              "<HALVORA_KEY schema_version=\"2\" note=\"&#;&#x;\"/>" })
    {
        KeyProcessor p;
        load (p, envelope (declaration + manualA + '\0'));
        EXPECT_EQ (p.rootParam->getCurrentValueAsText(), "A") << "the declaration in front of the root element loads";
        KeyProcessor padded;
        load (padded, envelope (manualA + std::string (3, '\0')));
        EXPECT_EQ (padded.rootParam->getCurrentValueAsText(), "A") << "zero bytes after the text load";
        const auto before = saved (p);
        load (p, envelope (text + '\0'));
        EXPECT_EQ (saved (p), before) << text;
    }
}

TEST (StateFromHost, DocumentsBeyondTheLimitsAreRefusedWithoutCrashingOrStallingASmallStack)
{
    using Limits = KeyProcessor::StateLimits;
    const struct
    {
        const char* what;
        std::string text;
    } cases[] = {
        // JUCE's reader expanded this entity until the stack ran out.
        { "a document type with a self-recursive entity",
          "<!DOCTYPE HALVORA_KEY [<!ENTITY a \"&&a;\">]>" + manualAWith (" note=\"&a;\"", "") },
        { "any document type", "<!DOCTYPE HALVORA_KEY>" + manualA },
        // 5,000 levels overflowed a 1 MB stack inside JUCE's reader; 10,000 took over 10 s.
        { "5,000 levels", manualAWith ("", nested (5000)) },
        { "one level too deep", manualAWith ("", nested (Limits::nestingDepth + 1)) },
        { "levels the reader sees in a comment-filled tag",
          manualAWith ("", repeated ("<a <!-- --> >", Limits::nestingDepth) + repeated ("</a>", Limits::nestingDepth)) },
        // The repeated-attribute check took over a minute for 30,000.
        { "30,000 attributes on the root", manualAWith (attributes (30000), "") },
        { "one attribute too many on an element", manualAWith ("", "<a" + attributes (Limits::attributesPerElement + 1) + "/>") },
        { "too many attributes in all",
          manualAWith ("", repeated ("<a" + attributes (Limits::attributesPerElement) + "/>",
                                     Limits::attributes / Limits::attributesPerElement)) },
        { "too many elements", manualAWith ("", repeated ("<a/>", Limits::elements)) },
        { "too long a text", manualAWith (" note=\"" + std::string (Limits::textBytes, 'x') + "\"", "") },
        { "a name repeated through base64",
          manualAWith (" base64:note=\"" + juce::MemoryBlock ("x", 1).toBase64Encoding().toStdString() + "\" note=\"x\"", "") },
        // The reader gives up on these tags only after reading on: the levels behind them overflowed
        // the small stack, where the checks had taken "<![CDATA[" for unfinished character data.
        { "levels behind an attribute without '='", manualAWith ("", "<p v<![CDATA[" + repeated ("<a>", Limits::elements - 4)) },
        { "levels behind a character that is no name", manualAWith ("", "<p v=\"\" /x<![CDATA[" + repeated ("<a>", Limits::elements - 4)) },
        { "a name beyond ASCII", manualAWith (" n\xc3\xb6te=\"x\"", "") },
        // JUCE allocates the count in front of a base64 value before decoding it.
        { "a negative base64 count", manualAWith (" base64:blob=\"-80.AAAA\"", "") },
        { "a base64 count beyond its characters", manualAWith ("", "<a base64:blob=\"100000000.AAAA\"/>") },
        // The reader looks for the quote past a space beyond ASCII where the C library calls it one,
        // as it does in a host that takes the user's locale (below).
        { "a value without quotes", manualAWith ("", "<a v=1/>") },
        { "a value behind a space beyond ASCII", manualAWith ("", repeated ("<a v=\xe3\x80\x80\"\">", Limits::elements - 4)) },
    };

    const std::string hostLocale = std::setlocale (LC_CTYPE, nullptr);
    ASSERT_TRUE (std::setlocale (LC_CTYPE, "C.UTF-8") != nullptr || std::setlocale (LC_CTYPE, "en_US.UTF-8") != nullptr);
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        KeyProcessor p;
        const auto before = saved (p);
        onThreadWithStack (smallStack, [&] { load (p, envelope (c.text + '\0')); });
        EXPECT_EQ (saved (p), before);
    }
    std::setlocale (LC_CTYPE, hostLocale.c_str());
}

TEST (StateFromHost, DocumentsUpToEveryLimitLoad)
{
    using Limits = KeyProcessor::StateLimits;
    // Every document holds the root, the two parameters and whatever the case adds.
    const int ownElements = 3;
    const int ownAttributes = 5;
    const struct
    {
        const char* what;
        std::string text;
    } cases[] = {
        { "the deepest nesting", manualAWith ("", nested (Limits::nestingDepth)) },
        { "the most attributes on an element", manualAWith ("", "<a" + attributes (Limits::attributesPerElement) + "/>") },
        { "the most attributes in all",
          manualAWith ("", repeated ("<a" + attributes (Limits::attributesPerElement) + "/>",
                                     (Limits::attributes - ownAttributes) / Limits::attributesPerElement)
                               + "<b" + attributes ((Limits::attributes - ownAttributes) % Limits::attributesPerElement) + "/>") },
        { "the most elements", manualAWith ("", repeated ("<a/>", Limits::elements - ownElements)) },
        { "comments, character data and entities", manualAWith (" note=\"&lt;&#x41;&amp;\"", "<!-- <a> --><![CDATA[<a>]]>") },
        { "base64 values", manualAWith (" base64:blob=\"" + juce::MemoryBlock ("abcd", 4).toBase64Encoding().toStdString() + "\"",
                                        "<a base64:empty=\"0.\" base64:text=\"no count\"/>") },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        KeyProcessor p;
        onThreadWithStack (oneMegabyte, [&] { load (p, envelope (c.text + '\0')); });
        EXPECT_EQ (p.rootParam->getCurrentValueAsText(), "A");
        EXPECT_GT (p.manualOverrideParam->getValue(), 0.5f);
    }

    KeyProcessor p;
    const auto longest = manualAWith (" note=\"\"", "");
    load (p, envelope (manualAWith (" note=\"" + std::string (static_cast<std::size_t> (Limits::textBytes) - longest.size(), 'x') + "\"", "")
                       + '\0'));
    EXPECT_EQ (p.rootParam->getCurrentValueAsText(), "A") << "the longest text";
}
