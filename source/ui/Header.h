#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace hvl::ui
{
// The optional child components of a header strip. An empty slot takes no room and draws nothing.
struct HeaderSlots
{
    juce::Component* bypass = nullptr; // at the right end
    juce::Component* link = nullptr;   // left of the bypass button
};

// Headers narrower than this are drawn at the compact scale.
inline constexpr int headerWideFrom = 1100;
inline constexpr float headerCompactScale = 0.82f;

float headerScale (int headerWidth) noexcept;

// Fonts of the brand word and of the header title at a scale.
juce::Font brandFont (float scale);
juce::Font headerTitleFont (float scale);

// Width of the brand block (glyph, gap and brand word) at a scale.
int brandWidth (float scale);

// The brand glyph, drawn into a square area.
void paintBrandIcon (juce::Graphics&, juce::Rectangle<float> square);

// The brand glyph followed by the brand word, vertically centred in the area.
void paintBrandMark (juce::Graphics&, juce::Rectangle<int> area, float scale);

// Whether the brand word is shown in mixed case ("Brackmoor Audio") rather than capitals: decided
// once per process from the default typeface's glyph widths.
bool brandUsesMixedCase();

// Places the slot components in a 32-pixel row of the header rectangle.
void layoutHeader (juce::Rectangle<int> header, const juce::String& title, const HeaderSlots& slots);

// Draws the header frame, the brand mark, the separator and the product title.
void paintHeader (juce::Graphics&, juce::Rectangle<int> header, const juce::String& title);
} // namespace hvl::ui
