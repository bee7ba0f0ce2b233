/*
 * Works out the key editor's rectangles by cutting strips off one shrinking area, so each cut
 * depends on those before it and their order fixes the layout. Margins, header and text lines have
 * fixed sizes, and the panels share what remains. Later steps subdivide the ranked and manual
 * panels in much the same way.
 */
#include "ui/EditorLayout.h"

EditorLayout computeLayout (int width, int height)
{
    EditorLayout l;
    auto area = juce::Rectangle<int> (width, height).reduced (14);

    l.header = area.removeFromTop (60);

    l.helpLabel = area.removeFromBottom (20);
    l.messageLabel = area.removeFromBottom (20);
    area.removeFromBottom (6);
    area.removeFromTop (10);

    // At 900 by 540, 396 pixels are left here; 35 percent is 138, raised to 148. At a height of
    // 760 it is 215, cut to 180.
    l.manual = area.removeFromBottom (juce::jlimit (148, 180, area.getHeight() * 35 / 100));
    area.removeFromBottom (10);

    l.detected = area.removeFromLeft (area.getWidth() * 50 / 100);
    area.removeFromLeft (10);
    l.ranked = area;

    // Six rows under the section header; each row is 6 px shorter than its slot, slots touch.
    auto list = l.ranked.withTrimmedTop (30).reduced (14, 10);
    const int rowHeight = std::min (list.getHeight() / 6, 52);
    for (auto& row : l.rows)
        row = list.removeFromTop (rowHeight).reduced (0, 3);

    // Manual panel: override, key and scale on the left; status, tempo and buttons on the right.
    auto inner = l.manual.reduced (14, 8).withTrimmedTop (26);
    auto left = inner.removeFromLeft (inner.getWidth() * 42 / 100);
    l.dividerX = left.getRight() + 8;

    l.overrideBox = left.removeFromTop (30);
    left.removeFromTop (5);
    auto keyColumn = left.removeFromLeft (left.getWidth() * 45 / 100);
    left.removeFromLeft (12);
    auto scaleColumn = left;

    const int h = keyColumn.getHeight();
    // Caption (18) and box (32) form a block of 50, centred in the column: a height of 71 puts it
    // 10 down. In a shorter column the heights are clipped at the bottom, to zero if need be.
    const int captionTop = keyColumn.getY() + std::max (0, (h - 50) / 2);
    const int captionHeight = std::max (0, std::min (18, keyColumn.getBottom() - captionTop));
    const int boxTop = captionTop + 18;
    const int boxHeight = std::max (0, std::min (32, keyColumn.getBottom() - boxTop));

    l.keyCaption = { keyColumn.getX(), captionTop, keyColumn.getWidth(), captionHeight };
    l.rootBox = { keyColumn.getX(), boxTop, keyColumn.getWidth(), boxHeight };
    l.scaleCaption = { scaleColumn.getX(), captionTop, scaleColumn.getWidth(), captionHeight };
    l.scaleBox = { scaleColumn.getX(), boxTop, scaleColumn.getWidth(), boxHeight };

    auto right = inner;
    right.removeFromLeft (24);
    l.tempo = right.removeFromTop (40);
    l.bpmLabel = l.tempo.withTrimmedTop (20);

    const int r = right.getHeight();
    const int buttonHeight = std::max (0, std::min (40, r - 4));
    auto buttons = juce::Rectangle<int> (right.getX(), l.tempo.getBottom() + (r - buttonHeight) / 2,
                                         right.getWidth(), buttonHeight);
    // Of 466 pixels, apply takes 170 (40 percent would be 186), leaving 286 after the gap, so
    // analyze and reset get 138 each.
    l.applyButton = buttons.removeFromRight (std::min (170, buttons.getWidth() * 40 / 100));
    buttons.removeFromRight (10);
    l.analyzeButton = buttons.removeFromLeft ((buttons.getWidth() - 10) / 2);
    buttons.removeFromLeft (10);
    l.resetButton = buttons;

    return l;
}
