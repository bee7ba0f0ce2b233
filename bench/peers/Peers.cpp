#include "Peers.h"

#include <qm-dsp/dsp/keydetection/GetKeyMode.h>

#include <algorithm>
#include <array>
#include <vector>

namespace peers
{
std::optional<Key> qmDspKey (std::span<const float> mono, double sampleRate, QmKeyReading reading)
{
    GetKeyMode detector (static_cast<int> (sampleRate + 0.5), 440.0f, 10.0, 10.0);
    const std::size_t block = detector.getBlockSize();
    const std::size_t hop = detector.getHopSize();

    // GetKeyMode numbers the major keys on C..B 1..12 and the minor keys 13..24; 0 is none.
    std::vector<double> frame (block);
    int last = 0;
    std::array<int, 25> reported {};
    for (std::size_t start = 0; start + block <= mono.size(); start += hop)
    {
        std::copy (mono.begin() + static_cast<std::ptrdiff_t> (start),
                   mono.begin() + static_cast<std::ptrdiff_t> (start + block), frame.begin());
        last = detector.process (frame.data());
        if (last >= 0 && last <= 24)
            ++reported[static_cast<std::size_t> (last)];
    }

    int key = last;
    if (reading == QmKeyReading::mostFrequent)
    {
        const auto most = std::max_element (reported.begin() + 1, reported.end());
        key = *most > 0 ? static_cast<int> (most - reported.begin()) : 0;
    }
    if (key < 1 || key > 24)
        return std::nullopt;
    return Key { (key - 1) % 12, key > 12 };
}
} // namespace peers
