// The audio path with the analysis running: arbitrary sample values (NaN, infinities, denormals,
// huge values, or tones, chords, clicks and noise at any level), 0 to 4 channels, block sizes
// from 0 to 8192 and every transport move a host can make go through KeyProcessor::processBlock
// while the worker thread analyses what was queued.
//
// Input: a sample rate, the switches and channel count, then operations (blocks, host-bypassed
// blocks, reset, discard, switches, waits for the worker, snapshot reads, a new prepare).
// Checked: every output sample of the first two channels is its input with non-finite values
// replaced by 0, bit for bit, and other channels are untouched; the worker keeps draining the
// queue; every published result is well formed (24 distinct keys ranked by score after the
// displayed one, confidences within 0..1, finite tempo, positions within the audio so far).
#include "FuzzInput.h"
#include "support/FuzzJuce.h"

#include "processor/ProcessorFixture.h"

#include <array>
#include <chrono>
#include <cmath>
#include <cstring>
#include <numbers>
#include <thread>

namespace
{
constexpr std::array<double, 7> rates { 22050.0, 44100.0, 48000.0, 88200.0, 96000.0, 176400.0, 192000.0 };
constexpr int maxBlock = 8192;
constexpr int maxChannels = 4;
constexpr std::int64_t maxFramesPerInput = 1 << 15;

struct Harness
{
    KeyProcessor processor;
    testsupport::TestPlayHead playHead;
    juce::AudioBuffer<float> input { maxChannels, maxBlock };
    juce::AudioBuffer<float> buffer { maxChannels, maxBlock };
};

Harness* harness = nullptr;

bool sameBits (float a, float b)
{
    return std::memcmp (&a, &b, sizeof a) == 0;
}

// Waits until the worker has taken everything queued. A worker that stops draining hangs the
// analysis for good, so that is a failure too.
void waitForWorker (const KeyWorker& worker)
{
    if (! worker.waitUntilQueuedAtMost (0, std::chrono::seconds (30)))
        fuzz::fail ("the worker stopped draining the queue");
}

void checkSnapshot (const AnalysisSnapshot& s, double secondsSincePrepare)
{
    const auto unit = [] (float v) { return std::isfinite (v) && v >= 0.0f && v <= 1.0f; };
    fuzz::check (unit (s.confidence), "key confidence outside 0..1");
    fuzz::check (unit (s.bpmConfidence), "tempo confidence outside 0..1");
    fuzz::check (std::isfinite (s.bpm) && s.bpm >= 0.0f && s.bpm <= 1000.0f, "tempo not finite or out of range");

    for (const double t : { s.firstSampleSeconds, s.endSeconds, s.evidenceStartSeconds })
        fuzz::check (std::isfinite (t) && t >= 0.0 && t <= secondsSincePrepare + 1e-6, "a position lies outside the audio since prepare");
    if (s.endSeconds <= 0.0)
        return;

    fuzz::check (s.firstSampleSeconds <= s.endSeconds && s.evidenceStartSeconds <= s.endSeconds, "a position lies after the end");
    std::array<bool, keyCount> seen {};
    for (std::size_t i = 0; i < keyCount; ++i)
    {
        const auto& c = s.candidates[i];
        fuzz::check (c.root >= 0 && c.root < 12 && std::isfinite (c.score), "a candidate has a bad root or score");
        const auto key = static_cast<std::size_t> (c.root + (c.minor ? 12 : 0));
        fuzz::check (! seen[key], "a key is ranked twice");
        seen[key] = true;
        if (i >= 2)
            fuzz::check (s.candidates[i - 1].score >= c.score, "candidates after the displayed key are not ranked by score");
    }
}

// Fills one block of the input from the fuzzer's description.
class Signal
{
public:
    void describe (fuzz::Input& in)
    {
        kind = in.choose (5);
        switch (kind)
        {
            case 1:
                frequency = 20.0 * std::pow (2.0, in.byte() / 24.0);
                level = in.take<float>();
                break;
            case 2:
                random.setSeed (in.take<std::uint32_t>());
                level = in.take<float>();
                break;
            case 3: level = in.take<float>(); break;
            case 4:
                for (auto& note : chord)
                    note = 440.0 * std::pow (2.0, (36 + in.choose (60) - 69) / 12.0);
                level = static_cast<float> (in.byte()) / 255.0f;
                clickPeriod = 1 + in.take<std::uint16_t>();
                break;
            default: break;
        }
    }

    void fill (fuzz::Input& in, juce::AudioBuffer<float>& block, int channels, int n, double rate)
    {
        for (int j = 0; j < n; ++j, ++t)
        {
            const double seconds = static_cast<double> (t) / rate;
            float v = 0.0f;
            switch (kind)
            {
                case 1: v = level * static_cast<float> (std::sin (2.0 * std::numbers::pi * frequency * seconds)); break;
                case 2: v = level * (random.nextFloat() * 2.0f - 1.0f); break;
                case 3: v = level; break;
                case 4:
                {
                    double sum = 0.0;
                    for (const double f : chord)
                        sum += std::sin (2.0 * std::numbers::pi * f * seconds);
                    v = level * static_cast<float> (sum / 3.0) + (t % clickPeriod == 0 ? level : 0.0f);
                    break;
                }
                default: break;
            }
            for (int c = 0; c < channels; ++c)
                block.setSample (c, j, kind == 0 ? in.take<float>() : v);
        }
    }

private:
    unsigned kind = 0;
    double frequency = 440.0;
    std::array<double, 3> chord {};
    float level = 0.0f;
    std::uint64_t clickPeriod = 1;
    std::uint64_t t = 0;
    juce::Random random;
};

void moveTransport (fuzz::Input& in, testsupport::TestPlayHead& head)
{
    switch (in.choose (8))
    {
        case 1:
            head.playing = true;
            head.hasPosition = true;
            head.timeInSamples = 0;
            break;
        case 2: head.playing = false; break;
        case 3: head.timeInSamples = in.take<std::int64_t>(); break; // a jump anywhere
        case 4: head.hasPosition = ! head.hasPosition; break;
        case 5:
            if (const auto bpm = in.take<double>(); std::fpclassify (bpm) != FP_ZERO)
                head.bpm = bpm;
            else
                head.bpm.reset();
            break;
        case 6:
            if (head.timeInSamples)
                head.timeInSamples.reset();
            else
                head.timeInSamples = 0;
            break;
        case 7: head.timeInSamples = 0; break; // loop back
        default: break;
    }
}
} // namespace

extern "C" int LLVMFuzzerInitialize (int*, char***)
{
    fuzzsupport::initialiseJuce();
    harness = new Harness();
    harness->processor.setPlayHead (&harness->playHead);
    fuzzsupport::shutDownAtExit ([] { delete std::exchange (harness, nullptr); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    fuzz::Input in (data, size);
    auto& h = *harness;
    auto& p = h.processor;

    double rate = rates[in.choose (rates.size())];
    p.prepareToPlay (rate, maxBlock);
    const auto switches = in.byte();
    p.listenParam->setValueNotifyingHost ((switches & 1) != 0 ? 1.0f : 0.0f);
    p.bypassParam->setValueNotifyingHost ((switches & 2) != 0 ? 1.0f : 0.0f);
    // Paced: wait for the worker whenever the queue is half full, as real time would. Unpaced
    // blocks arrive faster than any analysis and overflow the queue.
    const bool paced = (switches & 4) == 0;
    const int channels = static_cast<int> (in.choose (maxChannels + 1));
    h.playHead = {};

    std::int64_t framesSincePrepare = 0, framesFed = 0;
    int prepares = 0;
    Signal signal;

    while (! in.empty() && framesFed < maxFramesPerInput)
    {
        const unsigned op = in.choose (10);
        if (op <= 4)
        {
            moveTransport (in, h.playHead);
            const int n = static_cast<int> (in.take<std::uint16_t>() % (maxBlock + 1));
            const int repeats = 1 + static_cast<int> (in.choose (16));
            signal.describe (in);
            const int specials = static_cast<int> (in.choose (8));
            const bool hostBypassed = op == 4;

            for (int r = 0; r < repeats && framesFed < maxFramesPerInput; ++r)
            {
                h.input.setSize (channels, n, false, false, true);
                h.buffer.setSize (channels, n, false, false, true);
                signal.fill (in, h.input, channels, n, rate);
                if (n > 0 && channels > 0)
                    for (int s = 0; s < specials; ++s)
                        h.input.setSample (static_cast<int> (in.byte()) % channels, in.take<std::uint16_t>() % n, in.take<float>());

                h.buffer.makeCopyOf (h.input, true);
                juce::MidiBuffer midi;
                if (hostBypassed)
                    p.processBlockBypassed (h.buffer, midi);
                else
                    p.processBlock (h.buffer, midi);

                for (int c = 0; c < channels; ++c)
                    for (int j = 0; j < n; ++j)
                    {
                        const float x = h.input.getSample (c, j);
                        const float expected = c >= 2 || std::isfinite (x) ? x : 0.0f;
                        fuzz::check (sameBits (h.buffer.getSample (c, j), expected),
                                     c >= 2 ? "a channel beyond the second was changed" : "the audio did not pass through unchanged");
                    }

                if (channels > 0 && n > 0)
                    framesSincePrepare += n;
                framesFed += std::max (n, 1);
                // The host's timeline moves on with the block (wrapping like the host's counter would).
                if (h.playHead.playing && h.playHead.timeInSamples)
                    h.playHead.timeInSamples = static_cast<std::int64_t> (static_cast<std::uint64_t> (*h.playHead.timeInSamples) + static_cast<std::uint64_t> (n));

                const auto& w = p.worker();
                if (paced && w.queuedFrames() > w.getCapacity() / 2)
                    waitForWorker (w);
            }
        }
        else if (op == 5)
        {
            p.reset();
        }
        else if (op == 6)
        {
            p.discardAnalysis();
        }
        else if (op == 7)
        {
            const auto which = in.byte();
            auto* parameter = (which & 1) != 0 ? p.bypassParam : p.listenParam;
            parameter->setValueNotifyingHost ((which & 2) != 0 ? 1.0f : 0.0f);
        }
        else if (op == 8)
        {
            waitForWorker (p.worker());
            checkSnapshot (p.worker().readSnapshot(), static_cast<double> (framesSincePrepare) / rate);
        }
        else if (prepares++ < 2)
        {
            rate = rates[in.choose (rates.size())];
            p.prepareToPlay (rate, maxBlock);
            framesSincePrepare = 0;
        }
    }

    waitForWorker (p.worker());
    checkSnapshot (p.worker().readSnapshot(), static_cast<double> (framesSincePrepare) / rate);
    return 0;
}
