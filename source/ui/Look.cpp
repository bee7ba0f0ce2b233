/*
 * Gives the JUCE controls one shared appearance and supplies the font and geometry helpers it
 * rests on. The constructor fills the colour table; the draw methods read it through findColour()
 * or take palette colours directly. Button texts and one-line labels pass through fitFontToWidth()
 * before they are drawn. Two pairs of methods must stay in agreement: positionComboBoxText()
 * leaves room for the arrow of drawComboBox(), and getTooltipBounds() sizes the window that
 * drawTooltip() fills.
 */
#include "ui/Look.h"

namespace hvl::ui
{
namespace
{
bool isLed (const juce::Component& c)
{
    // A button without the property counts as not led, so ordinary buttons need no setting.
    return static_cast<bool> (c.getProperties().getWithDefault (Look::ledProperty, false));
}

constexpr float tooltipFontHeight = 13.0f;
constexpr float tooltipMaxWidth = 400.0f;

// Used for measuring and for drawing, so that both break the text at the same places. Lines are
// balanced within 400 pixels, which avoids a long line followed by a single word.
juce::TextLayout tooltipLayout (const juce::String& text)
{
    juce::AttributedString s;
    s.setJustification (juce::Justification::centredLeft);
    s.append (text, lookFont (tooltipFontHeight, false), palette::text);

    juce::TextLayout layout;
    layout.createLayoutWithBalancedLineLengths (s, tooltipMaxWidth);
    return layout;
}
} // namespace

juce::Font lookFont (float height, bool bold, float extraKerning)
{
    return juce::Font (juce::FontOptions (height, bold ? juce::Font::bold : juce::Font::plain))
        .withExtraKerningFactor (extraKerning);
}

// Narrows a one-line text in two stages: first the extra letter spacing is given back in steps of
// 0.02, then the height shrinks in steps of 0.5 down to 11. The std::max calls make both loops
// land on their limits and end. A text that is still too wide comes back at those limits, so
// callers draw it with drawFittedText(), which can squeeze it further. A font already below 11
// keeps its height.
juce::Font fitFontToWidth (juce::Font font, const juce::String& text, float width)
{
    auto measured = juce::GlyphArrangement::getStringWidth (font, text);

    while (measured > width && font.getExtraKerningFactor() > 0.0f)
    {
        font = font.withExtraKerningFactor (std::max (0.0f, font.getExtraKerningFactor() - 0.02f));
        measured = juce::GlyphArrangement::getStringWidth (font, text);
    }

    while (measured > width && font.getHeight() > 11.0f)
    {
        font = font.withHeight (std::max (11.0f, font.getHeight() - 0.5f));
        measured = juce::GlyphArrangement::getStringWidth (font, text);
    }

    return font;
}

// Puts the tip on the side of the pointer that has more room. In an 800 x 600 area with the
// pointer at (700, 500), a 200 x 40 tip goes to x = 700 - 200 - 12 = 488 and y = 500 - 40 - 6 =
// 454; with the pointer at (100, 100) it goes to (124, 106). The last step pulls a tip that would
// stick out back into the area.
juce::Rectangle<int> placeTooltip (int width, int height, juce::Point<int> pointer, juce::Rectangle<int> parentArea)
{
    const int x = pointer.x > parentArea.getCentreX() ? pointer.x - width - 12 : pointer.x + 24;
    const int y = pointer.y > parentArea.getCentreY() ? pointer.y - height - 6 : pointer.y + 6;
    return juce::Rectangle<int> (x, y, width, height).constrainedWithin (parentArea);
}

// A stroke is centred on its path, so a one-pixel outline stays sharp only when the path runs
// through pixel centres. Bounds of 80 x 24 at the origin become 79 x 23 at (0.5, 0.5). Empty
// bounds give a size of 0 instead of -1.
juce::Rectangle<float> insetFrame (juce::Rectangle<int> bounds)
{
    return { static_cast<float> (bounds.getX()) + 0.5f, static_cast<float> (bounds.getY()) + 0.5f,
             static_cast<float> (std::max (bounds.getWidth() - 1, 0)),
             static_cast<float> (std::max (bounds.getHeight() - 1, 0)) };
}

//==================================================================================================
Look::Look()
{
    using namespace palette;
    // These are defaults: a component that sets the same colour id on itself keeps its own colour.
    setColour (juce::ResizableWindow::backgroundColourId, background);
    setColour (juce::Slider::rotarySliderFillColourId, accent);
    setColour (juce::Slider::trackColourId, accent);
    setColour (juce::Slider::textBoxTextColourId, text);
    // Transparent outline and background leave a slider's value as bare text.
    setColour (juce::Slider::textBoxOutlineColourId, transparent);
    setColour (juce::Slider::textBoxBackgroundColourId, transparent);
    setColour (juce::Slider::textBoxHighlightColourId, accent.withAlpha (0.35f));
    setColour (juce::Label::textColourId, text);
    setColour (juce::TextEditor::backgroundColourId, well);
    setColour (juce::TextEditor::textColourId, text);
    setColour (juce::TextEditor::outlineColourId, outline);
    setColour (juce::TextEditor::focusedOutlineColourId, accent);
    setColour (juce::ComboBox::backgroundColourId, well);
    setColour (juce::ComboBox::outlineColourId, outline);
    setColour (juce::ComboBox::textColourId, text);
    setColour (juce::ComboBox::arrowColourId, mutedText);
    setColour (juce::ComboBox::focusedOutlineColourId, accent);
    setColour (juce::PopupMenu::backgroundColourId, well);
    setColour (juce::PopupMenu::textColourId, text);
    setColour (juce::PopupMenu::headerTextColourId, mutedText);
    setColour (juce::PopupMenu::highlightedBackgroundColourId, accent.withAlpha (0.14f));
    setColour (juce::PopupMenu::highlightedTextColourId, accent);
    setColour (juce::TextButton::buttonColourId, buttonFill);
    setColour (juce::TextButton::buttonOnColourId, accent);
    setColour (juce::TextButton::textColourOffId, text.withAlpha (0.82f));
    // The on fill is the accent colour, so the text on it switches to the background colour.
    setColour (juce::TextButton::textColourOnId, background);
    setColour (juce::ToggleButton::textColourId, text);
    setColour (juce::ToggleButton::tickColourId, accent);
    setColour (juce::ToggleButton::tickDisabledColourId, outline);
    setColour (juce::TooltipWindow::backgroundColourId, buttonFill);
    setColour (juce::TooltipWindow::textColourId, text);
    setColour (juce::TooltipWindow::outlineColourId, outline);
    setColour (juce::ScrollBar::thumbColourId, outline.brighter (0.2f));
}

//==================================================================================================
void Look::drawButtonBackground (juce::Graphics& g, juce::Button& button, const juce::Colour& backgroundColour,
                                 bool highlighted, bool down)
{
    const auto frame = insetFrame (button.getLocalBounds());
    // Half the height is the largest radius that fits, so a 10-pixel frame gets 5 instead of 6.
    const float corner = std::min (frame.getHeight() / 2.0f, 6.0f);

    const bool led = isLed (button);
    const bool on = button.getToggleState();
    // Lit means that the fill shows the on state; a led button can be on without being lit.
    const bool lit = on && ! led;
    const auto onColour = button.findColour (juce::TextButton::buttonOnColourId);

    // JUCE hands a toggled-on button its on colour as the background; a led button keeps its
    // normal fill and shows its state with the dot instead.
    const auto normal = led ? button.findColour (juce::TextButton::buttonColourId) : backgroundColour;
    auto base = lit ? onColour : normal;
    if (highlighted)
        base = base.brighter (0.08f);
    if (down)
        base = base.darker (0.12f);

    if (lit)
    {
        // The faint, slightly larger shape is drawn first so that the button's own fill covers its
        // middle.
        g.setColour (onColour.withAlpha (0.18f));
        g.fillRoundedRectangle (frame.expanded (2.0f), corner + 2.0f);
        g.setGradientFill (juce::ColourGradient::vertical (base.brighter (0.12f), frame.getY(),
                                                           base.darker (0.1f), frame.getBottom()));
    }
    else
    {
        g.setGradientFill (juce::ColourGradient::vertical (base.brighter (0.05f), frame.getY(),
                                                           base.darker (0.18f), frame.getBottom()));
    }
    g.fillRoundedRectangle (frame, corner);

    const bool focused = button.hasKeyboardFocus (false);
    juce::Colour edge;
    // The first match wins: keyboard focus outranks the on state, which outranks hover.
    if (focused)
        edge = palette::accent;
    else if (led && on)
        edge = onColour.withAlpha (0.8f);
    else if (lit)
        edge = base.brighter (0.2f);
    else if (highlighted)
        edge = palette::outline.brighter (0.35f);
    else
        edge = palette::outline;

    g.setColour (edge);
    g.drawRoundedRectangle (frame, corner, focused ? 1.6f : 1.0f);

    if (led)
    {
        // On a button of 80 x 24 the frame is 23 high, so the dot measures 23 * 0.42 = 9.7 and,
        // with a corner of 6, starts at x = 79.5 - 6 - 4 - 9.7, about 59.8. The halo of a lit dot
        // reaches 3 pixels further.
        const float d = std::min (frame.getHeight() * 0.42f, 12.0f);
        const juce::Rectangle<float> dot (frame.getRight() - corner - 4.0f - d, frame.getCentreY() - d / 2.0f, d, d);
        if (on)
        {
            g.setColour (onColour.withAlpha (0.3f));
            g.fillEllipse (dot.expanded (3.0f));
            g.setColour (onColour);
        }
        else
        {
            g.setColour (palette::outline.brighter (0.15f));
        }
        g.fillEllipse (dot);
    }
}

juce::Font Look::getTextButtonFont (juce::TextButton& button, int buttonHeight)
{
    // Half the button height, held between 12 and 14: a height of 26 gives 13. A toggled-on button
    // turns bold and so needs more width, which drawButtonText() allows for by fitting the text.
    return lookFont (juce::jlimit (12.0f, 14.0f, static_cast<float> (buttonHeight) * 0.5f), button.getToggleState());
}

void Look::drawButtonText (juce::Graphics& g, juce::TextButton& button, bool, bool)
{
    const bool led = isLed (button);
    const bool on = button.getToggleState();
    const bool lit = on && ! led;

    // A lit button has its own colour for text on the on fill. A led button keeps its normal fill,
    // so there the on colour goes to the text.
    auto colour = button.findColour (lit ? juce::TextButton::textColourOnId
                                         : (led && on ? juce::TextButton::buttonOnColourId
                                                      : juce::TextButton::textColourOffId));
    colour = colour.withMultipliedAlpha (button.isEnabled() ? 1.0f : 0.45f);

    auto area = juce::Rectangle<int> (6, 0, std::max (button.getWidth() - 12, 0), button.getHeight());
    // Keeps the text clear of the dot. At 80 x 24 the area runs from x = 6 to 74 and loses 22, so
    // the text ends at 52, left of the dot and its halo.
    if (led)
        area.removeFromRight (std::min (22, button.getHeight()));

    const auto text = button.getButtonText();
    // Spacing and height give way first; drawFittedText() then squeezes the letters, to 80 percent
    // at the least.
    g.setFont (fitFontToWidth (getTextButtonFont (button, button.getHeight()), text, static_cast<float> (area.getWidth())));
    g.setColour (colour);
    g.drawFittedText (text, area, juce::Justification::centred, 1, 0.8f);
}

//==================================================================================================
void Look::drawPopupMenuBackground (juce::Graphics& g, int width, int height)
{
    g.fillAll (findColour (juce::PopupMenu::backgroundColourId));
    g.setColour (palette::outline);
    g.drawRect (0, 0, width, height, 1);
}

juce::Font Look::getPopupMenuFont()
{
    return lookFont (14.0f, false);
}

//==================================================================================================
void Look::drawComboBox (juce::Graphics& g, int width, int height, bool, int, int, int, int, juce::ComboBox& box)
{
    // The unnamed arguments include JUCE's rectangle for the arrow button; here the arrow's place
    // follows from the frame instead.
    const auto frame = insetFrame ({ 0, 0, width, height });
    const float h1 = frame.getHeight();
    const float corner = std::min (h1 / 2.0f, 6.0f);

    g.setGradientFill (juce::ColourGradient::vertical (palette::well.brighter (0.06f), 0.0f, palette::well, h1 + 0.5f));
    g.fillRoundedRectangle (frame, corner);

    // Passing true counts focus held by a child, such as the box's own label. An open popup keeps
    // the box marked while the menu is up.
    const bool active = box.hasKeyboardFocus (true) || box.isPopupActive();
    if (active)
        g.setColour (palette::accent);
    else
        g.setColour (box.isMouseOver (true) ? palette::outline.brighter (0.35f) : palette::outline);
    g.drawRoundedRectangle (frame, corner, active ? 1.4f : 1.0f);

    // The arrow is 2a wide and a high. In a box 28 high, h1 is 27 and a is 4.32; from a height of
    // about 32 on, a stays at 5. Adding 0.5 to cy makes up for the frame starting half a pixel
    // down.
    const float a = std::min (h1 * 0.16f, 5.0f);
    const float cx = frame.getRight() - 14.0f;
    const float cy = h1 / 2.0f + 0.5f;
    juce::Path arrow;
    arrow.startNewSubPath (cx - a, cy - a / 2.0f);
    arrow.lineTo (cx, cy + a / 2.0f);
    arrow.lineTo (cx + a, cy - a / 2.0f);

    if (! box.isEnabled())
        g.setColour (palette::mutedText);
    else if (active)
        g.setColour (palette::accent);
    else
        g.setColour (palette::text.withAlpha (0.8f));
    g.strokePath (arrow, juce::PathStrokeType (1.6f, juce::PathStrokeType::curved, juce::PathStrokeType::rounded));
}

juce::Font Look::getComboBoxFont (juce::ComboBox& box)
{
    return lookFont (juce::jlimit (12.0f, 15.0f, static_cast<float> (box.getHeight()) * 0.5f), false);
}

void Look::positionComboBoxText (juce::ComboBox& box, juce::Label& label)
{
    // The text ends 24 pixels before the right edge. The arrow is centred 14.5 pixels from that
    // edge and reaches at most 5 to the left, plus its line width, so the two do not meet.
    label.setBounds (10, 1, box.getWidth() - 34, box.getHeight() - 2);
    // drawLabel() uses the font stored in the label, so the box font has to be set there.
    label.setFont (getComboBoxFont (box));
}

//==================================================================================================
void Look::drawLabel (juce::Graphics& g, juce::Label& label)
{
    // During editing the text sits in an editor inside the label, so the base class does the
    // drawing.
    if (label.isBeingEdited())
    {
        LookAndFeel_V4::drawLabel (g, label);
        return;
    }

    const auto text = label.getText();
    const auto area = label.getBorderSize().subtractedFrom (label.getLocalBounds());
    auto font = label.getFont();
    // Counts the whole lines that fit, with at least one: a 12-pixel font gets one line in a
    // height of 23 and two in 24.
    const int lines = std::max (1, static_cast<int> (static_cast<float> (area.getHeight()) / font.getHeight()));
    const float alpha = label.isEnabled() ? 1.0f : 0.5f;

    g.fillAll (label.findColour (juce::Label::backgroundColourId));

    // Fitting measures the text as a single line, so it would shrink a text that can wrap for no
    // reason.
    if (lines == 1)
        font = fitFontToWidth (font, text, static_cast<float> (area.getWidth()));

    g.setColour (label.findColour (juce::Label::textColourId).withMultipliedAlpha (alpha));
    g.setFont (font);
    g.drawFittedText (text, area, label.getJustificationType(), lines, label.getMinimumHorizontalScale());

    g.setColour (label.findColour (juce::Label::outlineColourId).withMultipliedAlpha (alpha));
    g.drawRect (label.getLocalBounds());
}

//==================================================================================================
juce::Rectangle<int> Look::getTooltipBounds (const juce::String& tipText, juce::Point<int> screenPos,
                                             juce::Rectangle<int> parentArea)
{
    const auto layout = tooltipLayout (tipText);
    // The padding of 18 and 14 is 2 more than the 16 and 12 that drawTooltip() takes off, which
    // covers the fraction lost in the casts. A layout of 200.6 x 31.2 gives a window of 218 x 45
    // and a text area of 202 x 33.
    return placeTooltip (static_cast<int> (layout.getWidth() + 18.0f), static_cast<int> (layout.getHeight() + 14.0f),
                         screenPos, parentArea);
}

void Look::drawTooltip (juce::Graphics& g, const juce::String& text, int width, int height)
{
    const auto w = static_cast<float> (width);
    const auto h = static_cast<float> (height);

    g.setColour (palette::buttonFill);
    g.fillRoundedRectangle (0.0f, 0.0f, w, h, 5.0f);
    g.setColour (palette::outline.brighter (0.2f));
    g.drawRoundedRectangle (0.5f, 0.5f, w - 1.0f, h - 1.0f, 5.0f, 1.0f);

    // The layout is built again from the text, with the same font and maximum width as for the
    // bounds, so it fits the window without being stored in between.
    tooltipLayout (text).draw (g, { 8.0f, 6.0f, w - 16.0f, h - 12.0f });
}
} // namespace hvl::ui
