#pragma once

#include <cstddef>

// The analysis takes two inputs, which it transforms apart and adds in power. A source with other
// channel counts is brought to those two here, every channel heard: channels 1, 3, 5, … are added
// into the left input and 2, 4, 6, … into the right one, each at its own level, and a mono source
// gives its channel to both. A stereo source passes as it is, so a stereo file is analysed as the
// plug-in hears it; music on any of a wider file's channels reaches the analysis at the level it
// has there, which keeps it above the analysis's level gate as in the stereo file.
//
// `channels` holds `channelCount` (at least 1) pointers to `frames` samples each; channels[0] may
// be `left` and channels[1] may be `right`, otherwise none overlaps an output.
void mixIntoTwo (const float* const* channels, int channelCount, std::size_t frames, float* left, float* right) noexcept;
