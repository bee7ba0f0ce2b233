#include "FileAnalysis.h"

#include "analysis/AnalysisEngine.h"
#include "analysis/PublishedResults.h"

#include <cmath>

namespace cli
{
std::optional<FileResult> analyseFile (juce::AudioFormatManager& formats, const juce::File& file, const Options& options,
                                       juce::String& error)
{
    if (! file.existsAsFile())
    {
        error = file.exists() ? "is a directory" : "no such file";
        return std::nullopt;
    }
    std::unique_ptr<juce::AudioFormatReader> reader (formats.createReaderFor (file));
    if (reader == nullptr)
    {
        error = "not a readable audio file (WAV, AIFF, FLAC, Ogg Vorbis or MP3)";
        return std::nullopt;
    }
    if (! (reader->sampleRate > 0.0) || reader->numChannels < 1 || reader->lengthInSamples < 0)
    {
        error = "the file has no usable sample rate or channels";
        return std::nullopt;
    }

    FileResult result;
    result.sampleRate = reader->sampleRate;
    result.lengthSeconds = static_cast<double> (reader->lengthInSamples) / reader->sampleRate;

    auto engine = std::make_unique<AnalysisEngine>();
    engine->prepare (reader->sampleRate);
    PublishedResults published;

    const int channels = static_cast<int> (std::min (reader->numChannels, 2u));
    constexpr int chunk = 65536;
    juce::AudioBuffer<float> buffer (channels, chunk);
    const auto total = reader->lengthInSamples;

    const auto interval = options.timelineInterval > 0.0
                              ? static_cast<std::int64_t> (std::llround (options.timelineInterval * reader->sampleRate))
                              : std::int64_t { 0 };
    auto nextMark = interval;

    for (std::int64_t start = 0; start < total; start += chunk)
    {
        const auto n = static_cast<int> (std::min<std::int64_t> (chunk, total - start));
        if (! reader->read (&buffer, 0, n, start, true, channels > 1))
        {
            error = "read error at " + juce::String (static_cast<double> (start) / reader->sampleRate, 1) + " s";
            return std::nullopt;
        }
        const float* left = buffer.getReadPointer (0);
        const float* right = buffer.getReadPointer (channels - 1);
        for (int j = 0; j < n; ++j)
        {
            // Non-finite samples reach the plug-in's detectors as 0.
            const auto clean = [] (float x) { return std::isfinite (x) ? x : 0.0f; };
            const auto position = static_cast<std::uint64_t> (start + j);
            if (engine->feed ({ clean (left[j]), clean (right[j]), position, 0 }))
                published.publish (engine->snapshot());

            if (interval > 0 && static_cast<std::int64_t> (position) + 1 == nextMark)
            {
                result.timeline.push_back ({ static_cast<double> (nextMark) / reader->sampleRate, published.shown() });
                nextMark += interval;
            }
        }
        if (options.progress)
            options.progress (static_cast<double> (start + n) / static_cast<double> (std::max<std::int64_t> (1, total)));
    }

    result.shown = published.shown();
    return result;
}
} // namespace cli
