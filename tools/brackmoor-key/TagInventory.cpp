/*
 * Lists what an audio file holds apart from the key and tempo tags, so that readings from before
 * and after a change can be compared. read() picks a walker for the container, which turns each
 * frame, comment, block or chunk into an item: tag contents mostly in full, long ranges as a
 * length and digest. Padding and mere differences of encoding are left out, so that rewriting a
 * tag does not count as a change. The walkers read through one Bytes object, whose failure is
 * checked once after the walk. The items are sorted last, because firstDifference() compares them
 * as sorted ranges.
 */
#include "TagInventory.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <sys/stat.h>
#include <unistd.h>

namespace cli
{
namespace
{
using Item = TagInventory::Item;

// The most of a tag, block or header packet read into memory at once; larger ones are refused.
constexpr std::uint64_t largestHeader = 64ull << 20;

// The bytes of the open file, read where asked; reads past its end come back short.
class Bytes
{
public:
    // The size is taken once and bounds the reads that follow. The descriptor is borrowed: it is
    // not closed here, and pread leaves its file position alone.
    explicit Bytes (int descriptor) : fd (descriptor)
    {
        struct stat status
        {};
        size = ::fstat (fd, &status) == 0 ? static_cast<std::uint64_t> (status.st_size) : 0;
    }

    std::uint64_t size = 0;
    // The errno of the latest failed read, or 0. Later reads that succeed do not reset it, so one
    // check at the end of a walk is enough.
    int failure = 0;

    std::string at (std::uint64_t offset, std::uint64_t length)
    {
        // Starting past the end is not a failure, only an empty result. It also keeps size -
        // offset below from wrapping around.
        if (offset >= size)
            return {};
        std::string out (static_cast<std::size_t> (std::min (length, size - offset)), '\0');
        std::size_t done = 0;
        while (done < out.size())
        {
            const auto n = ::pread (fd, out.data() + done, out.size() - done, static_cast<off_t> (offset + done));
            // A signal may interrupt a read before it delivers anything; it is simply tried again.
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
            {
                // Reading 0 bytes inside the known size means the file got shorter meanwhile.
                // There is no errno for that, so EIO stands in for it.
                failure = n < 0 ? errno : EIO;
                out.resize (done);
                break;
            }
            done += static_cast<std::size_t> (n);
        }
        return out;
    }

    // The length and a 64-bit FNV-1a digest of a range, read a piece at a time.
    std::string digest (std::uint64_t offset, std::uint64_t length)
    {
        // A length beyond the end is cut back, so callers pass bytes.size to mean "to the end of
        // the file".
        length = offset < size ? std::min (length, size - offset) : 0;
        std::uint64_t hash = 0xcbf29ce484222325ull;
        for (std::uint64_t done = 0; done < length;)
        {
            // Pieces of at most 1 MiB keep the memory small however long the audio is.
            const auto piece = at (offset + done, std::min<std::uint64_t> (length - done, 1 << 20));
            // An empty piece inside the range means a failed read; without this stop `done` would
            // not move and the loop would not end.
            if (piece.empty())
                break;
            // The cast matters: a negative char would be sign-extended and flip the upper 56 bits
            // of the hash as well.
            for (const char c : piece)
                hash = (hash ^ static_cast<unsigned char> (c)) * 0x100000001b3ull;
            done += piece.size();
        }
        return std::to_string (length) + ":" + std::to_string (hash);
    }

private:
    int fd;
};

// Reads n bytes (at most 4) as a number, highest byte first: 00 01 02 gives 258. The caller makes
// sure that the bytes are there.
std::uint32_t big (const std::string& s, std::size_t at, int n)
{
    std::uint32_t v = 0;
    for (int i = 0; i < n; ++i)
        v = v << 8 | static_cast<unsigned char> (s[at + static_cast<std::size_t> (i)]);
    return v;
}

// The same with the lowest byte first, as RIFF, Vorbis comments and Ogg store numbers: 02 01 gives
// 258.
std::uint32_t little (const std::string& s, std::size_t at, int n)
{
    std::uint32_t v = 0;
    for (int i = n - 1; i >= 0; --i)
        v = v << 8 | static_cast<unsigned char> (s[at + static_cast<std::size_t> (i)]);
    return v;
}

// ID3v2 sizes carry 7 bits per byte, with the top bit clear: 00 00 02 01 is 2 * 128 + 1 = 257.
std::uint32_t synchsafe (const std::string& s, std::size_t at)
{
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i)
        v = v << 7 | (static_cast<unsigned char> (s[at + i]) & 0x7f);
    return v;
}

// Undoes ID3v2 unsynchronisation: every 0xFF 0x00 is 0xFF.
std::string resynchronised (const std::string& s)
{
    std::string out;
    out.reserve (s.size());
    for (std::size_t i = 0; i < s.size(); ++i)
    {
        out += s[i];
        // One zero is dropped per 0xFF, so FF 00 00 becomes FF 00 and a real zero after 0xFF is
        // kept.
        if (static_cast<unsigned char> (s[i]) == 0xff && i + 1 < s.size() && s[i + 1] == '\0')
            ++i;
    }
    return out;
}

// Encodes one code point in one to four bytes: U+00E9 becomes C3 A9. An unpaired surrogate is
// written as three bytes like its neighbours, so it still counts in a comparison.
void appendUtf8 (std::string& out, std::uint32_t c)
{
    if (c < 0x80)
        out += static_cast<char> (c);
    else if (c < 0x800)
    {
        out += static_cast<char> (0xc0 | c >> 6);
        out += static_cast<char> (0x80 | (c & 0x3f));
    }
    else if (c < 0x10000)
    {
        out += static_cast<char> (0xe0 | c >> 12);
        out += static_cast<char> (0x80 | (c >> 6 & 0x3f));
        out += static_cast<char> (0x80 | (c & 0x3f));
    }
    else
    {
        out += static_cast<char> (0xf0 | c >> 18);
        out += static_cast<char> (0x80 | (c >> 12 & 0x3f));
        out += static_cast<char> (0x80 | (c >> 6 & 0x3f));
        out += static_cast<char> (0x80 | (c & 0x3f));
    }
}

bool isUtf8 (const std::string& s)
{
    for (std::size_t i = 0; i < s.size();)
    {
        const auto c = static_cast<unsigned char> (s[i]);
        // The lead byte gives the length; 0 marks a byte that cannot start a sequence, such as a
        // continuation byte, 0xC0, 0xC1 or one above 0xF4.
        const std::size_t n = c < 0x80 ? 1 : (c & 0xe0) == 0xc0 && c >= 0xc2 ? 2
                                         : (c & 0xf0) == 0xe0                ? 3
                                         : (c & 0xf8) == 0xf0 && c <= 0xf4   ? 4
                                                                             : 0;
        if (n == 0 || i + n > s.size())
            return false;
        for (std::size_t k = 1; k < n; ++k)
            if ((static_cast<unsigned char> (s[i + k]) & 0xc0) != 0x80)
                return false;
        i += n;
    }
    return true;
}

// The values of an ID3v2 text frame's payload as UTF-8, separated by NUL, trailing NULs left out;
// nothing when the payload is not well-formed text (an unknown encoding, UTF-16 of odd length,
// UTF-8 that is not), which then counts by its bytes.
std::optional<std::string> textValues (const std::string& payload)
{
    if (payload.empty())
        return std::nullopt;
    // The first byte names the encoding: 0 Latin-1, 1 UTF-16 with a byte order mark, 2 big-endian
    // UTF-16, 3 UTF-8. Bringing them to one form lets the same text compare equal after it was
    // stored in another encoding.
    const auto encoding = static_cast<unsigned char> (payload[0]);
    const auto data = payload.substr (1);
    std::string text;
    if (encoding == 0)
        for (const char c : data)
            appendUtf8 (text, static_cast<unsigned char> (c));
    else if (encoding == 3)
    {
        if (! isUtf8 (data))
            return std::nullopt;
        text = data;
    }
    else if (encoding == 1 || encoding == 2)
    {
        if (data.size() % 2 != 0)
            return std::nullopt;
        // Encoding 1 is read as little-endian until a mark says otherwise. FE FF then reads as
        // 0xFFFE, which shows that the order is the other one.
        bool bigEndian = encoding == 2;
        bool startOfString = true;
        for (std::size_t i = 0; i < data.size(); i += 2)
        {
            auto unit = bigEndian ? big (data, i, 2) : little (data, i, 2);
            if (encoding == 1 && startOfString && (unit == 0xfeff || unit == 0xfffe))
            {
                // A byte order mark opens each string.
                if (unit == 0xfffe)
                    bigEndian = ! bigEndian;
                startOfString = false;
                continue;
            }
            // A NUL unit ends a string, so the next unit may again be a byte order mark. Elsewhere
            // 0xFEFF is kept as text.
            startOfString = unit == 0;
            if (unit >= 0xd800 && unit < 0xdc00 && i + 3 < data.size())
            {
                const auto low = bigEndian ? big (data, i + 2, 2) : little (data, i + 2, 2);
                if (low >= 0xdc00 && low < 0xe000)
                {
                    // Joins a surrogate pair: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
                    // U+1F600. The extra step skips the second half.
                    unit = 0x10000 + ((unit - 0xd800) << 10) + (low - 0xdc00);
                    i += 2;
                }
            }
            appendUtf8 (text, unit);
        }
    }
    else
        return std::nullopt;
    // Writers differ in whether they end a text with NUL; dropping it makes both forms equal. NULs
    // between values stay.
    while (! text.empty() && text.back() == '\0')
        text.pop_back();
    return text;
}

// Adds the frames of the ID3v2 tag `tag` (its header included) to `items`, TKEY and TBPM left out
// when `keyAndTempoOwned`.
void addId3Frames (const std::string& tag, bool keyAndTempoOwned, std::vector<Item>& items)
{
    // Also the way out for a file without a tag, for which id3TagAt() gives an empty string.
    if (tag.size() < 10)
        return;
    const auto major = static_cast<unsigned char> (tag[3]);
    const auto tagFlags = static_cast<unsigned char> (tag[5]);
    if (major < 2 || major > 4)
    {
        // The frame layout of other versions is not known here, so the whole tag counts as one
        // item.
        items.push_back ({ "an ID3v2." + std::to_string (major) + " tag", tag });
        return;
    }
    // The size in the header leaves out the header's own 10 bytes. Up to version 2.3
    // unsynchronisation covers the whole body and must be undone before frames are measured; in
    // 2.4 it is undone per frame further down.
    auto body = tag.substr (10, synchsafe (tag, 6));
    if ((tagFlags & 0x80) != 0 && major < 4)
        body = resynchronised (body);

    std::size_t position = 0;
    // Skips the extended header. Its size leaves out its own four bytes in 2.3 but includes them
    // in 2.4, so a 2.3 size of 6 means 10 bytes to skip.
    if ((tagFlags & 0x40) != 0 && major >= 3 && body.size() >= 4)
        position = major == 3 ? 4 + std::size_t { big (body, 0, 4) } : std::size_t { synchsafe (body, 0) };

    const std::size_t idSize = major == 2 ? 3 : 4, headerSize = major == 2 ? 6 : 10;
    // A zero where a frame ID should start is padding, which ends the frames and is not counted.
    while (position + headerSize <= body.size() && body[position] != '\0')
    {
        const auto id = body.substr (position, idSize);
        std::uint32_t size = major == 2 ? big (body, position + 3, 3) : big (body, position + 4, 4);
        // Version 2.4 sizes are synchsafe. If a top bit is set the number cannot be, so the plain
        // reading stands: 00 00 01 80 is taken as 384.
        if (major == 4 && (size & 0x80808080u) == 0)
            size = synchsafe (body, position + 4);
        auto flags = major == 2 ? 0u : big (body, position + 8, 2);
        const auto start = position + headerSize;
        const auto what = "the ID3 frame " + id;
        if (start + size > body.size())
        {
            // With a size that cannot be right there is no telling where the next frame starts, so
            // the rest of the body becomes one item.
            items.push_back ({ what + " (which runs past the end of its tag)", id + body.substr (start) });
            break;
        }
        auto payload = body.substr (start, size);
        // Moved on before the owned frames are skipped below, so that `continue` lands on the next
        // frame.
        position = start + size;

        if (major == 4)
        {
            // The order counts: unsynchronisation is undone first, then the four bytes of the data
            // length indicator are cut off.
            if ((flags & 0x0002) != 0 || (tagFlags & 0x80) != 0)
                payload = resynchronised (payload);
            if ((flags & 0x0001) != 0)
                payload = payload.size() >= 4 ? payload.substr (4) : std::string();
            flags &= ~0x0003u; // unsynchronisation and the data length indicator are form
        }
        if (keyAndTempoOwned && (id == "TKEY" || id == "TBPM" || id == "TKE" || id == "TBP"))
            continue;

        // Compressed, encrypted or grouped frames count by their bytes, as do text frames that
        // do not read as text.
        const auto wrapped = major == 3 ? (flags & 0x00e0) != 0 : major == 4 && (flags & 0x004c) != 0;
        std::optional<std::string> values;
        // TXXX and TXX hold a description beside the value, so they count by their bytes rather
        // than as a plain text.
        if (id[0] == 'T' && id != "TXXX" && id != "TXX" && ! wrapped)
            values = textValues (payload);
        // The remaining flags are part of the content, so a change of flags shows. "text:" and
        // "bytes:" keep a decoded frame from matching a raw one.
        const std::string header = id + '\0' + static_cast<char> (flags >> 8) + static_cast<char> (flags & 0xff);
        items.push_back ({ what, values ? header + "text:" + *values : header + "bytes:" + payload });
    }
}

// The ID3v2 tag at `offset`, header included, or empty.
std::string id3TagAt (Bytes& bytes, std::uint64_t offset)
{
    const auto header = bytes.at (offset, 10);
    if (header.size() < 10 || header.compare (0, 3, "ID3") != 0)
        return {};
    // Comes back shorter than announced if the file ends first; callers go on from the size of
    // what they got.
    return bytes.at (offset, 10 + std::uint64_t { synchsafe (header, 6) });
}

std::string upperAscii (std::string s)
{
    // Vorbis comment names ignore case in ASCII only. Going by the byte range leaves UTF-8 bytes
    // alone and does not depend on the locale.
    for (auto& c : s)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char> (c - 'a' + 'A');
    return s;
}

// Adds the vendor string and every comment but KEY, INITIALKEY and BPM of the Vorbis comment
// block `block` to `items`.
void addVorbisComments (const std::string& block, std::vector<Item>& items)
{
    // The whole block counts from here on, key and tempo included, since its entries cannot be
    // told apart. Items added before the damage was met stay in the list.
    const auto damaged = [&] { items.push_back ({ "a damaged Vorbis comment block", block }); };
    if (block.size() < 4)
        return damaged();
    // Held in 64 bits so that a vendor size near 4 GiB does not wrap in the sum below and pass the
    // check.
    const std::uint64_t vendorSize = little (block, 0, 4);
    if (4 + vendorSize + 4 > block.size())
        return damaged();
    items.push_back ({ "the Vorbis comments' vendor string", block.substr (4, vendorSize) });
    std::size_t position = 4 + vendorSize;
    const auto count = little (block, position, 4);
    position += 4;
    for (std::uint32_t i = 0; i < count; ++i)
    {
        // `count` comes from the file; this check ends the loop at the end of the block, however
        // large it is.
        if (position + 4 > block.size() || position + 4 + little (block, position, 4) > block.size())
            return damaged();
        const auto comment = block.substr (position + 4, little (block, position, 4));
        position += 4 + comment.size();
        const auto equals = comment.find ('=');
        if (equals == std::string::npos)
        {
            items.push_back ({ "a Vorbis comment without '='", comment });
            continue;
        }
        const auto name = upperAscii (comment.substr (0, equals));
        if (name == "KEY" || name == "INITIALKEY" || name == "BPM")
            continue;
        // The name goes in upper case and the value as stored, so "Title=x" and "TITLE=x" are
        // equal but "TITLE=X" differs.
        items.push_back ({ "the Vorbis comment " + name + (isUtf8 (comment) ? "" : " (not UTF-8)"), name + comment.substr (equals) });
    }
}

//==================================================================================================
bool readMp3 (Bytes& bytes, std::vector<Item>& items, std::string&)
{
    const auto tag = id3TagAt (bytes, 0);
    addId3Frames (tag, true, items);
    // Starts right behind the tag, or at 0 without one, so the digest does not depend on how long
    // the tag is.
    items.push_back ({ "the audio and the tags after the ID3v2 tag", bytes.digest (tag.size(), bytes.size) });
    return true;
}

// WAV and AIFF: every chunk but the first one that holds the ID3v2 tag, by its bytes, and that
// tag's frames.
bool readChunks (Bytes& bytes, bool riff, std::vector<Item>& items, std::string& why)
{
    const auto header = bytes.at (0, 12);
    if (header.size() < 12)
    {
        why = "its header is cut short";
        return false;
    }
    const auto formSize = riff ? little (header, 4, 4) : big (header, 4, 4);
    // A writer that cannot seek back leaves such sizes behind. Following them would miss chunks or
    // run through the whole file.
    if (riff && (formSize == 0 || formSize == 0xffffffffu))
    {
        why = "its sizes are not set (a WAV file written as a stream), so its chunks cannot be told apart";
        return false;
    }
    // The form size does not count the first 8 bytes. The walk stops at the end of the file if
    // that comes first.
    const auto end = std::min<std::uint64_t> (bytes.size, 8 + std::uint64_t { formSize });
    bool tagSeen = false;
    std::uint64_t position = 12;
    while (position + 8 <= end)
    {
        const auto chunk = bytes.at (position, 8);
        const auto id = chunk.substr (0, 4);
        const std::uint64_t size = riff ? little (chunk, 4, 4) : big (chunk, 4, 4);
        if (riff && id == "data" && size == 0xffffffffu)
        {
            why = "its data size is not set (a WAV file written as a stream), so its chunks cannot be told apart";
            return false;
        }
        const auto start = position + 8;
        // Only the first ID3 chunk is opened up; a further one counts by its bytes like other
        // chunks.
        if (! tagSeen && (id == "ID3 " || id == "id3 "))
        {
            tagSeen = true;
            if (size > largestHeader)
            {
                why = "its ID3 chunk is too large to check";
                return false;
            }
            addId3Frames (bytes.at (start, size), true, items);
        }
        else
            items.push_back ({ "the '" + id + "' chunk", id + bytes.digest (start, size) });
        // Chunks start at even offsets: one of 5 bytes is followed by a pad byte that its size
        // does not count, so the next begins at start + 6.
        position = start + size + (size & 1);
    }
    // Bytes behind the form belong to no chunk but are still the file's, so losing them must show.
    if (bytes.size > 8 + std::uint64_t { formSize })
        items.push_back ({ "the bytes after the " + std::string (riff ? "RIFF" : "AIFF") + " chunks", bytes.digest (8 + std::uint64_t { formSize }, bytes.size) });
    return true;
}

bool readFlac (Bytes& bytes, std::vector<Item>& items, std::string& why)
{
    // An ID3v2 tag in front is not the tool's: all of it counts.
    const auto tag = id3TagAt (bytes, 0);
    addId3Frames (tag, false, items);
    std::uint64_t position = tag.size();
    if (bytes.at (position, 4) != "fLaC")
    {
        why = "its FLAC stream is not where it should be";
        return false;
    }
    position += 4;
    // Indexed by the block type number, so the order must stay. Types beyond it are named by their
    // number.
    static const std::array<const char*, 7> names { "STREAMINFO", "PADDING", "APPLICATION", "SEEKTABLE", "VORBIS_COMMENT", "CUESHEET", "PICTURE" };
    bool commentSeen = false;
    for (bool last = false; ! last;)
    {
        const auto header = bytes.at (position, 4);
        if (header.size() < 4)
        {
            why = "its FLAC metadata blocks run past the end of the file";
            return false;
        }
        // The top bit of the first byte marks the last block, the other seven give the type, and
        // three bytes give the size: 84 00 01 00 is a last comment block of 256 bytes.
        last = (static_cast<unsigned char> (header[0]) & 0x80) != 0;
        const auto type = static_cast<std::size_t> (static_cast<unsigned char> (header[0]) & 0x7f);
        const std::uint64_t size = big (header, 1, 3);
        const auto start = position + 4;
        position = start + size;
        if (position > bytes.size)
        {
            why = "its FLAC metadata blocks run past the end of the file";
            return false;
        }
        // Padding may shrink or grow when comments are rewritten, so it is left out.
        if (type == 1)
            continue;
        if (type == 4 && ! commentSeen)
        {
            commentSeen = true;
            addVorbisComments (bytes.at (start, size), items);
            continue;
        }
        const auto name = type < names.size() ? std::string (names[type]) : "type " + std::to_string (type);
        // The type number is part of the content, so blocks of different types with equal bytes
        // stay distinct.
        items.push_back ({ std::string (type == 4 ? "a second " : "the FLAC ") + name + " block", std::to_string (type) + ":" + bytes.digest (start, size) });
    }
    items.push_back ({ "the FLAC audio frames", bytes.digest (position, bytes.size) });
    return true;
}

// Ogg Vorbis: the three header packets of the first stream; the audio is checked by decoding it.
bool readOggVorbis (Bytes& bytes, std::vector<Item>& items, std::string& why)
{
    // The last entry is the packet still being filled, so three complete packets mean a size of 4,
    // which ends the loop below.
    std::vector<std::string> packets (1);
    std::uint64_t position = 0, total = 0;
    std::string serial;
    while (packets.size() <= 3)
    {
        const auto page = bytes.at (position, 27);
        if (page.size() < 27 || page.compare (0, 4, "OggS") != 0)
        {
            why = "its Ogg headers cannot be followed";
            return false;
        }
        const auto segments = bytes.at (position + 27, static_cast<unsigned char> (page[26]));
        // The segment table lists the lengths that make up the page's body; their sum leads to the
        // next page.
        std::uint64_t bodySize = 0;
        for (const char s : segments)
            bodySize += static_cast<unsigned char> (s);
        const auto body = bytes.at (position + 27 + segments.size(), bodySize);
        position += 27 + segments.size() + bodySize;
        // The first page's serial number picks the stream. Pages of others are stepped over, with
        // `position` already moved on.
        if (serial.empty())
            serial = page.substr (14, 4);
        if (page.substr (14, 4) != serial)
            continue; // another stream's page
        total += bodySize;
        if (total > largestHeader || body.size() != bodySize)
        {
            why = total > largestHeader ? "its Ogg headers are too large to check" : "its Ogg headers cannot be followed";
            return false;
        }
        std::size_t offset = 0;
        for (const char s : segments)
        {
            const auto length = static_cast<unsigned char> (s);
            packets.back() += body.substr (offset, length);
            offset += length;
            // A segment of 255 means that the packet goes on, perhaps on the next page; a shorter
            // one ends it. 600 bytes are stored as 255, 255, 90, and a packet of exactly 255 as
            // 255, 0.
            if (length < 255)
                packets.emplace_back();
        }
    }
    if (packets[1].size() < 7 || packets[1].compare (0, 7, "\x03vorbis") != 0)
    {
        why = "its Vorbis comment header cannot be found";
        return false;
    }
    items.push_back ({ "the Vorbis identification header", packets[0] });
    items.push_back ({ "the Vorbis setup header", packets[2] });
    // The seven bytes checked above, the packet type and "vorbis", are cut off; what follows is
    // laid out like a FLAC comment block.
    addVorbisComments (packets[1].substr (7), items);
    return true;
}
} // namespace

std::optional<TagInventory> TagInventory::read (int fd, Container container, std::string& why)
{
    Bytes bytes (fd);
    TagInventory inventory;
    bool ok = false;
    switch (container)
    {
        case Container::mp3: ok = readMp3 (bytes, inventory.items, why); break;
        case Container::wav: ok = readChunks (bytes, true, inventory.items, why); break;
        case Container::aiff: ok = readChunks (bytes, false, inventory.items, why); break;
        case Container::flac: ok = readFlac (bytes, inventory.items, why); break;
        case Container::oggVorbis: ok = readOggVorbis (bytes, inventory.items, why); break;
        // `ok` stays false here, so the caller gets nothing and this reason.
        case Container::rf64: why = "its tags are not written"; break;
    }
    // Checked before `ok`, because a failed read comes back short and may have led the walker to a
    // misleading reason, or to none.
    if (bytes.failure != 0)
    {
        why = systemErrorText (bytes.failure);
        return std::nullopt;
    }
    if (! ok)
        return std::nullopt;
    std::sort (inventory.items.begin(), inventory.items.end());
    return inventory;
}

std::optional<std::uint64_t> TagInventory::id3TagOffset (int fd, Container container)
{
    Bytes bytes (fd);
    // The offset is that of the tag's own "ID3" header: 0 in an MP3, and behind the 8-byte chunk
    // header in WAV and AIFF.
    if (container == Container::mp3)
        return bytes.at (0, 3) == "ID3" ? std::optional<std::uint64_t> (0) : std::nullopt;
    if (container != Container::wav && container != Container::aiff)
        return std::nullopt;
    const bool riff = container == Container::wav;
    const auto header = bytes.at (0, 12);
    if (header.size() < 12)
        return std::nullopt;
    const auto end = std::min<std::uint64_t> (bytes.size, 8 + std::uint64_t { riff ? little (header, 4, 4) : big (header, 4, 4) });
    for (std::uint64_t position = 12; position + 8 <= end;)
    {
        const auto chunk = bytes.at (position, 8);
        const std::uint64_t size = riff ? little (chunk, 4, 4) : big (chunk, 4, 4);
        if (chunk.compare (0, 4, "ID3 ") == 0 || chunk.compare (0, 4, "id3 ") == 0)
            return position + 8;
        // The step is at least 8 bytes even for an empty chunk, so the walk comes to an end.
        position += 8 + size + (size & 1);
    }
    return std::nullopt;
}

std::optional<std::string> TagInventory::firstDifference (const TagInventory& before, const TagInventory& after)
{
    std::vector<Item> lost, added;
    // A changed item is missing from one side and extra on the other. Looking for losses first
    // reports it by its plain name; "(added)" is left for when nothing was lost.
    std::set_difference (before.items.begin(), before.items.end(), after.items.begin(), after.items.end(), std::back_inserter (lost));
    if (! lost.empty())
        return lost.front().what;
    std::set_difference (after.items.begin(), after.items.end(), before.items.begin(), before.items.end(), std::back_inserter (added));
    if (! added.empty())
        return added.front().what + " (added)";
    return std::nullopt;
}
} // namespace cli
