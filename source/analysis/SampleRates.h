#pragma once

// The sample rates the analysis works at: from telephone audio to eight times 96 kHz. Both
// detectors and the sample queue size their buffers from the rate, so a rate outside this range
// (as a damaged file header or an odd host may give) leaves the analysis off instead of sizing
// buffers for it.
inline constexpr double lowestAnalysisRate = 8000.0;
inline constexpr double highestAnalysisRate = 768000.0;

// The rate the analysis objects report before their first prepare and after a refused one.
inline constexpr double defaultAnalysisRate = 48000.0;

// False for NaN too.
constexpr bool isAnalysisRate (double sampleRate) noexcept
{
    return sampleRate >= lowestAnalysisRate && sampleRate <= highestAnalysisRate;
}
