#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// Converts a stereo stream at any analysis rate (SampleRates.h) to outputRate, so that key
// detection runs on the same samples in musical terms whatever the recording's rate: the same
// window in seconds, the same bins in hertz, the same steps.
//
// Input samples per output sample are taken as a fraction num / den (den ≤ maxPhases): exactly for
// the usual rates (44.1 kHz: 4 / 1, 48 kHz: 640 / 147), and for any other rate the nearest such
// fraction, a pitch error far below a hundredth of a cent. Output sample m lies at input time
// m · num / den (input sample 0 at time 0; the stream before it counts as silence) and is made by
// a windowed-sinc low-pass (Kaiser window) centred there, cut off at the lower rate's Nyquist
// frequency. Within passbandHz (above the top note key detection reads, C8 a quarter-tone up) it
// passes everything, and what lies beyond stopbandHz, where it would fold back below passbandHz,
// is held down by stopbandDecibels. The kernel is tabulated for each of the den phases an output
// can fall on; each phase's taps sum to 1.
//
// An output is ready once the input reaches halfWidth samples past its time, so outputs lag the
// input by about halfWidthSeconds; nothing else is delayed.
//
// prepare and release allocate; nothing else does.
class RateConverter
{
public:
    static constexpr double outputRate = 11025.0;
    static constexpr double passbandHz = 4400.0;
    static constexpr double stopbandHz = outputRate - passbandHz;
    static constexpr double stopbandDecibels = 60.0;
    static constexpr std::uint64_t maxPhases = 512;

    // Sizes the kernel table and the history for inputRate (> 0) and clears.
    void prepare (double inputRate);

    // Frees everything; process then does nothing.
    void release();

    // Forgets the input: the next sample is input sample 0 again.
    void reset() noexcept;

    // How many more input samples make `outputs` more outputs ready (0 for none). 0 when
    // unprepared.
    std::size_t inputsFor (std::size_t outputs) const noexcept;

    // Takes `count` input samples per channel, each passed through `clean` first, and writes the
    // outputs they make ready to outLeft and outRight, which must have room for them (no more than
    // the outputs inputsFor reports `count` inputs to make). Returns how many were written.
    template <typename Clean>
    std::size_t process (const float* left, const float* right, std::size_t count, float* outLeft, float* outRight, Clean clean) noexcept
    {
        if (historySize == 0)
            return 0;
        std::size_t written = 0;
        for (std::size_t i = 0; i < count; ++i)
        {
            const float l = clean (left[i]);
            const float r = clean (right[i]);
            historyLeft[writePosition] = l;
            historyLeft[writePosition + historySize] = l;
            historyRight[writePosition] = r;
            historyRight[writePosition + historySize] = r;
            writePosition = (writePosition + 1) & (historySize - 1);
            ++inputCount;
            while (inputCount >= readyAt)
            {
                makeOutput (outLeft[written], outRight[written]);
                ++written;
            }
        }
        return written;
    }

    double getInputRate() const noexcept { return inputRate; }
    // Input samples per output sample: stepNum / stepDen.
    std::uint64_t getStepNum() const noexcept { return stepNum; }
    std::uint64_t getStepDen() const noexcept { return stepDen; }
    // Taps either side of an output's time, in input samples.
    std::size_t getHalfWidth() const noexcept { return halfWidth; }

    // The sum of a[i] · b[i] over n values (a multiple of 8), as the converter takes it: in eight
    // lanes, with AVX where the processor has it, else (or when `baseline`) in the baseline form.
    // Both forms give the same bits.
    static float dotProduct (const float* a, const float* b, std::size_t n, bool baseline = false) noexcept;

private:
    void makeOutput (float& outLeft, float& outRight) noexcept;
    // The input count at which output m is ready.
    std::uint64_t readyCountOf (std::uint64_t m) const noexcept;

    std::vector<float> table;                     // stepDen rows of tapCount taps
    std::vector<float> historyLeft, historyRight; // the newest historySize inputs, written twice
    double inputRate = 0.0;
    std::uint64_t stepNum = 0, stepDen = 1;
    float (*dot) (const float*, const float*, std::size_t) noexcept = nullptr; // the form prepare chose
    std::size_t halfWidth = 0;   // taps either side
    std::size_t tapCount = 0;    // 2 · halfWidth rounded up to whole lanes
    std::size_t historySize = 0; // a power of two ≥ tapCount; 0 while unprepared
    std::size_t writePosition = 0;
    std::uint64_t inputCount = 0;
    std::uint64_t nextOutput = 0;
    std::uint64_t readyAt = 0; // readyCountOf (nextOutput)
};
