#pragma once

#include <juce_graphics/juce_graphics.h>

#include <array>

// Where everything of the key editor goes at a given window size. Integer arithmetic throughout;
// divisions truncate.
struct EditorLayout
{
    juce::Rectangle<int> header;
    juce::Rectangle<int> detected;
    juce::Rectangle<int> ranked;
    juce::Rectangle<int> manual;
    juce::Rectangle<int> tempo; // status line (top 20 pixels) and tempo line
    std::array<juce::Rectangle<int>, 6> rows;

    juce::Rectangle<int> overrideBox;
    juce::Rectangle<int> keyCaption, rootBox;
    juce::Rectangle<int> scaleCaption, scaleBox;
    int dividerX = 0; // vertical divider inside the manual-override panel

    juce::Rectangle<int> bpmLabel;
    juce::Rectangle<int> analyzeButton, resetButton, applyButton;
    juce::Rectangle<int> messageLabel, helpLabel;
};

inline constexpr int editorMinWidth = 760;
inline constexpr int editorMinHeight = 480;
inline constexpr int editorMaxWidth = 1280;
inline constexpr int editorMaxHeight = 760;
inline constexpr int editorInitialWidth = 900;
inline constexpr int editorInitialHeight = 540;

EditorLayout computeLayout (int width, int height);
