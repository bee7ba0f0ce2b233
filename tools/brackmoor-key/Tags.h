#pragma once

#include "AudioFile.h"
#include "FileAnalysis.h"
#include "KeyNotation.h"

#include <optional>
#include <string>
#include <vector>

// The key and tempo written into a file's own tags with TagLib: ID3v2 frames in MP3, WAV and AIFF,
// Vorbis comments in FLAC and Ogg Vorbis. A file is never changed in place: a tagged copy is
// written beside it, checked (its tags read back, its audio decoded to the very samples analysed,
// everything the tool does not own found unchanged by a reading independent of TagLib), given the
// original's owner, permissions and extended attributes, flushed to the disk and renamed over it,
// so that whenever the process stops the file is either as it was or fully tagged.
namespace cli
{
struct TagField
{
    std::string name; // "TKEY", "TBPM", "KEY", "INITIALKEY", "BPM"
    std::string value;
    bool operator== (const TagField&) const = default;
};

enum class TagStatus
{
    notAsked, // no --write-tags
    written,
    wouldWrite,     // --dry-run
    unchanged,      // the tags already held these values
    nothingToWrite, // neither a key to write nor a tempo: `reason` says why
    notWritten      // the file was left as it was: `reason` says why
};

struct TagReport
{
    TagStatus status = TagStatus::notAsked;
    std::vector<TagField> fields; // what was written, would be, already was, or was meant to be
    std::string reason;
    bool keyLeftOut = false; // the key was not sure and left out, the tempo written alone
};

// From now on, a copy being written is removed when the process is interrupted (SIGINT), hung up
// on (SIGHUP) or terminated (SIGTERM), before it stops as those signals stop it. A copy that a
// killed run left behind is removed when the file is next tagged.
void removeCopiesWhenStopped();

// Removes the hidden copies that a killed run left beside the file at `path` (only copies this
// tool made and marked), unless another run is tagging the file now.
void removeLeftCopies (const std::string& path);

// The fields that carry `key` (when given) and `bpm` (when above 0) in the tags of `container`:
// TKEY in the ID3v2 frame's own notation ("Am", "F#") and TBPM in whole beats per minute for MP3,
// WAV and AIFF; KEY and INITIALKEY in `notation` and BPM to a tenth for FLAC and Ogg Vorbis.
// Nothing for a container whose tags are not written (RF64).
std::vector<TagField> keyAndTempoFields (Container container, const std::optional<KeyCandidate>& key, double bpm, Notation notation);

// The key the file's tags already hold (an ID3v2 TKEY frame, a KEY or INITIALKEY comment), or nothing.
std::optional<std::string> taggedKey (const std::string& path, Container container);

// Writes `fields` into the tags of the file at `path` (through symbolic links, into the file they
// lead to), leaving every other tag, picture and the audio as they are. `audio` is the digest of
// the audio as analysed: the tagged copy must decode to exactly it. With `dryRun`, checks that the
// file could be tagged and says what would be written, writing nothing. The result's status is
// written, wouldWrite, unchanged or notWritten, with the reason.
TagReport writeTags (const std::string& path, Container container, const std::vector<TagField>& fields, const AudioDigest& audio,
                     bool dryRun);
} // namespace cli
