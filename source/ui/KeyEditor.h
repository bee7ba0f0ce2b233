#pragma once

#include "analysis/AnalysisSnapshot.h"
#include "processor/KeyProcessor.h"
#include "ui/EditorLayout.h"
#include "ui/Header.h"
#include "ui/LinkButton.h"
#include "ui/Look.h"
#include "ui/StatusDisplay.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <array>
#include <memory>

// The plug-in window. Message thread only: a 15 Hz timer copies the analysis results out of the
// processor, updates texts and enabled states and repaints; painting draws from that copy only.
class KeyEditor : public juce::AudioProcessorEditor, private juce::Timer
{
public:
    explicit KeyEditor (KeyProcessor&);
    ~KeyEditor() override;

    void paint (juce::Graphics&) override;
    void resized() override;

    // What every timer tick does with the processor's readout: takes its snapshot as the displayed
    // copy and its input peak into the decaying level, updates texts and enabled states from it and
    // the parameters, and repaints. Tools and tests call it with a readout of their own.
    void refresh (const KeyProcessor::Readout& readout);

    // One ranked match of the Ranked matches panel: rank, key, match value and bar. Clicking it
    // makes its key the manual selection.
    class CandidateRow : public juce::Button
    {
    public:
        CandidateRow();

        void refresh (const CandidateRowContent&);

        const juce::String& getKeyText() const noexcept { return keyText; }
        bool isSelected() const noexcept { return selected; }

    private:
        void paintButton (juce::Graphics&, bool shouldDrawButtonAsHighlighted, bool shouldDrawButtonAsDown) override;

        juce::String rankText;
        juce::String keyText;
        float score = 0.0f;
        bool selected = false;

        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (CandidateRow)
    };

    // The editor's parts, in declaration order: the attachments die before the controls they
    // drive and the look dies last. Public so that tests and the snapshot tool can read them.
    KeyProcessor& processor;
    hvl::ui::Look look;
    juce::TooltipWindow tooltipWindow;

    juce::Label messageLabel, helpLabel, keyCaption, scaleCaption, bpmLabel;
    juce::ComboBox rootBox, scaleBox, overrideBox;
    juce::TextButton analyzeButton, resetButton, applyButton, bypassButton;

    using ButtonAttachment = juce::AudioProcessorValueTreeState::ButtonAttachment;
    using ComboBoxAttachment = juce::AudioProcessorValueTreeState::ComboBoxAttachment;
    std::unique_ptr<ButtonAttachment> listenAttachment, bypassAttachment;
    std::unique_ptr<ComboBoxAttachment> rootAttachment, scaleAttachment, overrideAttachment;

    std::array<CandidateRow, 6> rows;
    std::array<KeyCandidate, 6> rowKeys {};
    AnalysisSnapshot shown = defaultSnapshot();
    bool shownActive = false; // the readout's analysisActive, as shown

    // The header lays out only the Bypass button and the Link button.
    hvl::ui::HeaderSlots headerSlots;
    // Declared after the rows so that it is destroyed before them.
    std::unique_ptr<hvl::ui::LinkButton> linkButton;

    juce::Rectangle<int> headerBounds, detectedBounds, rankedBounds, manualBounds, tempoBounds;
    int dividerX = 0;
    float displayLevel = 0.0f; // input peak, linear, decaying by 0.76 per tick

    static constexpr int tickMilliseconds = 1000 / 15;
    static constexpr const char* productTitle = "Key";

private:
    void timerCallback() override;
    void selectRowKey (std::size_t row);
    // Apply / Copy: the processor hands the key on; the key goes to the clipboard and the message
    // line says where else it went.
    void applyOrCopy();
    ManualKey manualKey() const;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (KeyEditor)
};
