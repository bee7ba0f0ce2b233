/*
 * Pins the plug-in window's geometry to exact pixels, from the layout calculation to the
 * components placed by it. computeLayout is compared with expected numbers at fixed sizes; a real
 * editor is then resized and its children compared with computeLayout, so a wrong formula shows in
 * the first group of tests and a misplaced child in the second. Header slots and tooltips have
 * placement functions of their own, which are called directly without an editor.
 */
#include "EditorHarness.h"

#include "ui/EditorLayout.h"
#include "ui/Header.h"
#include "ui/Look.h"

#include <gtest/gtest.h>

namespace
{
using R = juce::Rectangle<int>;

struct Expected
{
    const char* name;
    // A pointer to member lets one table row read the same field from both computed layouts.
    R EditorLayout::*rect;
    R at900x540;
    R at760x480;
};

// Neighbouring rectangles have to agree when a number changes. At 900 wide, detected ends at 14 +
// 436 = 450, ranked starts 10 further on at 460 and ends at 886, 14 short of the window's edge.
// The three buttons with their gaps of 10 span exactly the tempo area, 406 to 872.
const Expected references[] = {
    { "header", &EditorLayout::header, { 14, 14, 872, 60 }, { 14, 14, 732, 60 } },
    { "detected", &EditorLayout::detected, { 14, 84, 436, 238 }, { 14, 84, 366, 178 } },
    { "ranked", &EditorLayout::ranked, { 460, 84, 426, 238 }, { 390, 84, 356, 178 } },
    { "manual", &EditorLayout::manual, { 14, 332, 872, 148 }, { 14, 272, 732, 148 } },
    { "overrideBox", &EditorLayout::overrideBox, { 28, 366, 354, 30 }, { 28, 306, 295, 30 } },
    { "keyCaption", &EditorLayout::keyCaption, { 28, 411, 159, 18 }, { 28, 351, 132, 18 } },
    { "rootBox", &EditorLayout::rootBox, { 28, 429, 159, 32 }, { 28, 369, 132, 32 } },
    { "scaleCaption", &EditorLayout::scaleCaption, { 199, 411, 183, 18 }, { 172, 351, 151, 18 } },
    { "scaleBox", &EditorLayout::scaleBox, { 199, 429, 183, 32 }, { 172, 369, 151, 32 } },
    { "tempo", &EditorLayout::tempo, { 406, 366, 466, 40 }, { 347, 306, 385, 40 } },
    { "bpmLabel", &EditorLayout::bpmLabel, { 406, 386, 466, 20 }, { 347, 326, 385, 20 } },
    { "analyzeButton", &EditorLayout::analyzeButton, { 406, 419, 138, 40 }, { 347, 359, 105, 40 } },
    { "resetButton", &EditorLayout::resetButton, { 554, 419, 138, 40 }, { 462, 359, 106, 40 } },
    { "applyButton", &EditorLayout::applyButton, { 702, 419, 170, 40 }, { 578, 359, 154, 40 } },
    { "messageLabel", &EditorLayout::messageLabel, { 14, 486, 872, 20 }, { 14, 426, 732, 20 } },
    { "helpLabel", &EditorLayout::helpLabel, { 14, 506, 872, 20 }, { 14, 446, 732, 20 } },
};

TEST (EditorLayout, MatchesTheReferenceRectanglesAtTheInitialAndMinimumSizes)
{
    const auto initial = computeLayout (900, 540);
    const auto minimum = computeLayout (760, 480);

    for (const auto& e : references)
    {
        EXPECT_EQ (initial.*(e.rect), e.at900x540) << e.name << " at 900 x 540";
        EXPECT_EQ (minimum.*(e.rect), e.at760x480) << e.name << " at 760 x 480";
    }

    // First and last row fix the spacing between them: 127 + 5 * 31 = 282 at the initial size and
    // 127 + 5 * 21 = 232 at the minimum. Rows are inset 14 pixels from each side of the ranked
    // panel.
    EXPECT_EQ (initial.rows[0], R (474, 127, 398, 25));
    EXPECT_EQ (initial.rows[5], R (474, 282, 398, 25));
    EXPECT_EQ (minimum.rows[0], R (404, 127, 328, 15));
    EXPECT_EQ (minimum.rows[5], R (404, 232, 328, 15));
    // The divider stands 8 pixels right of the override box and 16 left of the tempo area: 382 + 8
    // = 390 = 406 - 16.
    EXPECT_EQ (initial.dividerX, 390);
    EXPECT_EQ (minimum.dividerX, 331);
}

TEST (EditorLayout, RowsAndManualPanelFollowTheirLimitsAtTheExtremeSizes)
{
    struct Case
    {
        // rowSlot is the distance between the tops of two rows; less rowHeight it leaves a gap of
        // 6 in both cases.
        int width, height, rowHeight, rowSlot, manualHeight, rowWidth;
    };
    for (const auto& c : { Case { 760, 480, 15, 21, 148, 328 }, Case { 1280, 760, 46, 52, 180, 588 } })
    {
        const auto l = computeLayout (c.width, c.height);
        for (std::size_t i = 0; i < l.rows.size(); ++i)
        {
            EXPECT_EQ (l.rows[i].getHeight(), c.rowHeight) << c.width << " row " << i;
            EXPECT_EQ (l.rows[i].getWidth(), c.rowWidth) << c.width << " row " << i;
            if (i > 0)
                EXPECT_EQ (l.rows[i].getY() - l.rows[i - 1].getY(), c.rowSlot) << c.width << " row " << i;
        }
        EXPECT_EQ (l.manual.getHeight(), c.manualHeight) << c.width;
    }
}

// Ties the components to computeLayout, whose numbers are checked separately, so this test needs
// no pixel values of its own.
TEST (EditorLayout, TheEditorPlacesItsChildrenWhereTheLayoutSays)
{
    uitest::EditorHarness h;
    auto& e = *h.editor;
    for (const auto size : { juce::Point<int> (900, 540), juce::Point<int> (760, 480), juce::Point<int> (1280, 760) })
    {
        // The editor opens at 900 x 540, so the first pass changes no size and checks the layout
        // made during construction; the later two go through a real resize.
        e.setSize (size.x, size.y);
        const auto l = computeLayout (size.x, size.y);
        EXPECT_EQ (e.headerBounds, l.header);
        EXPECT_EQ (e.detectedBounds, l.detected);
        EXPECT_EQ (e.rankedBounds, l.ranked);
        EXPECT_EQ (e.manualBounds, l.manual);
        EXPECT_EQ (e.tempoBounds, l.tempo);
        EXPECT_EQ (e.dividerX, l.dividerX);
        EXPECT_EQ (e.overrideBox.getBounds(), l.overrideBox);
        EXPECT_EQ (e.keyCaption.getBounds(), l.keyCaption);
        EXPECT_EQ (e.rootBox.getBounds(), l.rootBox);
        EXPECT_EQ (e.scaleCaption.getBounds(), l.scaleCaption);
        EXPECT_EQ (e.scaleBox.getBounds(), l.scaleBox);
        EXPECT_EQ (e.bpmLabel.getBounds(), l.bpmLabel);
        EXPECT_EQ (e.analyzeButton.getBounds(), l.analyzeButton);
        EXPECT_EQ (e.resetButton.getBounds(), l.resetButton);
        EXPECT_EQ (e.applyButton.getBounds(), l.applyButton);
        EXPECT_EQ (e.messageLabel.getBounds(), l.messageLabel);
        EXPECT_EQ (e.helpLabel.getBounds(), l.helpLabel);
        for (std::size_t i = 0; i < e.rows.size(); ++i)
            EXPECT_EQ (e.rows[i].getBounds(), l.rows[i]) << "row " << i;
    }
}

TEST (EditorLayout, OpensAtItsInitialSizeWithinTheResizeLimits)
{
    uitest::EditorHarness h;
    EXPECT_EQ (h.editor->getWidth(), 900);
    EXPECT_EQ (h.editor->getHeight(), 540);
    EXPECT_TRUE (h.editor->isResizable());
    auto* limits = h.editor->getConstrainer();
    // Fatal, because the limits are read through this pointer next.
    ASSERT_NE (limits, nullptr);
    EXPECT_EQ (limits->getMinimumWidth(), 760);
    EXPECT_EQ (limits->getMinimumHeight(), 480);
    EXPECT_EQ (limits->getMaximumWidth(), 1280);
    EXPECT_EQ (limits->getMaximumHeight(), 760);
}

TEST (HeaderLayout, BypassAndLinkButtonsAreCompactBelow1100PixelsAndWideFromThere)
{
    struct Case
    {
        int headerWidth, bypassWidth, linkWidth;
    };
    // The widths are those of the header, not the window: 872 belongs to a window of 900 and 1252
    // to one of 1280. 1099 and 1100 hold the switch to the exact pixel.
    for (const auto& c : { Case { 872, 90, 36 }, Case { 1099, 90, 36 }, Case { 1100, 118, 118 }, Case { 1252, 118, 118 } })
    {
        juce::Component bypass, link;
        hvl::ui::HeaderSlots slots;
        slots.bypass = &bypass;
        slots.link = &link;
        const R header (14, 14, c.headerWidth, 60);
        hvl::ui::layoutHeader (header, "Key", slots);

        // Slots are filled from the right, 16 pixels inside the header: for 872 the bypass button
        // starts at 886 - 16 - 90 = 780 and the link button at 780 - 10 - 36 = 734. A height of 32
        // centred in 60 gives y = 14 + 14 = 28.
        EXPECT_EQ (bypass.getBounds(), R (header.getRight() - 16 - c.bypassWidth, 28, c.bypassWidth, 32)) << c.headerWidth;
        EXPECT_EQ (link.getBounds(), R (bypass.getX() - 10 - c.linkWidth, 28, c.linkWidth, 32)) << c.headerWidth;
    }
}

TEST (HeaderLayout, AnEmptyLinkSlotTakesNoRoom)
{
    juce::Component bypass;
    hvl::ui::HeaderSlots slots;
    slots.bypass = &bypass;
    hvl::ui::layoutHeader ({ 14, 14, 872, 60 }, "Key", slots);
    EXPECT_EQ (bypass.getBounds(), R (780, 28, 90, 32));
}

// The last check uses a tooltip as wide as its parent: x = 10 + 24 = 34 would end at 334, beyond
// 300, so x becomes 0 while y stays 5 + 6 = 11.
TEST (Tooltip, OpensAwayFromThePointersHalfOfTheParentAndStaysInsideIt)
{
    const R parent (0, 0, 900, 540);
    struct Case
    {
        juce::Point<int> pointer;
        R expected;
    };
    // Offsets are 24 to the right or 12 to the left, and 6 up or down. With the pointer at (800,
    // 500), x = 800 - 12 - 200 = 588 and y = 500 - 6 - 40 = 454.
    const Case cases[] = {
        { { 100, 100 }, { 124, 106, 200, 40 } }, // upper left: right of and below the pointer
        { { 800, 100 }, { 588, 106, 200, 40 } }, // right half: left of the pointer
        { { 100, 500 }, { 124, 454, 200, 40 } }, // lower half: above the pointer
        { { 800, 500 }, { 588, 454, 200, 40 } },
        { { 450, 270 }, { 474, 276, 200, 40 } }, // exactly at the centre counts as upper left
    };
    for (const auto& c : cases)
        EXPECT_EQ (hvl::ui::placeTooltip (200, 40, c.pointer, parent), c.expected) << c.pointer.toString();

    // Would leave the parent on the right: pushed back inside.
    EXPECT_EQ (hvl::ui::placeTooltip (300, 40, { 10, 5 }, R (0, 0, 300, 300)), R (0, 11, 300, 40));
}
} // namespace
