/*
 * Paints the header strip and places its optional buttons. The header's width picks one of two
 * scales, from which the fonts and the brand block follow. paintHeader lays out brand, separator
 * and title from the left, while layoutHeader measures brand and title on its own to learn how
 * much room the buttons have, so a change to the spacing in one usually concerns the other.
 */
#include "ui/Header.h"

#include "ui/Look.h"

#include <vector>

namespace hvl::ui
{
namespace
{
struct Segment
{
    const char* text;
    juce::Colour colour;
};

std::vector<Segment> mixedCaseWord()
{
    return { { "Brack", palette::text }, { "moor", palette::accent }, { " Audio", palette::mutedText } };
}

std::vector<Segment> capitalsWord()
{
    return { { "BRACK", palette::text }, { "MOOR", palette::accent } };
}

float width (const juce::Font& font, const juce::String& text)
{
    return juce::GlyphArrangement::getStringWidth (font, text);
}

float wordWidth (const std::vector<Segment>& word, float scale)
{
    const auto font = brandFont (scale);
    float total = 0.0f;
    for (const auto& segment : word)
        total += width (font, segment.text);
    return total;
}
} // namespace

float headerScale (int headerWidth) noexcept
{
    return headerWidth < headerWideFrom ? headerCompactScale : 1.0f;
}

juce::Font brandFont (float scale)
{
    return lookFont (26.0f * scale, true, 0.04f);
}

juce::Font headerTitleFont (float scale)
{
    return lookFont (16.0f * scale, true, 0.14f);
}

// Measures the capitals even when the mixed-case word is drawn, so the block has one width for
// both. Each part is truncated to whole pixels on its own before the 4 spare pixels are added.
int brandWidth (float scale)
{
    const auto font = brandFont (scale);
    return static_cast<int> (width (font, "MOOR")) + static_cast<int> (width (font, "BRACK ")) + 4;
}

void paintBrandIcon (juce::Graphics& g, juce::Rectangle<float> square)
{
    const float side = square.getWidth();
    g.setColour (palette::background);
    g.fillRoundedRectangle (square, side / 4.0f);

    // Drawn in a 32-unit design square.
    const auto toArea = juce::AffineTransform::scale (side / 32.0f).translated (square.getX(), square.getY());

    juce::Path wave;
    wave.startNewSubPath (3.0f, 21.0f);
    wave.cubicTo (6.0f, 12.0f, 8.0f, 12.0f, 10.0f, 18.0f);
    wave.cubicTo (12.0f, 24.0f, 14.0f, 22.0f, 16.0f, 13.0f);
    wave.lineTo (29.0f, 13.0f);
    // The points are scaled and then moved: in a square of side 64, (16, 13) lands 32 right and 26
    // down from its corner. Only the path is transformed, so the stroke below stays 2.6 thick at
    // any size.
    wave.applyTransform (toArea);

    g.setColour (palette::accent);
    g.strokePath (wave, juce::PathStrokeType (2.6f, juce::PathStrokeType::curved, juce::PathStrokeType::rounded));

    juce::Path dot;
    // The centre, 26.6 + 2.4 and 10.6 + 2.4, is (29, 13), where the wave's line ends.
    dot.addEllipse (26.6f, 10.6f, 4.8f, 4.8f);
    dot.applyTransform (toArea);
    g.fillPath (dot);
}

bool brandUsesMixedCase()
{
    // 33.62 is 41 * 0.82: icon (32) and gap (9) at the compact scale. The static keeps the first
    // answer, so the word does not change form when the header is resized.
    static const bool mixed = static_cast<float> (brandWidth (headerCompactScale)) - 33.62f
                              >= wordWidth (mixedCaseWord(), headerCompactScale);
    return mixed;
}

void paintBrandMark (juce::Graphics& g, juce::Rectangle<int> area, float scale)
{
    const bool mixed = brandUsesMixedCase();
    const auto word = mixed ? mixedCaseWord() : capitalsWord();

    float factor = 1.0f;
    // Capitals shrink to fit beside icon and gap but never grow: 100 pixels for a word of 125 give
    // 0.8.
    if (! mixed)
        factor = std::min ((static_cast<float> (brandWidth (scale)) - 41.0f * scale) / wordWidth (word, scale), 1.0f);

    const auto x = static_cast<float> (area.getX());
    const auto y = static_cast<float> (area.getY());
    const auto h = static_cast<float> (area.getHeight());
    const float icon = 32.0f * scale;
    paintBrandIcon (g, { x, y + h / 2.0f - icon / 2.0f, icon, icon });

    const auto font = brandFont (scale * factor);
    g.setFont (font);
    float cursor = x + icon + 9.0f * scale;
    for (const auto& segment : word)
    {
        const float k = width (font, segment.text);
        g.setColour (segment.colour);
        // The 4 extra pixels give the last glyph slack against clipping; the cursor moves on by
        // the text width alone.
        g.drawText (segment.text, juce::Rectangle<float> (cursor, y, k + 4.0f, h), juce::Justification::centredLeft, false);
        cursor += k;
    }
}

void layoutHeader (juce::Rectangle<int> header, const juce::String& title, const HeaderSlots& slots)
{
    const bool compact = header.getWidth() < headerWideFrom;
    const float scale = headerScale (header.getWidth());
    const int x = header.getX();
    const int w = header.getWidth();
    const int rowTop = header.getY() + (std::max (header.getHeight(), 0) - 32) / 2;
    constexpr int rowHeight = 32;

    // 16 pixels stay free at each side. With a width of 900 and a brand of 300, room is 568 and
    // origin 316; bypass takes 90 at 794, room drops to 468, and link's 36 end at 784, 10 short of
    // it.
    int room = w - 32;
    const int brand = std::min (static_cast<int> (width (brandFont (scale), "BRACKMOOR") + 33.0f
                                                  + width (headerTitleFont (scale), title.toUpperCase()))
                                    + 12,
                                room);
    const int origin = x + brand + 16;
    room -= brand;

    if (slots.bypass != nullptr)
    {
        const int bw = std::min (room, compact ? 90 : 118);
        slots.bypass->setBounds (x + w - 16 - bw, rowTop, bw, rowHeight);
        room -= bw;
        room -= std::min (room, 10);
    }

    // The link button goes at the right end of the room left of the bypass button.
    if (slots.link != nullptr)
    {
        const int lw = std::min (room, compact ? 36 : 118);
        slots.link->setBounds (origin + room - lw, rowTop, lw, rowHeight);
    }
}

void paintHeader (juce::Graphics& g, juce::Rectangle<int> header, const juce::String& title)
{
    const auto frame = insetFrame (header);
    g.setGradientFill (juce::ColourGradient::vertical (palette::panel.brighter (0.06f), frame.getY(),
                                                       palette::panel.darker (0.1f), frame.getBottom()));
    g.fillRoundedRectangle (frame, 10.0f);
    g.setColour (palette::outline.withAlpha (0.85f));
    g.drawRoundedRectangle (frame, 10.0f, 1.0f);

    const float scale = headerScale (header.getWidth());
    const int x = header.getX();
    const int y = header.getY();
    const int h = header.getHeight();

    const int left = x + 20;
    const int room = std::max (header.getWidth() - 40, 0);
    const int bw = std::min (brandWidth (scale), room);
    // Brand, gaps and title take from one remainder in turn, so in a narrow header the title loses
    // its width first. With a room of 860 and a brand of 200, the title gets 634.
    int rest = room - bw;
    const int gap1 = std::min (rest, 12);
    const int separatorX = left + bw + gap1;
    rest -= gap1;
    const int gap2 = std::min (rest, 14);
    const int titleX = separatorX + gap2;
    rest -= gap2;

    paintBrandMark (g, { left, y, bw, std::max (h, 0) }, scale);

    g.setColour (palette::outline.withAlpha (0.7f));
    g.drawVerticalLine (separatorX, static_cast<float> (y + 16), static_cast<float> (y + h - 16));

    g.setColour (palette::accent);
    g.setFont (headerTitleFont (scale));
    g.drawText (title.toUpperCase(), juce::Rectangle<int> (titleX, y, rest, h), juce::Justification::centredLeft, true);
}
} // namespace hvl::ui
