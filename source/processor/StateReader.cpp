/*
 * Turns saved XML into a ValueTree through expat callbacks. fromEnvelope finds the text behind the
 * binary header and passes it to fromText, which bounds its size and gives it to a Reading made
 * for that one text. There, start and end keep a stack of open elements while the tree grows under
 * root, and the tree is returned only if the root ended and nothing was refused.
 */
#include "processor/StateReader.h"

#include <expat.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace stateReader
{
namespace
{
// What copyXmlToBinary writes in front of the text.
constexpr std::uint32_t envelopeMagic = 0x21324356;

class Reading
{
public:
    Reading()
        : parser (XML_ParserCreate ("UTF-8")) // overrides any other encoding the text declares
    {
        if (parser == nullptr)
            return;
        XML_SetUserData (parser, this);
        XML_SetElementHandler (parser, startElement, endElement);
        XML_SetStartDoctypeDeclHandler (parser, startDoctype);
        open.reserve (Limits::nestingDepth);
    }

    ~Reading()
    {
        if (parser != nullptr)
            XML_ParserFree (parser);
    }

    // expat holds this object's address as its user data, and the destructor frees the parser: a
    // copy would free it a second time.
    Reading (const Reading&) = delete;
    Reading& operator= (const Reading&) = delete;

    juce::ValueTree read (std::string_view text)
    {
        if (parser == nullptr)
            return {};
        const auto status = XML_Parse (parser, text.data(), static_cast<int> (text.size()), XML_TRUE);
        // Stopping at the root's end reports XML_ERROR_ABORTED; only a completed root counts.
        if (refused || ! complete || (status != XML_STATUS_OK && XML_GetErrorCode (parser) != XML_ERROR_ABORTED))
            return {};
        return root;
    }

private:
    // The stop cannot be resumed, but expat may still deliver callbacks after it; the flag makes
    // start and end ignore them.
    void refuse()
    {
        refused = true;
        XML_StopParser (parser, XML_FALSE);
    }

    static void XMLCALL startDoctype (void* self, const XML_Char*, const XML_Char*, const XML_Char*, int)
    {
        static_cast<Reading*> (self)->refuse();
    }

    static void XMLCALL startElement (void* self, const XML_Char* name, const XML_Char** attributes)
    {
        static_cast<Reading*> (self)->start (name, attributes);
    }

    static void XMLCALL endElement (void* self, const XML_Char*)
    {
        static_cast<Reading*> (self)->end();
    }

    void start (const XML_Char* name, const XML_Char** attributes)
    {
        if (refused)
            return;
        // The 256th element passes and the 257th is refused. With 32 elements open, another would
        // be level 33.
        if (++elements > Limits::elements || open.size() >= static_cast<std::size_t> (Limits::nestingDepth))
            return refuse();

        juce::ValueTree tree { juce::Identifier (name) };
        int count = 0;
        for (auto* a = attributes; *a != nullptr; a += 2)
        {
            if (++count > Limits::attributesPerElement || ++attributeCount > Limits::attributes)
                return refuse();
            tree.setProperty (juce::Identifier (a[0]), juce::String::fromUTF8 (a[1]), nullptr);
        }

        // A ValueTree is a handle to shared data, so root and the stack entry name the same node,
        // and children appended later show up under root.
        if (open.empty())
            root = tree;
        else
            open.back().appendChild (tree, nullptr);
        open.push_back (std::move (tree));
    }

    // After a stop, expat may still report the end of the element whose start stopped it.
    void end()
    {
        if (refused || open.empty())
            return;
        open.pop_back();
        if (open.empty())
        {
            complete = true;
            XML_StopParser (parser, XML_FALSE); // nothing after the root element is read
        }
    }

    XML_Parser parser;
    std::vector<juce::ValueTree> open; // the elements begun and not ended, the root first
    juce::ValueTree root;
    int elements = 0;
    int attributeCount = 0;
    bool refused = false;
    bool complete = false;
};

bool isSpace (char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
} // namespace

juce::ValueTree fromText (std::string_view text)
{
    if (text.size() > static_cast<std::size_t> (Limits::textBytes))
        return {};
    // expat rejects an XML declaration that is not at the very start, so leading white space has
    // to go.
    const auto start = std::find_if_not (text.begin(), text.end(), isSpace);
    return Reading().read (text.substr (static_cast<std::size_t> (start - text.begin())));
}

juce::ValueTree fromEnvelope (const void* data, int sizeInBytes)
{
    if (data == nullptr || sizeInBytes <= 8 || juce::ByteOrder::littleEndianInt (data) != envelopeMagic)
        return {};
    // A length of 0x80000000 or more turns negative here and is refused along with zero.
    const auto declared = static_cast<int> (juce::ByteOrder::littleEndianInt (juce::addBytesToPointer (data, 4)));
    if (declared <= 0)
        return {};

    const auto* text = static_cast<const char*> (data) + 8;
    // With 100 bytes of data and a declared length of 500, 92 bytes are available; a zero byte at
    // text offset 40 then cuts the text to 40.
    const auto available = static_cast<std::size_t> (std::min (sizeInBytes - 8, declared));
    const auto* zero = static_cast<const char*> (std::memchr (text, 0, available));
    return fromText (std::string_view (text, zero != nullptr ? static_cast<std::size_t> (zero - text) : available));
}
} // namespace stateReader
