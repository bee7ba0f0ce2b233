#include "AudioFile.h"

#include "analysis/ChannelMix.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <FLAC/stream_decoder.h>
#include <vorbis/vorbisfile.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace cli
{
std::string systemErrorText (int error)
{
    switch (error)
    {
        case ENOENT: return "no such file";
        case EACCES:
        case EPERM: return "permission denied";
        case EISDIR: return "is a directory";
        default: break;
    }
    std::string text = std::strerror (error);
    if (! text.empty())
        text[0] = static_cast<char> (std::tolower (static_cast<unsigned char> (text[0])));
    return text;
}

namespace
{
// The bytes of an open file, read where the decoder asks. Counts what each read delivered and
// notes where the file ended, so that a PCM reader's zero fill beyond the end is told apart from
// audio.
class FileBytes final : public juce::InputStream
{
public:
    explicit FileBytes (int descriptor) : fd (descriptor) {}
    ~FileBytes() override { ::close (fd); }

    juce::int64 getTotalLength() override
    {
        struct stat status
        {};
        return ::fstat (fd, &status) == 0 && S_ISREG (status.st_mode) ? static_cast<juce::int64> (status.st_size) : -1;
    }

    bool isExhausted() override
    {
        const auto total = getTotalLength();
        return total < 0 || position >= total;
    }

    juce::int64 getPosition() override { return position; }

    bool setPosition (juce::int64 newPosition) override
    {
        position = std::max<juce::int64> (0, newPosition);
        return true;
    }

    int read (void* destination, int bytes) override
    {
        int done = 0;
        while (done < bytes)
        {
            const auto n = ::pread (fd, static_cast<char*> (destination) + done, static_cast<std::size_t> (bytes - done),
                                    static_cast<off_t> (position));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
            {
                if (n < 0)
                    failure = errno;
                ended = true;
                break;
            }
            done += static_cast<int> (n);
            position += n;
        }
        delivered += done;
        return done;
    }

    // Starts counting what the next reads deliver.
    void startCounting() noexcept
    {
        delivered = 0;
        ended = false;
    }

    juce::int64 delivered = 0; // bytes delivered since startCounting
    bool ended = false;        // a read since then found the end of the file or failed
    int failure = 0;           // the system error that ended a read, or 0

private:
    int fd;
    juce::int64 position = 0;
};

//==================================================================================================
// WAV, RF64 and AIFF through JUCE's readers: PCM of 8, 16, 24 or 32 bits or 32-bit floats, read
// up to the header's length or the end of the file, whichever comes first. MP3 through JUCE's
// decoder, frame by frame, up to the estimated length or the first frame that does not decode.
class JuceFile final : public AudioFile
{
public:
    JuceFile (std::unique_ptr<juce::AudioFormatReader> openedReader, FileBytes& fileBytes, Container container)
        : reader (std::move (openedReader)), bytes (fileBytes), mp3 (container == Container::mp3)
    {
        kind = container;
        rate = reader->sampleRate;
        channelCount = static_cast<int> (reader->numChannels);
        // JUCE's MP3 reader counts 1152 samples in every frame; the frames of MPEG-2 and 2.5
        // streams (below 32 kHz) hold 576, so its length of such a file is twice the audio.
        announced = mp3 && rate < 32000.0 ? reader->lengthInSamples / 2 : reader->lengthInSamples;
        estimated = mp3;
        bytesPerFrame = static_cast<int> (reader->numChannels * reader->bitsPerSample / 8);
    }

    int read (float* left, float* right, int maxFrames) override
    {
        return mp3 ? readMp3 (left, right, maxFrames) : readPcm (left, right, maxFrames);
    }

    std::string readError() const override { return bytes.failure != 0 ? systemErrorText (bytes.failure) : std::string(); }

private:
    int readPcm (float* left, float* right, int maxFrames)
    {
        const auto n = static_cast<int> (std::min<std::int64_t> (maxFrames, *announced - position));
        if (ended || n <= 0)
            return 0;

        bytes.startCounting();
        // Every channel is read: the first two straight into the outputs, the others beside them.
        std::vector<float*> destination { left, right };
        destination.resize (static_cast<std::size_t> (channelCount));
        further.resize (static_cast<std::size_t> (std::max (0, channelCount - 2)) * static_cast<std::size_t> (n));
        for (int c = 2; c < channelCount; ++c)
            destination[static_cast<std::size_t> (c)] = further.data() + static_cast<std::size_t> (c - 2) * static_cast<std::size_t> (n);
        if (! reader->read (destination.data(), channelCount, position, n))
        {
            ended = true;
            return 0;
        }

        // Beyond the file's end the reader fills with zeros: only whole frames it read count.
        int frames = n;
        if (bytes.ended)
        {
            frames = static_cast<int> (std::min<juce::int64> (n, bytes.delivered / bytesPerFrame));
            ended = true;
        }
        mixIntoTwo (destination.data(), channelCount, static_cast<std::size_t> (frames), left, right);
        position += frames;
        return frames;
    }

    // JUCE's MP3 decoder makes up a frame of silence when its input runs out. Silent frames are
    // therefore held back until audio follows them, and dropped when the file's bytes were used up
    // before them and the audio ends.
    int readMp3 (float* left, float* right, int maxFrames)
    {
        while (static_cast<int> (ready.size()) < maxFrames && ! ended)
            decodeMp3Frame();

        const auto n = std::min (static_cast<int> (ready.size()), maxFrames);
        for (int i = 0; i < n; ++i)
        {
            left[i] = ready.front().first;
            right[i] = ready.front().second;
            ready.pop_front();
        }
        return n;
    }

    void decodeMp3Frame()
    {
        constexpr int frameSamples = 1152;
        const auto n = static_cast<int> (std::min<std::int64_t> (frameSamples, *announced - position));
        const bool exhaustedBefore = bytes.isExhausted();
        float l[frameSamples], r[frameSamples];
        float* destination[2] = { l, r };
        const int used = std::min (channelCount, 2);
        if (n <= 0 || ! reader->read (destination, used, position, n))
        {
            ended = true;
            if (heldSilenceAfterTheLastByte)
                held.clear();
            for (const auto& frame : held)
                ready.push_back (frame);
            return;
        }
        if (used == 1)
            std::copy_n (l, n, r);
        position += n;

        const auto zero = [] (float x) { return std::fpclassify (x) == FP_ZERO; };
        const bool silent = std::all_of (l, l + n, zero) && std::all_of (r, r + n, zero);
        if (silent)
        {
            heldSilenceAfterTheLastByte = heldSilenceAfterTheLastByte || exhaustedBefore;
            for (int i = 0; i < n; ++i)
                held.emplace_back (l[i], r[i]);
            return;
        }
        for (const auto& frame : held)
            ready.push_back (frame);
        held.clear();
        heldSilenceAfterTheLastByte = false;
        for (int i = 0; i < n; ++i)
            ready.emplace_back (l[i], r[i]);
    }

    std::unique_ptr<juce::AudioFormatReader> reader; // owns the FileBytes
    FileBytes& bytes;
    const bool mp3;
    int bytesPerFrame = 1;
    std::int64_t position = 0;
    bool ended = false;
    std::deque<std::pair<float, float>> ready, held;
    bool heldSilenceAfterTheLastByte = false;
    std::vector<float> further; // the channels beyond the first two of the last read
};

//==================================================================================================
// FLAC through libFLAC: every frame that decodes, in the sample scale JUCE's reader gives.
class FlacFile final : public AudioFile
{
public:
    explicit FlacFile (std::unique_ptr<FileBytes> fileBytes) : bytes (std::move (fileBytes)) { kind = Container::flac; }

    ~FlacFile() override
    {
        if (decoder != nullptr)
            FLAC__stream_decoder_delete (decoder);
    }

    bool start()
    {
        decoder = FLAC__stream_decoder_new();
        if (decoder == nullptr
            || FLAC__stream_decoder_init_stream (decoder, readBytes, seekBytes, tellBytes, lengthOfBytes, endOfBytes, takeFrame,
                                                 takeMetadata, noteError, this)
                   != FLAC__STREAM_DECODER_INIT_STATUS_OK
            || ! FLAC__stream_decoder_process_until_end_of_metadata (decoder))
            return false;
        return rate > 0.0 && channelCount > 0 && bitsPerSample >= 4 && bitsPerSample <= 32;
    }

    int read (float* left, float* right, int maxFrames) override
    {
        int done = 0;
        while (done < maxFrames)
        {
            if (next == decodedLeft.size())
            {
                decodedLeft.clear();
                decodedRight.clear();
                next = 0;
                if (ended)
                    break;
                const auto state = FLAC__stream_decoder_get_state (decoder);
                if (state == FLAC__STREAM_DECODER_END_OF_STREAM || state == FLAC__STREAM_DECODER_ABORTED
                    || ! FLAC__stream_decoder_process_single (decoder))
                    ended = true;
                continue;
            }
            const auto n = std::min (static_cast<std::size_t> (maxFrames - done), decodedLeft.size() - next);
            std::copy_n (decodedLeft.begin() + static_cast<std::ptrdiff_t> (next), n, left + done);
            std::copy_n (decodedRight.begin() + static_cast<std::ptrdiff_t> (next), n, right + done);
            next += n;
            done += static_cast<int> (n);
        }
        return done;
    }

    std::string readError() const override { return bytes->failure != 0 ? systemErrorText (bytes->failure) : std::string(); }

private:
    static FlacFile& self (void* data) { return *static_cast<FlacFile*> (data); }

    static FLAC__StreamDecoderReadStatus readBytes (const FLAC__StreamDecoder*, FLAC__byte buffer[], size_t* size, void* data)
    {
        const auto wanted = static_cast<int> (std::min<std::size_t> (*size, 1 << 20));
        const auto got = self (data).bytes->read (buffer, wanted);
        *size = static_cast<size_t> (got);
        return got > 0 ? FLAC__STREAM_DECODER_READ_STATUS_CONTINUE : FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM;
    }

    static FLAC__StreamDecoderSeekStatus seekBytes (const FLAC__StreamDecoder*, FLAC__uint64 offset, void* data)
    {
        self (data).bytes->setPosition (static_cast<juce::int64> (offset));
        return FLAC__STREAM_DECODER_SEEK_STATUS_OK;
    }

    static FLAC__StreamDecoderTellStatus tellBytes (const FLAC__StreamDecoder*, FLAC__uint64* offset, void* data)
    {
        *offset = static_cast<FLAC__uint64> (self (data).bytes->getPosition());
        return FLAC__STREAM_DECODER_TELL_STATUS_OK;
    }

    static FLAC__StreamDecoderLengthStatus lengthOfBytes (const FLAC__StreamDecoder*, FLAC__uint64* length, void* data)
    {
        const auto total = self (data).bytes->getTotalLength();
        if (total < 0)
            return FLAC__STREAM_DECODER_LENGTH_STATUS_UNSUPPORTED;
        *length = static_cast<FLAC__uint64> (total);
        return FLAC__STREAM_DECODER_LENGTH_STATUS_OK;
    }

    static FLAC__bool endOfBytes (const FLAC__StreamDecoder*, void* data) { return self (data).bytes->isExhausted(); }

    static void takeMetadata (const FLAC__StreamDecoder*, const FLAC__StreamMetadata* metadata, void* data)
    {
        if (metadata->type != FLAC__METADATA_TYPE_STREAMINFO)
            return;
        auto& file = self (data);
        const auto& info = metadata->data.stream_info;
        file.rate = static_cast<double> (info.sample_rate);
        file.channelCount = static_cast<int> (info.channels);
        file.bitsPerSample = static_cast<int> (info.bits_per_sample);
        if (info.total_samples > 0)
            file.announced = static_cast<std::int64_t> (info.total_samples);
    }

    static FLAC__StreamDecoderWriteStatus takeFrame (const FLAC__StreamDecoder*, const FLAC__Frame* frame,
                                                     const FLAC__int32* const buffer[], void* data)
    {
        auto& file = self (data);
        const auto n = static_cast<std::size_t> (frame->header.blocksize);
        const int bits = frame->header.bits_per_sample != 0 ? static_cast<int> (frame->header.bits_per_sample) : file.bitsPerSample;
        if (bits < 4 || bits > 32 || frame->header.channels < 1)
            return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;

        // Scaled to 32 bits and by 1 / (2^31 - 1), as JUCE's reader does, then every channel mixed.
        const auto shift = 32 - bits;
        const float scale = 1.0f / static_cast<float> (0x7fffffff);
        const auto channels = static_cast<std::size_t> (frame->header.channels);
        file.converted.resize (channels * n);
        std::vector<const float*> from (channels);
        for (std::size_t c = 0; c < channels; ++c)
        {
            float* const to = file.converted.data() + c * n;
            for (std::size_t i = 0; i < n; ++i)
                to[i] = static_cast<float> (static_cast<std::int32_t> (static_cast<std::uint32_t> (buffer[c][i]) << shift)) * scale;
            from[c] = to;
        }
        const auto start = file.decodedLeft.size();
        file.decodedLeft.resize (start + n);
        file.decodedRight.resize (start + n);
        mixIntoTwo (from.data(), static_cast<int> (channels), n, file.decodedLeft.data() + start, file.decodedRight.data() + start);
        return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
    }

    // A frame that fails its check is skipped by the decoder, which then looks for the next one.
    static void noteError (const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus, void*) {}

    std::unique_ptr<FileBytes> bytes;
    FLAC__StreamDecoder* decoder = nullptr;
    int bitsPerSample = 0;
    std::vector<float> decodedLeft, decodedRight;
    std::vector<float> converted; // the last frame's channels as floats, one after the other
    std::size_t next = 0;
    bool ended = false;
};

//==================================================================================================
// Ogg Vorbis through libvorbisfile, up to the last page that decodes; a chained stream ends where
// its sample rate changes.
class VorbisFile final : public AudioFile
{
public:
    explicit VorbisFile (std::unique_ptr<FileBytes> fileBytes) : bytes (std::move (fileBytes)) { kind = Container::oggVorbis; }

    ~VorbisFile() override
    {
        if (opened)
            ov_clear (&vorbis);
    }

    bool start()
    {
        const ov_callbacks callbacks { readBytes, seekBytes, nullptr, tellBytes };
        opened = ov_open_callbacks (this, &vorbis, nullptr, 0, callbacks) == 0;
        if (! opened)
            return false;
        const auto* info = ov_info (&vorbis, -1);
        if (info == nullptr || info->channels < 1)
            return false;
        firstRate = info->rate;
        rate = static_cast<double> (info->rate);
        channelCount = info->channels;
        if (const auto total = ov_pcm_total (&vorbis, -1); total > 0)
            announced = static_cast<std::int64_t> (total);
        return true;
    }

    int read (float* left, float* right, int maxFrames) override
    {
        int done = 0;
        while (done < maxFrames && ! ended)
        {
            float** pcm = nullptr;
            int section = 0;
            const auto n = ov_read_float (&vorbis, &pcm, maxFrames - done, &section);
            if (n == OV_HOLE)
                continue; // a gap in the pages: what follows still decodes
            const auto* info = ov_info (&vorbis, section);
            if (n <= 0 || info == nullptr || info->rate != firstRate)
            {
                ended = true;
                break;
            }
            mixIntoTwo (pcm, info->channels, static_cast<std::size_t> (n), left + done, right + done);
            done += static_cast<int> (n);
        }
        return done;
    }

    std::string readError() const override { return bytes->failure != 0 ? systemErrorText (bytes->failure) : std::string(); }

private:
    static VorbisFile& self (void* data) { return *static_cast<VorbisFile*> (data); }

    static size_t readBytes (void* buffer, size_t size, size_t count, void* data)
    {
        if (size == 0)
            return 0;
        const auto wanted = static_cast<int> (std::min<std::size_t> (size * count, 1 << 20));
        return static_cast<size_t> (self (data).bytes->read (buffer, wanted)) / size;
    }

    static int seekBytes (void* data, ogg_int64_t offset, int whence)
    {
        auto& stream = *self (data).bytes;
        if (whence == SEEK_CUR)
            offset += stream.getPosition();
        else if (whence == SEEK_END)
        {
            const auto total = stream.getTotalLength();
            if (total < 0)
                return -1;
            offset += total;
        }
        stream.setPosition (offset);
        return 0;
    }

    static long tellBytes (void* data) { return static_cast<long> (self (data).bytes->getPosition()); }

    std::unique_ptr<FileBytes> bytes;
    OggVorbis_File vorbis {};
    long firstRate = 0;
    bool opened = false;
    bool ended = false;
};

// The first bytes of the audio data: after an ID3v2 tag, which some FLAC files carry in front.
std::string leadingBytes (FileBytes& bytes)
{
    char head[10] {};
    bytes.setPosition (0);
    const auto got = bytes.read (head, 10);
    juce::int64 start = 0;
    if (got == 10 && std::memcmp (head, "ID3", 3) == 0)
        start = 10 + ((head[6] & 0x7f) << 21 | (head[7] & 0x7f) << 14 | (head[8] & 0x7f) << 7 | (head[9] & 0x7f));
    char magic[4] {};
    bytes.setPosition (start);
    const auto n = bytes.read (magic, 4);
    bytes.setPosition (0);
    return std::string (magic, static_cast<std::size_t> (std::max (0, n)));
}
} // namespace

std::unique_ptr<AudioFile> AudioFile::open (const std::string& path, std::string& error)
{
    const int fd = ::open (path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
    {
        error = systemErrorText (errno);
        return nullptr;
    }
    struct stat status
    {};
    if (::fstat (fd, &status) == 0 && S_ISDIR (status.st_mode))
    {
        ::close (fd);
        error = systemErrorText (EISDIR);
        return nullptr;
    }

    auto bytes = std::make_unique<FileBytes> (fd);
    const auto magic = leadingBytes (*bytes);
    const std::string unreadable = "not a readable audio file (WAV, AIFF, FLAC, Ogg Vorbis or MP3)";
    if (bytes->failure != 0)
    {
        error = systemErrorText (bytes->failure);
        return nullptr;
    }

    std::unique_ptr<AudioFile> file;
    if (magic == "fLaC")
    {
        auto flac = std::make_unique<FlacFile> (std::move (bytes));
        if (flac->start())
            file = std::move (flac);
    }
    else if (magic == "OggS")
    {
        auto vorbis = std::make_unique<VorbisFile> (std::move (bytes));
        if (vorbis->start())
            file = std::move (vorbis);
    }
    else
    {
        juce::WavAudioFormat wav;
        juce::AiffAudioFormat aiff;
        std::vector<juce::AudioFormat*> formats { &wav, &aiff };
#if JUCE_USE_MP3AUDIOFORMAT
        juce::MP3AudioFormat mp3;
        formats.push_back (&mp3);
#endif
        for (auto* format : formats)
        {
            bytes->setPosition (0);
            std::unique_ptr<juce::AudioFormatReader> reader (format->createReaderFor (bytes.get(), false));
            if (reader == nullptr)
                continue;
            auto& stream = *bytes.release(); // the reader owns it now

            // Only these widths are decoded; the readers leave other samples unwritten.
            const bool pcm = format == &wav || format == &aiff;
            const auto bits = reader->bitsPerSample;
            if (pcm && bits != 8 && bits != 16 && bits != 24 && bits != 32)
            {
                error = std::to_string (bits) + "-bit samples cannot be decoded (8, 16, 24 or 32 bits only)";
                return nullptr;
            }
            const auto container = format == &aiff ? Container::aiff : ! pcm         ? Container::mp3
                                                                   : magic == "RIFF" ? Container::wav
                                                                                     : Container::rf64;
            file = std::make_unique<JuceFile> (std::move (reader), stream, container);
            break;
        }
    }

    if (file == nullptr || file->channels() < 1)
    {
        error = unreadable;
        return nullptr;
    }
    return file;
}
} // namespace cli
