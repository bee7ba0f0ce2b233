/*
 * Builds the plug-in window and keeps it in step with the processor. A timer tick fetches a
 * readout and passes it to refresh(), which stores the snapshot, derives texts, row contents and
 * enabled states, and requests a repaint; paint() then draws the panels from the stored copy. User
 * input travels the other way: the boxes and two of the buttons write parameters through
 * attachments, a row click writes three parameters itself, and Reset and Apply call the processor.
 * The handlers leave most of the display to the next tick.
 */
#include "ui/KeyEditor.h"

using namespace hvl::ui;

namespace
{
// Adjacent literals join into one string, so a piece that is followed by another ends in a space.
const char* const helpText = "1. Play accompaniment (analysis starts).  2. Auto or Manual; Apply / Copy.  "
                             "3. In Pitchwright: Notes & MIDI > Import from Key.";
const char* const bpmTooltip = "Audio tempo grid plus half/double alternative; confidence is periodicity, not certainty "
                               "about musical meter. Apply / Copy sends a clear BPM to the Link group; Ambiora uses it "
                               "only when the host reports no tempo.";
const char* const analyzeTooltip = "Analysis starts on transport playback. Stop pauses until the next playback start. "
                                   "With no transport, Analyze collects incoming audio. Detection never changes "
                                   "Pitchwright automatically.";
const char* const applyTooltip = "Copy a confident detection in Auto, or your selection in Manual, and send it (with a "
                                 "clear BPM) to this plugin's Link group. Pitchwright instances in the group that "
                                 "follow the key apply it; otherwise click Import from Key in Pitchwright.";
const char* const rowTooltip = "Choose this candidate as the manual selection; nothing is sent until you click Apply / Copy.";

void styleLabel (juce::Label& label, const juce::Font& font, juce::Colour colour)
{
    label.setFont (font);
    label.setColour (juce::Label::textColourId, colour);
}

void fillFromChoices (juce::ComboBox& box, juce::RangedAudioParameter* parameter)
{
    // A parameter that is not a choice leaves the box empty. Item ids start at 1 because a
    // ComboBox reserves 0 for no selection.
    if (auto* choice = dynamic_cast<juce::AudioParameterChoice*> (parameter))
        box.addItemList (choice->choices, 1);
}

// One parameter change as a complete host gesture.
void setAsGesture (juce::RangedAudioParameter* parameter, float plainValue)
{
    parameter->beginChangeGesture();
    // The host takes values from 0 to 1, so the plain value is converted first: in a choice of 12
    // entries, index 9 becomes 9 / 11, about 0.82.
    parameter->setValueNotifyingHost (parameter->convertTo0to1 (plainValue));
    parameter->endChangeGesture();
}
} // namespace

// The order of the steps matters: the boxes need their items before their attachments, and the
// header slots and the Link button must be ready before setSize(), which runs resized().
KeyEditor::KeyEditor (KeyProcessor& p)
    : AudioProcessorEditor (p),
      processor (p),
      tooltipWindow (this, 600),
      analyzeButton ("Analyze"),
      resetButton ("Reset"),
      applyButton ("Apply / Copy"),
      bypassButton ("Bypass")
{
    setLookAndFeel (&look);
    tooltipWindow.setLookAndFeel (&look);

    // Labels.
    styleLabel (messageLabel, lookFont (12.0f, false), palette::mutedText);

    helpLabel.setText (helpText, juce::dontSendNotification);
    styleLabel (helpLabel, lookFont (12.0f, false), palette::mutedText);

    // The captions are spread out by extra letter spacing, which Look::drawLabel takes back step
    // by step where a caption is too wide for its label.
    for (auto* caption : { &keyCaption, &scaleCaption })
        styleLabel (*caption, lookFont (11.5f, true, 0.14f), palette::text.withAlpha (0.78f));
    keyCaption.setText ("KEY", juce::dontSendNotification);
    scaleCaption.setText ("SCALE", juce::dontSendNotification);

    styleLabel (bpmLabel, lookFont (12.0f, false), palette::mutedText);
    bpmLabel.setTitle ("Detected BPM");
    bpmLabel.setTooltip (bpmTooltip);
    // Look::drawLabel subtracts the border from the text area, so without one the text can start
    // at the very edge of the label.
    bpmLabel.setBorderSize ({ 0, 0, 0, 0 });

    for (auto* label : { &messageLabel, &helpLabel, &keyCaption, &scaleCaption, &bpmLabel })
        addAndMakeVisible (*label);

    // Boxes.
    rootBox.setTitle ("Manual key");
    rootBox.setTooltip ("Manual override: the key that Apply / Copy sends.");
    scaleBox.setTitle ("Manual scale");
    scaleBox.setTooltip ("Manual override: major or minor.");
    overrideBox.setTitle ("Key override");
    overrideBox.setTooltip ("Auto uses a confident detection only when you click Apply / Copy. Manual uses your "
                            "saved key and scale.");
    for (auto* box : { &rootBox, &scaleBox, &overrideBox })
        addAndMakeVisible (*box);

    // The items have to come first. An attachment sets its box to the current parameter value as
    // it is created, and it works out the item index from the number of items in the box.
    fillFromChoices (overrideBox, processor.manualOverrideParam);
    fillFromChoices (rootBox, processor.rootParam);
    fillFromChoices (scaleBox, processor.scaleParam);
    auto& state = processor.valueTreeState;
    overrideAttachment = std::make_unique<ComboBoxAttachment> (state, KeyProcessor::manualOverrideId, overrideBox);
    rootAttachment = std::make_unique<ComboBoxAttachment> (state, KeyProcessor::rootId, rootBox);
    scaleAttachment = std::make_unique<ComboBoxAttachment> (state, KeyProcessor::scaleId, scaleBox);

    // Buttons.
    analyzeButton.setClickingTogglesState (true);
    analyzeButton.setColour (juce::TextButton::buttonOnColourId, palette::warningAmber);
    analyzeButton.setTitle ("Analyze");
    analyzeButton.setTooltip (analyzeTooltip);

    resetButton.setTitle ("Reset analysis");
    resetButton.setTooltip ("Discard analysis; keep the manual/confirmed selection.");
    resetButton.onClick = [this] { processor.discardAnalysis(); };

    // Colours set on the button itself win over those of the look, so this one stands out with an
    // accent fill and background-coloured text.
    applyButton.setColour (juce::TextButton::buttonColourId, palette::accent);
    applyButton.setColour (juce::TextButton::textColourOffId, palette::background);
    applyButton.setTitle ("Apply / Copy");
    applyButton.setTooltip (applyTooltip);
    applyButton.onClick = [this] { applyOrCopy(); };

    bypassButton.setClickingTogglesState (true);
    bypassButton.setColour (juce::TextButton::buttonOnColourId, palette::warningAmber);
    // The look reads this property while painting: the button keeps its normal fill when on, shows
    // a lit dot at its right end and shortens its text area to make room.
    bypassButton.getProperties().set (Look::ledProperty, true);
    bypassButton.setButtonText ("BYPASS");
    bypassButton.setTitle ("Bypass");
    bypassButton.setTooltip ("Pause analysis; audio always passes through with zero delay.");

    for (auto* button : { &analyzeButton, &resetButton, &applyButton, &bypassButton })
        addAndMakeVisible (*button);
    // The attachments set both toggles from the parameters at once and then keep the two sides in
    // step, so host automation moves the buttons too.
    listenAttachment = std::make_unique<ButtonAttachment> (state, KeyProcessor::listenId, analyzeButton);
    bypassAttachment = std::make_unique<ButtonAttachment> (state, KeyProcessor::bypassId, bypassButton);

    // Candidate rows.
    for (std::size_t i = 0; i < rows.size(); ++i)
    {
        rows[i].setTitle ("Candidate " + juce::String (i + 1));
        rows[i].setTooltip (rowTooltip);
        // The index is captured by value and stays below rows.size(), which equals the size of
        // rowKeys, so selectRowKey() needs no range check.
        rows[i].onClick = [this, i] { selectRowKey (i); };
        addAndMakeVisible (rows[i]);
    }

    // Header: the Bypass button and the Link button, which works on the processor's Link client.
    headerSlots.bypass = &bypassButton;
    linkButton = std::make_unique<LinkButton> (processor.linkClient());
    addAndMakeVisible (*linkButton);
    // The slots hold plain pointers and own nothing; layoutHeader() places both buttons through
    // them.
    headerSlots.link = linkButton.get();

    setResizable (true, true);
    setResizeLimits (editorMinWidth, editorMinHeight, editorMaxWidth, editorMaxHeight);
    setSize (editorInitialWidth, editorInitialHeight);

    // The children were added after the look was set; the broadcast makes them fetch their colours
    // and fonts from it again.
    sendLookAndFeelChange();
    startTimer (tickMilliseconds);
    // One tick by hand fills texts and enabled states now; the timer's first one is 66 ms away
    // (1000 / 15 in whole numbers).
    timerCallback();
}

// Members are destroyed before the base class, so the editor would still refer to the look after
// its end. Letting go of it here, in the editor and in the tooltip window, prevents that. Stopping
// the timer first means no tick arrives while the parts are being taken down.
KeyEditor::~KeyEditor()
{
    stopTimer();
    tooltipWindow.setLookAndFeel (nullptr);
    setLookAndFeel (nullptr);
}

//==================================================================================================
void KeyEditor::resized()
{
    // The whole geometry comes from one computeLayout() call. The panel rectangles and the divider
    // are kept because paint() needs them later; the control rectangles are applied at once.
    const auto l = computeLayout (getWidth(), getHeight());

    headerBounds = l.header;
    detectedBounds = l.detected;
    rankedBounds = l.ranked;
    manualBounds = l.manual;
    tempoBounds = l.tempo;
    dividerX = l.dividerX;

    layoutHeader (headerBounds, productTitle, headerSlots);

    helpLabel.setBounds (l.helpLabel);
    messageLabel.setBounds (l.messageLabel);
    for (std::size_t i = 0; i < rows.size(); ++i)
        rows[i].setBounds (l.rows[i]);

    overrideBox.setBounds (l.overrideBox);
    keyCaption.setBounds (l.keyCaption);
    rootBox.setBounds (l.rootBox);
    scaleCaption.setBounds (l.scaleCaption);
    scaleBox.setBounds (l.scaleBox);

    bpmLabel.setBounds (l.bpmLabel);
    analyzeButton.setBounds (l.analyzeButton);
    resetButton.setBounds (l.resetButton);
    applyButton.setBounds (l.applyButton);
}

void KeyEditor::timerCallback()
{
    refresh (processor.takeReadout());
}

void KeyEditor::refresh (const KeyProcessor::Readout& readout)
{
    shown = readout.snapshot;
    shownActive = readout.analysisActive;
    // A higher peak shows at once; otherwise the level falls by 24 percent per tick. After a peak
    // of 1.0, silence gives 0.76, 0.58, 0.44 and, after 15 ticks or about a second, 0.016.
    displayLevel = std::max (readout.inputPeak, displayLevel * 0.76f);

    bpmLabel.setText (tempoLineText (shown.bpm, shown.bpmConfidence, readout.hostTempo), juce::dontSendNotification);

    // Kept for selectRowKey(), so that a click picks the key the row was showing, even if the
    // analysis has moved on since.
    rowKeys = rowKeysFor (shown);

    // Read once, so that the boxes, the Apply button and the rows agree within one refresh.
    const auto manual = manualKey();
    rootBox.setEnabled (manual.manual);
    scaleBox.setEnabled (manual.manual);
    // In Manual the parameters supply the key to send; in Auto the button waits for a detection
    // that KeyHandOff accepts as confident.
    applyButton.setEnabled (manual.manual || KeyHandOff::confidentKey (shown).has_value());

    const bool result = hasResult (shown);
    for (std::size_t i = 0; i < rows.size(); ++i)
        rows[i].refresh (candidateRowContent (static_cast<int> (i), rowKeys[i], result, manual));

    // The toggle tells what the user asked for and shownActive whether analysis is running, so the
    // caption can tell the two apart.
    analyzeButton.setButtonText (analyzeButtonText (shownActive, analyzeButton.getToggleState()));

    // A refused sample rate takes precedence over dropped frames. With neither, the line keeps its
    // text, which is how the message from applyOrCopy() survives later ticks; with either, that
    // message is replaced at the next tick.
    if (readout.refusedSampleRate)
        messageLabel.setText (unsupportedRateMessage (*readout.refusedSampleRate), juce::dontSendNotification);
    else if (readout.droppedFrames != 0)
        messageLabel.setText (overflowMessage (readout.droppedFrames), juce::dontSendNotification);

    repaint();
}

void KeyEditor::applyOrCopy()
{
    const auto result = processor.applyOrCopy();
    // Without a message, neither the clipboard nor the message line changes. The key is
    // dereferenced inside this branch, so handOffMessage() must return a message only for a result
    // that holds a key.
    if (const auto message = handOffMessage (result))
    {
        juce::SystemClipboard::copyTextToClipboard (KeyHandOff::clipboardText (*result.key));
        messageLabel.setText (*message, juce::dontSendNotification);
    }
}

ManualKey KeyEditor::manualKey() const
{
    auto& state = processor.valueTreeState;
    ManualKey key;
    // Raw values are floats in the parameter's own units, not 0 to 1. The threshold of 0.5 splits
    // the two-way choices, and adding 0.5 before the cast rounds the root to the nearest index:
    // 8.9999 becomes 9, where a bare cast would give 8.
    key.manual = state.getRawParameterValue (KeyProcessor::manualOverrideId)->load() > 0.5f;
    key.root = static_cast<int> (state.getRawParameterValue (KeyProcessor::rootId)->load() + 0.5f);
    key.minor = state.getRawParameterValue (KeyProcessor::scaleId)->load() > 0.5f;
    return key;
}

void KeyEditor::selectRowKey (std::size_t row)
{
    const auto key = rowKeys[row];
    // One gesture per parameter, so the host sees three complete changes. The attachments move the
    // boxes to the new values, and the next tick enables the key and scale boxes and refreshes the
    // rows.
    setAsGesture (processor.manualOverrideParam, 1.0f);
    setAsGesture (processor.rootParam, static_cast<float> (key.root));
    setAsGesture (processor.scaleParam, key.minor ? 1.0f : 0.0f);
}

//==================================================================================================
void KeyEditor::paint (juce::Graphics& g)
{
    g.setGradientFill (juce::ColourGradient::vertical (palette::background.brighter (0.05f), 0.0f,
                                                       palette::background.darker (0.15f),
                                                       static_cast<float> (getHeight())));
    g.fillAll();

    paintHeader (g, headerBounds, productTitle);

    paintPanel (g, detectedBounds);
    paintPanel (g, rankedBounds);
    paintPanel (g, manualBounds);

    paintSectionHeader (g, detectedBounds, "Detected key", "Not applied", palette::text);
    paintSectionHeader (g, rankedBounds, "Ranked matches", "Match, not %", palette::text);
    paintSectionHeader (g, manualBounds.withHeight (36), "Manual override", {}, palette::text);

    g.setColour (palette::text);
    g.setFont (lookFont (12.0f, true, 0.14f));
    // One panel serves two sections: the manual selection left of the divider and the analysis
    // controls to its right, with the heading starting 16 pixels past the line.
    g.drawText ("ANALYSIS", juce::Rectangle<int> (dividerX + 16, manualBounds.getY() + 2, 200, 30),
                juce::Justification::centredLeft, true);

    g.setColour (palette::outline.withAlpha (0.7f));
    g.drawVerticalLine (dividerX, static_cast<float> (manualBounds.getY() + 12),
                        static_cast<float> (manualBounds.getBottom() - 12));

    paintDetectedKey (g, detectedBounds, describeStatus (shown, shownActive), shown.confidence);

    g.setColour (palette::mutedText);
    g.setFont (lookFont (12.5f, false));
    g.drawText (statusLineText (shown, displayLevel), tempoBounds.withHeight (std::min (20, tempoBounds.getHeight())),
                juce::Justification::centredLeft, true);
}

//==================================================================================================
KeyEditor::CandidateRow::CandidateRow() : juce::Button ("Candidate") {}

void KeyEditor::CandidateRow::refresh (const CandidateRowContent& content)
{
    // The content is copied because paintButton() runs later, when the caller's object may be
    // gone. Disabling a row also stops its clicks, and the description is there for screen
    // readers.
    rankText = content.rankText;
    keyText = content.keyText;
    score = content.score;
    selected = content.selected;
    setEnabled (content.enabled);
    setDescription (content.description);
    repaint();
}

void KeyEditor::CandidateRow::paintButton (juce::Graphics& g, bool highlighted, bool down)
{
    const auto body = getLocalBounds().toFloat().reduced (0.5f);

    // Selection picks the base colour; hover and press then adjust it in turn, so a row pressed
    // under the mouse gets both.
    auto fill = selected ? palette::accent.withAlpha (0.08f) : palette::well.withAlpha (0.6f);
    if (highlighted)
        fill = fill.brighter (0.06f);
    if (down)
        fill = fill.darker (0.1f);
    g.setColour (fill);
    g.fillRoundedRectangle (body, 7.0f);

    if (selected)
        g.setColour (palette::accent.withAlpha (0.85f));
    else
        g.setColour (hasKeyboardFocus (false) ? palette::accent : palette::outline.withAlpha (0.8f));
    g.drawRoundedRectangle (body, 7.0f, selected ? 1.5f : 1.0f);

    const bool enabled = isEnabled();
    auto content = getLocalBounds().reduced (14, 0);

    // The row is cut up from its ends and the bar takes what remains. At a width of 500, 472
    // pixels are left inside the margins: rank min(80, 94) = 80, name 36 percent of 392 = 141,
    // score 46, which leaves 205 and a track of 193 starting at x = 241.
    const auto rankArea = content.removeFromLeft (std::min (80, content.getWidth() / 5));
    if (! enabled)
        g.setColour (palette::mutedText.withAlpha (0.5f));
    else
        g.setColour (selected ? palette::accent : palette::mutedText);
    g.setFont (lookFont (14.0f, true));
    g.drawText (rankText, rankArea, juce::Justification::centredLeft, true);

    const auto nameArea = content.removeFromLeft (content.getWidth() * 36 / 100);
    g.setColour (enabled ? palette::text : palette::mutedText);
    // Half the row height, held between 14 and 19. A name that is still too long is squeezed on
    // its single line, to 70 percent at the least.
    g.setFont (lookFont (juce::jlimit (14.0f, 19.0f, static_cast<float> (getHeight()) * 0.5f), false));
    g.drawFittedText (keyText, nameArea, juce::Justification::centredLeft, 1, 0.7f);

    const auto scoreArea = content.removeFromRight (46);
    // Colour and font carry over from the name. The number shows the score as it is, while the bar
    // limits it to 0..1.
    g.drawText (enabled ? formatFixed (score, 2) : juce::String(), scoreArea, juce::Justification::centredRight, true);

    // The bar fills the space between the name and the score.
    const int trackWidth = std::max (0, content.getWidth() - 12);
    const juce::Rectangle<float> track (static_cast<float> (content.getX() + 6), static_cast<float> ((getHeight() - 8) / 2),
                                        static_cast<float> (trackWidth), 8.0f);
    g.setColour (palette::well);
    g.fillRoundedRectangle (track, 4.0f);

    if (enabled)
    {
        // A score of 0.42 fills 81 of 193 pixels. The first pass, 12 pixels high and starting 2
        // above the track, leaves a faint glow around the solid 8-pixel bar.
        const float fillWidth = std::max (0.0f, static_cast<float> (trackWidth) * juce::jlimit (0.0f, 1.0f, score));
        g.setColour (palette::accent.withAlpha (0.25f));
        g.fillRoundedRectangle (track.getX(), track.getY() - 2.0f, fillWidth, 12.0f, 4.0f);
        g.setColour (palette::accent);
        g.fillRoundedRectangle (track.getX(), track.getY(), fillWidth, 8.0f, 4.0f);
    }
}
