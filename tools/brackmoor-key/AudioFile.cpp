#include "AudioFile.h"

#include "Mp3Frames.h"
#include "analysis/ChannelMix.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <FLAC/stream_decoder.h>
#include <vorbis/vorbisfile.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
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
        const auto start = position;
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
        for (const auto& [offset, value] : patches)
            for (juce::int64 i = std::max (offset, start); i < std::min<juce::int64> (offset + 4, start + done); ++i)
                static_cast<char*> (destination)[i - start] = static_cast<char> (value >> (8 * (i - offset)));
        delivered += done;
        return done;
    }

    // From now on, reads show the 4 bytes at `offset` as `value`, little-endian: a header's size
    // fields as they should have been, the file left as it is.
    void patch (juce::int64 offset, std::uint32_t value) { patches.emplace_back (offset, value); }

    int descriptor() const noexcept { return fd; }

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
    std::vector<std::pair<juce::int64, std::uint32_t>> patches;
};

//==================================================================================================
// WAV, RF64 and AIFF through JUCE's readers: PCM of 8, 16, 24 or 32 bits or 32-bit floats, read
// up to the header's length or the end of the file, whichever comes first. MPEG audio (MP3, or in
// a WAV file) through JUCE's decoder, frame by frame, up to the samples its frames hold or the
// first frame that does not decode.
class JuceFile final : public AudioFile
{
public:
    // `mpeg` the frames of MPEG audio, whose samples are all there is to decode.
    JuceFile (std::unique_ptr<juce::AudioFormatReader> openedReader, FileBytes& fileBytes, Container container,
              const std::optional<Mp3Frames>& mpeg)
        : reader (std::move (openedReader)), bytes (fileBytes), mp3 (mpeg.has_value())
    {
        kind = container;
        rate = reader->sampleRate;
        channelCount = static_cast<int> (reader->numChannels);
        end = mp3 ? mpeg->samples : reader->lengthInSamples;
        announced = mp3 ? mpeg->announcedSamples.value_or (mpeg->samples) : reader->lengthInSamples;
        // The decoder may pass over the first frame or two while it fills its bit reservoir.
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
        const auto n = static_cast<int> (std::min<std::int64_t> (maxFrames, end - position));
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

    // JUCE's MP3 decoder makes up frames of silence once its input has run out: decoding stops
    // at the samples the file's frames hold, counted by walking them, and where the decoder stops.
    int readMp3 (float* left, float* right, int maxFrames)
    {
        // A frame's worth at a time: a frame that does not decode ends the audio after the last
        // one that did.
        constexpr int frameSamples = 1152;
        const int used = std::min (channelCount, 2);
        int done = 0;
        while (! ended && done < maxFrames && position < end)
        {
            const auto n = static_cast<int> (std::min<std::int64_t> ({ frameSamples, maxFrames - done, end - position }));
            float* destination[2] = { left + done, right + done };
            if (! reader->read (destination, used, position, n))
            {
                ended = true;
                break;
            }
            if (used == 1)
                std::copy_n (left + done, n, right + done);
            position += n;
            done += n;
        }
        return done;
    }

    std::unique_ptr<juce::AudioFormatReader> reader; // owns the FileBytes
    FileBytes& bytes;
    const bool mp3;
    int bytesPerFrame = 1;
    std::int64_t end = 0; // the samples there are to decode
    std::int64_t position = 0;
    bool ended = false;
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

// Where the audio data begins (after an ID3v2 tag, which some FLAC and MP3 files carry in front)
// and its first four bytes.
struct Lead
{
    std::string magic;
    juce::int64 start = 0;
};

Lead leadingBytes (FileBytes& bytes)
{
    char head[10] {};
    bytes.setPosition (0);
    const auto got = bytes.read (head, 10);
    Lead lead;
    if (got == 10 && std::memcmp (head, "ID3", 3) == 0)
        lead.start = 10 + ((head[6] & 0x7f) << 21 | (head[7] & 0x7f) << 14 | (head[8] & 0x7f) << 7 | (head[9] & 0x7f));
    char magic[4] {};
    bytes.setPosition (lead.start);
    const auto n = bytes.read (magic, 4);
    bytes.setPosition (0);
    lead.magic.assign (magic, static_cast<std::size_t> (std::max (0, n)));
    return lead;
}

std::uint32_t little (const char* b, int n)
{
    std::uint32_t v = 0;
    for (int i = n - 1; i >= 0; --i)
        v = v << 8 | static_cast<unsigned char> (b[i]);
    return v;
}

// What the chunks of a RIFF WAVE file say: the form of its audio and where its data lies.
struct WaveLayout
{
    unsigned format = 0; // the format tag (a WAVE_FORMAT_EXTENSIBLE file's sub-format); 0 when there is none
    juce::int64 dataStart = -1, dataSize = 0, dataSizeField = -1;
    bool formSizeUnset = false; // a RIFF size of 0 or 0xFFFFFFFF, as programs writing to a pipe leave it
    bool dataSizeUnset = false; // the same of the data chunk: its samples run to the end of the file
};

WaveLayout waveLayout (FileBytes& bytes)
{
    WaveLayout layout;
    const auto total = bytes.getTotalLength();
    char header[12] {};
    bytes.setPosition (0);
    if (bytes.read (header, 12) != 12 || std::memcmp (header + 8, "WAVE", 4) != 0)
        return layout;
    const auto formSize = little (header + 4, 4);
    layout.formSizeUnset = formSize == 0 || formSize == 0xffffffffu;
    const auto end = layout.formSizeUnset ? total : std::min<juce::int64> (total, 8 + juce::int64 { formSize });
    for (juce::int64 position = 12; position + 8 <= end;)
    {
        char chunk[8] {};
        bytes.setPosition (position);
        if (bytes.read (chunk, 8) != 8)
            break;
        const auto size = little (chunk + 4, 4);
        if (std::memcmp (chunk, "fmt ", 4) == 0 && size >= 2)
        {
            char fmt[26] {};
            const auto got = bytes.read (fmt, static_cast<int> (std::min<std::uint32_t> (size, sizeof fmt)));
            layout.format = little (fmt, 2);
            if (layout.format == 0xfffe)
                layout.format = got >= 26 ? little (fmt + 24, 2) : 0;
        }
        else if (std::memcmp (chunk, "data", 4) == 0 && layout.dataStart < 0)
        {
            layout.dataStart = position + 8;
            layout.dataSizeField = position + 4;
            layout.dataSizeUnset = size == 0xffffffffu || (layout.formSizeUnset && size == 0);
            layout.dataSize = layout.dataSizeUnset ? total - layout.dataStart : juce::int64 { size };
            if (layout.dataSizeUnset)
                break;
        }
        position += 8 + juce::int64 { size } + (size & 1);
    }
    bytes.setPosition (0);
    return layout;
}

constexpr const char* unreadableText = "not a readable audio file (WAV, AIFF, FLAC, Ogg Vorbis or MP3)";

// A reader of the MPEG audio between `start` and `end` of the file, found by walking its frames;
// nothing when it holds none.
std::unique_ptr<AudioFile> mpegFile (std::unique_ptr<FileBytes> bytes, Container container, juce::int64 start, juce::int64 end)
{
#if JUCE_USE_MP3AUDIOFORMAT
    const auto frames = findMp3Frames (bytes->descriptor(), start, end);
    if (! frames)
        return nullptr;
    auto& fileBytes = *bytes;
    // Only the bytes between, so that the decoder finds no frames in what lies around them.
    auto* region = new juce::SubregionStream (bytes.release(), start, end - start, true);
    juce::MP3AudioFormat mp3;
    std::unique_ptr<juce::AudioFormatReader> reader (mp3.createReaderFor (region, true));
    if (reader == nullptr)
        return nullptr;
    return std::make_unique<JuceFile> (std::move (reader), fileBytes, container, frames);
#else
    (void) bytes, (void) container, (void) start, (void) end;
    return nullptr;
#endif
}

// A reader of PCM through JUCE's `format`; nothing, with `error` set, when it cannot read it.
std::unique_ptr<AudioFile> pcmFile (std::unique_ptr<FileBytes> bytes, juce::AudioFormat& format, Container container, std::string& error)
{
    bytes->setPosition (0);
    std::unique_ptr<juce::AudioFormatReader> reader (format.createReaderFor (bytes.get(), false));
    if (reader == nullptr)
    {
        error = unreadableText;
        return nullptr;
    }
    auto& stream = *bytes.release(); // the reader owns it now
    // Only these widths are decoded; the readers leave other samples unwritten.
    const auto bits = reader->bitsPerSample;
    if (bits != 8 && bits != 16 && bits != 24 && bits != 32)
    {
        error = std::to_string (bits) + "-bit samples cannot be decoded (8, 16, 24 or 32 bits only)";
        return nullptr;
    }
    return std::make_unique<JuceFile> (std::move (reader), stream, container, std::nullopt);
}

// A WAV file by the form its format chunk names: PCM and floating point through JUCE's reader,
// MPEG audio through the MP3 decoder; sizes a streaming writer left unset read as running to the
// end of the file.
std::unique_ptr<AudioFile> waveFile (std::unique_ptr<FileBytes> bytes, std::string& error)
{
    const auto layout = waveLayout (*bytes);
    const auto total = bytes->getTotalLength();
    const auto field = [] (juce::int64 size) { return static_cast<std::uint32_t> (std::clamp<juce::int64> (size, 0, 0xfffffffe)); };
    if (layout.formSizeUnset)
        bytes->patch (4, field (total - 8));
    if (layout.dataSizeUnset)
        bytes->patch (layout.dataSizeField, field (layout.dataSize));
    switch (layout.format)
    {
        case 1: // PCM
        case 3: // floating point
        {
            juce::WavAudioFormat wav;
            return pcmFile (std::move (bytes), wav, Container::wav, error);
        }
        case 0x50: // MPEG-1 layers I and II
        case 0x55: // MPEG layer III
            if (layout.dataStart >= 0)
                if (auto file = mpegFile (std::move (bytes), Container::wav, layout.dataStart, std::min (total, layout.dataStart + layout.dataSize)))
                    return file;
            error = unreadableText;
            return nullptr;
        case 6: error = "A-law WAV files cannot be decoded (PCM, floating point or MPEG audio only)"; return nullptr;
        case 7: error = "\u00b5-law WAV files cannot be decoded (PCM, floating point or MPEG audio only)"; return nullptr;
        case 0: error = unreadableText; return nullptr;
        default: break;
    }
    char code[8];
    std::snprintf (code, sizeof code, "0x%04x", layout.format);
    error = std::string ("WAV files of format ") + code + " cannot be decoded (PCM, floating point or MPEG audio only)";
    return nullptr;
}
} // namespace

std::unique_ptr<AudioFile> AudioFile::open (const std::string& path, std::string& error)
{
    // Not blocking on a pipe or a device: only regular files are read.
    const int fd = ::open (path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
    {
        error = systemErrorText (errno);
        return nullptr;
    }
    struct stat status
    {};
    if (::fstat (fd, &status) != 0 || ! S_ISREG (status.st_mode))
    {
        const int failure = errno;
        ::close (fd);
        error = S_ISDIR (status.st_mode) ? systemErrorText (EISDIR) : status.st_mode != 0 ? "not a regular file"
                                                                                          : systemErrorText (failure);
        return nullptr;
    }
    ::fcntl (fd, F_SETFL, ::fcntl (fd, F_GETFL) & ~O_NONBLOCK);

    auto bytes = std::make_unique<FileBytes> (fd);
    const auto lead = leadingBytes (*bytes);
    if (bytes->failure != 0)
    {
        error = systemErrorText (bytes->failure);
        return nullptr;
    }

    // The reader is chosen by what the file is, told by its first bytes, never by trying readers
    // until one takes it.
    std::unique_ptr<AudioFile> file;
    const auto& magic = lead.magic;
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
    else if (magic == "RIFF" && lead.start == 0)
        file = waveFile (std::move (bytes), error);
    else if ((magic == "RF64" || magic == "BW64") && lead.start == 0)
    {
        juce::WavAudioFormat wav;
        file = pcmFile (std::move (bytes), wav, Container::rf64, error);
    }
    else if (magic == "FORM" && lead.start == 0)
    {
        juce::AiffAudioFormat aiff;
        file = pcmFile (std::move (bytes), aiff, Container::aiff, error);
    }
    else
        file = mpegFile (std::move (bytes), Container::mp3, lead.start, static_cast<juce::int64> (status.st_size));

    if (file == nullptr || file->channels() < 1)
    {
        if (file != nullptr || error.empty())
            error = unreadableText;
        return nullptr;
    }
    return file;
}
} // namespace cli
