#pragma once

#include <cstdint>
#include <optional>

// The MPEG audio frames of a stream (MP3, or MPEG audio in a WAV file), found by walking their
// headers the way a decoder follows them: where the audio starts and how many samples its frames
// hold. A file is taken for MPEG audio only when its first frame is followed by more frames in
// step, so that stray bytes that happen to look like a frame header are not.
namespace cli
{
struct Mp3Frames
{
    std::int64_t firstFrame = 0; // the offset of the first audio frame
    std::int64_t samples = 0;    // the samples per channel of all frames, an information frame (Xing, Info, VBRI) left out
    std::int64_t frames = 0;
    std::optional<std::int64_t> announcedSamples; // what an information frame says the stream holds
};

// Walks the frames of the open file `fd` between `start` and `end` (bytes). Nothing when no run
// of frames in step begins within the first 64 KiB after `start`.
std::optional<Mp3Frames> findMp3Frames (int fd, std::int64_t start, std::int64_t end);
} // namespace cli
