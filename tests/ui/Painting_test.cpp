// Checks on rendered pixels, only where the fault would show nowhere else.
#include "EditorHarness.h"

#include "ui/Look.h"
#include "ui/StatusDisplay.h"

#include <gtest/gtest.h>

namespace
{
using namespace hvl::ui;
using uitest::detection;

// Keys are numbered 0 to 11 for the major keys, from C upwards, and 12 to 23 for the minor ones,
// so A minor, nine semitones above C, is 21.
constexpr int aMinor = 12 + 9;

// Compares channel by channel and leaves alpha out. The 8-bit channels are promoted to int before
// the subtraction, so a negative difference survives until std::abs: at the default tolerance, red
// 100 matches 102 but not 103.
bool near (juce::Colour a, juce::Colour b, int tolerance = 2)
{
    return std::abs (a.getRed() - b.getRed()) <= tolerance && std::abs (a.getGreen() - b.getGreen()) <= tolerance
           && std::abs (a.getBlue() - b.getBlue()) <= tolerance;
}

// Right and bottom are exclusive. Antialiased edge pixels are blends of text and background, so
// they count only if they come within 2 per channel of the colour.
int countColour (const juce::Image& image, juce::Rectangle<int> area, juce::Colour colour)
{
    int n = 0;
    for (int y = area.getY(); y < area.getBottom(); ++y)
        for (int x = area.getX(); x < area.getRight(); ++x)
            n += near (image.getPixelAt (x, y), colour) ? 1 : 0;
    return n;
}

TEST (DetectedKeyPainting, TheBigTextIsDrawnInTheStatusColourOfEachState)
{
    struct Case
    {
        const char* name;
        AnalysisSnapshot snapshot;
        bool active;
        juce::Colour colour;
    };
    const Case cases[] = {
        { "waiting", defaultSnapshot(), false, palette::mutedText },
        { "listening", defaultSnapshot(), true, palette::warningAmber },
        { "not sure", detection ({ aMinor }, 0.2f, true), false, palette::warningAmber },
        { "sure", detection ({ aMinor }, 0.8f, false), false, palette::accent },
    };
    // Listening and not sure share amber, so three colours cover the four states.
    const juce::Colour statusColours[] = { palette::mutedText, palette::warningAmber, palette::accent };

    uitest::EditorHarness h;
    for (const auto& c : cases)
    {
        h.show (c.snapshot, c.active);
        const auto image = h.render();
        const auto nameArea = detectedKeyLayout (h.editor->detectedBounds).name;

        // A lower bound, because the exact number of solid pixels depends on the font and how it
        // is rasterised.
        EXPECT_GT (countColour (image, nameArea, c.colour), 200) << c.name;
        // The state's own colour is skipped and the two others must not occur at all, so even a
        // blended edge pixel may not come within tolerance of them.
        for (const auto other : statusColours)
            if (other != c.colour)
                EXPECT_EQ (countColour (image, nameArea, other), 0) << c.name << " shows " << other.toString();
    }
}

TEST (DetectedKeyPainting, ConfidenceTrackIsEmptyAtZeroAndFullAboveOne)
{
    uitest::EditorHarness h;
    const auto track = detectedKeyLayout (h.editor->detectedBounds).track;
    const int midY = track.getCentreY();
    // Four pixels in from either end, so the scan does not touch the ends of the track.
    const int insideLeft = track.getX() + 4;
    const int insideRight = track.getRight() - 4;

    // A negative confidence has to look exactly like zero; tolerance 0 lets no trace of a fill
    // pass.
    for (const float confidence : { 0.0f, -0.5f })
    {
        h.show (detection ({ aMinor }, confidence, false));
        const auto image = h.render();
        for (int x = insideLeft; x < insideRight; ++x)
            ASSERT_TRUE (near (image.getPixelAt (x, midY), palette::well, 0))
                << "confidence " << confidence << " at x " << x << ": " << image.getPixelAt (x, midY).toString();
    }

    // 1.7 has to be drawn as a full track, not as 1.7 times its width.
    h.show (detection ({ aMinor }, 1.7f, false));
    const auto image = h.render();
    for (int x = insideLeft; x < insideRight; ++x)
        ASSERT_TRUE (near (image.getPixelAt (x, midY), palette::accent, 0))
            << "x " << x << ": " << image.getPixelAt (x, midY).toString();
    // getRight() is already the first column outside, so this is the third one. The wide tolerance
    // also catches a faded overrun.
    EXPECT_FALSE (near (image.getPixelAt (track.getRight() + 2, midY), palette::accent, 40)) << "the fill stays in its track";
}

TEST (CandidateRowPainting, ASelectedRowHasAnAccentEdge)
{
    uitest::EditorHarness h;
    h.setManualKey (9, true);
    // Row 0 shows the manual key, A minor, and row 1 shows C major, which gives one marked and one
    // plain row in the same image.
    h.show (detection ({ aMinor, 0, 4 }, 0.8f, false));
    ASSERT_TRUE (h.editor->rows[0].isSelected());
    ASSERT_FALSE (h.editor->rows[1].isSelected());

    const auto image = h.render();
    const auto edgeOf = [&image] (juce::Rectangle<int> row) {
        const int y = row.getCentreY();
        // The panel beside the row, clear of its edge, and the row's left edge pixel.
        return std::pair { image.getPixelAt (row.getX() - 3, y), image.getPixelAt (row.getX(), y) };
    };

    const auto [underSelected, selectedEdge] = edgeOf (h.editor->rows[0].getBounds());
    // The edge is translucent, so the expected colour is mixed from the panel pixel next to it:
    // over a channel value of 20, an accent value of 200 at 0.85 gives 173.
    EXPECT_TRUE (near (selectedEdge, underSelected.overlaidWith (palette::accent.withAlpha (0.85f)), 3))
        << selectedEdge.toString();

    const auto [underPlain, plainEdge] = edgeOf (h.editor->rows[1].getBounds());
    EXPECT_TRUE (near (plainEdge, underPlain.overlaidWith (palette::outline.withAlpha (0.8f)), 3)) << plainEdge.toString();
}

TEST (ButtonPainting, AnOnLedButtonKeepsItsNormalFillAndLightsItsDot)
{
    uitest::EditorHarness h;
    const auto bypass = h.editor->bypassButton.getBounds();
    const juce::Point<int> body (bypass.getX() + 12, bypass.getY() + 5);      // above the text
    const juce::Point<int> dot (bypass.getRight() - 17, bypass.getCentreY()); // centre of the 12-pixel dot

    h.setPlain (KeyProcessor::bypassId, 0.0f);
    // Kept as the reference for the fill, so the test needs no fixed button colour.
    const auto off = h.render();
    h.setPlain (KeyProcessor::bypassId, 1.0f);
    // If the parameter did not reach the button, both images would show it off and the fill
    // comparison would pass without testing anything.
    ASSERT_TRUE (h.editor->bypassButton.getToggleState());
    const auto on = h.render();

    EXPECT_TRUE (near (on.getPixelAt (body.x, body.y), off.getPixelAt (body.x, body.y), 1))
        << on.getPixelAt (body.x, body.y).toString();
    EXPECT_TRUE (near (off.getPixelAt (dot.x, dot.y), palette::outline.brighter (0.15f), 1))
        << off.getPixelAt (dot.x, dot.y).toString();
    EXPECT_TRUE (near (on.getPixelAt (dot.x, dot.y), palette::warningAmber, 1)) << on.getPixelAt (dot.x, dot.y).toString();
}
} // namespace
