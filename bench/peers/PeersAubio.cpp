/*
 * Streams mono audio through aubio's tempo tracker one hop at a time and returns the tempo the
 * tracker gives after the last full hop; the per-hop beat output is ignored.
 */
#include "Peers.h"

#include <aubio/aubio.h>

#include <algorithm>
#include <memory>

namespace peers
{
std::optional<double> aubioTempo (std::span<const float> mono, double sampleRate)
{
    constexpr uint_t window = 1024;
    constexpr uint_t hop = 512;
    // Each unique_ptr frees its object on every return path and skips a null one, so a partly
    // failed set-up leaks nothing.
    const std::unique_ptr<aubio_tempo_t, decltype (&del_aubio_tempo)> tempo (
        new_aubio_tempo ("default", window, hop, static_cast<uint_t> (sampleRate + 0.5)), &del_aubio_tempo);
    const std::unique_ptr<fvec_t, decltype (&del_fvec)> in (new_fvec (hop), &del_fvec);
    const std::unique_ptr<fvec_t, decltype (&del_fvec)> out (new_fvec (1), &del_fvec);
    if (tempo == nullptr || in == nullptr || out == nullptr)
        return std::nullopt;

    for (std::size_t start = 0; start + hop <= mono.size(); start += hop)
    {
        std::copy_n (mono.begin() + static_cast<std::ptrdiff_t> (start), hop, in->data);
        aubio_tempo_do (tempo.get(), in.get(), out.get());
    }
    const double bpm = aubio_tempo_get_bpm (tempo.get());
    if (! (bpm > 0.0))
        return std::nullopt;
    return bpm;
}
} // namespace peers
