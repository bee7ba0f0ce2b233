// Whatever bytes a host hands to setStateInformation. Found by fuzzing the state loader and by
// hostile documents: text that is not well-formed XML (not UTF-8, repeated attributes, references cut
// short or naming characters XML does not allow), any document type (entity expansion of every
// kind) and documents beyond the limits (deep nesting, tens of thousands of attributes, a text of
// 64 MB) are refused and change nothing, on a small stack and without stalling; well-formed text
// beyond ASCII, the document's own declaration and documents up to every limit still load.
#include "ProcessorFixture.h"
#include "processor/StateReader.h"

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

TEST (StateFromHost, TextThatIsNotWellFormedXmlChangesNothing)
{
    const std::string declaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n\n";
    for (const std::string& text : std::vector<std::string> {
             "<HALVORA_KEY schema_version=\"2\" voice_style=\"\" voice_style=\"1\"/>",
             "<HALVORA_KEY schema_version=\"2\" link_group=\"2\"><PARAM id=\"root\" id=\"scale\" value=\"1\"/></HALVORA_KEY>",
             "<HALVORA_KEY schema_version=\"2\"><PARAM id=\"root\" value=\"9\"/>\n  <?xml version=\"1.0\"?>a</HALVORA_KEY>",
             "<HALVORA_KEY schema_version=\"2\"><a x=\"&q\" y=';\" ><?pi?>t'></a></HALVORA_KEY>", // an entity never declared
             // a reference cut short by a zero byte, by the end of the text, by markup
             "<HALVORA_KEY schema_version=\"2\" note=\"&#x41" + std::string (1, '\0') + "\"><a>t<?pi?>u</a></HALVORA_KEY>",
             "<HALVORA_KEY schema_version=\"2\"><a>&#x",
             "<HALVORA_KEY schema_version=\"2\"><a>&#x4",
             "<HALVORA_KEY schema_version=\"2\"><b>&#x4<a>t<?pi?>u</a></b></HALVORA_KEY>",
             "<HALVORA_KEY schema_version=\"2\"><b>&#1<a>;t<?pi?>u</a></b></HALVORA_KEY>",
             // characters XML does not allow
             "<HALVORA_KEY schema_version=\"2\" note=\"&#0;\"/>",
             "<HALVORA_KEY schema_version=\"2\" note=\"&#1;\"/>",
             "<HALVORA_KEY schema_version=\"2\" note=\"&#xD800;\"/>",
             "<HALVORA_KEY schema_version=\"2\" note=\"&#x110000;\"/>",
             "<HALVORA_KEY schema_version=\"2\" note=\"&#;&#x;\"/>",
             // a root element that never ends, an end tag that ends another
             "<HALVORA_KEY schema_version=\"2\"><PARAM id=\"root\" value=\"9\"/>",
             "<HALVORA_KEY schema_version=\"2\"><a></b></HALVORA_KEY>" })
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

namespace
{
// The classic attacks on XML readers, each in a document that would otherwise select A by hand.
std::string billionLaughs()
{
    std::string types = "<!DOCTYPE HALVORA_KEY [<!ENTITY lol0 \"lol\">";
    for (int i = 1; i <= 9; ++i)
        types += "<!ENTITY lol" + std::to_string (i) + " \"" + repeated ("&lol" + std::to_string (i - 1) + ";", 10) + "\">";
    return types + "]>" + manualAWith (" note=\"&lol9;\"", "");
}

std::string entityChain (int entities)
{
    std::string types = "<!DOCTYPE HALVORA_KEY [<!ENTITY e0 \"x\">";
    for (int i = 1; i < entities; ++i)
        types += "<!ENTITY e" + std::to_string (i) + " \"&e" + std::to_string (i - 1) + ";\">";
    return types + "]>" + manualAWith ("", "<a>&e" + std::to_string (entities - 1) + ";</a>");
}
} // namespace

TEST (StateFromHost, DocumentsBeyondTheLimitsAreRefusedWithoutCrashingOrStallingASmallStack)
{
    using Limits = stateReader::Limits;

    // The parameters a file outside would set if an external entity were read.
    const auto outside = juce::File::createTempFile ("xml");
    ASSERT_TRUE (outside.replaceWithText ("<PARAM id=\"root\" value=\"9\"/><PARAM id=\"manual_override\" value=\"1\"/>"));
    const auto externalEntity = "<!DOCTYPE HALVORA_KEY [<!ENTITY outside SYSTEM \"" + outside.getFullPathName().toStdString()
                                + "\">]><HALVORA_KEY schema_version=\"2\">&outside;</HALVORA_KEY>";

    const struct
    {
        const char* what;
        std::string text;
    } cases[] = {
        { "billion laughs", billionLaughs() },
        { "a chain of 20,000 entities", entityChain (20000) },
        { "an external entity naming a local file", externalEntity },
        { "a document type with a self-recursive entity",
          "<!DOCTYPE HALVORA_KEY [<!ENTITY a \"&&a;\">]>" + manualAWith (" note=\"&a;\"", "") },
        { "any document type", "<!DOCTYPE HALVORA_KEY>" + manualA },
        { "100,000 levels", manualAWith ("", nested (100000)) },
        { "one level too deep", manualAWith ("", nested (Limits::nestingDepth + 1)) },
        { "30,000 attributes on the root", manualAWith (attributes (30000), "") },
        { "one attribute too many on an element", manualAWith ("", "<a" + attributes (Limits::attributesPerElement + 1) + "/>") },
        { "too many attributes in all",
          manualAWith ("", repeated ("<a" + attributes (Limits::attributesPerElement) + "/>",
                                     Limits::attributes / Limits::attributesPerElement)) },
        { "too many elements", manualAWith ("", repeated ("<a/>", Limits::elements)) },
        { "too long a text", manualAWith (" note=\"" + std::string (Limits::textBytes, 'x') + "\"", "") },
        { "a value of 64 MB", manualAWith (" note=\"" + std::string (std::size_t { 64 } << 20, 'x') + "\"", "") },
        { "a tag the reader cannot read, with levels behind it", manualAWith ("", "<p v<![CDATA[" + repeated ("<a>", Limits::elements - 4)) },
        { "a value without quotes", manualAWith ("", "<a v=1/>") },
        { "a value behind a space beyond ASCII", manualAWith ("", repeated ("<a v=\xe3\x80\x80\"\">", Limits::elements - 4)) },
        { "markup inside a tag", manualAWith ("", repeated ("<a <!-- --> >", Limits::nestingDepth) + repeated ("</a>", Limits::nestingDepth)) },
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
    outside.deleteFile();
}

TEST (StateFromHost, DocumentsUpToEveryLimitLoad)
{
    using Limits = stateReader::Limits;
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
        { "comments, character data, instructions and text",
          manualAWith (" note=\"&lt;&#x41;&amp;&#x000000041;\"", "<!-- <a> --><![CDATA[<a>]]><?pi?>text<?xml-stylesheet href=\"x\"?>") },
        { "names beyond ASCII", manualAWith (" n\xc3\xb6te=\"x\"", "<gr\xc3\xbc\xc3\x9f/>") },
        { "white space before the declaration", " \n<?xml version=\"1.0\"?>" + manualA },
        { "anything after the root element", manualA + "<!DOCTYPE x><a>&unknown;<<" },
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

// An attribute named "base64:…" is a property of that name holding its text, whatever its text
// says, and is written back as it came; nothing is decoded or allocated from a count in it.
TEST (StateFromHost, Base64AttributesAreKeptAsTheirText)
{
    const std::vector<std::pair<std::string, std::string>> named {
        { "base64:blob", "4.YWJjZA==" },
        { "base64:note", "eA==" },
        { "note", "x" },
        { "base64:negative", "-80.AAAA" },
        { "base64:huge", "100000000.AAAA" },
        { "base64:beyond", "18446744073709551536.A" },
        { "base64:empty", "0." },
    };
    std::string root;
    for (const auto& [name, value] : named)
        root += " " + name + "=\"" + value + "\"";

    KeyProcessor p;
    load (p, envelope (manualAWith (root, "<a base64:child=\"3.AAAA\"/>") + '\0'));
    EXPECT_EQ (p.rootParam->getCurrentValueAsText(), "A");

    const auto block = saved (p);
    const auto tree = stateReader::fromEnvelope (block.getData(), static_cast<int> (block.getSize()));
    for (const auto& [name, value] : named)
        EXPECT_EQ (tree.getProperty (juce::Identifier (name)).toString(), juce::String (value)) << name;
    EXPECT_EQ (tree.getChildWithName ("a").getProperty ("base64:child").toString(), "3.AAAA");
}
