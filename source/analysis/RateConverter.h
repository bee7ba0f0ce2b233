#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

// Converts a stereo stream at any analysis rate (SampleRates.h) to the rate a detector analyses at,
// so that it runs on the same samples in musical terms whatever the recording's rate: the same
// window in seconds, the same bins in hertz, the same steps.
//
// The detector names its Band: the output rate and the passband it reads, up to passbandHz. Input
// samples per output sample are taken as a fraction num / den (den ≤ maxPhases): exactly for the
// usual rates (44.1 kHz to 11,025 Hz: 4 / 1, 48 kHz: 640 / 147), and for any other rate the
// nearest such fraction, a pitch error far below a hundredth of a cent. Output sample m lies at
// input time m · num / den (input sample 0 at time 0; the stream before it counts as silence) and
// is made by a windowed-sinc low-pass (Kaiser window) centred there, cut off at the lower rate's
// Nyquist frequency. Within passbandHz it passes everything, and what lies beyond the stopband
// edge (output rate − passbandHz), where it would fold back below passbandHz, is held down by
// stopbandDecibels. The kernel is tabulated for each of the den phases an output can fall on;
// each phase's taps sum to 1.
//
// An output is ready once the input reaches halfWidth samples past its time, so outputs lag the
// input by the kernel's half length; nothing else is delayed.
//
// prepare and release allocate; nothing else does.
class RateConverter
{
public:
    struct Band
    {
        double outputRate = 0.0;
        double passbandHz = 0.0; // below outputRate / 2

        // Where what lies above would fold back below passbandHz.
        constexpr double stopbandHz() const noexcept { return outputRate - passbandHz; }
    };
    static constexpr double stopbandDecibels = 60.0;
    static constexpr std::uint64_t maxPhases = 512;

    // Sizes the kernel table and the history for inputRate (> 0) and the band, and clears.
    void prepare (double inputRate, Band band);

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
        if (capacity == 0)
            return 0;
        std::size_t written = 0;
        while (count > 0)
        {
            if (filled == capacity)
                keepNewest();
            const std::size_t n = std::min (count, capacity - filled);
            float* const to = history.data() + 2 * filled;
            for (std::size_t i = 0; i < n; ++i)
            {
                to[2 * i] = clean (left[i]);
                to[2 * i + 1] = clean (right[i]);
            }
            filled += n;
            inputCount += n;
            left += n;
            right += n;
            count -= n;
            if (inputCount >= readyAt)
                written += produce (*this, outLeft + written, outRight + written);
        }
        return written;
    }

    double getInputRate() const noexcept { return inputRate; }
    // Input samples per output sample: stepNum / stepDen.
    std::uint64_t getStepNum() const noexcept { return stepNum; }
    std::uint64_t getStepDen() const noexcept { return stepDen; }
    // Taps either side of an output's time, in input samples.
    std::size_t getHalfWidth() const noexcept { return halfWidth; }

    // Both channels' outputs from interleaved stereo samples (left, right, left, …) and taps given
    // twice each (t0, t0, t1, t1, …), n values of each (a multiple of 8): the sums of the products
    // at even and at odd places, as the converter takes them, in 32 lanes, with AVX where the
    // processor has it, else (or when `baseline`) in the baseline form. Both forms give the same
    // bits.
    struct Pair
    {
        float left = 0.0f, right = 0.0f;
    };
    static Pair stereoDot (const float* taps, const float* samples, std::size_t n, bool baseline = false) noexcept;

    // Runs the baseline form from now on (until the next prepare), whatever the processor has: for
    // measuring what the vector form gains. The results stay the same to the bit.
    void useBaselineForm() noexcept;

private:
    // Writes every output the inputs so far make ready, in the form prepare chose; returns how many.
    friend struct RateConverterForms;
    std::size_t (*produce) (RateConverter&, float*, float*) noexcept = nullptr;
    // Moves the newest `kept` inputs to the front of the history.
    void keepNewest() noexcept;
    // The input count at which output m is ready.
    std::uint64_t readyCountOf (std::uint64_t m) const noexcept;

    std::vector<float> table;   // stepDen rows of tapCount taps, each given twice
    std::vector<float> history; // interleaved stereo inputs from firstInput on, and room to read past them
    double inputRate = 0.0;
    Band band;
    std::uint64_t stepNum = 0, stepDen = 1;
    std::size_t halfWidth = 0; // taps either side
    std::size_t tapCount = 0;  // 2 · halfWidth rounded up to whole lanes
    std::size_t kept = 0;      // inputs an output may still need: they stay when the history is full
    std::size_t capacity = 0;  // inputs the history holds; 0 while unprepared
    std::size_t filled = 0;    // inputs in it
    std::int64_t firstInput = 0; // the input in its first place (negative: the silence before input 0)
    std::uint64_t inputCount = 0;
    std::uint64_t nextOutput = 0;
    std::uint64_t outputWhole = 0, outputPhase = 0; // nextOutput · stepNum = outputWhole · stepDen + outputPhase
    std::uint64_t stepWhole = 0, stepPhase = 0;     // stepNum = stepWhole · stepDen + stepPhase
    std::uint64_t readyAt = 0;                      // readyCountOf (nextOutput)
};
