#include "processor/KeyProcessor.h"
#include "processor/StateReader.h"

#include <cmath>

// Saved state: the parameter tree as XML with a schema version and the program index.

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
    // The root's name is compared ignoring case, as JUCE's XmlElement::hasTagName did when states
    // were read through it: a document that loaded then loads now.
    auto tree = stateReader::fromEnvelope (data, sizeInBytes);
    if (! tree.isValid() || ! tree.getType().toString().equalsIgnoreCase (stateType))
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
