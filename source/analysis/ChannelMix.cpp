/*
 * Folds one or more channels into two buffers, copying the first pair and adding the rest.
 */
#include "analysis/ChannelMix.h"

#include <algorithm>

void mixIntoTwo (const float* const* channels, int channelCount, std::size_t frames, float* left, float* right) noexcept
{
    if (channels[0] != left)
        std::copy_n (channels[0], frames, left);
    // Mono reads back left, which the copy above has already filled where needed.
    const float* const second = channelCount > 1 ? channels[1] : left;
    if (second != right)
        std::copy_n (second, frames, right);
    for (int c = 2; c < channelCount; ++c)
    {
        float* const to = c % 2 == 0 ? left : right;
        const float* const from = channels[c];
        for (std::size_t i = 0; i < frames; ++i)
            to[i] += from[i];
    }
}
