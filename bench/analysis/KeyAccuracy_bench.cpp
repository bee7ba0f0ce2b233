// How often the key the plug-in shows at the end of a piece is right, on music made by the test
// synthesiser: chord progressions in all 24 keys, each played with and without a bass line, with
// drums, and in 3/4 and 4/4. Every piece goes through the same analysis path as the plug-in and
// the command-line analyser (AnalysisEngine, then what PublishedResults would show).
//
// Counters: mirex (the MIREX weighted key score: the same key 1, a fifth away 0.5, the relative key
// 0.3, the parallel key 0.2), exactKey (the share of pieces whose key is exactly right) and pieces.
// When qm-dsp is installed, its key detector runs on the same audio (mixed to mono, as hosts feed
// it), read both ways (its key at the end, and the key it reported most often), and the counters
// qmDspEndMirex, qmDspMostMirex, qmDspExactKey (of the better reading) and mirexRatio (ours over
// the better qm-dsp reading) are added.
#include "analysis/AnalysisEngine.h"
#include "analysis/KeyRanking.h"
#include "analysis/PublishedResults.h"

#include "../../tests/analysis/Synth.h"
#include "../support/Progressions.h"

#if BRACKMOOR_BENCH_HAVE_QMDSP
#include "Peers.h"
#endif

#include <benchmark/benchmark.h>

#include <array>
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

synth::Stereo render (const Piece& piece, double sampleRate)
{
    synth::Arrangement style;
    style.beatsPerChord = piece.band->beatsPerChord;
    style.secondsPerChord = 0.5 * piece.band->beatsPerChord;
    style.drumLevel = piece.band->drums ? 0.3 : 0.0;
    if (! piece.band->bass)
        style.bassLevel = 0.0;
    return synth::progression (sampleRate, synth::inKey (piece.tonic, piece.progression->degrees), pieceSeconds, style);
}

// The key the plug-in shows after the whole piece.
int shownKey (const synth::Stereo& audio)
{
    AnalysisEngine engine;
    engine.prepare (audio.sampleRate);
    PublishedResults published;
    for (std::size_t i = 0; i < audio.frames(); ++i)
        if (engine.feed ({ audio.left[i], audio.right[i], static_cast<std::uint64_t> (i), 0 }))
            published.publish (engine.snapshot());
    const AnalysisSnapshot& shown = published.shown();
    return shown.hasEvidence ? keyIndex (shown.candidates[0]) : -1;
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

void keyAccuracy (benchmark::State& state)
{
    const auto sampleRate = static_cast<double> (state.range (0));
    const auto list = pieces();
    Tally ours;
#if BRACKMOOR_BENCH_HAVE_QMDSP
    Tally peerAtEnd, peerMostFrequent;
#endif

    for (auto _ : state)
    {
        ours = {};
#if BRACKMOOR_BENCH_HAVE_QMDSP
        peerAtEnd = {};
        peerMostFrequent = {};
#endif
        for (const Piece& piece : list)
        {
            const synth::Stereo audio = render (piece, sampleRate);
            const int truth = keyIndex (piece.tonic, piece.progression->minor);
            ours.add (truth, shownKey (audio));
#if BRACKMOOR_BENCH_HAVE_QMDSP
            std::vector<float> mono (audio.frames());
            for (std::size_t i = 0; i < mono.size(); ++i)
                mono[i] = 0.5f * (audio.left[i] + audio.right[i]);
            const auto asKey = [] (const std::optional<peers::Key>& key) { return key ? keyIndex (key->root, key->minor) : -1; };
            peerAtEnd.add (truth, asKey (peers::qmDspKey (mono, sampleRate, peers::QmKeyReading::atEnd)));
            peerMostFrequent.add (truth, asKey (peers::qmDspKey (mono, sampleRate, peers::QmKeyReading::mostFrequent)));
#endif
        }
    }

    const auto n = static_cast<double> (ours.count);
    state.counters["pieces"] = n;
    state.counters["mirex"] = ours.mirex / n;
    state.counters["exactKey"] = ours.exact / n;
#if BRACKMOOR_BENCH_HAVE_QMDSP
    const Tally& peer = peerAtEnd.mirex >= peerMostFrequent.mirex ? peerAtEnd : peerMostFrequent;
    state.counters["qmDspEndMirex"] = peerAtEnd.mirex / n;
    state.counters["qmDspMostMirex"] = peerMostFrequent.mirex / n;
    state.counters["qmDspExactKey"] = peer.exact / n;
    state.counters["mirexRatio"] = peer.mirex > 0.0 ? ours.mirex / peer.mirex : 0.0;
#endif
}
} // namespace

BENCHMARK (keyAccuracy)->Arg (44100)->Arg (48000)->Iterations (1)->Unit (benchmark::kSecond);

BENCHMARK_MAIN();
