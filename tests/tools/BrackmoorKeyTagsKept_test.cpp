// Tagging loses nothing: files whose tags TagLib would not keep as they are (extended headers,
// grouped, encrypted and broken ID3 frames, odd Vorbis comments, a second tag chunk or comment
// block), MPEG audio in WAV files, extended attributes, ACLs and setuid bits, hard links, and a
// user's file that has a hidden copy's name. Each file is either tagged with everything else the
// same, as mutagen (Debian's python3-mutagen, independent of TagLib) reads it, or left byte for
// byte as it was with the reason.
#include "ToolRun.h"

#include <map>
#include <sys/xattr.h>

namespace
{
using namespace tooltest;

std::string str (const juce::File& file)
{
    return file.getFullPathName().toStdString();
}

std::string big (std::uint64_t value, int size)
{
    std::string out;
    for (int i = size - 1; i >= 0; --i)
        out += static_cast<char> ((value >> (8 * i)) & 0xff);
    return out;
}

std::string synchsafe (std::uint32_t value)
{
    return { static_cast<char> (value >> 21 & 0x7f), static_cast<char> (value >> 14 & 0x7f), static_cast<char> (value >> 7 & 0x7f),
             static_cast<char> (value & 0x7f) };
}

// An ID3v2 frame of version 2.`major`, and a tag of such frames with 64 bytes of padding.
std::string frame (int major, const std::string& id, const std::string& payload, unsigned flags = 0)
{
    if (major == 2)
        return id + big (payload.size(), 3) + payload;
    return id + (major == 4 ? synchsafe (static_cast<std::uint32_t> (payload.size())) : big (payload.size(), 4)) + big (flags, 2) + payload;
}

std::string tag (int major, const std::string& body, unsigned flags = 0, bool padding = true)
{
    const auto padded = padding ? body + std::string (64, '\0') : body;
    return "ID3" + std::string { static_cast<char> (major), '\0', static_cast<char> (flags) } + synchsafe (static_cast<std::uint32_t> (padded.size())) + padded;
}

std::string latin1 (const std::string& text)
{
    return '\0' + text;
}

// The frames another program left: a title, an artist and a comment.
std::string otherFrames (int major)
{
    if (major == 2)
        return frame (2, "TT2", latin1 ("A title that must stay")) + frame (2, "TP1", latin1 ("An artist")) + frame (2, "COM", latin1 (std::string ("eng\0A comment", 13)));
    return frame (major, "TIT2", latin1 ("A title that must stay")) + frame (major, "TPE1", latin1 ("An artist"))
           + frame (major, "COMM", latin1 (std::string ("eng\0A comment", 13)));
}

// A RIFF (little-endian sizes) or AIFF (big-endian) file with one chunk more.
std::string withChunk (std::string file, const std::string& id, const std::string& payload, bool riff)
{
    file += id + (riff ? std::string() : big (payload.size(), 4));
    if (riff)
        putLittle (file, payload.size(), 4);
    file += payload;
    if (payload.size() % 2 != 0)
        file += '\0';
    const auto size = file.size() - 8;
    const auto field = riff ? std::string() : big (size, 4);
    if (riff)
    {
        std::string little;
        putLittle (little, size, 4);
        return file.replace (4, 4, little);
    }
    return file.replace (4, 4, field);
}

// A Vorbis comment block's payload.
std::string vorbisComments (const std::string& vendor, const std::vector<std::string>& comments)
{
    std::string out;
    putLittle (out, vendor.size(), 4);
    out += vendor;
    putLittle (out, comments.size(), 4);
    for (const auto& c : comments)
    {
        putLittle (out, c.size(), 4);
        out += c;
    }
    return out;
}

// The FLAC file with its comment blocks and padding replaced by the given comment blocks.
std::string withCommentBlocks (const std::string& flac, const std::vector<std::string>& blocks)
{
    std::vector<std::pair<int, std::string>> kept;
    std::size_t position = 4;
    for (bool last = false; ! last;)
    {
        const auto type = static_cast<unsigned char> (flac[position]) & 0x7f;
        last = (static_cast<unsigned char> (flac[position]) & 0x80) != 0;
        const auto size = static_cast<std::size_t> (static_cast<unsigned char> (flac[position + 1])) << 16
                          | static_cast<std::size_t> (static_cast<unsigned char> (flac[position + 2])) << 8
                          | static_cast<unsigned char> (flac[position + 3]);
        if (type != 1 && type != 4)
            kept.emplace_back (type, flac.substr (position + 4, size));
        position += 4 + size;
    }
    for (const auto& block : blocks)
        kept.emplace_back (4, block);
    kept.emplace_back (1, std::string (256, '\0'));
    std::string out = "fLaC";
    for (std::size_t i = 0; i < kept.size(); ++i)
        out += static_cast<char> (kept[i].first | (i + 1 == kept.size() ? 0x80 : 0)) + big (kept[i].second.size(), 3) + kept[i].second;
    return out + flac.substr (position);
}

// A WAV file holding MPEG layer III audio: the MP3's frames in its data chunk.
std::string mpegInWav (const std::string& mp3, std::uint32_t rate)
{
    std::string fmt;
    putLittle (fmt, 0x55, 2);
    putLittle (fmt, 2, 2);
    putLittle (fmt, rate, 4);
    putLittle (fmt, 192000 / 8, 4);
    putLittle (fmt, 1, 2);
    putLittle (fmt, 0, 2);
    putLittle (fmt, 12, 2); // MPEGLAYER3WAVEFORMAT's extra bytes
    putLittle (fmt, 1, 2);
    putLittle (fmt, 2, 4);
    putLittle (fmt, 627, 2);
    putLittle (fmt, 1, 2);
    putLittle (fmt, 0, 2);
    std::string file = "RIFF0000WAVE";
    file = withChunk (file, "fmt ", fmt, true);
    return withChunk (file, "data", mp3, true);
}

// Debian's Python, with which Debian's python3-mutagen works (a python3 found first on the PATH may
// be another one).
const char* debianPython = "/usr/bin/python3";

// What mutagen reads in the file's tags (tests/tools/tag_dump.py), the fields the tool writes
// included when `owned`.
std::string mutagenReads (const juce::File& file, bool owned = false)
{
    const auto command = std::string (debianPython) + " '" + std::string (BRACKMOOR_TAG_DUMP) + "' " + (owned ? "--all" : "--others") + " '" + str (file) + "' 2>&1";
    std::string out;
    if (FILE* pipe = ::popen (command.c_str(), "r"))
    {
        char buffer[4096];
        for (std::size_t n; (n = std::fread (buffer, 1, sizeof buffer, pipe)) > 0;)
            out.append (buffer, n);
        ::pclose (pipe);
    }
    return out;
}

bool haveMutagen()
{
    static const bool present = runProgram ({ debianPython, "-c", "import mutagen" }) == 0;
    return present;
}

// Every extended attribute of a file (POSIX ACLs among them), by name.
std::map<std::string, std::string> attributes (const juce::File& file)
{
    std::map<std::string, std::string> out;
    std::string names (65536, '\0');
    const auto n = ::listxattr (str (file).c_str(), names.data(), names.size());
    for (std::size_t start = 0; n > 0 && start < static_cast<std::size_t> (n);)
    {
        const std::string name = names.c_str() + start;
        start += name.size() + 1;
        std::string value (65536, '\0');
        const auto size = ::getxattr (str (file).c_str(), name.c_str(), value.data(), value.size());
        out[name] = value.substr (0, static_cast<std::size_t> (std::max<ssize_t> (0, size)));
    }
    return out;
}

// A POSIX access ACL as the kernel stores it: the owner rwx, user 65534 rw-, the group r-x, the
// mask rwx, others nothing.
std::string accessAcl()
{
    std::string acl;
    putLittle (acl, 2, 4);
    for (const auto& [tag, permissions, id] : { std::tuple { 0x01, 7, 0xffffffffu }, { 0x02, 6, 65534u }, { 0x04, 5, 0xffffffffu }, { 0x10, 7, 0xffffffffu }, { 0x20, 0, 0xffffffffu } })
    {
        putLittle (acl, static_cast<std::uint64_t> (tag), 2);
        putLittle (acl, static_cast<std::uint64_t> (permissions), 2);
        putLittle (acl, id, 4);
    }
    return acl;
}

enum class Outcome
{
    written, // tagged, everything else as mutagen read it before
    refused, // left byte for byte as it was, with the reason
    either   // one or the other, whichever the tool can promise
};

struct Case
{
    std::string name;
    std::string bytes;
    Outcome outcome;
    std::string reason;    // what the reason says when it is refused
    std::string sameAs {}; // a case whose file mutagen reads as this one's should be, where mutagen cannot read this one
};

class TagsKept : public ToolTest
{
protected:
    const synth::Stereo song = render ({ "A minor", 9, true, 96.0 }, 22050.0, 10.0);

    std::string songAs (const char* extension)
    {
        return bytesOf (writeFile (song, dir.getChildFile (juce::String (".base.") + extension), 16));
    }
};
} // namespace

TEST_F (TagsKept, EveryTagIsKeptOrTheFileIsLeftAsItWas)
{
    ASSERT_TRUE (haveMp3Encoder()) << missingMp3Encoder;
    ASSERT_TRUE (haveMutagen()) << "no python3-mutagen: install it (scripts/setup does)";
    const auto mp3 = songAs ("mp3"), wav = songAs ("wav"), aiff = songAs ("aiff"), flac = songAs ("flac");
    const auto extended3 = tag (3, big (6, 4) + big (0, 2) + big (0, 4) + otherFrames (3), 0x40);
    const auto extended4 = tag (4, synchsafe (6) + "\x01" + '\0' + otherFrames (4), 0x40);
    const auto ok = std::string ("TITLE=A title that must stay");

    const std::vector<Case> cases {
        // ID3v2 in MP3 files
        { "plain.mp3", tag (3, otherFrames (3)) + mp3, Outcome::written, "" },
        { "v2.2.mp3", tag (2, otherFrames (2)) + mp3, Outcome::either, "ID3 frame" },
        { "v2.4.mp3", tag (4, otherFrames (4)) + mp3, Outcome::written, "" },
        { "extended-header.mp3", extended3 + mp3, Outcome::either, "ID3 frame" },
        { "extended-header-v2.4.mp3", extended4 + mp3, Outcome::either, "ID3 frame" },
        { "grouped.mp3", tag (3, otherFrames (3) + frame (3, "TPE2", "\x07" + latin1 ("A grouped band"), 0x0020)) + mp3, Outcome::either, "TPE2" },
        { "encrypted.mp3", tag (3, otherFrames (3) + frame (3, "TPE2", "\x01" + std::string ("\x9f\x33\x51\x02\x00\x10", 6), 0x0040)) + mp3, Outcome::either, "TPE2" },
        { "read-only-frame.mp3", tag (3, otherFrames (3) + frame (3, "TPE2", latin1 ("A band"), 0x2000)) + mp3, Outcome::either, "TPE2" },
        { "encoding-7.mp3", tag (3, otherFrames (3) + frame (3, "TPE2", "\x07"
                                                                        "A band"))
                                + mp3,
          Outcome::either, "TPE2" },
        { "odd-utf16.mp3", tag (3, otherFrames (3) + frame (3, "TPE2", std::string ("\x01\xff\xfe"
                                                                                    "A\0B",
                                                                                    6)))
                               + mp3,
          Outcome::either, "TPE2" },
        { "past-the-tag.mp3", tag (3, otherFrames (3) + "TPE2" + big (400, 4) + big (0, 2) + latin1 ("A band"), 0, false) + mp3, Outcome::either, "TPE2" },
        // ID3v2 chunks in WAV and AIFF files, MPEG audio in a WAV file
        { "plain.wav", withChunk (wav, "id3 ", tag (3, otherFrames (3)), true), Outcome::written, "" },
        { "extended-header.wav", withChunk (wav, "id3 ", extended3, true), Outcome::either, "ID3 frame", "plain.wav" },
        { "two-id3-chunks.wav", withChunk (withChunk (wav, "id3 ", tag (3, otherFrames (3)), true), "id3 ", tag (3, frame (3, "TPE2", latin1 ("A band"))), true), Outcome::refused, "chunk" },
        { "encoding-7.wav", withChunk (wav, "ID3 ", tag (3, otherFrames (3) + frame (3, "TPE2", "\x07"
                                                                                                "A band")),
                                       true),
          Outcome::either, "TPE2" },
        { "plain.aiff", withChunk (aiff, "ID3 ", tag (3, otherFrames (3)), false), Outcome::written, "" },
        { "extended-header.aiff", withChunk (aiff, "ID3 ", extended3, false), Outcome::either, "ID3 frame", "plain.aiff" },
        { "mpeg.wav", withChunk (mpegInWav (mp3, 22050), "LIST", std::string ("INFOINAM\x05\0\0\0song\0\0", 18), true), Outcome::written, "" },
        // Vorbis comments in FLAC files
        { "plain.flac", withCommentBlocks (flac, { vorbisComments ("a vendor", { ok, "ARTIST=An artist" }) }), Outcome::written, "" },
        { "not-utf8.flac", withCommentBlocks (flac, { vorbisComments ("a vendor", { ok, "ARTIST=Bj\xf6rk" }) }), Outcome::either, "ARTIST" },
        { "no-equals.flac", withCommentBlocks (flac, { vorbisComments ("a vendor", { ok, "a comment without a name" }) }), Outcome::either, "'='" },
        { "vendor-not-utf8.flac", withCommentBlocks (flac, { vorbisComments ("Ven\xe9or", { ok }) }), Outcome::either, "vendor" },
        { "two-comment-blocks.flac", withCommentBlocks (flac, { vorbisComments ("a vendor", { ok }), vorbisComments ("a vendor", { "ARTIST=Second" }) }), Outcome::refused, "second VORBIS_COMMENT" },
    };

    const auto folder = dir.getChildFile ("music");
    folder.createDirectory();
    std::map<std::string, std::string> bytesBefore, tagsBefore;
    for (const auto& c : cases)
    {
        const auto file = writeBytes (folder.getChildFile (c.name), c.bytes);
        bytesBefore[c.name] = c.bytes;
        tagsBefore[c.name] = mutagenReads (file);
    }

    const auto run = runTool (std::vector<std::string> { "--write-tags", "--json", "-j", "2", str (folder) });
    auto json = jsonByFile (run.out);
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto file = folder.getChildFile (c.name);
        const auto& result = json[str (file)];
        ASSERT_TRUE (result.isObject()) << run.out << run.err;
        EXPECT_NEAR (static_cast<double> (result["lengthSeconds"]), 10.0, 0.15) << "the whole of the audio is read";
        const auto status = result["tags"]["status"].toString().toStdString();
        const auto reason = result["tags"]["reason"].toString().toStdString();
        if (status == "written")
        {
            EXPECT_NE (c.outcome, Outcome::refused) << "written, where it cannot keep everything";
            EXPECT_EQ (mutagenReads (file), tagsBefore[c.sameAs.empty() ? c.name : c.sameAs]) << "every other tag the same, as mutagen reads them";
            const auto all = mutagenReads (file, true);
            EXPECT_TRUE (all.find ("owned frame TKEY") != std::string::npos || all.find ("owned comment KEY='A minor'") != std::string::npos) << all;
            EXPECT_TRUE (bytesOf (file).compare (0, 4, c.bytes, 0, 4) == 0) << "still a file of its kind";
        }
        else
        {
            EXPECT_NE (c.outcome, Outcome::written) << status << ": " << reason;
            EXPECT_EQ (status, "not written");
            EXPECT_NE (reason.find (c.reason), std::string::npos) << reason;
            EXPECT_NE (reason.find ("could not be kept"), std::string::npos) << reason;
            EXPECT_TRUE (bytesOf (file) == bytesBefore[c.name]) << "left byte for byte as it was";
        }
    }
    EXPECT_TRUE (run.exitCode == 0 || run.exitCode == 1) << run.err;
}

// The copy that replaces a file carries its extended attributes, its ACL and its mode bits; a file
// with two names is left as it was; a user's file that has a hidden copy's name stays.
TEST_F (TagsKept, AttributesLinksAndFilesThatLookLikeCopies)
{
    const auto folder = dir.getChildFile ("music");
    folder.createDirectory();
    const auto wav = songAs ("wav");

    const auto described = writeBytes (folder.getChildFile ("described.wav"), wav);
    const auto path = str (described);
    ASSERT_EQ (::setxattr (path.c_str(), "user.comment", "kept", 4, 0), 0) << "the file system takes no extended attributes";
    ASSERT_EQ (::setxattr (path.c_str(), "user.empty", "", 0, 0), 0);
    const auto acl = accessAcl();
    ASSERT_EQ (::setxattr (path.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0), 0) << "the file system takes no ACLs";
    ASSERT_EQ (::chmod (path.c_str(), 06770), 0);
    const auto attributesBefore = attributes (described);
    struct stat before
    {};
    ASSERT_EQ (::stat (path.c_str(), &before), 0);

    const auto linked = writeBytes (folder.getChildFile ("linked.wav"), wav);
    const auto otherName = dir.getChildFile ("other-name.wav");
    ASSERT_EQ (::link (str (linked).c_str(), str (otherName).c_str()), 0);

    // A file of the user's own that happens to have the name of a copy of described.wav.
    const auto lookalike = writeBytes (folder.getChildFile (".described.wav.brackmoor-key-a1B2c3"), "a note of the user's own");

    const auto run = runTool (std::vector<std::string> { "--write-tags", "--json", str (folder) });
    EXPECT_EQ (run.exitCode, 1) << run.err;
    auto json = jsonByFile (run.out);

    EXPECT_EQ (json[path]["tags"]["status"].toString(), "written") << run.out;
    EXPECT_EQ (attributes (described), attributesBefore) << "the extended attributes and the ACL";
    struct stat after
    {};
    ASSERT_EQ (::stat (path.c_str(), &after), 0);
    EXPECT_EQ (after.st_mode, before.st_mode) << "setuid and setgid included";
    EXPECT_EQ (after.st_uid, before.st_uid);
    EXPECT_EQ (after.st_gid, before.st_gid);
    EXPECT_NE (after.st_ino, before.st_ino) << "tagged through a copy";

    EXPECT_EQ (json[str (linked)]["tags"]["status"].toString(), "not written");
    EXPECT_EQ (json[str (linked)]["tags"]["reason"].toString(), "the file has 2 names (hard links), which a tagged copy would split");
    EXPECT_TRUE (bytesOf (linked) == wav && bytesOf (otherName) == wav);

    EXPECT_EQ (bytesOf (lookalike), "a note of the user's own");
}
