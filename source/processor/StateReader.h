#pragma once

#include <juce_data_structures/juce_data_structures.h>

#include <string_view>

// Reads the XML text of a saved state into a value tree, with expat: a parser made for hostile
// input that reads iteratively (no recursion on nesting), refuses text that is not well-formed XML
// and never reads beyond the text it is given.
//
// The tree is the one ValueTree::fromXml gives: element names as types, attributes as string
// properties in their order, children in theirs; text, comments and processing instructions are
// left out. An attribute named "base64:…" is a property of that name holding its text, never
// decoded. Reading stops at the end of the root element: what follows it is not read.
//
// Refused (an invalid tree): text that is not well-formed XML, a document type declaration (a saved
// state never has one; refusing it shuts out every entity), and a document beyond the limits.
namespace stateReader
{
struct Limits
{
    static constexpr int textBytes = 1 << 20; // the XML text inside the binary envelope
    static constexpr int nestingDepth = 32;   // element levels, the root being level 1
    static constexpr int elements = 256;      // in the whole document
    static constexpr int attributesPerElement = 256;
    static constexpr int attributes = 4096; // in the whole document
};

// The tree of an XML text (UTF-8, whatever its declaration says; white space before it is skipped).
juce::ValueTree fromText (std::string_view text);

// The tree of the text inside copyXmlToBinary's envelope: a magic number, the text's length, the
// text. The text ends at that length, at the end of the data or at its first zero byte, whichever
// comes first, so that zero padding after it still loads.
juce::ValueTree fromEnvelope (const void* data, int sizeInBytes);
} // namespace stateReader
