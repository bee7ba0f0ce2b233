// Key detection on detuned music: the pieces of KeyAccuracy_bench played by the test synthesiser
// off the 440 Hz grid (every note moved by the same number of cents), through the same analysis
// path as the plug-in and the command-line analyser.
//
// Counters, per offset: mirex (the MIREX weighted key score), inTuneMirex (the same pieces at
// 0 cents, from the same run) and mirexVsInTune (their difference; the target is within 0.01),
// tuningMedianError and tuningWorstError (cents between the reported tuning and the offset, a
// piece without a tuning counting as 50), within3Cents (the share of pieces within 3 cents).
//
// binGrid is the yardstick for mirexVsInTune: the same pieces in tune at 44.1 kHz against 48 kHz.
// Only where the notes fall between the spectrum's bins differs, which is also what a detuned
// piece changes once its bands sit on its tuning; mirexVsInTune means little when it is within
// what binGrid's otherRateVsInTune shows.
#include "analysis/AnalysisEngine.h"
#include "analysis/KeyRanking.h"
#include "analysis/PublishedResults.h"

#include "../../tests/analysis/Synth.h"
#include "../support/Progressions.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace
{
constexpr double pieceSeconds = 24.0;

using bench::Progression;
using bench::progressions;

// How a piece is played.
struct Band
{
    const char* name;
    bool bass;
    bool drums;
    int beatsPerChord;
};

constexpr std::array<Band, 4> bands { {
    { "bass, drums, 4/4", true, true, 4 },
    { "no bass, 4/4", false, false, 4 },
    { "bass, no drums, 3/4", true, false, 3 },
    { "no bass, drums, 3/4", false, true, 3 },
} };

struct Piece
{
    int tonic;
    const Progression* progression;
    const Band* band;
};

// Every progression in all 12 keys of its mode, the ways of playing it rotating through the keys
// so that each key meets each of them.
std::vector<Piece> pieces()
{
    std::vector<Piece> list;
    for (const Progression& p : progressions())
        for (int tonic = 0; tonic < 12; ++tonic)
            list.push_back ({ tonic, &p, &bands[static_cast<std::size_t> (tonic + static_cast<int> (list.size() / 12)) % bands.size()] });
    return list;
}

synth::Stereo render (const Piece& piece, double sampleRate, double cents)
{
    synth::Arrangement style;
    style.beatsPerChord = piece.band->beatsPerChord;
    style.secondsPerChord = 0.5 * piece.band->beatsPerChord;
    style.drumLevel = piece.band->drums ? 0.3 : 0.0;
    if (! piece.band->bass)
        style.bassLevel = 0.0;
    style.cents = cents;
    return synth::progression (sampleRate, synth::inKey (piece.tonic, piece.progression->degrees), pieceSeconds, style);
}

struct Shown
{
    int key = -1;
    std::optional<double> cents;
};

// The key and the tuning the plug-in shows after the whole piece.
Shown shownResult (const synth::Stereo& audio)
{
    AnalysisEngine engine;
    engine.prepare (audio.sampleRate);
    PublishedResults published;
    for (std::size_t i = 0; i < audio.frames(); ++i)
        if (engine.feed ({ audio.left[i], audio.right[i], static_cast<std::uint64_t> (i), 0 }))
            published.publish (engine.snapshot());
    const AnalysisSnapshot& shown = published.shown();
    return { shown.hasEvidence ? keyIndex (shown.candidates[0]) : -1,
             shown.hasTuning ? std::optional<double> (shown.tuningCents) : std::nullopt };
}

// MIREX weighted score of an estimated key against the true one (either may be −1, none).
double mirexScore (int truth, int estimate)
{
    if (truth < 0 || estimate < 0)
        return 0.0;
    if (estimate == truth)
        return 1.0;
    const bool sameMode = (truth >= 12) == (estimate >= 12);
    const int interval = ((estimate % 12) - (truth % 12) + 12) % 12;
    if (sameMode && (interval == 7 || interval == 5))
        return 0.5;
    if (estimate == relativeKey (truth))
        return 0.3;
    if (! sameMode && interval == 0)
        return 0.2;
    return 0.0;
}

struct Tally
{
    double mirex = 0.0;
    int exact = 0;
    int count = 0;

    void add (int truth, int estimate)
    {
        mirex += mirexScore (truth, estimate);
        exact += estimate == truth ? 1 : 0;
        ++count;
    }
};

void scoreOffset (double cents, Tally& tally, std::vector<double>& errors, double sampleRate = 48000.0)
{
    tally = {};
    errors.clear();
    for (const Piece& piece : pieces())
    {
        const Shown shown = shownResult (render (piece, sampleRate, cents));
        tally.add (keyIndex (piece.tonic, piece.progression->minor), shown.key);
        errors.push_back (shown.cents ? std::abs (std::remainder (*shown.cents - cents, 100.0)) : 50.0);
    }
    std::sort (errors.begin(), errors.end());
}

void detunedKeyAccuracy (benchmark::State& state)
{
    const double cents = static_cast<double> (state.range (0));
    Tally inTune, detuned;
    std::vector<double> inTuneErrors, errors;
    for (auto _ : state)
    {
        scoreOffset (0.0, inTune, inTuneErrors);
        scoreOffset (cents, detuned, errors);
    }
    const auto n = static_cast<double> (detuned.count);
    state.counters["pieces"] = n;
    state.counters["mirex"] = detuned.mirex / n;
    state.counters["inTuneMirex"] = inTune.mirex / n;
    state.counters["mirexVsInTune"] = (detuned.mirex - inTune.mirex) / n;
    state.counters["tuningMedianError"] = errors[errors.size() / 2];
    state.counters["tuningWorstError"] = errors.back();
    state.counters["within3Cents"] = static_cast<double> (std::count_if (errors.begin(), errors.end(), [] (double e) { return e <= 3.0; })) / n;
    state.counters["inTuneWorstError"] = inTuneErrors.back();
}
void binGrid (benchmark::State& state)
{
    Tally at48k, at44k;
    std::vector<double> errors48k, errors44k;
    for (auto _ : state)
    {
        scoreOffset (0.0, at48k, errors48k);
        scoreOffset (0.0, at44k, errors44k, 44100.0);
    }
    const auto n = static_cast<double> (at48k.count);
    state.counters["pieces"] = n;
    state.counters["inTuneMirex"] = at48k.mirex / n;
    state.counters["otherRateMirex"] = at44k.mirex / n;
    state.counters["otherRateVsInTune"] = (at44k.mirex - at48k.mirex) / n;
}
} // namespace

BENCHMARK (binGrid)->Iterations (1)->Unit (benchmark::kSecond);
BENCHMARK (detunedKeyAccuracy)->Arg (-45)->Arg (-32)->Arg (-15)->Arg (15)->Arg (32)->Arg (45)->Iterations (1)->Unit (benchmark::kSecond);

BENCHMARK_MAIN();
