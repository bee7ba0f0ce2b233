#pragma once

#include "AudioFile.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Everything in a file that the tag writer does not own, read by the tool's own walker of ID3v2
// frames, Vorbis comments, FLAC metadata blocks, Ogg headers and RIFF/AIFF chunks, independently of
// TagLib. The writer owns only the key and tempo fields (ID3v2 TKEY and TBPM; the Vorbis comments
// KEY, INITIALKEY and BPM), padding and the ID3 chunk that holds the tag. Taking an inventory of a
// file before and after TagLib rewrote it tells whether anything else was lost or altered.
//
// What counts as the same: an ID3v2 frame by its identifier, flags and payload (text frames by the
// values they read as, whatever encoding holds them; unsynchronisation and data length indicators
// are form), a Vorbis comment by its bytes with the name's letters in any case, every other block,
// chunk or header by its bytes. The order of frames, comments and chunks is form.
namespace cli
{
class TagInventory
{
public:
    // The inventory of the file open as `fd`, read as `container` says. Nothing when its structure
    // cannot be followed safely (a WAV file whose sizes are not set, FLAC blocks beyond the end of
    // the file, headers too large to check); `why` then says why, for a user.
    static std::optional<TagInventory> read (int fd, Container container, std::string& why);

    // What `before` holds that `after` lost or holds otherwise ("the ID3 frame TPE1"), or what
    // `after` holds that `before` did not; nothing when everything is kept.
    static std::optional<std::string> firstDifference (const TagInventory& before, const TagInventory& after);

    // Where the ID3v2 tag that the writer owns begins in the file open as `fd`: at the start of an
    // MP3 file, in the first ID3 chunk of a WAV or AIFF file. Nothing when there is none.
    static std::optional<std::uint64_t> id3TagOffset (int fd, Container container);

    struct Item
    {
        std::string what;  // for a user: "the ID3 frame TPE1", "the 'bext' chunk"
        std::string bytes; // what is compared: the item's canonical bytes, or a digest of large ones
        auto operator<=> (const Item&) const = default;
    };

private:
    std::vector<Item> items;
};
} // namespace cli
