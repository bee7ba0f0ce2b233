#pragma once

#include "analysis/KeyRanking.h"
#include "processor/KeyProcessor.h"
#include "ui/KeyEditor.h"

#include <algorithm>
#include <memory>
#include <vector>

namespace uitest
{
// A snapshot whose ranking starts with the given key indices (0..11 major, 12..23 minor); the
// other keys follow in key order. Scores fall by 0.05 from 0.9.
inline AnalysisSnapshot detection (std::vector<int> leading, float confidence, bool notSureYet,
                                   bool relativeClose = false, double first = 1.0, double end = 24.0)
{
    AnalysisSnapshot s = defaultSnapshot();
    for (int key = 0; key < 24; ++key)
        if (std::find (leading.begin(), leading.end(), key) == leading.end())
            leading.push_back (key);

    for (std::size_t i = 0; i < s.candidates.size(); ++i)
    {
        const int key = leading[i];
        s.candidates[i] = { key % 12, key >= 12, 0.9f - 0.05f * static_cast<float> (i) };
    }
    s.confidence = confidence;
    s.notSureYet = notSureYet;
    s.relativeClose = relativeClose;
    s.hasEvidence = true;
    s.firstSampleSeconds = first;
    s.evidenceStartSeconds = first;
    s.endSeconds = end;
    return s;
}

// A processor with its editor open, as a host shows it; the editor's timer never fires because
// the tests run no message loop, so each test drives it with refresh.
struct EditorHarness
{
    EditorHarness() : editor (std::make_unique<KeyEditor> (processor)) {}

    // One editor tick with the processor's readout, its result, analysis flag and dropped frames
    // replaced by the given ones.
    void show (const AnalysisSnapshot& s, bool analysisActive = false, std::uint64_t droppedFrames = 0)
    {
        auto readout = processor.takeReadout();
        readout.snapshot = s;
        readout.inputPeak = 0.0f;
        readout.analysisActive = analysisActive;
        readout.droppedFrames = droppedFrames;
        editor->refresh (readout);
    }

    void setPlain (const char* parameterId, float plainValue)
    {
        auto* p = processor.valueTreeState.getParameter (parameterId);
        p->setValueNotifyingHost (p->convertTo0to1 (plainValue));
    }

    void setManualKey (int root, bool minor, bool manual = true)
    {
        setPlain (KeyProcessor::manualOverrideId, manual ? 1.0f : 0.0f);
        setPlain (KeyProcessor::rootId, static_cast<float> (root));
        setPlain (KeyProcessor::scaleId, minor ? 1.0f : 0.0f);
    }

    juce::Image render() const { return editor->createComponentSnapshot (editor->getLocalBounds(), true, 1.0f); }

    KeyProcessor processor;
    std::unique_ptr<KeyEditor> editor;
};
} // namespace uitest
