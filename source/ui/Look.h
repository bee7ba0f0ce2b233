#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace hvl::ui
{
// The suite's palette, shared by the look, the header strip and the editors.
namespace palette
{
inline const juce::Colour background { 0xff10151du };
inline const juce::Colour panel { 0xff18202cu };
inline const juce::Colour buttonFill { 0xff222d3du };
inline const juce::Colour outline { 0xff314057u };
inline const juce::Colour well { 0xff0b0f15u };
inline const juce::Colour text { 0xffe8edf4u };
inline const juce::Colour mutedText { 0xff93a1b5u };
inline const juce::Colour accent { 0xff65e5bdu };
inline const juce::Colour warningAmber { 0xffffb454u }; // editors only
inline const juce::Colour black { 0xff000000u };
inline const juce::Colour transparent { 0x00000000u };
} // namespace palette

// A font of the look's default typeface.
juce::Font lookFont (float height, bool bold, float extraKerning = 0.0f);

// Makes a text fit a width: first takes extra kerning away in steps of 0.02 (not below 0), then
// lowers the height in steps of 0.5 (not below 11). A text that already fits keeps its font.
juce::Font fitFontToWidth (juce::Font font, const juce::String& text, float width);

// Where a tooltip of the given size goes: left of the pointer when the pointer is right of the
// parent's centre, else right of it; above when below the centre, else below; then kept inside
// the parent area.
juce::Rectangle<int> placeTooltip (int width, int height, juce::Point<int> pointer, juce::Rectangle<int> parentArea);

// The float rectangle (x + 0.5, y + 0.5, w - 1, h - 1) of a component's local bounds, never negative.
juce::Rectangle<float> insetFrame (juce::Rectangle<int> bounds);

// The suite's dark look with a mint accent. A text button whose component property "led" is true
// is drawn as a toggle with an indicator dot at its right end instead of changing its fill.
class Look : public juce::LookAndFeel_V4
{
public:
    Look();

    static constexpr const char* ledProperty = "led";

    void drawButtonBackground (juce::Graphics&, juce::Button&, const juce::Colour& backgroundColour,
                               bool shouldDrawButtonAsHighlighted, bool shouldDrawButtonAsDown) override;
    juce::Font getTextButtonFont (juce::TextButton&, int buttonHeight) override;
    void drawButtonText (juce::Graphics&, juce::TextButton&,
                         bool shouldDrawButtonAsHighlighted, bool shouldDrawButtonAsDown) override;

    void drawPopupMenuBackground (juce::Graphics&, int width, int height) override;
    juce::Font getPopupMenuFont() override;

    void drawComboBox (juce::Graphics&, int width, int height, bool isButtonDown,
                       int buttonX, int buttonY, int buttonW, int buttonH, juce::ComboBox&) override;
    juce::Font getComboBoxFont (juce::ComboBox&) override;
    void positionComboBoxText (juce::ComboBox&, juce::Label&) override;

    void drawLabel (juce::Graphics&, juce::Label&) override;

    juce::Rectangle<int> getTooltipBounds (const juce::String& tipText, juce::Point<int> screenPos,
                                           juce::Rectangle<int> parentArea) override;
    void drawTooltip (juce::Graphics&, const juce::String& text, int width, int height) override;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (Look)
};
} // namespace hvl::ui
