#pragma once

#include "analysis/AnalysisSnapshot.h"
#include "analysis/ResultTerms.h"
#include "processor/KeyHandOff.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <array>
#include <cstdint>
#include <optional>

// The texts and painted parts of the key editor's status display. The text builders are pure so
// that they can be checked without drawing anything.

// Fixed-point notation with the given number of decimals, correctly rounded, independent of the
// C locale ("-80.0", "12.5", "0.87").
juce::String formatFixed (double value, int decimals);

// "BPM: 120.0 (60.0/240.0) grid 85% | Host: 120.0"; a tempo confidence below 0.2 is marked
// "? weak pulse"; a tempo of 0 reads "waiting" and a host tempo of 0 "not supplied".
juce::String tempoLineText (float bpm, float bpmConfidence, double hostTempo);

// The input peak in dBFS, limited below at -80.
float levelDbfs (float displayLevel);

// "Analyzed 3.2 - 18.7 s   |   In / Out -12.5 dBFS" or "Nothing analyzed yet   |   In / Out …".
juce::String statusLineText (const AnalysisSnapshot&, float displayLevel);

juce::String overflowMessage (std::uint64_t droppedFrames);

// The message line while the host's sample rate is outside the range the analysis works at.
juce::String unsupportedRateMessage (double sampleRate);

// The message line after Apply / Copy: the Link message when the key or tempo reached the group,
// else the clipboard one; none when nothing was handed on.
std::optional<juce::String> handOffMessage (const KeyHandOff::Result&);

// "Stop" while audio is analysed, "Ready" while "listen" is on without analysis, else "Analyze".
juce::String analyzeButtonText (bool analysisActive, bool listenOn);

enum class DisplayState
{
    waiting,
    listening,
    notSure,
    sure
};

// What the detected-key block shows for a snapshot.
struct StatusView
{
    DisplayState state = DisplayState::waiting;
    bool hasResult = false;
    juce::Colour colour;  // status colour: big text, percentage, bar
    juce::String bigText; // key name, countdown or "Waiting"
    bool glow = false;    // big text drawn a second time as a soft glow
    juce::String subtitle;
    juce::Colour subtitleColour;
    juce::String percentText; // confidence, "0%" when nothing is known
};

inline constexpr double listeningSeconds = 15.0;

StatusView describeStatus (const AnalysisSnapshot&, bool analysisActive);

//==================================================================================================
// Candidate rows.

// The key of each of the six rows: candidates 0..4, then the relative key of candidate 0 with its
// own score (C major with score 0 when the snapshot does not list it).
std::array<KeyCandidate, 6> rowKeysFor (const AnalysisSnapshot&);

// The manual key as the parameters hold it.
struct ManualKey
{
    bool manual = false; // the key override is Manual
    int root = 0;
    bool minor = false;
};

struct CandidateRowContent
{
    juce::String rankText;
    juce::String keyText;
    float score = 0.0f;
    bool selected = false;
    bool enabled = false;
    juce::String description; // accessibility description
};

CandidateRowContent candidateRowContent (int rowIndex, const KeyCandidate& key, bool hasResult, const ManualKey&);

//==================================================================================================
// Painting.

// A raised rounded panel with a soft shadow.
void paintPanel (juce::Graphics&, juce::Rectangle<int> area);

// A panel's header strip: the title (upper case) on the left, an optional subtitle on the right,
// a line underneath.
void paintSectionHeader (juce::Graphics&, juce::Rectangle<int> area, const juce::String& title,
                         const juce::String& subtitle, juce::Colour colour);

// Where the detected-key block puts its parts inside the panel.
struct DetectedKeyLayout
{
    juce::Rectangle<int> name;
    juce::Rectangle<int> subtitle;
    juce::Rectangle<int> caption;
    juce::Rectangle<int> track;
};

DetectedKeyLayout detectedKeyLayout (juce::Rectangle<int> detectedBounds);

// The big key text, its subtitle, the confidence caption with its percentage and the bar.
void paintDetectedKey (juce::Graphics&, juce::Rectangle<int> detectedBounds, const StatusView&, float confidence);
