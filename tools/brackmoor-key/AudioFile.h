#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

// Audio files as the command-line analyser reads them: WAV (RF64 included) and AIFF through JUCE's
// readers, FLAC through libFLAC, Ogg Vorbis through libvorbisfile, MP3 through JUCE's decoder.
// Whatever a header announces, reading ends where the file's audio really ends: a header that
// claims more than the file holds never turns into silence that was not in it.
namespace cli
{
// The kinds of file the reader knows, told apart by their contents, not their names.
enum class Container
{
    wav,
    rf64, // RF64 and other WAV forms with 64-bit sizes

    aiff,
    flac,
    oggVorbis,
    mp3
};

// The system's error number as a message: "no such file", "permission denied", "is a directory",
// or the system's own words in lower case.
std::string systemErrorText (int error);

class AudioFile
{
public:
    virtual ~AudioFile() = default;

    // Opens the file at `path` (the name's bytes as the system takes them) and reads its header.
    // Returns nothing when that fails; `error` then says why: "no such file", "permission
    // denied", "is a directory", "not a readable audio file (…)", a PCM width the reader cannot
    // decode, or another system error.
    static std::unique_ptr<AudioFile> open (const std::string& path, std::string& error);

    Container container() const noexcept { return kind; }
    double sampleRate() const noexcept { return rate; }
    int channels() const noexcept { return channelCount; }

    // The frames the header announces, when it says. For MP3 it is an estimate unless the file
    // carries a frame count.
    std::optional<std::int64_t> announcedFrames() const noexcept { return announced; }
    bool announcementIsEstimate() const noexcept { return estimated; }

    // Decodes up to `maxFrames` frames into `left` and `right`, every channel mixed into the two
    // as mixIntoTwo does (analysis/ChannelMix.h): a stereo file as it is, a mono file's samples in
    // both. Returns the number decoded: fewer than asked only at the
    // real end of the audio, 0 after it. A read error of the system ends the audio too and is
    // named by readError.
    virtual int read (float* left, float* right, int maxFrames) = 0;

    // The system's description of a read error that ended the audio, or empty.
    virtual std::string readError() const = 0;

protected:
    Container kind = Container::wav;
    double rate = 0.0;
    int channelCount = 0;
    std::optional<std::int64_t> announced;
    bool estimated = false;
};
} // namespace cli
