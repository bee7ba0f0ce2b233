// Load time of a saved state: the text of a document read into its value tree by expat
// (stateReader::fromEnvelope) beside the path it replaced, kept here only for this comparison:
// a pre-scan of the text guarding JUCE's XmlDocument, then ValueTree::fromXml. Prints the time per
// load of each, for the document a fresh instance saves and for a larger one a newer version might
// write, the ratio of the new path to the old, and the time of a whole setStateInformation (CPU
// time of the fastest rounds).
#include "processor/KeyProcessor.h"
#include "processor/StateReader.h"

#include <juce_events/juce_events.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace legacy
{
struct Limits
{
    static constexpr int textBytes = 1 << 20;
    static constexpr int nestingDepth = 32;
    static constexpr int elements = 256;
    static constexpr int attributesPerElement = 256;
    static constexpr int attributes = 4096;
};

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
//  - more than the limits of Limits.
// These are found wherever they appear (inside quotes and comments too): where the reader's own
// reading of a text differs from a simple one (an entity reference in a quoted value is read up to
// its ';', past the quote), they still hold, and the counts bound the reader's recursion and work.
// Nesting depth and attributes per element follow the reader's grammar, which covers the
// documents a host really stores.
bool hasAcceptableShape (std::string_view text)
{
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

// The old loading up to the tree.
juce::ValueTree read (const void* data, int sizeInBytes)
{
    if (! holdsReadableText (data, sizeInBytes))
        return {};
    const auto xml = juce::AudioProcessor::getXmlFromBinary (data, sizeInBytes);
    if (xml == nullptr || ! xml->hasTagName (KeyProcessor::stateType) || ! holdsBoundedBase64 (*xml))
        return {};
    auto tree = juce::ValueTree::fromXml (*xml);
    if (hasRepeatedProperties (tree))
        return {};
    return tree;
}
} // namespace legacy

namespace
{
juce::MemoryBlock savedBy (KeyProcessor& p)
{
    juce::MemoryBlock block;
    p.getStateInformation (block);
    return block;
}

// A document as a newer version might write it: the plug-in's own, with 40 elements of history
// of 4 attributes each below it.
juce::MemoryBlock larger (KeyProcessor& p)
{
    auto tree = juce::ValueTree::fromXml (*juce::AudioProcessor::getXmlFromBinary (savedBy (p).getData(), static_cast<int> (savedBy (p).getSize())));
    juce::ValueTree history ("HISTORY");
    for (int i = 0; i < 40; ++i)
    {
        juce::ValueTree entry ("SECTION");
        entry.setProperty ("start", i * 12.5, nullptr);
        entry.setProperty ("key", i % 24, nullptr);
        entry.setProperty ("confidence", 0.75, nullptr);
        entry.setProperty ("name", "verse & chorus <" + juce::String (i) + ">", nullptr);
        history.appendChild (entry, nullptr);
    }
    tree.appendChild (history, nullptr);
    juce::MemoryBlock block;
    juce::AudioProcessor::copyXmlToBinary (*tree.createXml(), block);
    return block;
}

// CPU time of this thread, in microseconds: on a busy machine, time the thread spent waiting for a
// core is not counted.
double threadMicroseconds()
{
    timespec t {};
    clock_gettime (CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double> (t.tv_sec) * 1e6 + static_cast<double> (t.tv_nsec) * 1e-3;
}

// Microseconds per call of `load`: the fastest of 15 rounds of `loads` calls.
template <class Load>
double microsecondsPerLoad (Load&& load, int loads)
{
    double best = 1e300;
    for (int round = 0; round < 15; ++round)
    {
        const auto start = threadMicroseconds();
        for (int i = 0; i < loads; ++i)
            load();
        best = std::min (best, (threadMicroseconds() - start) / loads);
    }
    return best;
}

void compare (const char* what, const juce::MemoryBlock& block)
{
    const auto* data = block.getData();
    const auto size = static_cast<int> (block.getSize());
    if (! legacy::read (data, size).isEquivalentTo (stateReader::fromEnvelope (data, size)))
        std::printf ("%s: the two paths give different trees\n", what);

    // The two paths take turns, three times, so that both meet the same moments of a busy machine.
    int kept = 0;
    double old = 1e300, now = 1e300;
    for (int turn = 0; turn < 3; ++turn)
    {
        old = std::min (old, microsecondsPerLoad ([&] { kept += legacy::read (data, size).getNumChildren(); }, 1000));
        now = std::min (now, microsecondsPerLoad ([&] { kept += stateReader::fromEnvelope (data, size).getNumChildren(); }, 1000));
    }
    std::printf ("%s (%d bytes): pre-scan and JUCE's reader %.1f us, expat %.1f us, ratio %.2f%s\n", what, size, old, now,
                 now / old, kept < 0 ? " " : "");
}
} // namespace

int main()
{
    const juce::ScopedJuceInitialiser_GUI juce;
    KeyProcessor p;
    const auto fresh = savedBy (p);
    compare ("the document a fresh instance saves", fresh);
    compare ("a document with 40 more elements", larger (p));

    const auto whole = microsecondsPerLoad ([&] { p.setStateInformation (fresh.getData(), static_cast<int> (fresh.getSize())); }, 500);
    std::printf ("setStateInformation of the document a fresh instance saves: %.1f us\n", whole);
    return 0;
}
