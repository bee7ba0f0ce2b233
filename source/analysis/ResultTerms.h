#pragma once

#include "analysis/AnalysisSnapshot.h"

#include <string>

// The names, numbers and rules that every place showing a result to a user shares: the window,
// the Link menu, the host program and the command-line tool. Each is written here once so that
// they all say the same thing about the same result.

// The sharp name of a pitch class 0..11 ("C", "C#" … "B"); any integer is taken modulo 12.
constexpr const char* noteName (int pitchClass) noexcept
{
    constexpr const char* names[] = { "C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B" };
    return names[((pitchClass % 12) + 12) % 12];
}

// The key with the same notes in the other mode, by key index (0..11 major, 12..23 minor):
// major r <-> minor (r + 9) mod 12.
constexpr int relativeKey (int key) noexcept
{
    return key < 12 ? 12 + (key + 9) % 12 : (key - 12 + 3) % 12;
}

// "C major" … "B minor", sharps only; the root is taken modulo 12.
std::string keyName (int root, bool minor);

// A fraction 0..1 as a whole percentage, rounded to the nearest integer with ties to even
// (0.125 reads 12%); anything below 0 or not a number reads 0%, anything above 1 reads 100%.
int roundedPercent (double fraction) noexcept;

// A tempo is clear, and worth handing on or showing without a warning, from this confidence up.
inline constexpr float clearTempoConfidence = 0.2f;
// ... and within this range of tempi.
inline constexpr float slowestClearTempo = 20.0f;
inline constexpr float fastestClearTempo = 400.0f;

bool isClearTempo (float bpm, float bpmConfidence) noexcept;

// The recording's tuning as A4's frequency and its distance from 440 Hz, one decimal each:
// "A4 = 432.1 Hz (-31.6 cents)", "A4 = 440.0 Hz (0.0 cents)", "A4 = 445.0 Hz (+19.6 cents)".
std::string tuningText (double cents);

// The window shows the tuning only this far from 440 Hz or further, where a musician playing along
// needs to retune; closer in nothing changes for the usual case.
inline constexpr double notableTuningCents = 10.0;

// Whether the window shows the snapshot's tuning: one was found, more than notableTuningCents out.
bool showsTuning (const AnalysisSnapshot& snapshot) noexcept;

// Whether a snapshot holds a key to show: audio was analysed and its evidence was kept.
bool hasResult (const AnalysisSnapshot& snapshot) noexcept;

// What stands for the key while a snapshot holds none.
inline constexpr const char* noKeyYetText = "none yet";
// What stands for the tempo while there is none.
inline constexpr const char* noClearPulseText = "no clear pulse";
// What marks a key shown before the analysis is sure of it.
inline constexpr const char* notSureYetText = "not sure yet";

// The shown key's confidence and whether it is sure: "99%, sure", "40%, not sure yet".
std::string confidenceText (const AnalysisSnapshot& snapshot);

// A tempo as reports give it, with one decimal: "96.0 BPM".
std::string bpmText (double bpm);

// The letter a Link group goes by: "A" for group 1 … "D" for group 4; empty outside 1..26.
std::string groupLetter (int group);
