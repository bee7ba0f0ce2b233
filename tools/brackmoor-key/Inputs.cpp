/*
 * Turns the names given on the command line into an ordered list of inputs, without opening an
 * audio file. collectInputs takes the names one by one and hands folders to walk, which sorts a
 * folder's entries and calls itself for the folders inside. Both share one set of device and inode
 * pairs, so a file met again by another route is listed once. Problems become entries of the same
 * list, in their place, for the caller to print.
 */
#include "Inputs.h"

#include "AudioFile.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <utility>

namespace cli
{
namespace
{
std::string joined (const std::string& folder, const std::string& name)
{
    return folder.empty() || folder.back() == '/' ? folder + name : folder + "/" + name;
}

struct Entry
{
    std::string name;
    bool folder = false;
    std::uint64_t bytes = 0;
    std::pair<dev_t, ino_t> identity {};
};

using Identities = std::set<std::pair<dev_t, ino_t>>;

// Adds the audio files below `folder` to `inputs`, in sorted order, each file once. Returns how
// many it found.
std::size_t walk (const std::string& folder, std::vector<Input>& inputs, Identities& seen)
{
    DIR* listing = ::opendir (folder.c_str());
    if (listing == nullptr)
    {
        inputs.push_back ({ Input::Kind::unreadableFolder, folder, 0, systemErrorText (errno) });
        return 0;
    }

    std::vector<Entry> entries;
    int failure = 0;
    for (;;)
    {
        // readdir returns null both at the end and on an error, and errno alone tells them apart.
        // It is cleared each round because the fstatat calls below may have set it.
        errno = 0;
        const dirent* d = ::readdir (listing);
        if (d == nullptr)
        {
            failure = errno;
            break;
        }
        const std::string name = d->d_name;
        if (name.empty() || name.front() == '.')
            continue; // hidden, and "." and ".."

        // The entry itself; a symbolic link is taken for what it points to, unless that is a folder.
        struct stat status
        {};
        if (::fstatat (::dirfd (listing), d->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0)
            continue; // gone since it was listed
        if (S_ISLNK (status.st_mode))
        {
            if (::fstatat (::dirfd (listing), d->d_name, &status, 0) != 0)
            {
                // A link to nothing: reading it says so.
                if (isAudioFileName (name))
                    entries.push_back ({ name, false, 0, {} });
                continue;
            }
            // A link back to a parent folder could otherwise send the walk round in circles.
            if (S_ISDIR (status.st_mode))
                continue;
        }
        if (S_ISDIR (status.st_mode))
            entries.push_back ({ name, true, 0, {} });
        else if (S_ISREG (status.st_mode) && isAudioFileName (name))
            entries.push_back ({ name, false, static_cast<std::uint64_t> (status.st_size), { status.st_dev, status.st_ino } });
    }
    ::closedir (listing);
    // Entries read before the failure are dropped with it: the folder is reported as unreadable
    // and adds no files.
    if (failure != 0)
    {
        inputs.push_back ({ Input::Kind::unreadableFolder, folder, 0, systemErrorText (failure) });
        return 0;
    }

    // std::string compares its characters as unsigned bytes.
    std::sort (entries.begin(), entries.end(), [] (const Entry& a, const Entry& b) { return a.name < b.name; });
    std::size_t added = 0;
    for (const auto& entry : entries)
    {
        const auto path = joined (folder, entry.name);
        if (entry.folder)
            added += walk (path, inputs, seen);
        else
        {
            if (entry.identity == std::pair<dev_t, ino_t> {} || seen.insert (entry.identity).second) // a link to nothing has none
                inputs.push_back ({ Input::Kind::file, path, entry.bytes, {} });
            // Counts a file even when it was listed before, so a folder holding nothing but
            // repeats is not reported as one without audio.
            ++added;
        }
    }
    return added;
}
} // namespace

bool isAudioFileName (std::string_view name)
{
    static constexpr std::array<std::string_view, 11> extensions { "wav", "wave", "bwf", "rf64", "aif", "aiff", "aifc", "flac", "ogg", "oga", "mp3" };
    const auto dot = name.rfind ('.');
    // A leading dot starts a hidden name, not an extension: ".wav" is refused, while "Take.1.WAV"
    // gives "wav" and passes.
    if (dot == std::string_view::npos || dot == 0)
        return false;
    std::string extension (name.substr (dot + 1));
    for (auto& c : extension)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char> (c - 'A' + 'a');
    return std::find (extensions.begin(), extensions.end(), extension) != extensions.end();
}

std::vector<Input> collectInputs (const std::vector<std::string>& names)
{
    std::vector<Input> inputs;
    Identities seen;
    for (const auto& name : names)
    {
        struct stat status
        {};
        const bool known = ::stat (name.c_str(), &status) == 0;
        if (known && ! S_ISDIR (status.st_mode) && ! S_ISREG (status.st_mode))
        {
            // Reading a pipe would wait for a writer, a device would not end.
            inputs.push_back ({ Input::Kind::notAFile, name, 0, "not a regular file (a pipe, device or socket), left out" });
            continue;
        }
        // A name that stat cannot resolve passes as a file of size 0, without the check for
        // repeats, since there is no identity to compare.
        if (! known || ! S_ISDIR (status.st_mode))
        {
            if (! known || seen.insert ({ status.st_dev, status.st_ino }).second)
                inputs.push_back ({ Input::Kind::file, name, known ? static_cast<std::uint64_t> (status.st_size) : 0, {} });
            continue;
        }
        // walk also returns 0 for an unreadable folder, but adds an entry for it. Comparing sizes
        // keeps such a folder from being reported a second time as one without audio.
        const auto before = inputs.size();
        if (walk (name, inputs, seen) == 0 && inputs.size() == before)
            inputs.push_back ({ Input::Kind::folderWithoutAudio, name, 0, {} });
    }
    return inputs;
}
} // namespace cli
