#pragma once

#include <cstddef>
#include <optional>
#include <span>

// The tuning of a recording: how far its notes lie from the equal-tempered grid of A4 = 440 Hz, in
// cents, −50 .. +50 (beyond that it is the neighbouring semitone's tuning).
//
// Each tonal frame's spectral peaks between lowHz and highHz, their positions refined to a
// fraction of a bin, are read as deviations from the nearest grid note; a deviation is an angle on
// the 100-cent circle, so that −49 and +49 cents lie next to each other. The frame's vector is the
// power-weighted mean of its peaks' unit vectors, its length (0..1) how well they agree. The
// frames' vectors are averaged with an exponential decay of smoothingSeconds, each frame counting
// and ageing the average by its agreement, so silence, noise and drums, whose peaks fall anywhere,
// leave the estimate nearly as it is. The estimate is the angle of the average, given once
// settleSeconds of agreeing frames agree closely enough with each other (minAgreement).
//
// A tuning right on the quarter-tone is reported on the sharp side, +50 cents: an estimate within
// sideMargin of the boundary is put there, and once found, an estimate keeps its side until it
// moves sideMargin past the boundary. The estimate is reported after settleSeconds of agreeing
// frames, by when it lies within about a cent of where it settles; a provisional one, for the
// note bands, after provisionalSeconds.
//
// Used by the analysis worker alone. prepare takes the frame's sizes; nothing allocates.
class TuningEstimator
{
public:
    // Peaks are read from lowHz (above the bass fundamentals, whose bins are too wide for cents)
    // to highHz, and only those within peakRange (power ratio) of the frame's strongest peak.
    static constexpr double lowHz = 110.0;
    static constexpr double highHz = 4000.0;
    static constexpr double peakRange = 1.0e-3;

    static constexpr double smoothingSeconds = 8.0;
    static constexpr double settleSeconds = 1.0;
    // A first, provisional estimate for the note bands, which cannot wait for the settled one: the
    // opening bars weigh in the key, and heard on the 440 Hz grid a recording far from it smears
    // its notes into their neighbours' bands.
    static constexpr double provisionalSeconds = 0.25;
    // The length of the averaged vector over the averaged weight (1 = every frame agrees).
    static constexpr double minAgreement = 0.5;
    static constexpr double sideMargin = 1.5;

    // binHz: the width of one bin; bins: the length of the power spectra; hopSeconds: the time
    // between frames. Then resets.
    void prepare (double binHz, std::size_t bins, double hopSeconds) noexcept;

    // Forgets every frame: no tuning.
    void reset() noexcept;

    // Takes the power spectrum of one tonal frame.
    void addFrame (std::span<const double> power) noexcept;

    // The estimate in cents from A4 = 440 Hz, −50 .. +50; nothing before it has settled or when
    // the frames do not agree on a tuning.
    std::optional<double> cents() const noexcept;

    // As cents, from provisionalSeconds of agreeing frames on.
    std::optional<double> provisionalCents() const noexcept;

private:
    double binHz = 1.0;
    std::size_t lo = 0, hi = 0; // peaks are sought in bins lo .. hi − 1
    double decay = 1.0;         // per tonal frame
    double sumRe = 0.0, sumIm = 0.0, sumWeight = 0.0;
    double tonalSeconds = 0.0;
    double hopSeconds = 0.0;
    double track = 0.0; // the last estimate, possibly sideMargin past ±50 to keep its side
    bool hasTrack = false;
};

// The frequency of A4 at a tuning of `cents` from 440 Hz.
double tunedA4Hz (double cents) noexcept;
