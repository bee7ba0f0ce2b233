#include "processor/KeyProcessor.h"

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
        if (lead == 0)
            return true; // the reader stops here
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

// JUCE's reader skips a processing instruction ("<?...?>") inside an element as if it were white
// space, then steps back before it to read the element's text, and loops for ever when text
// follows it. This plug-in writes one only as the declaration in front of the root element.
bool hasInstructionInsideRoot (const char* text, int length)
{
    bool insideRoot = false;
    for (int i = 0; i + 1 < length && text[i] != 0; ++i)
    {
        if (text[i] != '<')
            continue;
        if (text[i + 1] == '?')
        {
            if (insideRoot)
                return true;
        }
        else if (text[i + 1] != '!')
        {
            insideRoot = true;
        }
    }
    return false;
}

// The text inside copyXmlToBinary's envelope (a magic number, the text's length, the text), checked
// for what JUCE's reader cannot take safely.
bool holdsReadableText (const void* data, int sizeInBytes)
{
    if (sizeInBytes <= 8)
        return true; // getXmlFromBinary reads no text then
    if (data == nullptr)
        return false;
    const auto declared = static_cast<int> (juce::ByteOrder::littleEndianInt (juce::addBytesToPointer (data, 4)));
    const auto* text = static_cast<const char*> (data) + 8;
    const auto length = std::min (sizeInBytes - 8, declared);
    return isWellFormedText (text, length) && ! hasInstructionInsideRoot (text, length);
}

// A repeated attribute name makes a text that is not XML, though JUCE's reader takes it: the value
// tree would hold both copies, and saving would write the one that loading ignored back out.
bool hasRepeatedAttributes (const juce::XmlElement& element)
{
    juce::StringArray names;
    for (int i = 0; i < element.getNumAttributes(); ++i)
        if (! names.addIfNotAlreadyThere (element.getAttributeName (i)))
            return true;
    for (const auto* child : element.getChildIterator())
        if (hasRepeatedAttributes (*child))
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
    if (xml == nullptr || ! xml->hasTagName (stateType) || hasRepeatedAttributes (*xml))
        return;

    auto tree = juce::ValueTree::fromXml (*xml);
    const int version = tree.getProperty ("schema_version", 0);
    if (version != 1 && version != 2)
        return;

    // Documents that lack a parameter get its default.
    for (auto* p : parameters())
    {
        if (! tree.getChildWithProperty ("id", p->getParameterID()).isValid())
        {
            juce::ValueTree child ("PARAM");
            child.setProperty ("id", p->getParameterID(), nullptr);
            child.setProperty ("value", p->convertFrom0to1 (p->getDefaultValue()), nullptr);
            tree.appendChild (child, nullptr);
        }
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
