/*
 * Compares the words the editor shows with exact strings, and checks the colours, marks and
 * enabled states that go with them. Text functions such as tempoLineText, statusLineText and
 * describeStatus are called directly with tables of cases. Where the result depends on the editor
 * itself, an EditorHarness sets parameters or the manual key first, show() then runs a tick with a
 * made-up snapshot, and the controls are read after that. Each test builds its own harness, so no
 * editor state passes from one test to the next; the system clipboard is the one thing shared
 * beyond a test.
 */
#include "EditorHarness.h"

#include "ui/Look.h"
#include "ui/StatusDisplay.h"

#include <gtest/gtest.h>

#include <limits>

namespace
{
using uitest::detection;

// Key numbers run from 0 to 11 for major and 12 to 23 for minor, counted in semitones from C. The
// tables below rely on this: 6 is F# major and 16, or 12 + 4, is E minor.
constexpr int cMajor = 0;
constexpr int aMinor = 12 + 9;

// The two numbers in brackets are half and double the tempo, for a detector that may have locked
// on to the wrong multiple of the beat.
TEST (TempoLine, ShowsTempoWithHalfAndDoubleConfidenceAndHostTempo)
{
    struct Case
    {
        float bpm, confidence;
        // Zero stands for a host that gives no tempo and must read as "not supplied", not as 0.0.
        double host;
        const char* expected;
    };
    // A tempo of 0 means waiting, even with a confidence of 0.9. The weak-pulse test uses the raw
    // confidence, so 0.1999 is weak although it prints as 20%. Half and double come from the
    // unrounded tempo as well: 90.04 prints as 90.0, but its double, 180.08, prints as 180.1.
    const Case cases[] = {
        { 120.0f, 0.85f, 120.0, "BPM: 120.0 (60.0/240.0) grid 85% | Host: 120.0" },
        { 97.5f, 0.12f, 0.0, "BPM: 97.5? weak pulse (48.8/195.0) grid 12% | Host: not supplied" },
        { 0.0f, 0.0f, 0.0, "BPM: waiting | Host: not supplied" },
        { 0.0f, 0.9f, 87.36, "BPM: waiting | Host: 87.4" },
        // The weak-pulse boundary: exactly 0.2 is not weak, anything below is.
        { 100.0f, 0.2f, 0.0, "BPM: 100.0 (50.0/200.0) grid 20% | Host: not supplied" },
        { 100.0f, 0.1999f, 0.0, "BPM: 100.0? weak pulse (50.0/200.0) grid 20% | Host: not supplied" },
        // Percentages round half to even.
        { 90.04f, 0.125f, 0.0, "BPM: 90.0? weak pulse (45.0/180.1) grid 12% | Host: not supplied" },
        { 90.0f, 0.375f, 0.0, "BPM: 90.0 (45.0/180.0) grid 38% | Host: not supplied" },
    };
    for (const auto& c : cases)
        EXPECT_EQ (tempoLineText (c.bpm, c.confidence, c.host), c.expected);
}

TEST (StatusLine, ShowsTheAnalysedRangeAndTheLevelFlooredAtMinus80)
{
    // The last two arguments are the start and end of the analysed range in seconds; 18.66 has to
    // come out as 18.7.
    const auto result = detection ({ aMinor }, 0.6f, false, false, 2.0, 18.66);
    // Keeps the range of 2.0 to 18.66 s and clears only the flag, so the case below proves that
    // the flag, not the range, decides between the two texts.
    auto analysedWithoutEvidence = result;
    analysedWithoutEvidence.hasEvidence = false;

    struct Case
    {
        AnalysisSnapshot snapshot;
        float level;
        const char* expected;
    };
    // The level is a linear gain turned into 20 * log10 (level): 0.5 gives -6.02, shown as -6.0.
    // 0.0001 is exactly -80 dB, 1.0e-7 would be -140, and 0 has no finite logarithm, so the last
    // two must stop at the floor. There is no matching ceiling at full scale: 2.0 reads 6.0 dBFS.
    const Case cases[] = {
        { defaultSnapshot(), 0.0f, "Nothing analyzed yet   |   In / Out -80.0 dBFS" },
        { defaultSnapshot(), 1.0f, "Nothing analyzed yet   |   In / Out 0.0 dBFS" },
        { defaultSnapshot(), 0.0001f, "Nothing analyzed yet   |   In / Out -80.0 dBFS" },
        { defaultSnapshot(), 1.0e-7f, "Nothing analyzed yet   |   In / Out -80.0 dBFS" },
        { analysedWithoutEvidence, 0.5f, "Nothing analyzed yet   |   In / Out -6.0 dBFS" },
        { result, 0.5f, "Analyzed 2.0 - 18.7 s   |   In / Out -6.0 dBFS" },
        { result, 2.0f, "Analyzed 2.0 - 18.7 s   |   In / Out 6.0 dBFS" },
    };
    for (const auto& c : cases)
        EXPECT_EQ (statusLineText (c.snapshot, c.level), c.expected);
}

// The tuning joins the line only more than 10 cents from 440 Hz, and only with a result.
TEST (StatusLine, ShowsATuningFarFrom440)
{
    // Takes the snapshot by value, so every case starts from an unchanged result.
    const auto tuned = [] (AnalysisSnapshot s, float cents, bool found = true) {
        s.tuningCents = cents;
        s.hasTuning = found;
        return s;
    };
    const auto result = detection ({ aMinor }, 0.6f, false, false, 2.0, 18.66);
    // Carries a tuning that would be shown with evidence, so its absence from the line can only
    // come from the cleared flag.
    auto withoutEvidence = tuned (result, -31.6f);
    withoutEvidence.hasEvidence = false;
    // The frequency is 440 * 2^(cents / 1200): -31.6 cents gives 432.04, shown as 432.0 Hz. The
    // limit is strict and works on both sides, so -10.0 is left out while 10.5 appears. A tuning
    // of -31.6 with hasTuning false is left out too.
    const struct
    {
        AnalysisSnapshot snapshot;
        const char* expected;
    } cases[] = {
        { tuned (result, -31.6f), "Analyzed 2.0 - 18.7 s   |   A4 = 432.0 Hz (-31.6 cents)   |   In / Out -6.0 dBFS" },
        { tuned (result, 19.6f), "Analyzed 2.0 - 18.7 s   |   A4 = 445.0 Hz (+19.6 cents)   |   In / Out -6.0 dBFS" },
        { tuned (result, 10.5f), "Analyzed 2.0 - 18.7 s   |   A4 = 442.7 Hz (+10.5 cents)   |   In / Out -6.0 dBFS" },
        { tuned (result, -10.0f), "Analyzed 2.0 - 18.7 s   |   In / Out -6.0 dBFS" },
        { tuned (result, 4.0f), "Analyzed 2.0 - 18.7 s   |   In / Out -6.0 dBFS" },
        { tuned (result, -31.6f, false), "Analyzed 2.0 - 18.7 s   |   In / Out -6.0 dBFS" },
        { withoutEvidence, "Nothing analyzed yet   |   In / Out -6.0 dBFS" },
    };
    for (const auto& c : cases)
        EXPECT_EQ (statusLineText (c.snapshot, 0.5f), c.expected);
}

TEST (StatusDisplay, EveryStateHasItsTextsColourAndGlow)
{
    using hvl::ui::palette::accent;
    using hvl::ui::palette::mutedText;
    using hvl::ui::palette::warningAmber;

    // An end time without evidence, as after analysing 4.2 s of material that gave no key; this
    // must still read as waiting.
    auto evidenceLess = defaultSnapshot();
    evidenceLess.endSeconds = 4.2;

    struct Case
    {
        const char* name;
        AnalysisSnapshot snapshot;
        bool active;
        DisplayState state;
        const char* bigText;
        const char* subtitle;
        juce::Colour colour;
        // Differs from the main colour in one case, "analysis starts", where the big text is
        // already amber while the subtitle stays muted until there is evidence.
        juce::Colour subtitleColour;
        bool glow;
    };
    // The countdown is 15 s less the analysed length, rounded up: 1.0 to 5.5 is 4.5 s, which
    // leaves 10.5 and shows 11, and 14.99 s still shows 1. It appears only while analysis is
    // active, and a sure detection goes ahead of it even after 3 s. The relative key is three
    // semitones up from a minor root and nine up from a major one: F# (6) gives 15, less 12 is 3,
    // so D# minor.
    const Case cases[] = {
        { "fresh", defaultSnapshot(), false, DisplayState::waiting, "Waiting", "Play accompaniment to start analysis",
          mutedText, mutedText, false },
        { "analysed, no evidence", evidenceLess, false, DisplayState::waiting, "Waiting",
          "Play accompaniment to start analysis", mutedText, mutedText, false },
        { "analysis starts", defaultSnapshot(), true, DisplayState::listening, "Listening... 15 s",
          "Gathering harmonic evidence", warningAmber, mutedText, false },
        { "countdown with evidence", detection ({ aMinor }, 0.1f, true, false, 1.0, 5.5), true, DisplayState::listening,
          "Listening... 11 s", "Gathering harmonic evidence", warningAmber, warningAmber, true },
        { "last second", detection ({ aMinor }, 0.1f, true, false, 0.0, 14.99), true, DisplayState::listening,
          "Listening... 1 s", "Gathering harmonic evidence", warningAmber, warningAmber, true },
        { "15 s analysed, still unsure", detection ({ aMinor }, 0.2f, true, false, 0.0, 15.0), true,
          DisplayState::notSure, "A minor", "Not sure yet - compare alternatives", warningAmber, warningAmber, true },
        { "transport stopped during the countdown", detection ({ aMinor }, 0.2f, true, false, 0.0, 3.0), false,
          DisplayState::notSure, "A minor", "Not sure yet - compare alternatives", warningAmber, warningAmber, true },
        { "sure while analysing", detection ({ aMinor }, 0.7f, false, false, 0.0, 3.0), true, DisplayState::sure,
          "A minor", "Same notes as C major - confirm first", accent, accent, true },
        { "sure, relative close", detection ({ aMinor }, 0.7f, false, true), false, DisplayState::sure, "A minor",
          "Or C major (same notes) - confirm first", accent, accent, true },
        { "sure major", detection ({ cMajor }, 0.7f, false), false, DisplayState::sure, "C major",
          "Same notes as A minor - confirm first", accent, accent, true },
        { "sure, sharp root", detection ({ 6 }, 0.7f, false, true), false, DisplayState::sure, "F# major",
          "Or D# minor (same notes) - confirm first", accent, accent, true },
    };

    for (const auto& c : cases)
    {
        // The name is streamed into every check, since a failure inside the loop would not
        // otherwise tell which state it belongs to.
        const auto v = describeStatus (c.snapshot, c.active);
        EXPECT_EQ (v.state, c.state) << c.name;
        EXPECT_EQ (v.bigText, c.bigText) << c.name;
        EXPECT_EQ (v.subtitle, c.subtitle) << c.name;
        EXPECT_EQ (v.colour, c.colour) << c.name;
        EXPECT_EQ (v.subtitleColour, c.subtitleColour) << c.name;
        EXPECT_EQ (v.glow, c.glow) << c.name;
    }
}

// 0.125 and 0.875 are exact in binary, so 12.5 and 87.5 are true ties: the first goes down to 12
// and the second up to 88, each to its even neighbour.
TEST (StatusDisplay, ConfidencePercentageRoundsHalfToEvenAndShowsInEveryState)
{
    EXPECT_EQ (describeStatus (defaultSnapshot(), false).percentText, "0%");
    EXPECT_EQ (describeStatus (detection ({ aMinor }, 0.125f, true), false).percentText, "12%");
    EXPECT_EQ (describeStatus (detection ({ aMinor }, 0.875f, false), false).percentText, "88%");
    EXPECT_EQ (describeStatus (detection ({ aMinor }, 1.0f, false), false).percentText, "100%");
}

// Analysing takes precedence over listening, so with both on the button offers to stop.
TEST (AnalyzeButton, ReadsStopWhileAnalysingReadyWhileListeningElseAnalyze)
{
    EXPECT_EQ (analyzeButtonText (true, true), "Stop");
    EXPECT_EQ (analyzeButtonText (true, false), "Stop");
    EXPECT_EQ (analyzeButtonText (false, true), "Ready");
    EXPECT_EQ (analyzeButtonText (false, false), "Analyze");

    // The editor takes "listen" from the Analyze button's own toggle, which follows the parameter.
    uitest::EditorHarness h;
    // The parameter has to be set before show(), because the text is checked as the tick leaves
    // it.
    h.setPlain (KeyProcessor::listenId, 1.0f);
    h.show (defaultSnapshot(), false);
    EXPECT_EQ (h.editor->analyzeButton.getButtonText(), "Ready");
    // Listen is still on here; only the active flag changes, and it has to win.
    h.show (defaultSnapshot(), true);
    EXPECT_EQ (h.editor->analyzeButton.getButtonText(), "Stop");
    // Without this the next tick would read "Ready" again, as in the first step.
    h.setPlain (KeyProcessor::listenId, 0.0f);
    h.show (defaultSnapshot(), false);
    EXPECT_EQ (h.editor->analyzeButton.getButtonText(), "Analyze");
}

TEST (OverflowMessage, ReplacesTheMessageLineOnEveryTickWhileFramesWereDropped)
{
    // The count is printed in plain digits, without a thousands separator.
    const juce::String overflow = "Analysis overflow: 48213 frames dropped. Audio unchanged; only contiguous recent evidence is used.";
    EXPECT_EQ (overflowMessage (48213), overflow);

    uitest::EditorHarness h;
    auto& message = h.editor->messageLabel;
    EXPECT_TRUE (message.getText().isEmpty());

    // Stands in for a message left by an earlier action.
    message.setText ("Selection copied.", juce::dontSendNotification);
    // The third argument is the number of dropped frames. Zero must leave the line alone, or the
    // tick after a click would wipe the click's own message.
    h.show (defaultSnapshot(), false, 0);
    EXPECT_EQ (message.getText(), "Selection copied.") << "the editor never clears the message line by itself";

    // Any earlier text is overwritten, not added to.
    h.show (defaultSnapshot(), false, 48213);
    EXPECT_EQ (message.getText(), overflow);
}

TEST (UnsupportedRateMessage, NamesTheHostRateAndTheRangeAndStaysWhileTheRateIsRefused)
{
    // Whole rates print without decimals and 7999.4 keeps its one, which shows that it lies just
    // under the 8 kHz limit. 1.0e300 and NaN give no readable number, so words replace the figure.
    // NaN also compares false with everything, so a range check must be written to refuse it.
    const struct
    {
        double rate;
        const char* text;
    } cases[] = {
        { 2147483647.0, "Analysis off: the host runs at 2147483647 Hz, outside the 8 - 768 kHz it works at. Audio passes through unchanged." },
        { 7999.4, "Analysis off: the host runs at 7999.4 Hz, outside the 8 - 768 kHz it works at. Audio passes through unchanged." },
        { 0.0, "Analysis off: the host runs at 0 Hz, outside the 8 - 768 kHz it works at. Audio passes through unchanged." },
        { 1.0e300, "Analysis off: the host runs at an unusable sample rate, outside the 8 - 768 kHz it works at. Audio passes through unchanged." },
        { std::numeric_limits<double>::quiet_NaN(),
          "Analysis off: the host runs at an unusable sample rate, outside the 8 - 768 kHz it works at. Audio passes through unchanged." },
    };
    for (const auto& c : cases)
        EXPECT_EQ (unsupportedRateMessage (c.rate), c.text) << c.rate;

    uitest::EditorHarness h;
    // The rate has to go through prepareToPlay, because the message reports what the processor was
    // given and show() carries no rate.
    h.processor.prepareToPlay (2147483647.0, 512);
    // Twelve dropped frames are reported in the same tick, so both messages compete for the one
    // line and the refused rate must win.
    h.show (defaultSnapshot(), false, 12);
    EXPECT_EQ (h.editor->messageLabel.getText(), cases[0].text) << "before the overflow message";
}

// Apply / Copy in the window: the key goes to the clipboard (checked where this process has one,
// which needs a display) and the message line says where else it went; with nothing to hand on,
// both stay as they were.
TEST (ApplyCopy, CopiesTheKeyAndTheMessageLineSaysWhereItWent)
{
    // Written and read back to find out whether a clipboard works here. It also serves as the
    // known content that the first click must leave in place.
    const juce::String probe ("brackmoor clipboard probe");
    juce::SystemClipboard::copyTextToClipboard (probe);
    const bool clipboard = juce::SystemClipboard::getTextFromClipboard() == probe;
    // Goes into the test report, so a run that left out the clipboard checks can be told from one
    // that made them.
    RecordProperty ("system_clipboard_checked", clipboard ? "yes" : "no");

    uitest::EditorHarness h;
    auto& message = h.editor->messageLabel;
    // Calls the handler directly, so it runs even when the button is disabled, as it is for an
    // unsure detection. The handler itself must therefore refuse when there is nothing to hand on.
    const auto click = [&h] { h.editor->applyButton.onClick(); };

    h.show (detection ({ aMinor }, 0.3f, true)); // Auto, not sure yet
    click();
    EXPECT_TRUE (message.getText().isEmpty());
    if (clipboard)
        EXPECT_EQ (juce::SystemClipboard::getTextFromClipboard(), probe);

    // The last two fields of the record are the root and 1 for minor or 0 for major, so D minor
    // ends in 2:1 and B major in 11:0. Groups 1 to 4 are shown as letters, 1 as A and 4 as D.
    // Group 0 means no link, so the message tells the user how to import the key by hand.
    const struct
    {
        int group;
        int root;
        bool minor;
        const char* record;
        const char* text;
    } cases[] = {
        { 1, 2, true, "HALVORA_KEY:1:2:1", "Copied and sent to Link group A: Pitchwright instances that follow the key apply it." },
        { 4, 11, false, "HALVORA_KEY:1:11:0", "Copied and sent to Link group D: Pitchwright instances that follow the key apply it." },
        { 0, 9, true, "HALVORA_KEY:1:9:1", "Selection copied. In the chosen Pitchwright instance: Notes & MIDI > Import from Key." },
    };
    for (const auto& c : cases)
    {
        // Group and key are both set before the click, which reads them to build the record and
        // the message.
        h.processor.linkClient().joinGroup (c.group);
        h.setManualKey (c.root, c.minor);
        click();
        EXPECT_EQ (message.getText(), c.text) << c.record;
        if (clipboard)
            EXPECT_EQ (juce::SystemClipboard::getTextFromClipboard(), c.record);
    }
}

TEST (CandidateRows, TextsAndAccessibilityDescriptions)
{
    const ManualKey autoMode;
    const KeyCandidate aMinor87 { 9, true, 0.87f };
    // Checks that a negative score keeps its sign and is rounded to two decimals, -0.126 to -0.13.
    const KeyCandidate negative { 2, false, -0.126f };

    struct Case
    {
        // Counted from zero, while the rank shown starts at 1; row 5 has "Relative" in place of a
        // rank.
        int row;
        KeyCandidate key;
        bool result;
        const char* rank;
        const char* keyText;
        const char* description;
    };
    // Without a result only the first row shows the waiting text, so it is not repeated down the
    // list. The description says it on every row, because a screen reader reaches each row by
    // itself.
    const Case cases[] = {
        { 0, {}, false, "1", "Waiting for analysis", "Waiting for analysis" },
        { 3, {}, false, "4", "", "Waiting for analysis" },
        { 5, {}, false, "Relative", "", "Waiting for analysis" },
        { 2, aMinor87, true, "3", "A minor", "A minor, match 0.87" },
        { 5, aMinor87, true, "Relative", "A minor", "A minor, match 0.87" },
        { 4, negative, true, "5", "D major", "D major, match -0.13" },
    };
    for (const auto& c : cases)
    {
        const auto content = candidateRowContent (c.row, c.key, c.result, autoMode);
        EXPECT_EQ (content.rankText, c.rank) << c.row;
        EXPECT_EQ (content.keyText, c.keyText) << c.row;
        EXPECT_EQ (content.description, c.description) << c.row;
        EXPECT_EQ (content.enabled, c.result) << c.row;
        // The score is passed on unrounded; only the description shortens it.
        EXPECT_FLOAT_EQ (content.score, c.key.score) << c.row;
    }
}

TEST (CandidateRows, TheSixthRowIsTheRelativeKeyOfTheFirstWithItsOwnScore)
{
    // A minor first, C major ranked eighth.
    const auto s = detection ({ aMinor, 4, 16, 7, 14, 2, 9, cMajor }, 0.7f, false);
    // The first five rows are the first five candidates in rank order, so C major, in eighth
    // place, can appear only in the sixth row.
    const auto keys = rowKeysFor (s);
    for (std::size_t i = 0; i < 5; ++i)
        EXPECT_EQ (keyIndex (keys[i]), keyIndex (s.candidates[i])) << i;
    EXPECT_EQ (keyIndex (keys[5]), cMajor);
    // The score must be looked up in the ranking, at index 7, and not copied from A minor, whose
    // relative it is.
    EXPECT_FLOAT_EQ (keys[5].score, s.candidates[7].score);

    // Nothing ranked yet: every candidate is C major, so A minor is missing and the row shows C major, 0.
    const auto fresh = rowKeysFor (defaultSnapshot());
    EXPECT_EQ (keyIndex (fresh[5]), cMajor);
    EXPECT_FLOAT_EQ (fresh[5].score, 0.0f);
}

TEST (CandidateRows, MarkTheManualKeyOnlyInManualAndOnEveryRowShowingIt)
{
    uitest::EditorHarness h;
    auto& rows = h.editor->rows;
    // Reads the rows as they are when it is called, so it has to follow show(). The indices it
    // returns start at zero, with 5 for the relative row.
    const auto selectedRows = [&rows] {
        std::vector<std::size_t> marked;
        for (std::size_t i = 0; i < rows.size(); ++i)
            if (rows[i].isSelected())
                marked.push_back (i);
        return marked;
    };

    // C major detected, its relative A minor ranked second: choosing A minor marks both its rows.
    const auto s = detection ({ cMajor, aMinor, 7, 4 }, 0.7f, false);
    h.setManualKey (9, true);
    h.show (s);
    EXPECT_EQ (selectedRows(), (std::vector<std::size_t> { 1, 5 }));

    h.setManualKey (0, false);
    h.show (s);
    // The sixth row still shows A minor, the relative of the detected key, so C major has one row
    // to mark.
    EXPECT_EQ (selectedRows(), (std::vector<std::size_t> { 0 }));

    // Not among the six rows.
    h.setManualKey (6, false);
    h.show (s);
    EXPECT_TRUE (selectedRows().empty());

    // Auto: never marked, even when the detected key is the saved manual key.
    h.setManualKey (0, false, false);
    h.show (s);
    EXPECT_TRUE (selectedRows().empty());

    // Manual but no result yet.
    h.setManualKey (0, false);
    // The candidates of a default snapshot are all C major, the same as the manual key, so
    // comparing keys alone would mark rows that show no key yet.
    h.show (defaultSnapshot());
    EXPECT_TRUE (selectedRows().empty());
    for (const auto& row : rows)
        EXPECT_FALSE (row.isEnabled());
}

TEST (ManualControls, EnabledByManualModeOrAConfidentDetection)
{
    uitest::EditorHarness h;
    auto& e = *h.editor;

    // The harness starts in Auto, and without a result there is neither a manual nor a detected
    // key to hand on.
    h.show (defaultSnapshot());
    EXPECT_FALSE (e.rootBox.isEnabled());
    EXPECT_FALSE (e.scaleBox.isEnabled());
    EXPECT_FALSE (e.applyButton.isEnabled());

    h.show (detection ({ aMinor }, 0.2f, true));
    EXPECT_FALSE (e.applyButton.isEnabled()) << "an unsure detection is not handed on";

    // A sure detection enables Apply alone. The root and scale boxes belong to Manual mode, so
    // they stay disabled however sure the detection is.
    h.show (detection ({ aMinor }, 0.7f, false));
    EXPECT_TRUE (e.applyButton.isEnabled());
    EXPECT_FALSE (e.rootBox.isEnabled());

    // Manual mode without a result: the chosen key is enough to enable all three controls, and the
    // boxes must show it, root 4 as E.
    h.setManualKey (4, true);
    h.show (defaultSnapshot());
    EXPECT_TRUE (e.rootBox.isEnabled());
    EXPECT_TRUE (e.scaleBox.isEnabled());
    EXPECT_TRUE (e.applyButton.isEnabled());
    EXPECT_EQ (e.rootBox.getText(), "E");
    EXPECT_EQ (e.scaleBox.getText(), "Natural minor");
}
} // namespace
