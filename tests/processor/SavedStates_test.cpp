// Documents this plug-in and its earlier versions wrote, and the forms a host or a hand may give
// them, load to the state they always loaded to. Each file in saved-states/ holds a document's text
// (those named "-written" exactly as JUCE's writer wrote them); its .expected file holds the five
// parameter values and the program after loading it, then the document saved again, both as the
// loader before expat gave them.
#include "ProcessorFixture.h"

#include <gtest/gtest.h>

namespace
{
const juce::File folder (BRACKMOOR_SAVED_STATES);

// copyXmlToBinary's envelope around a text, with `padding` zero bytes after the terminator.
juce::MemoryBlock envelope (const juce::MemoryBlock& text, std::size_t padding)
{
    juce::MemoryBlock block;
    juce::MemoryOutputStream out (block, false);
    out.writeInt (0x21324356);
    out.writeInt (static_cast<int> (text.getSize()));
    out.write (text.getData(), text.getSize());
    out.writeRepeatedByte (0, 1 + padding);
    return block;
}

juce::String textOf (const juce::MemoryBlock& block)
{
    return juce::String::fromUTF8 (static_cast<const char*> (block.getData()) + 8, static_cast<int> (block.getSize()) - 9);
}

juce::String loadedState (KeyProcessor& p)
{
    juce::String line;
    for (auto* param : p.parameters())
        line << param->getParameterID() << "=" << juce::String (param->getValue(), 6) << " ";
    return line << "program=" << p.getCurrentProgram();
}
} // namespace

TEST (SavedStates, LoadAsBeforeAndSaveTheSameDocument)
{
    const auto documents = folder.findChildFiles (juce::File::findFiles, false, "*.xml");
    ASSERT_FALSE (documents.isEmpty());
    for (const auto& file : documents)
    {
        SCOPED_TRACE (file.getFileName());
        juce::MemoryBlock text;
        ASSERT_TRUE (file.loadFileAsData (text));
        const auto expected = juce::StringArray::fromLines (file.withFileExtension ("expected").loadFileAsString());
        ASSERT_GE (expected.size(), 2);

        for (const auto padding : { std::size_t { 0 }, std::size_t { 7 } })
        {
            KeyProcessor p;
            const auto input = envelope (text, padding);
            p.setStateInformation (input.getData(), static_cast<int> (input.getSize()));
            EXPECT_EQ (loadedState (p), expected[0]);

            juce::MemoryBlock again;
            p.getStateInformation (again);
            EXPECT_EQ (textOf (again), expected[1]);
        }
    }
}
