#include "processor/KeyProcessor.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string_view>
#include <unordered_set>

// Saved state: the parameter tree as XML with a schema version and the program index.

namespace
{
// JUCE's XML reading takes its text to be well-formed UTF-8: a multi-byte lead near the end of a
// text that is not makes it step over the terminator and read past the end of the data. States
// that this plug-in writes are always UTF-8; any other data a host hands over is refused first.
bool isWellFormedText (const char* text, int length)
{
    for (int i = 0; i < length; ++i)
    {
        const auto lead = static_cast<unsigned char> (text[i]);
        if (lead < 0x80)
            continue;

        const int following = lead >= 0xc2 && lead <= 0xdf   ? 1
                              : lead >= 0xe0 && lead <= 0xef ? 2
                              : lead >= 0xf0 && lead <= 0xf4 ? 3
                                                             : -1;
        if (following < 0 || length - 1 - i < following)
            return false;
        for (int k = 1; k <= following; ++k)
            if ((static_cast<unsigned char> (text[i + k]) & 0xc0) != 0x80)
                return false;
        i += following;
    }
    return true;
}

bool isSpace (char c)
{
    return c == ' ' || (c >= 9 && c <= 13);
}

// A byte of an element or attribute name as the reader takes them in ASCII (letters, digits, '_',
// '-', ':', '.'). Names beyond ASCII are refused: the reader's reading of them depends on which
// characters the C library calls letters.
bool isNameByte (char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == ':'
           || c == '.';
}

// "#65;" or "#x41;" (the text after '&'): digits the reader takes in full (at most 8 hexadecimal or
// 12 decimal), then ';', naming a character XML allows (not 0, not a surrogate, at most U+10FFFF).
bool isCharacterReference (std::string_view rest)
{
    if (! rest.starts_with ('#'))
        return false;
    const bool hex = rest.size() > 1 && (rest[1] == 'x' || rest[1] == 'X');
    const auto digits = rest.substr (hex ? 2 : 1);
    const auto valueOf = [hex] (char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        const auto lower = static_cast<char> (c | 0x20);
        return hex && lower >= 'a' && lower <= 'f' ? lower - 'a' + 10 : -1;
    };

    std::uint32_t code = 0;
    std::size_t count = 0;
    for (; count < digits.size() && valueOf (digits[count]) >= 0; ++count)
        code = std::min<std::uint32_t> (code * (hex ? 16 : 10) + static_cast<std::uint32_t> (valueOf (digits[count])), 0x110000);
    return count > 0 && count <= (hex ? 8u : 12u) && count < digits.size() && digits[count] == ';' && code > 0
           && code <= 0x10ffff && (code < 0xd800 || code > 0xdfff);
}

// The shape of a saved state's text, measured in one pass before JUCE's XML reader sees it.
//
// Refused:
//  - a markup declaration ("<!DOCTYPE", "<!ENTITY", …): this plug-in never writes one, and the
//    reader expands the entities a document type declares recursively, without end for an entity
//    that names itself;
//  - a processing instruction ("<?...?>") after the root element began: inside an element the
//    reader skips it as if it were white space, steps back before it to read the element's text,
//    and loops for ever when text follows; the plug-in writes one only as the declaration in front
//    of the root;
//  - an entity reference other than the five JUCE writes, and a character reference that is not
//    well-formed;
//  - a tag the reader cannot read, and a name beyond ASCII;
//  - more than the limits of StateLimits.
// These are found wherever they appear (inside quotes and comments too): where the reader's own
// reading of a text differs from a simple one (an entity reference in a quoted value is read up to
// its ';', past the quote), they still hold, and the counts bound the reader's recursion and work.
// Nesting depth and attributes per element follow the reader's grammar, which covers the
// documents a host really stores.
bool hasAcceptableShape (std::string_view text)
{
    using Limits = KeyProcessor::StateLimits;
    if (text.size() > static_cast<std::size_t> (Limits::textBytes))
        return false;

    const auto at = [text] (std::size_t i) { return i < text.size() ? text[i] : '\0'; };
    const auto startsWith = [text] (std::size_t i, std::string_view prefix) { return i <= text.size() && text.substr (i).starts_with (prefix); };
    // The index just after the first `pattern` at or after `from`, or the end of the text.
    const auto after = [text] (std::size_t from, std::string_view pattern) {
        const auto found = text.find (pattern, std::min (from, text.size()));
        return found == std::string_view::npos ? text.size() : found + pattern.size();
    };

    int elementTags = 0;
    int attributes = 0;
    bool markupSeen = false;
    // The reader takes an entity reference it does not know up to the next ';', wherever that is
    // (past quotes and tags), so that its reading of what follows differs from any simple one:
    // only the references JUCE writes are taken. A character reference must be well-formed: the
    // reader steps over the character that cuts one short (the text's terminator too), and reads
    // any character up to the ';' as a decimal digit.
    const auto isKnownReference = [text] (std::size_t i) {
        const auto rest = text.substr (i + 1);
        for (const std::string_view name : { "amp;", "quot;", "apos;", "lt;", "gt;" })
            if (rest.size() >= name.size()
                && std::equal (name.begin(), name.end(), rest.begin(),
                               [] (char a, char b) { return a == (b >= 'A' && b <= 'Z' ? static_cast<char> (b - 'A' + 'a') : b); }))
                return true;
        return isCharacterReference (rest);
    };

    for (std::size_t i = 0; i < text.size(); ++i)
    {
        if (text[i] == '&')
        {
            if (! isKnownReference (i))
                return false;
        }
        else if (text[i] == '=')
        {
            if (++attributes > Limits::attributes)
                return false;
        }
        else if (text[i] == '<')
        {
            const auto next = at (i + 1);
            if (next == '!' && ! startsWith (i, "<!--") && ! startsWith (i, "<![CDATA["))
                return false;
            if (next == '?' && markupSeen)
                return false; // an instruction after the root element began
            if (next != '!' && next != '?')
                markupSeen = true;
            if (next != '/' && next != '!' && next != '?' && ++elementTags > Limits::elements)
                return false;
        }
    }

    int depth = 0;

    // Skips white space, comments and processing instructions, as the reader does between names.
    const auto skipSpace = [&] (std::size_t i) {
        for (;;)
        {
            while (i < text.size() && isSpace (text[i]))
                ++i;
            if (startsWith (i, "<!--"))
                i = after (i + 4, "-->");
            else if (startsWith (i, "<?"))
                i = after (i + 2, "?>");
            else
                return i;
        }
    };
    const auto skipName = [text] (std::size_t i) {
        while (i < text.size() && isNameByte (text[i]))
            ++i;
        return i;
    };

    for (std::size_t i = 0; i < text.size();)
    {
        if (text[i] != '<')
        {
            ++i;
        }
        else if (at (i + 1) == '!' || at (i + 1) == '?')
        {
            const auto skipped = skipSpace (i);
            i = skipped > i ? skipped : after (i + 9, "]]>"); // a comment, an instruction or CDATA
        }
        else if (at (i + 1) == '/')
        {
            depth = std::max (0, depth - 1);
            i = after (i + 2, ">");
        }
        else
        {
            // An element's tag: its name (the reader allows a gap after '<'), then attributes
            // until "/>" ends an empty element or '>' opens its content. A tag the reader cannot
            // read (no name, an attribute without '=', a character that is no name) makes it refuse
            // the whole document, but only when it has read on: refused here, so that what it reads
            // before it gives up is never more than these checks have seen. So is a value without
            // quotes, which the reader looks for past white space beyond ASCII too.
            const auto nameStart = skipSpace (i + 1);
            i = skipName (nameStart);
            if (i == nameStart)
                return false;
            for (int count = 0;;)
            {
                i = skipSpace (i);
                if (startsWith (i, "/>"))
                {
                    i += 2;
                    break;
                }
                if (at (i) == '>')
                {
                    ++i;
                    if (++depth > Limits::nestingDepth)
                        return false;
                    break;
                }
                if (i >= text.size())
                    break; // the text ends inside the tag
                if (! isNameByte (at (i)))
                    return false;
                if (++count > Limits::attributesPerElement)
                    return false;
                i = skipSpace (skipName (i));
                if (at (i) != '=')
                    return false;
                i = skipSpace (i + 1);
                const auto quote = at (i);
                if (quote != '"' && quote != '\'')
                    return false;
                i = after (i + 1, std::string_view (&quote, 1));
            }
        }
    }
    return true;
}

// The text inside copyXmlToBinary's envelope (a magic number, the text's length, the text), checked
// for what JUCE's reader cannot take safely. The text ends at its first zero byte. Zero bytes may
// pad it, but nothing else may follow: the reader steps over a zero byte that cuts a numeric
// character reference short ("&#x41" then 0) and reads on behind it, where the checks would not.
bool holdsReadableText (const void* data, int sizeInBytes)
{
    if (sizeInBytes <= 8)
        return true; // getXmlFromBinary reads no text then
    if (data == nullptr)
        return false;
    const auto declared = static_cast<int> (juce::ByteOrder::littleEndianInt (juce::addBytesToPointer (data, 4)));
    const auto length = std::max (0, std::min (sizeInBytes - 8, declared));
    const std::string_view whole (static_cast<const char*> (data) + 8, static_cast<std::size_t> (length));
    const auto end = std::min (whole.find ('\0'), whole.size());
    if (whole.find_first_not_of ('\0', end) != std::string_view::npos)
        return false;
    const auto text = whole.substr (0, end);
    return isWellFormedText (text.data(), static_cast<int> (text.size())) && hasAcceptableShape (text);
}

// ValueTree::fromXml decodes an attribute named "base64:…" that holds "<count>.<characters>" into
// a block of <count> bytes, which it allocates before decoding: a count that is negative or beyond
// what the characters can hold would have it allocate without bound. The count is read as JUCE
// reads it; the characters carry 6 bits each.
bool holdsBoundedBase64 (const juce::XmlElement& element)
{
    for (int i = 0; i < element.getNumAttributes(); ++i)
    {
        if (! element.getAttributeName (i).startsWith ("base64:"))
            continue;
        const auto& value = element.getAttributeValue (i);
        const auto dot = value.indexOfChar ('.');
        if (dot < 0)
            continue; // kept as text
        const auto count = value.substring (0, dot).getIntValue();
        const auto characters = value.length() - dot - 1;
        if (count < 0 || static_cast<std::int64_t> (count) > static_cast<std::int64_t> (characters) * 3 / 4 + 1)
            return false;
    }
    for (const auto* child : element.getChildIterator())
        if (! holdsBoundedBase64 (*child))
            return false;
    return true;
}

// A repeated attribute name makes a text that is not XML, though JUCE's reader takes it: the value
// tree would hold both copies, and saving would write the one that loading ignored back out. The
// tree is checked rather than the XML, as it holds what loading uses ("base64:" prefixes already
// removed from the names). Names are pooled, so one pointer stands for each distinct name.
bool hasRepeatedProperties (const juce::ValueTree& tree)
{
    std::unordered_set<const void*> names;
    names.reserve (static_cast<std::size_t> (tree.getNumProperties()));
    for (int i = 0; i < tree.getNumProperties(); ++i)
        if (! names.insert (tree.getPropertyName (i).getCharPointer().getAddress()).second)
            return true;
    for (const auto& child : tree)
        if (hasRepeatedProperties (child))
            return true;
    return false;
}
} // namespace

void KeyProcessor::getStateInformation (juce::MemoryBlock& destination)
{
    announceIfPending();

    auto tree = valueTreeState.copyState();
    for (auto* p : parameters())
    {
        auto child = tree.getChildWithProperty ("id", p->getParameterID());
        if (child.isValid())
            child.setProperty ("value", p->convertFrom0to1 (p->getValue()), nullptr);
    }
    tree.setProperty ("schema_version", 2, nullptr);
    tree.setProperty ("factory_program", currentProgram.load(), nullptr);
    link.saveTo (tree);

    if (const auto xml = tree.createXml())
        copyXmlToBinary (*xml, destination);
}

void KeyProcessor::setStateInformation (const void* data, int sizeInBytes)
{
    if (! holdsReadableText (data, sizeInBytes))
        return;

    const auto xml = getXmlFromBinary (data, sizeInBytes);
    if (xml == nullptr || ! xml->hasTagName (stateType) || ! holdsBoundedBase64 (*xml))
        return;

    auto tree = juce::ValueTree::fromXml (*xml);
    if (hasRepeatedProperties (tree))
        return;

    const int version = tree.getProperty ("schema_version", 0);
    if (version != 1 && version != 2)
        return;

    // Documents that lack a parameter, or hold NaN for it ("nan"), get its default. NaN survives
    // every range conversion and would be saved again as it came; infinities and other numbers are
    // brought into range by the parameter.
    for (auto* p : parameters())
    {
        auto child = tree.getChildWithProperty ("id", p->getParameterID());
        if (! child.isValid())
        {
            child = juce::ValueTree ("PARAM");
            child.setProperty ("id", p->getParameterID(), nullptr);
            tree.appendChild (child, nullptr);
        }
        if (! child.hasProperty ("value") || std::isnan (static_cast<double> (child.getProperty ("value"))))
            child.setProperty ("value", p->convertFrom0to1 (p->getDefaultValue()), nullptr);
    }

    // Documents of the first version predate Auto: they always named the key by hand.
    if (version == 1)
        tree.getChildWithProperty ("id", manualOverrideId).setProperty ("value", 1, nullptr);

    currentProgram.store (juce::jlimit (0, getNumPrograms() - 1, static_cast<int> (tree.getProperty ("factory_program", 0))));

    link.loadFrom (tree);
    valueTreeState.replaceState (tree);

    for (auto* p : parameters())
    {
        const auto child = tree.getChildWithProperty ("id", p->getParameterID());
        if (child.isValid())
            p->setValueNotifyingHost (p->convertTo0to1 (static_cast<float> (child.getProperty ("value", 0.0f))));
    }
}
