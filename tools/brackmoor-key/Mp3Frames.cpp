#include "Mp3Frames.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace cli
{
namespace
{
struct Header
{
    int version = 0; // 3 MPEG-1, 2 MPEG-2, 0 MPEG-2.5
    int layer = 0;   // 1, 2 or 3
    int rateIndex = 0;
    int mono = 0;
    std::int64_t length = 0; // bytes, header included
    int samples = 0;

    bool inStepWith (const Header& other) const noexcept
    {
        return version == other.version && layer == other.layer && rateIndex == other.rateIndex;
    }
};

// A frame header, or nothing for bytes that are not one (free-format frames included, which the
// decoder does not follow either).
std::optional<Header> parse (const unsigned char* b)
{
    if (b[0] != 0xff || (b[1] & 0xe0) != 0xe0)
        return std::nullopt;
    Header h;
    h.version = (b[1] >> 3) & 3;
    const int layerBits = (b[1] >> 1) & 3;
    const int bitrateIndex = b[2] >> 4;
    h.rateIndex = (b[2] >> 2) & 3;
    if (h.version == 1 || layerBits == 0 || bitrateIndex == 0 || bitrateIndex == 15 || h.rateIndex == 3)
        return std::nullopt;
    h.layer = 4 - layerBits;
    h.mono = (b[3] >> 6) == 3;
    static constexpr int bitrates[2][3][15] = {
        { { 0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448 },
          { 0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384 },
          { 0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320 } },
        { { 0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256 },
          { 0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160 },
          { 0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160 } }
    };
    static constexpr int rates[4][3] = { { 11025, 12000, 8000 }, { 0, 0, 0 }, { 22050, 24000, 16000 }, { 44100, 48000, 32000 } };
    const bool mpeg1 = h.version == 3;
    const std::int64_t bitrate = bitrates[mpeg1 ? 0 : 1][h.layer - 1][bitrateIndex] * 1000;
    const std::int64_t rate = rates[h.version][h.rateIndex];
    const int padding = (b[2] >> 1) & 1;
    if (h.layer == 1)
    {
        h.length = (12 * bitrate / rate + padding) * 4;
        h.samples = 384;
    }
    else
    {
        const bool half = h.layer == 3 && ! mpeg1;
        h.length = (half ? 72 : 144) * bitrate / rate + padding;
        h.samples = half ? 576 : 1152;
    }
    return h;
}

// The bytes of the file from `start` to `end`, read a window at a time.
class Window
{
public:
    Window (int descriptor, std::int64_t endOfBytes) : fd (descriptor), end (endOfBytes) {}

    // The `n` bytes at `at` (n at most 256), or nullptr beyond the end.
    const unsigned char* at (std::int64_t at, int n)
    {
        if (at < 0 || at + n > end)
            return nullptr;
        if (at < base || at + n > base + static_cast<std::int64_t> (bytes.size()))
        {
            base = at;
            bytes.resize (static_cast<std::size_t> (std::min<std::int64_t> (1 << 20, end - at)));
            std::size_t done = 0;
            while (done < bytes.size())
            {
                const auto got = ::pread (fd, bytes.data() + done, bytes.size() - done, static_cast<off_t> (at + static_cast<std::int64_t> (done)));
                if (got < 0 && errno == EINTR)
                    continue;
                if (got <= 0)
                    break;
                done += static_cast<std::size_t> (got);
            }
            bytes.resize (done);
            if (static_cast<std::int64_t> (done) < n)
                return nullptr;
        }
        return bytes.data() + (at - base);
    }

private:
    int fd;
    std::int64_t end;
    std::int64_t base = 0;
    std::vector<unsigned char> bytes;
};

// Whether `count` more frames in step with `h` follow the frame at `at`, or the frames in step
// reach the end exactly.
bool followedInStep (Window& window, std::int64_t at, const Header& h, int count, std::int64_t end)
{
    auto length = h.length;
    for (int i = 0; i < count; ++i)
    {
        at += length;
        if (at == end)
            return true;
        const auto* b = window.at (at, 4);
        const auto next = b != nullptr ? parse (b) : std::nullopt;
        if (! next || ! next->inStepWith (h) || at + next->length > end)
            return false;
        length = next->length;
    }
    return true;
}

// The offset of the information frame's tag ("Xing" or "Info") in the frame at `at`, which the
// decoder reads as no audio; nothing when it is an audio frame.
std::optional<std::int64_t> informationTag (Window& window, std::int64_t at, const Header& h)
{
    if (h.layer != 3)
        return std::nullopt;
    const int offset = h.version == 3 ? (h.mono ? 21 : 36) : (h.mono ? 13 : 21);
    const auto* b = window.at (at + offset, 4);
    if (b != nullptr && (std::memcmp (b, "Xing", 4) == 0 || std::memcmp (b, "Info", 4) == 0))
        return at + offset;
    return std::nullopt;
}
} // namespace

std::optional<Mp3Frames> findMp3Frames (int fd, std::int64_t start, std::int64_t end)
{
    Window window (fd, end);
    std::optional<Header> first;
    std::int64_t position = start;
    for (; position < std::min (start + 65536, end); ++position)
    {
        const auto* b = window.at (position, 4);
        if (b == nullptr)
            return std::nullopt;
        if ((first = parse (b)) && position + first->length <= end && followedInStep (window, position, *first, 3, end))
            break;
        first.reset();
    }
    if (! first)
        return std::nullopt;

    Mp3Frames found;
    found.firstFrame = position;
    if (const auto tag = informationTag (window, position, *first))
    {
        // Its flags, then the number of frames when the first flag is set.
        if (const auto* b = window.at (*tag + 4, 8); b != nullptr && (b[3] & 1) != 0)
            found.announcedSamples = (std::int64_t { b[4] } << 24 | b[5] << 16 | b[6] << 8 | b[7]) * first->samples;
        position += first->length;
    }
    while (position < end)
    {
        const auto* b = window.at (position, 4);
        auto h = b != nullptr ? parse (b) : std::nullopt;
        if (h && h->inStepWith (*first) && position + h->length <= end)
        {
            found.samples += h->samples;
            ++found.frames;
            position += h->length;
            continue;
        }
        // Bytes between frames: the decoder looks for the next frame in step, as this does.
        bool resumed = false;
        for (auto next = position + 1; next + 4 <= end; ++next)
        {
            const auto* n = window.at (next, 4);
            if (n == nullptr)
                break;
            if (const auto candidate = parse (n); candidate && candidate->inStepWith (*first) && next + candidate->length <= end
                                                  && followedInStep (window, next, *candidate, 1, end))
            {
                position = next;
                resumed = true;
                break;
            }
        }
        if (! resumed)
            break;
    }
    return found;
}
} // namespace cli
