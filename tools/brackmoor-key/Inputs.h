#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// What the names on the command line stand for: a file as it is, a folder as the audio files
// below it.
namespace cli
{
struct Input
{
    enum class Kind
    {
        file,             // to analyse
        unreadableFolder, // a folder, or a folder below one, that could not be listed: `problem` says why
        folderWithoutAudio,
        notAFile // a pipe, device or socket named on the command line, left out: `problem` says so
    };

    Kind kind = Kind::file;
    std::string path;        // the name as given, or the folder's name joined with the names below it
    std::uint64_t bytes = 0; // the file's size when known, for estimating the time left
    std::string problem;
};

// Whether a name ends in an extension of the formats the analyser reads (WAV, RF64, AIFF, FLAC,
// Ogg Vorbis, MP3), in any case.
bool isAudioFileName (std::string_view name);

// The inputs the names stand for, in the order given. A name that is not a folder is a file,
// whatever it ends with (reading it says what is wrong). A folder, or a symbolic link to one
// named on the command line, is walked: every file below it whose name is an audio file name, in
// sorted order (byte by byte, a folder's files in place among its other entries); names beginning
// with "." and symbolic links to folders are left out, as are devices, pipes and sockets. A file
// reached more than once (named twice, through a symbolic link or a folder) is analysed once, under
// the name it was first reached by: files are told apart by their device and inode.
std::vector<Input> collectInputs (const std::vector<std::string>& names);
} // namespace cli
