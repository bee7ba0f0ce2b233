#include "processor/KeyProcessor.h"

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
    const auto xml = getXmlFromBinary (data, sizeInBytes);
    if (xml == nullptr || ! xml->hasTagName (stateType))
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
