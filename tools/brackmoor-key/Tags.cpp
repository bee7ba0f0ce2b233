#include "Tags.h"

#include "Decimal.h"
#include "TagInventory.h"

#include <taglib/aifffile.h>
#include <taglib/flacfile.h>
#include <taglib/id3v2framefactory.h>
#include <taglib/id3v2tag.h>
#include <taglib/mpegfile.h>
#include <taglib/tdebuglistener.h>
#include <taglib/textidentificationframe.h>
#include <taglib/tfilestream.h>
#include <taglib/vorbisfile.h>
#include <taglib/wavfile.h>
#include <taglib/xiphcomment.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cmath>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string_view>
#include <utility>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace cli
{
namespace
{
// TagLib makes no promise about several threads using it at once, so one at a time does.
std::mutex& tagLibLock()
{
    static std::mutex lock;
    return lock;
}

// TagLib's own diagnostics would land between the report's lines; what goes wrong is reported
// by what its calls return.
class Silent final : public TagLib::DebugListener
{
public:
    void printMessage (const TagLib::String&) override {}
};

void silenceTagLib()
{
    static Silent silent;
    static std::once_flag once;
    std::call_once (once, [] { TagLib::setDebugListener (&silent); });
}

bool usesId3v2 (Container container)
{
    return container == Container::mp3 || container == Container::wav || container == Container::aiff;
}

bool usesVorbisComments (Container container)
{
    return container == Container::flac || container == Container::oggVorbis;
}

// The tags of one open file, whichever kind it is: the fields by name, and saving.
class Tags
{
public:
    virtual ~Tags() = default;
    virtual bool valid() const = 0;
    virtual std::optional<std::string> get (const std::string& name) const = 0;
    virtual void set (const std::string& name, const std::string& value) = 0;
    virtual bool save() = 0;
};

std::optional<std::string> firstText (const TagLib::ID3v2::Tag* tag, const std::string& id)
{
    if (tag == nullptr)
        return std::nullopt;
    const auto& frames = tag->frameListMap()[TagLib::ByteVector (id.c_str())];
    if (frames.isEmpty())
        return std::nullopt;
    return frames.front()->toString().to8Bit (true);
}

void setText (TagLib::ID3v2::Tag* tag, const std::string& id, const std::string& value)
{
    const TagLib::ByteVector frameId (id.c_str());
    tag->removeFrames (frameId);
    auto* frame = new TagLib::ID3v2::TextIdentificationFrame (frameId, TagLib::String::Latin1);
    frame->setText (TagLib::String (value, TagLib::String::UTF8));
    tag->addFrame (frame);
}

// The version an ID3v2 tag is written in: the one it had when that was 2.3 or 2.4, so that
// every program that read it still does; 2.3, which the most programs read, for a new tag.
TagLib::ID3v2::Version versionOf (bool existed, const TagLib::ID3v2::Tag* tag)
{
    return existed && tag != nullptr && tag->header()->majorVersion() == 4 ? TagLib::ID3v2::v4 : TagLib::ID3v2::v3;
}

template <typename File>
class Id3v2Tags final : public Tags
{
public:
    explicit Id3v2Tags (std::unique_ptr<File> openedFile) : file (std::move (openedFile))
    {
        if constexpr (std::is_same_v<File, TagLib::MPEG::File>)
        {
            existed = file->hasID3v2Tag();
            tag = file->ID3v2Tag (true);
        }
        else if constexpr (std::is_same_v<File, TagLib::RIFF::WAV::File>)
        {
            existed = file->hasID3v2Tag();
            tag = file->ID3v2Tag();
        }
        else
        {
            existed = file->hasID3v2Tag();
            tag = file->tag();
        }
    }

    bool valid() const override { return file->isValid() && tag != nullptr; }
    std::optional<std::string> get (const std::string& name) const override { return existed ? firstText (tag, name) : std::nullopt; }
    void set (const std::string& name, const std::string& value) override { setText (tag, name, value); }

    bool save() override
    {
        const auto version = versionOf (existed, tag);
        // Only the ID3v2 tag is written; ID3v1, APE and RIFF INFO tags stay as they are.
        if constexpr (std::is_same_v<File, TagLib::MPEG::File>)
            return file->save (TagLib::MPEG::File::ID3v2, TagLib::File::StripNone, version, TagLib::File::DoNotDuplicate);
        else if constexpr (std::is_same_v<File, TagLib::RIFF::WAV::File>)
            return file->save (TagLib::RIFF::WAV::File::ID3v2, TagLib::File::StripNone, version);
        else
            return file->save (version);
    }

private:
    std::unique_ptr<File> file;
    TagLib::ID3v2::Tag* tag = nullptr;
    bool existed = false;
};

template <typename File>
class VorbisCommentTags final : public Tags
{
public:
    explicit VorbisCommentTags (std::unique_ptr<File> openedFile) : file (std::move (openedFile))
    {
        if constexpr (std::is_same_v<File, TagLib::FLAC::File>)
            comment = file->xiphComment (true);
        else
            comment = file->tag();
    }

    bool valid() const override { return file->isValid() && comment != nullptr; }

    std::optional<std::string> get (const std::string& name) const override
    {
        const auto& fields = comment->fieldListMap();
        const auto found = fields.find (TagLib::String (name));
        if (found == fields.end() || found->second.isEmpty())
            return std::nullopt;
        return found->second.front().to8Bit (true);
    }

    void set (const std::string& name, const std::string& value) override
    {
        comment->addField (TagLib::String (name), TagLib::String (value, TagLib::String::UTF8), true);
    }

    bool save() override { return file->save(); }

private:
    std::unique_ptr<File> file;
    TagLib::Ogg::XiphComment* comment = nullptr;
};

// The tags of the file open in `stream`, read as `container` says. Nothing for containers whose
// tags are not written. Audio properties are not read: only the tags are needed.
std::unique_ptr<Tags> openTags (TagLib::IOStream& stream, Container container)
{
    auto* frames = TagLib::ID3v2::FrameFactory::instance();
    switch (container)
    {
        case Container::mp3: return std::make_unique<Id3v2Tags<TagLib::MPEG::File>> (std::make_unique<TagLib::MPEG::File> (&stream, frames, false));
        case Container::wav: return std::make_unique<Id3v2Tags<TagLib::RIFF::WAV::File>> (std::make_unique<TagLib::RIFF::WAV::File> (&stream, false));
        case Container::aiff: return std::make_unique<Id3v2Tags<TagLib::RIFF::AIFF::File>> (std::make_unique<TagLib::RIFF::AIFF::File> (&stream, false));
        case Container::flac: return std::make_unique<VorbisCommentTags<TagLib::FLAC::File>> (std::make_unique<TagLib::FLAC::File> (&stream, frames, false));
        case Container::oggVorbis: return std::make_unique<VorbisCommentTags<TagLib::Ogg::Vorbis::File>> (std::make_unique<TagLib::Ogg::Vorbis::File> (&stream, false));
        case Container::rf64: break;
    }
    return nullptr;
}

const char* containerName (Container container)
{
    switch (container)
    {
        case Container::wav: return "WAV";
        case Container::rf64: return "RF64";
        case Container::aiff: return "AIFF";
        case Container::flac: return "FLAC";
        case Container::oggVorbis: return "Ogg Vorbis";
        case Container::mp3: return "MP3";
    }
    return "audio";
}

// What the fields' names hold in the file at `path` now, in the order of `fields`; nothing when
// its tags cannot be read, with `why` saying why.
std::optional<std::vector<TagField>> presentFields (const std::string& path, Container container, const std::vector<TagField>& fields,
                                                    std::string& why)
{
    const std::scoped_lock lock (tagLibLock());
    silenceTagLib();
    errno = 0;
    TagLib::FileStream stream (path.c_str(), true);
    if (! stream.isOpen())
    {
        why = systemErrorText (errno != 0 ? errno : EIO);
        return std::nullopt;
    }
    const auto tags = openTags (stream, container);
    if (tags == nullptr || ! tags->valid())
    {
        why = std::string ("TagLib does not take it for a sound ") + containerName (container) + " file";
        return std::nullopt;
    }
    std::vector<TagField> present;
    for (const auto& field : fields)
        present.push_back ({ field.name, tags->get (field.name).value_or ("") });
    return present;
}

// Writes `fields` into the tags of the file at `path`. Returns why it could not, or nothing.
std::optional<std::string> applyFields (const std::string& path, Container container, const std::vector<TagField>& fields)
{
    const std::scoped_lock lock (tagLibLock());
    silenceTagLib();
    errno = 0;
    TagLib::FileStream stream (path.c_str(), false);
    if (! stream.isOpen() || stream.readOnly())
        return "the tagged copy cannot be opened: " + systemErrorText (errno != 0 ? errno : EIO);
    const auto tags = openTags (stream, container);
    if (tags == nullptr || ! tags->valid())
        return std::string ("TagLib does not take the copy for a sound ") + containerName (container) + " file";
    for (const auto& field : fields)
        tags->set (field.name, field.value);
    if (! tags->save())
        return std::string ("TagLib could not write the tags");
    return std::nullopt;
}

// A descriptor closed when it goes.
struct Descriptor
{
    int fd = -1;
    explicit Descriptor (int opened) : fd (opened) {}
    ~Descriptor()
    {
        if (fd >= 0)
            ::close (fd);
    }
    Descriptor (const Descriptor&) = delete;
    Descriptor& operator= (const Descriptor&) = delete;
};

// The copies being written, for removing them when the process is told to stop. A slot holds a
// copy's name while it exists under that name; its characters live as long as the copy does.
constexpr std::size_t copySlots = 512;
std::atomic<const char*> copiesInFlight[copySlots];

void removeCopiesAndStop (int signal)
{
    for (auto& slot : copiesInFlight)
        if (const char* name = slot.exchange (nullptr))
            ::unlink (name);
    ::signal (signal, SIG_DFL);
    ::raise (signal);
}

// The tagged copy beside the file: removed again unless it took the file's place, also when the
// process is interrupted, hung up on or terminated while it is written.
struct Copy
{
    std::string path;
    Descriptor file { -1 };
    bool marked = false;
    bool kept = false;
    std::atomic<const char*>* slot = nullptr;

    void track()
    {
        for (auto& s : copiesInFlight)
        {
            const char* none = nullptr;
            if (s.compare_exchange_strong (none, path.c_str()))
            {
                slot = &s;
                return;
            }
        }
    }

    ~Copy()
    {
        // Once its name is out of the slot, a signal can no longer reach it; a copy that took the
        // file's place is not found under its name any more.
        const char* tracked = slot != nullptr ? slot->exchange (nullptr) : nullptr;
        if (! path.empty() && ! kept && (slot == nullptr || tracked != nullptr))
            ::unlink (path.c_str());
    }
};

// The extended attribute that marks a copy as this tool's, holding the name of the file it is a
// copy of: only copies that carry it are ever removed as left behind.
constexpr const char* copyMark = "user.brackmoor-key.copy-of";

// Fills in the XXXXXX that ends `path` with letters and digits drawn at random.
void fillInRandomly (std::string& path)
{
    static constexpr std::string_view characters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    thread_local std::mt19937 draw { std::random_device {}() };
    std::uniform_int_distribution<std::size_t> pick (0, characters.size() - 1);
    for (auto i = path.size() - 6; i < path.size(); ++i)
        path[i] = characters[pick (draw)];
}

#ifdef O_TMPFILE
// Makes the copy unnamed in `folder`, marks it, and only then gives it its name, `pattern` with a
// random ending: a run killed at any moment leaves no copy or a marked one. False where the system
// or the file system makes no unnamed files, or no name could be given.
bool makeMarkedCopy (Copy& copy, const std::string& folder, const std::string& pattern, const std::string& of)
{
    Descriptor unnamed (::open (folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, S_IRUSR | S_IWUSR));
    if (unnamed.fd < 0)
        return false;
    const bool marked = ::fsetxattr (unnamed.fd, copyMark, of.data(), of.size(), 0) == 0;
    // Named through its entry in /proc, as only a privileged process may link a descriptor itself.
    const auto self = "/proc/self/fd/" + std::to_string (unnamed.fd);
    for (int attempt = 0; attempt < 100; ++attempt)
    {
        auto path = pattern;
        fillInRandomly (path);
        if (::linkat (AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0)
        {
            copy.path = std::move (path);
            copy.file.fd = std::exchange (unnamed.fd, -1);
            copy.marked = marked;
            copy.track();
            return true;
        }
        if (errno != EEXIST)
            break;
    }
    return false;
}
#endif

// Makes the copy of the file `name` in `folder`, hidden beside it (a walk through the folder
// passes it by) and marked as this tool's where the file system takes extended attributes, and
// tracks it. False, with errno set, when it cannot be made.
bool makeCopy (Copy& copy, const std::string& folder, const std::string& name)
{
    const auto pattern = folder + (folder == "/" ? "." : "/.") + name.substr (0, 200) + ".brackmoor-key-XXXXXX";
#ifdef O_TMPFILE
    if (makeMarkedCopy (copy, folder, pattern, name))
        return true;
#endif
    // Without unnamed files the copy has its name before its mark: a run killed in between leaves
    // a copy that stays.
    copy.path = pattern;
    copy.file.fd = ::mkostemp (copy.path.data(), O_CLOEXEC);
    if (copy.file.fd < 0)
    {
        copy.path.clear();
        return false;
    }
    copy.track();
    copy.marked = ::fsetxattr (copy.file.fd, copyMark, name.data(), name.size(), 0) == 0;
    return true;
}

// Removes the copies of `name` in `folder` that an earlier run left when it was killed. Only
// called with the file locked: a run that is still tagging it would hold that lock. A file that
// merely has a copy's name is someone else's and stays.
void removeStaleCopies (const std::string& folder, const std::string& name)
{
    const auto prefix = "." + name + ".brackmoor-key-";
    DIR* listing = ::opendir (folder.c_str());
    if (listing == nullptr)
        return;
    while (const dirent* d = ::readdir (listing))
    {
        const std::string entry = d->d_name;
        if (entry.size() != prefix.size() + 6 || entry.compare (0, prefix.size(), prefix) != 0)
            continue;
        const Descriptor copy (::openat (::dirfd (listing), d->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat status
        {};
        if (copy.fd < 0 || ::fstat (copy.fd, &status) != 0 || ! S_ISREG (status.st_mode) || status.st_nlink != 1)
            continue;
        std::string mark (name.size() + 1, '\0');
        const auto n = ::fgetxattr (copy.fd, copyMark, mark.data(), mark.size());
        if (n == static_cast<ssize_t> (name.size()) && mark.compare (0, name.size(), name) == 0)
            ::unlinkat (::dirfd (listing), d->d_name, 0);
    }
    ::closedir (listing);
}

// The extended attributes of an open file (POSIX ACLs among them) by name, the copy's mark left
// out; nothing, with errno set, when they cannot be listed. None where the file system has none.
std::optional<std::map<std::string, std::string>> attributesOf (int fd)
{
    std::map<std::string, std::string> attributes;
    std::string names;
    for (;;)
    {
        const auto size = ::flistxattr (fd, nullptr, 0);
        if (size < 0)
            return errno == ENOTSUP ? std::optional (attributes) : std::nullopt;
        names.assign (static_cast<std::size_t> (size), '\0');
        const auto got = ::flistxattr (fd, names.data(), names.size());
        if (got >= 0)
        {
            names.resize (static_cast<std::size_t> (got));
            break;
        }
        if (errno != ERANGE)
            return std::nullopt;
    }
    for (std::size_t start = 0; start < names.size();)
    {
        const std::string name = names.c_str() + start;
        start += name.size() + 1;
        if (name.empty() || name == copyMark)
            continue;
        std::string value;
        for (;;)
        {
            const auto size = ::fgetxattr (fd, name.c_str(), nullptr, 0);
            if (size < 0)
                return std::nullopt;
            value.assign (static_cast<std::size_t> (size), '\0');
            const auto got = ::fgetxattr (fd, name.c_str(), value.data(), value.size());
            if (got >= 0)
            {
                value.resize (static_cast<std::size_t> (got));
                break;
            }
            if (errno != ERANGE)
                return std::nullopt;
        }
        attributes[name] = std::move (value);
    }
    return attributes;
}

// Gives the copy the original's owner, group, extended attributes (ACLs among them) and mode
// bits, setuid, setgid and sticky included, and checks that it holds them. Returns why it could
// not, or nothing.
std::optional<std::string> takeAttributes (int original, const struct stat& before, int copy)
{
    const auto attributes = attributesOf (original);
    if (! attributes)
        return "its extended attributes cannot be read: " + systemErrorText (errno);
    // The owner first: changing it clears the setuid and setgid bits.
    if (::fchown (copy, before.st_uid, before.st_gid) != 0)
        return "the tagged copy cannot take the file's owner and group: " + systemErrorText (errno);
    for (const auto& [name, value] : *attributes)
        if (::fsetxattr (copy, name.c_str(), value.data(), value.size(), 0) != 0)
            return "the tagged copy cannot take the file's extended attribute " + name + ": " + systemErrorText (errno);
    if (::fchmod (copy, before.st_mode & 07777) != 0)
        return "the tagged copy cannot take the file's permissions: " + systemErrorText (errno);

    struct stat now
    {};
    if (::fstat (copy, &now) != 0 || now.st_uid != before.st_uid || now.st_gid != before.st_gid || (now.st_mode & 07777) != (before.st_mode & 07777))
        return std::string ("the tagged copy does not keep the file's owner, group and permissions");
    if (attributesOf (copy) != attributes)
        return std::string ("the tagged copy does not keep the file's extended attributes");
    return std::nullopt;
}

// Why the file may not be written, or nothing. A file without any write permission is taken as
// meant to stay as it is, also for the superuser, whom the system would let write it.
std::optional<std::string> whyReadOnly (const std::string& path, const struct stat& status)
{
    if ((status.st_mode & 0222) == 0)
        return "the file is read-only";
    if (::access (path.c_str(), W_OK) != 0)
    {
        if (errno == EACCES || errno == EPERM)
            return "the file is read-only for this user (permission denied)";
        if (errno == EROFS)
            return "the file is on a read-only file system";
        return systemErrorText (errno);
    }
    return std::nullopt;
}

// Takes the extended header out of an ID3v2.3 tag at `offset` in the copy open as `fd`, keeping the
// tag's size (the header's bytes become padding): TagLib reads the extended header's size as
// version 2.4 defines it and loses the frames behind it. Its CRC and padding size are form, which
// a rewritten tag would change anyway. Tags with unsynchronisation are left as they are.
void dropExtendedHeader (int fd, off_t offset)
{
    char header[10];
    if (::pread (fd, header, 10, offset) != 10 || std::string_view (header, 3) != "ID3" || header[3] != 3 || (header[5] & 0xc0) != 0x40)
        return;
    std::size_t size = 0;
    for (int i = 6; i < 10; ++i)
        size = size << 7 | (static_cast<unsigned char> (header[i]) & 0x7f);
    std::string body (size, '\0');
    if (::pread (fd, body.data(), size, offset + 10) != static_cast<ssize_t> (size) || size < 4)
        return;
    std::size_t extended = 4;
    for (int i = 0; i < 4; ++i)
        extended += std::size_t { static_cast<unsigned char> (body[static_cast<std::size_t> (i)]) } << (8 * (3 - i));
    if (extended > size)
        return;
    body = body.substr (extended) + std::string (extended, '\0');
    header[5] = static_cast<char> (header[5] & ~0x40);
    if (::pwrite (fd, body.data(), size, offset + 10) == static_cast<ssize_t> (size))
        (void) ::pwrite (fd, header, 10, offset);
}

// Copies the whole of `from` into `to`. Returns 0 or the system's error number.
int copyBytes (int from, int to, off_t size)
{
    std::vector<char> buffer (1 << 18);
    off_t done = 0;
    while (done < size)
    {
        const auto n = ::pread (from, buffer.data(), buffer.size(), done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return n < 0 ? errno : EIO;
        for (ssize_t written = 0; written < n;)
        {
            const auto w = ::write (to, buffer.data() + written, static_cast<std::size_t> (n - written));
            if (w < 0 && errno == EINTR)
                continue;
            if (w < 0)
                return errno;
            written += w;
        }
        done += n;
    }
    return 0;
}

// Whether the file is still as it was: its content, names and attributes (a change of any of them
// moves its change time).
bool sameFileState (const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size && a.st_nlink == b.st_nlink
           && a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec && a.st_ctim.tv_sec == b.st_ctim.tv_sec
           && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}
} // namespace

void removeCopiesWhenStopped()
{
    struct sigaction action
    {};
    action.sa_handler = removeCopiesAndStop;
    sigemptyset (&action.sa_mask);
    for (const int signal : { SIGINT, SIGTERM, SIGHUP })
        ::sigaction (signal, &action, nullptr);
}

void removeLeftCopies (const std::string& path)
{
    char resolved[PATH_MAX];
    if (::realpath (path.c_str(), resolved) == nullptr)
        return;
    const std::string target = resolved;
    const auto slash = target.rfind ('/');
    const Descriptor file (::open (resolved, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (file.fd >= 0 && ::flock (file.fd, LOCK_EX | LOCK_NB) == 0 && target.size() - slash - 1 <= 200)
        removeStaleCopies (slash == 0 ? std::string ("/") : target.substr (0, slash), target.substr (slash + 1));
}

std::vector<TagField> keyAndTempoFields (Container container, const std::optional<KeyCandidate>& key, double bpm, Notation notation)
{
    std::vector<TagField> fields;
    const bool tempo = std::isfinite (bpm) && bpm > 0.0;
    if (usesId3v2 (container))
    {
        if (key)
            fields.push_back ({ "TKEY", id3KeyName (key->root, key->minor) });
        if (tempo)
            fields.push_back ({ "TBPM", std::to_string (std::lround (bpm)) }); // the frame holds a whole number
    }
    else if (usesVorbisComments (container))
    {
        if (key)
        {
            const auto name = keyName (key->root, key->minor, notation);
            fields.push_back ({ "KEY", name });
            fields.push_back ({ "INITIALKEY", name });
        }
        if (tempo)
            fields.push_back ({ "BPM", decimal (bpm, 1) });
    }
    return fields;
}

std::optional<std::string> taggedKey (const std::string& path, Container container)
{
    std::vector<TagField> keyFields;
    if (usesId3v2 (container))
        keyFields = { { "TKEY", {} } };
    else if (usesVorbisComments (container))
        keyFields = { { "KEY", {} }, { "INITIALKEY", {} } };
    std::string why;
    const auto present = presentFields (path, container, keyFields, why);
    if (present)
        for (const auto& field : *present)
            if (! field.value.empty())
                return field.value;
    return std::nullopt;
}

TagReport writeTags (const std::string& path, Container container, const std::vector<TagField>& fields, const AudioDigest& audio,
                     bool dryRun)
{
    TagReport report;
    report.fields = fields;
    const auto leftAsItWas = [&report] (std::string reason) {
        report.status = TagStatus::notWritten;
        report.reason = std::move (reason);
        return report;
    };
    if (! usesId3v2 (container) && ! usesVorbisComments (container))
        return leftAsItWas (std::string ("tags are not written into ") + containerName (container) + " files");

    // The file itself, through any symbolic links: its copy takes its place in its own folder.
    char resolved[PATH_MAX];
    if (::realpath (path.c_str(), resolved) == nullptr)
        return leftAsItWas (systemErrorText (errno));
    const std::string target = resolved;
    const auto slash = target.rfind ('/');
    const auto folder = slash == 0 ? std::string ("/") : target.substr (0, slash);
    const auto name = target.substr (slash + 1);

    const Descriptor original (::open (target.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat before
    {};
    if (original.fd < 0 || ::fstat (original.fd, &before) != 0)
        return leftAsItWas (systemErrorText (errno));
    if (! S_ISREG (before.st_mode))
        return leftAsItWas ("not a regular file");
    if (const auto why = whyReadOnly (target, before))
        return leftAsItWas (*why);
    // A copy that takes one name's place would leave the other names with the old content.
    if (before.st_nlink > 1)
        return leftAsItWas ("the file has " + std::to_string (before.st_nlink) + " names (hard links), which a tagged copy would split");
    if (::access (folder.c_str(), W_OK | X_OK) != 0)
        return leftAsItWas ("its folder may not be written (the tagged copy is made beside the file): " + systemErrorText (errno));

    // Another program that holds a lock on the file is writing it, or means to. Held until the
    // copy has taken the file's place, these locks also keep two runs from tagging it at once.
    struct flock range
    {};
    range.l_type = F_RDLCK;
    range.l_whence = SEEK_SET;
    if (::flock (original.fd, LOCK_EX | LOCK_NB) != 0 || ::fcntl (original.fd, F_OFD_SETLK, &range) != 0)
    {
        if (errno == EWOULDBLOCK || errno == EAGAIN || errno == EACCES)
            return leftAsItWas ("the file is locked by another program");
        return leftAsItWas ("the file cannot be locked: " + systemErrorText (errno));
    }

    // Copies an earlier, killed run left beside the file go whenever it is visited. Names longer
    // than 200 bytes are cut in the copy's name, which may then be another file's.
    if (! dryRun && name.size() <= 200)
        removeStaleCopies (folder, name);

    std::string why;
    const auto present = presentFields (target, container, fields, why);
    if (! present)
        return leftAsItWas ("its tags cannot be read: " + why);
    if (*present == fields)
    {
        report.status = TagStatus::unchanged;
        return report;
    }
    // What the tool does not own, read without TagLib, to be found again in the tagged copy.
    const auto kept = TagInventory::read (original.fd, container, why);
    if (! kept)
        return leftAsItWas (why);
    if (dryRun)
    {
        report.status = TagStatus::wouldWrite;
        return report;
    }

    Copy copy;
    if (! makeCopy (copy, folder, name))
        return leftAsItWas ("the tagged copy cannot be made beside it: " + systemErrorText (errno));
    if (const int failure = copyBytes (original.fd, copy.file.fd, before.st_size); failure != 0)
        return leftAsItWas ("the tagged copy cannot be made beside it: " + systemErrorText (failure));

    if (const auto tag = TagInventory::id3TagOffset (copy.file.fd, container))
        dropExtendedHeader (copy.file.fd, static_cast<off_t> (*tag));
    if (const auto problem = applyFields (copy.path, container, fields))
        return leftAsItWas (*problem);
    const auto written = presentFields (copy.path, container, fields, why);
    if (! written)
        return leftAsItWas ("the tagged copy's tags cannot be read back: " + why);
    if (*written != fields)
        return leftAsItWas ("the tags written do not read back as written");
    const auto inventory = TagInventory::read (copy.file.fd, container, why);
    if (! inventory)
        return leftAsItWas ("the tagged copy cannot be checked: " + why);
    if (const auto lost = TagInventory::firstDifference (*kept, *inventory))
        return leftAsItWas ("its tags hold " + *lost + " that could not be kept");
    std::string error;
    const auto decoded = digestFile (copy.path, error);
    if (! decoded)
        return leftAsItWas ("the tagged copy cannot be decoded: " + error);
    if (! (*decoded == audio))
        return leftAsItWas ("the tagged copy does not decode to the audio analyzed");

    if (const auto problem = takeAttributes (original.fd, before, copy.file.fd))
        return leftAsItWas (*problem);
    if (::fsync (copy.file.fd) != 0)
        return leftAsItWas ("the tagged copy cannot be written to the disk: " + systemErrorText (errno));

    struct stat now
    {};
    if (::stat (target.c_str(), &now) != 0 || ! sameFileState (before, now))
        return leftAsItWas ("the file changed while it was being tagged");
    if (::rename (copy.path.c_str(), target.c_str()) != 0)
        return leftAsItWas ("the tagged copy cannot take the file's place: " + systemErrorText (errno));
    copy.kept = true;
    // The mark goes only now: a run killed before the rename leaves a copy that is known as this
    // tool's, and the mark is no attribute of the file's own (the checks above leave it out).
    if (copy.marked)
        (void) ::fremovexattr (copy.file.fd, copyMark);

    // The new name on the disk too.
    const Descriptor directory (::open (folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (directory.fd >= 0)
        (void) ::fsync (directory.fd);

    report.status = TagStatus::written;
    return report;
}
} // namespace cli
