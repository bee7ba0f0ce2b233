/*
 * Decodes an audio file chunk by chunk and either analyses it or only hashes its samples. In
 * analyseFile each chunk goes first into the digest as decoded, then into the stream analysis,
 * which is read at the timeline marks and once more after finish. digestFile runs the same
 * decoding loop without the analysis, so it has no limit on the sample rate. Both return nothing
 * on failure, with the reason in `error`, and both ask for a read error only once the loop has
 * ended.
 */
#include "FileAnalysis.h"

#include "AudioFile.h"

#include "analysis/FlushToZero.h"
#include "analysis/SampleRates.h"
#include "analysis/StreamAnalysis.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <memory>

namespace cli
{
namespace
{
std::string seconds (double value)
{
    char text[64];
    std::snprintf (text, sizeof text, "%.1f", value);
    return text;
}

std::string hertz (double value)
{
    char text[64];
    // Non-finite and huge values take the short form: 1e300 in full would need 301 digits, more
    // than `text` holds.
    std::snprintf (text, sizeof text, std::isfinite (value) && std::abs (value) < 1.0e15 ? "%.0f" : "%g", value);
    return text;
}

constexpr int chunkFrames = 65536;
} // namespace

// The hash carries over from call to call, so the result depends on the order of the frames but
// not on how they are split into chunks.
void AudioDigest::add (const float* left, const float* right, int n) noexcept
{
    // FNV-1a over the samples' bit patterns, a frame's two samples as one 64-bit word.
    for (int i = 0; i < n; ++i)
    {
        // Widened before the shift, or the left sample's bits would be lost. Bit patterns are
        // compared, not values: 0.0 and -0.0 give different words.
        const auto word = static_cast<std::uint64_t> (std::bit_cast<std::uint32_t> (left[i])) << 32 | std::bit_cast<std::uint32_t> (right[i]);
        hash = (hash ^ word) * 0x100000001b3ull;
    }
    frames += n;
}

std::optional<FileResult> analyseFile (const std::string& path, const Options& options, std::string& error)
{
    const auto file = AudioFile::open (path, error);
    if (file == nullptr)
        return std::nullopt;

    const double rate = file->sampleRate();
    if (! isAnalysisRate (rate))
    {
        error = "its sample rate of " + hertz (rate) + " Hz is outside the " + hertz (lowestAnalysisRate) + " - "
                + hertz (highestAnalysisRate) + " Hz the analysis works at";
        return std::nullopt;
    }

    // Decoding and analysis both, like the plug-in's worker thread.
    const ScopedFlushToZero flushToZero;

    FileResult result;
    result.container = file->container();
    result.sampleRate = rate;

    auto analysis = std::make_unique<StreamAnalysis>();
    analysis->prepare (rate);

    std::vector<float> left (chunkFrames), right (chunkFrames);
    const auto announced = file->announcedFrames();

    // In frames; 0 means no timeline, which is also what a positive interval shorter than half a
    // frame rounds to.
    const auto interval = options.timelineInterval > 0.0
                              ? static_cast<std::int64_t> (std::llround (options.timelineInterval * rate))
                              : std::int64_t { 0 };
    auto nextMark = interval;

    std::int64_t frames = 0;
    for (;;)
    {
        const int n = file->read (left.data(), right.data(), chunkFrames);
        if (n <= 0)
            break;
        result.audio.add (left.data(), right.data(), n);
        // Fed in runs that end at each timeline mark, so that the mark reads what was shown after
        // its last sample. Non-finite samples reach the detectors as 0, as in the plug-in.
        for (std::int64_t done = 0; done < n;)
        {
            const auto position = frames + done;
            auto run = n - done;
            // Never 0, as nextMark moves on once reached. With marks every 22050 frames, the first
            // full chunk is fed as 22050, 22050 and 21436 frames, and the next one starts with 614
            // to reach 66150.
            if (interval > 0)
                run = std::min (run, nextMark - position);
            analysis->feed (left.data() + done, right.data() + done, static_cast<std::size_t> (run), [] (std::uint64_t) {});
            done += run;
            if (interval > 0 && position + run == nextMark)
            {
                result.timeline.push_back ({ static_cast<double> (nextMark) / rate, analysis->shown() });
                nextMark += interval;
            }
        }
        frames += n;
        // Capped because an estimated announcement can be lower than the frames really decoded.
        if (options.progress && announced && *announced > 0)
            options.progress (std::min (1.0, static_cast<double> (frames) / static_cast<double> (*announced)));
    }

    // Read returns 0 both at the end and on an error, so only this tells them apart. It comes
    // before the empty check, so that a failure on the first read isn't reported as a file without
    // audio.
    if (const auto readError = file->readError(); ! readError.empty())
    {
        error = "read error at " + seconds (static_cast<double> (frames) / rate) + " s: " + readError;
        return std::nullopt;
    }
    if (frames == 0)
    {
        error = "the file holds no audio";
        if (announced && *announced > 0)
            error += " (its header announces " + seconds (static_cast<double> (*announced) / rate) + " s)";
        return std::nullopt;
    }

    result.lengthSeconds = static_cast<double> (frames) / rate;
    // With an exact count, one missing frame is enough to set announcedSeconds; an estimate must
    // be off by more than the tolerance. A file longer than announced leaves it unset.
    if (announced && *announced > frames)
    {
        const auto missing = static_cast<double> (*announced - frames) / rate;
        if (! file->announcementIsEstimate() || missing > mp3LengthToleranceSeconds)
            result.announcedSeconds = static_cast<double> (*announced) / rate;
    }
    analysis->finish();
    result.shown = analysis->shown();
    return result;
}

std::optional<AudioDigest> digestFile (const std::string& path, std::string& error)
{
    const auto file = AudioFile::open (path, error);
    if (file == nullptr)
        return std::nullopt;
    AudioDigest digest;
    std::vector<float> left (chunkFrames), right (chunkFrames);
    for (;;)
    {
        const int n = file->read (left.data(), right.data(), chunkFrames);
        if (n <= 0)
            break;
        digest.add (left.data(), right.data(), n);
    }
    // A digest of the part read before an error is dropped, not returned as the file's.
    if (const auto readError = file->readError(); ! readError.empty())
    {
        error = "read error: " + readError;
        return std::nullopt;
    }
    return digest;
}
} // namespace cli
