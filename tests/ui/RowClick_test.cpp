#include "EditorHarness.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{
// What a host sees of the parameters: gesture begins and ends and value changes, in order.
struct HostRecorder final : juce::AudioProcessorListener
{
    void audioProcessorParameterChanged (juce::AudioProcessor* p, int index, float newValue) override
    {
        events.push_back ("set " + id (p, index) + " " + juce::String (newValue, 4).toStdString());
    }
    void audioProcessorChanged (juce::AudioProcessor*, const ChangeDetails&) override {}
    void audioProcessorParameterChangeGestureBegin (juce::AudioProcessor* p, int index) override
    {
        events.push_back ("begin " + id (p, index));
    }
    void audioProcessorParameterChangeGestureEnd (juce::AudioProcessor* p, int index) override
    {
        events.push_back ("end " + id (p, index));
    }

    static std::string id (juce::AudioProcessor* p, int index)
    {
        auto* parameter = dynamic_cast<juce::RangedAudioParameter*> (p->getParameters()[index]);
        return parameter != nullptr ? parameter->getParameterID().toStdString() : "?";
    }

    std::vector<std::string> events;
};

TEST (CandidateRowClick, SelectsTheRowsKeyAsThreeSeparateHostGestures)
{
    uitest::EditorHarness h;
    auto& e = *h.editor;

    // Auto mode with the manual key at its default, C major; E minor is ranked third.
    h.show (uitest::detection ({ 12 + 9, 0, 12 + 4 }, 0.8f, false));
    ASSERT_TRUE (e.rows[2].isEnabled());
    ASSERT_EQ (e.rows[2].getKeyText(), "E minor");

    HostRecorder host;
    h.processor.addListener (&host);
    e.rows[2].onClick();
    h.processor.removeListener (&host);

    const std::vector<std::string> expected {
        "begin manual_override",
        "set manual_override 1.0000",
        "end manual_override",
        "begin root",
        "set root 0.3636",
        "end root",
        "begin scale",
        "set scale 1.0000",
        "end scale",
    };
    EXPECT_EQ (host.events, expected);

    // The next tick shows the choice: manual boxes enabled with the key, the row marked.
    h.show (uitest::detection ({ 12 + 9, 0, 12 + 4 }, 0.8f, false));
    EXPECT_TRUE (e.rootBox.isEnabled());
    EXPECT_EQ (e.rootBox.getText(), "E");
    EXPECT_EQ (e.scaleBox.getText(), "Natural minor");
    EXPECT_EQ (e.overrideBox.getText(), "Manual");
    EXPECT_TRUE (e.rows[2].isSelected());
    EXPECT_FALSE (e.rows[0].isSelected());
}
} // namespace
