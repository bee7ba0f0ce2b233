/*
 * Turns an analysis snapshot and a few plain values into the words, colours and shapes of the key
 * editor's status display. describeStatus first reduces the snapshot to one display state, derives
 * colour and texts from it and the result flags, and paintDetectedKey draws that StatusView at the
 * places detectedKeyLayout works out. rowKeysFor picks the keys for the candidate rows and
 * candidateRowContent words one row at a time. No state is kept between calls, so a caller has to
 * pass a current snapshot each time it wants fresh output.
 */
#include "ui/StatusDisplay.h"

#include "analysis/KeyRanking.h"
#include "analysis/ResultTerms.h"
#include "analysis/SampleRates.h"
#include "ui/Look.h"

#include <charconv>
#include <cmath>

using namespace hvl::ui;

juce::String formatFixed (double value, int decimals)
{
    // std::to_chars writes no terminating zero, so the string is built from the length up to
    // result.ptr. A value whose digits do not fit into the 64 characters, such as 1e70, yields an
    // empty string.
    char buffer[64];
    const auto result = std::to_chars (buffer, buffer + sizeof (buffer), value, std::chars_format::fixed, decimals);
    if (result.ec != std::errc())
        return {};
    return juce::String (buffer, static_cast<size_t> (result.ptr - buffer));
}

juce::String tempoLineText (float bpm, float bpmConfidence, double hostTempo)
{
    juce::String tempo = "waiting";
    // A zero, negative or NaN tempo fails this test and leaves "waiting". The bracket holds the
    // half-time and double-time readings of the same pulse.
    if (bpm > 0.0f)
        tempo = formatFixed (bpm, 1) + (bpmConfidence >= clearTempoConfidence ? " (" : "? weak pulse (")
                + formatFixed (bpm * 0.5, 1) + "/" + formatFixed (bpm * 2.0, 1)
                + ") grid " + juce::String (roundedPercent (bpmConfidence)) + "%";

    const juce::String host = hostTempo > 0.0 ? formatFixed (hostTempo, 1) : juce::String ("not supplied");
    return "BPM: " + tempo + " | Host: " + host;
}

float levelDbfs (float displayLevel)
{
    // Keeps zero, negative and NaN levels away from the logarithm. A level of 0.5 gives about -6.0
    // dBFS; 0.00001 would give -100 and is raised to -80, the same figure as silence.
    if (displayLevel > 0.0f)
        return std::max (-80.0f, 20.0f * std::log10 (displayLevel));
    return -80.0f;
}

juce::String statusLineText (const AnalysisSnapshot& shown, float displayLevel)
{
    const juce::String level = "In / Out " + formatFixed (levelDbfs (displayLevel), 1) + " dBFS";
    // The level ends the line in both cases. The tuning goes between the time span and the level,
    // with its own separator, so the line has no empty column when showsTuning says no.
    if (hasResult (shown))
        return "Analyzed " + formatFixed (shown.firstSampleSeconds, 1) + " - " + formatFixed (shown.endSeconds, 1)
               + " s   |   " + (showsTuning (shown) ? juce::String (tuningText (shown.tuningCents)) + "   |   " : juce::String()) + level;
    return "Nothing analyzed yet   |   " + level;
}

juce::String overflowMessage (std::uint64_t droppedFrames)
{
    return "Analysis overflow: " + juce::String (droppedFrames)
           + " frames dropped. Audio unchanged; only contiguous recent evidence is used.";
}

juce::String unsupportedRateMessage (double sampleRate)
{
    // NaN, infinity and absurdly large rates are described in words, which also keeps the number
    // well inside formatFixed's buffer.
    const bool shown = std::isfinite (sampleRate) && std::abs (sampleRate) < 1.0e12;
    // One decimal appears only for a fractional rate: 4000 reads "4000 Hz" and 7350.5 reads
    // "7350.5 Hz".
    const auto rate = shown ? formatFixed (sampleRate, std::abs (std::fmod (sampleRate, 1.0)) > 0.0 ? 1 : 0) + " Hz"
                            : juce::String ("an unusable sample rate");
    return "Analysis off: the host runs at " + rate + ", outside the " + formatFixed (lowestAnalysisRate / 1000.0, 0) + " - "
           + formatFixed (highestAnalysisRate / 1000.0, 0) + " kHz it works at. Audio passes through unchanged.";
}

std::optional<juce::String> handOffMessage (const KeyHandOff::Result& result)
{
    // The key flag alone decides whether there is a message. After that, each link outcome other
    // than sent falls through to the clipboard text.
    if (! result.key)
        return std::nullopt;
    if (result.link == KeyHandOff::LinkOutcome::sent)
        return "Copied and sent to Link group " + juce::String (groupLetter (result.group))
               + ": Pitchwright instances that follow the key apply it.";
    return juce::String ("Selection copied. In the chosen Pitchwright instance: Notes & MIDI > Import from Key.");
}

juce::String analyzeButtonText (bool analysisActive, bool listenOn)
{
    // Running analysis wins over the listen switch, so the button offers "Stop" even while listen
    // is on.
    if (analysisActive)
        return "Stop";
    return listenOn ? "Ready" : "Analyze";
}

// Settles the state first, because the colour follows from it. The listening test comes before the
// result test, so a countdown can replace a key name that is already available but still unsure.
StatusView describeStatus (const AnalysisSnapshot& shown, bool analysisActive)
{
    StatusView v;
    v.hasResult = hasResult (shown);
    // The length of the analysed span, held at 0 should the end lie before the first sample.
    const double elapsed = std::max (0.0, shown.endSeconds - shown.firstSampleSeconds);
    // Three conditions must hold together: stopping the analysis, becoming sure or reaching 15
    // seconds each ends the countdown. An unsure result then shows as notSure.
    const bool listening = analysisActive && shown.notSureYet && elapsed < listeningSeconds;

    if (listening)
        v.state = DisplayState::listening;
    else if (! v.hasResult)
        v.state = DisplayState::waiting;
    else
        v.state = shown.notSureYet ? DisplayState::notSure : DisplayState::sure;

    // There is no default case: a new DisplayState needs its own entry here, or the colour stays
    // at JUCE's transparent default.
    switch (v.state)
    {
        case DisplayState::listening:
        case DisplayState::notSure: v.colour = palette::warningAmber; break;
        case DisplayState::waiting: v.colour = palette::mutedText; break;
        case DisplayState::sure: v.colour = palette::accent; break;
    }

    const auto& best = shown.candidates[0];
    // Key indices run 0 to 11 for major and 12 to 23 for minor. For C major (0) the relative is A
    // minor at 21, which splits into root 21 % 12 = 9 and minor = true.
    const int relative = relativeKey (keyIndex (best));
    const juce::String relativeName (keyName (relative % 12, relative >= 12));

    // Rounding up keeps the countdown from showing 0: after 3.2 seconds 11.8 remain and read "12
    // s", and the last fraction of a second reads "1 s".
    if (listening)
        v.bigText = "Listening... " + juce::String (static_cast<int> (std::ceil (listeningSeconds - elapsed))) + " s";
    else if (v.hasResult)
        v.bigText = keyName (best.root, best.minor);
    else
        v.bigText = "Waiting";

    // Follows the result, not the state, so the countdown text glows too once a result exists.
    v.glow = v.hasResult;

    if (listening)
        v.subtitle = "Gathering harmonic evidence";
    else if (! v.hasResult)
        v.subtitle = "Play accompaniment to start analysis";
    else if (shown.notSureYet)
        v.subtitle = "Not sure yet - compare alternatives";
    else if (shown.relativeClose)
        v.subtitle = "Or " + relativeName + " (same notes) - confirm first";
    else
        v.subtitle = "Same notes as " + relativeName + " - confirm first";

    // Without a result the subtitle stays muted even while listening, when the big text is already
    // amber.
    v.subtitleColour = v.hasResult ? v.colour : palette::mutedText;
    v.percentText = juce::String (roundedPercent (shown.confidence)) + "%";
    return v;
}

//==================================================================================================
std::array<KeyCandidate, 6> rowKeysFor (const AnalysisSnapshot& shown)
{
    std::array<KeyCandidate, 6> keys {};
    for (std::size_t i = 0; i < 5; ++i)
        keys[i] = shown.candidates[i];

    // The relative of the top candidate is looked up in the whole ranked list to get its real
    // score. It may also be among the first five, in which case it appears in two rows.
    const int relative = relativeKey (keyIndex (shown.candidates[0]));
    keys[5] = KeyCandidate {};
    for (const auto& candidate : shown.candidates)
    {
        if (keyIndex (candidate) == relative)
        {
            keys[5] = candidate;
            break;
        }
    }
    return keys;
}

CandidateRowContent candidateRowContent (int rowIndex, const KeyCandidate& key, bool result, const ManualKey& manual)
{
    CandidateRowContent c;
    c.rankText = rowIndex == 5 ? juce::String ("Relative") : juce::String (rowIndex + 1);
    // Without a result only the first row carries the waiting text; the others keep an empty key
    // text.
    if (result)
        c.keyText = keyName (key.root, key.minor);
    else if (rowIndex == 0)
        c.keyText = "Waiting for analysis";
    c.score = key.score;
    // A row is marked only when the override is manual and both root and mode agree, so C minor is
    // not marked for a manual C major.
    c.selected = manual.manual && result && key.root == manual.root && key.minor == manual.minor;
    c.enabled = result;
    c.description = result ? c.keyText + ", match " + formatFixed (key.score, 2) : juce::String ("Waiting for analysis");
    return c;
}

//==================================================================================================
void paintPanel (juce::Graphics& g, juce::Rectangle<int> area)
{
    if (area.isEmpty())
        return;

    const auto r = area.toFloat();
    // Four translucent black layers, largest first, build the shadow. They overlap most at the
    // panel's edge, where the darkness reaches about 25 percent, and fade outwards. The 1 pixel
    // offset with the extra height pushes the shadow down: the largest layer ends 9 pixels below
    // the panel. The panel fill must come afterwards to cover the middle.
    for (int i = 4; i >= 1; --i)
    {
        const auto fi = static_cast<float> (i);
        g.setColour (palette::black.withAlpha (0.07f));
        g.fillRoundedRectangle (r.getX() - fi, r.getY() + 1.0f, r.getWidth() + 2.0f * fi, r.getHeight() + 2.0f * fi,
                                10.0f + fi);
    }

    g.setGradientFill (juce::ColourGradient::vertical (palette::panel.brighter (0.05f), r.getY(),
                                                       palette::panel.darker (0.12f), r.getBottom()));
    g.fillRoundedRectangle (r, 10.0f);

    g.setColour (palette::outline.withAlpha (0.85f));
    // Half a pixel of inset centres the 1 pixel stroke on whole pixels, so it stays sharp and
    // inside the area.
    g.drawRoundedRectangle (r.reduced (0.5f), 10.0f, 1.0f);

    g.setColour (palette::text.withAlpha (0.05f));
    g.drawHorizontalLine (static_cast<int> (r.getY() + 1.0f), r.getX() + 10.0f, r.getRight() - 10.0f);
}

void paintSectionHeader (juce::Graphics& g, juce::Rectangle<int> area, const juce::String& title,
                         const juce::String& subtitle, juce::Colour colour)
{
    // The strip is inset 14 pixels on both sides and at most 30 high, the same figures
    // detectedKeyLayout uses for its content, so the two line up.
    const juce::Rectangle<int> strip (area.getX() + 14, area.getY(), std::max (0, area.getWidth() - 28),
                                      std::min (30, area.getHeight()));
    const auto textArea = strip.withHeight (std::max (0, strip.getHeight() - 4));

    g.setColour (colour);
    g.setFont (lookFont (12.0f, true, 0.14f));
    g.drawText (title.toUpperCase(), textArea, juce::Justification::centredLeft, true);

    if (subtitle.isNotEmpty())
    {
        g.setColour (palette::mutedText);
        g.setFont (lookFont (11.0f, true, 0.14f));
        g.drawText (subtitle.toUpperCase(), textArea, juce::Justification::centredRight, true);
    }

    g.setColour (palette::outline.withAlpha (0.8f));
    g.fillRect (strip.getX(), area.getY() + strip.getHeight() - 1, strip.getWidth(), 1);
}

// Carves the block from the bottom up, so the name gets whatever height is left. A 300 x 240 panel
// leaves 272 x 190 of content: 44 for the confidence part, 24 for the subtitle and 122 for the
// name. The 12 pixel track is centred in the 24 pixels below the caption.
DetectedKeyLayout detectedKeyLayout (juce::Rectangle<int> detectedBounds)
{
    DetectedKeyLayout l;
    auto content = detectedBounds.withTrimmedTop (30).reduced (14, 10);
    const int contentX = content.getX();
    const int contentWidth = content.getWidth();

    auto confidence = content.removeFromBottom (44);
    l.subtitle = content.removeFromBottom (24);
    l.name = content;

    l.caption = confidence.removeFromTop (20);
    const int h = confidence.getHeight();
    l.track = { contentX, l.caption.getBottom() + (h - 12) / 2, contentWidth, 12 };
    return l;
}

void paintDetectedKey (juce::Graphics& g, juce::Rectangle<int> detectedBounds, const StatusView& view, float confidence)
{
    const auto l = detectedKeyLayout (detectedBounds);

    // The font takes 55 percent of the name area within 36 to 96: an area 122 high gives about 67.
    const float nameHeight = juce::jlimit (36.0f, 96.0f, static_cast<float> (l.name.getHeight()) * 0.55f);
    g.setFont (lookFont (nameHeight, true));
    if (view.glow)
    {
        // The faint copy, 3 pixels lower, has to be drawn before the sharp text so that it lies
        // behind it.
        g.setColour (view.colour.withAlpha (0.14f));
        g.drawFittedText (view.bigText, l.name.translated (0, 3), juce::Justification::centred, 1, 0.7f);
    }
    g.setColour (view.colour);
    g.drawFittedText (view.bigText, l.name, juce::Justification::centred, 1, 0.7f);

    g.setColour (view.subtitleColour);
    g.setFont (lookFont (14.0f, false));
    g.drawText (view.subtitle, l.subtitle, juce::Justification::centred, true);

    g.setColour (palette::text.withAlpha (0.78f));
    g.setFont (lookFont (11.5f, true, 0.14f));
    g.drawText ("CONFIDENCE (HEURISTIC)", l.caption, juce::Justification::centredLeft, true);
    g.setColour (view.colour);
    g.setFont (lookFont (16.0f, true));
    g.drawText (view.percentText, l.caption, juce::Justification::centredRight, true);

    const auto track = l.track.toFloat();
    g.setColour (palette::well);
    g.fillRoundedRectangle (track, 6.0f);
    g.setColour (palette::outline);
    g.drawRoundedRectangle (track, 6.0f, 1.0f);

    if (confidence > 0.0f)
    {
        const float f = juce::jlimit (0.0f, 1.0f, confidence);
        // Takes 2 pixels off for the track's border, 1 on each side: a 272 pixel track at 0.5
        // gives a bar of 134. Very small confidences end at width 0 instead of a negative one.
        const float w = std::max (0.0f, std::max (0.0f, track.getWidth() * f) - 2.0f);
        g.setColour (view.colour.withAlpha (0.25f));
        // The soft halo reaches 2 pixels above and below the 12 pixel track; the solid bar drawn
        // over it stays 1 pixel inside.
        g.fillRoundedRectangle (track.getX() + 1.0f, track.getY() - 2.0f, w, 16.0f, 6.0f);
        g.setColour (view.colour);
        g.fillRoundedRectangle (track.getX() + 1.0f, track.getY() + 1.0f, w, 10.0f, 5.0f);
    }
}
