// Whatever bytes a host hands to setStateInformation. Found by fuzzing the state loader: data that
// JUCE's XML reader cannot take safely (text that is not well-formed UTF-8, a processing
// instruction followed by text inside an element) and text that only JUCE takes for XML (repeated
// attributes) are refused and change nothing, while well-formed UTF-8 beyond ASCII and the
// document's own declaration still load.
#include "ProcessorFixture.h"

#include <gtest/gtest.h>

#include <cstring>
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
        { "a lead followed by ASCII", std::string ("<HALVORA_KEY schema_version=\"2\" s=\"\xc3" "A\"/>") },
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
    load (p, envelope ("<HALVORA_KEY schema_version=\"2\" note=\"Grüße \xe2\x99\xaf \xf0\x9f\x8e\xb5\">"
                       "<PARAM id=\"root\" value=\"9\"/><PARAM id=\"manual_override\" value=\"1\"/></HALVORA_KEY>"));
    EXPECT_EQ (p.rootParam->getCurrentValueAsText(), "A");

    const auto block = saved (p);
    const auto xml = juce::AudioProcessor::getXmlFromBinary (block.getData(), static_cast<int> (block.getSize()));
    ASSERT_NE (xml, nullptr);
    EXPECT_EQ (xml->getStringAttribute ("note"), juce::String::fromUTF8 ("Grüße \xe2\x99\xaf \xf0\x9f\x8e\xb5"));
}

TEST (StateFromHost, TextJuceWouldReadWronglyChangesNothing)
{
    const std::string declaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n\n";
    for (const std::string& text : std::vector<std::string> { "<HALVORA_KEY schema_version=\"2\" voice_style=\"\" voice_style=\"1\"/>",
                                    "<HALVORA_KEY schema_version=\"2\" link_group=\"2\"><PARAM id=\"root\" id=\"scale\" value=\"1\"/></HALVORA_KEY>",
                                    // JUCE's reader would never return from these
                                    declaration + "<HALVORA_KEY schema_version=\"2\"><?pi?>text</HALVORA_KEY>",
                                    "<HALVORA_KEY schema_version=\"2\"><PARAM id=\"root\" value=\"9\"/>\n  <?xml version=\"1.0\"?>a</HALVORA_KEY>" })
    {
        KeyProcessor p;
        load (p, envelope (declaration + manualA + '\0'));
        EXPECT_EQ (p.rootParam->getCurrentValueAsText(), "A") << "the declaration in front of the root element loads";
        const auto before = saved (p);
        load (p, envelope (text + '\0'));
        EXPECT_EQ (saved (p), before) << text;
    }
}
