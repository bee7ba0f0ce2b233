// The key and tempo written into the files' own tags, in every format the tool reads: the fields
// read back with TagLib, the audio decoded before and after and compared bit for bit, other tags
// and pictures kept, --dry-run, --skip-tagged, a key written only when sure, files that cannot be
// tagged left as they were, and runs killed while they write.
#include "ToolRun.h"

#include <taglib/aifffile.h>
#include <taglib/attachedpictureframe.h>
#include <taglib/flacfile.h>
#include <taglib/flacpicture.h>
#include <taglib/id3v2tag.h>
#include <taglib/mpegfile.h>
#include <taglib/vorbisfile.h>
#include <taglib/wavfile.h>
#include <taglib/xiphcomment.h>

#include <map>
#include <sys/file.h>
#include <sys/xattr.h>

namespace
{
using namespace tooltest;

std::string str (const juce::File& file)
{
    return file.getFullPathName().toStdString();
}

bool usesId3v2 (const juce::File& file)
{
    return ! file.hasFileExtension ("flac;ogg");
}

const std::string picture = std::string ("\x89PNG\r\n\x1a\n", 8) + "a picture that must stay" + std::string (3000, '\x7f');

// What a file's tags hold: the fields by name (TKEY, TBPM, TIT2 or KEY, INITIALKEY, BPM, TITLE)
// and its first picture's bytes.
struct TagsRead
{
    std::map<std::string, std::string> fields;
    std::string picture;
};

TagsRead readId3v2 (TagLib::ID3v2::Tag* tag)
{
    TagsRead read;
    if (tag == nullptr)
        return read;
    for (const auto& [id, frames] : tag->frameListMap())
    {
        const auto name = std::string (id.data(), id.size());
        if (frames.isEmpty())
            continue; // TagLib's own look-ups leave empty lists behind
        if (name == "APIC")
        {
            if (const auto* frame = dynamic_cast<TagLib::ID3v2::AttachedPictureFrame*> (frames.front()))
                read.picture.assign (frame->picture().data(), frame->picture().size());
            else
                read.picture = "(a picture frame TagLib cannot read)";
        }
        else
            read.fields[name] = frames.front()->toString().to8Bit (true);
    }
    return read;
}

TagsRead readVorbis (TagLib::Ogg::XiphComment* comment)
{
    TagsRead read;
    if (comment == nullptr)
        return read;
    for (const auto& [name, values] : comment->fieldListMap())
        if (! values.isEmpty())
            read.fields[name.to8Bit (true)] = values.front().to8Bit (true);
    if (const auto pictures = comment->pictureList(); ! pictures.isEmpty())
        read.picture.assign (pictures.front()->data().data(), pictures.front()->data().size());
    return read;
}

TagsRead readTags (const juce::File& file)
{
    const auto path = str (file);
    if (file.hasFileExtension ("mp3"))
    {
        TagLib::MPEG::File f (path.c_str(), false);
        return readId3v2 (f.hasID3v2Tag() ? f.ID3v2Tag() : nullptr);
    }
    if (file.hasFileExtension ("wav"))
    {
        TagLib::RIFF::WAV::File f (path.c_str(), false);
        return readId3v2 (f.hasID3v2Tag() ? f.ID3v2Tag() : nullptr);
    }
    if (file.hasFileExtension ("aiff"))
    {
        TagLib::RIFF::AIFF::File f (path.c_str(), false);
        return readId3v2 (f.hasID3v2Tag() ? f.tag() : nullptr);
    }
    if (file.hasFileExtension ("flac"))
    {
        TagLib::FLAC::File f (path.c_str(), false);
        auto read = readVorbis (f.hasXiphComment() ? f.xiphComment() : nullptr);
        if (const auto pictures = f.pictureList(); ! pictures.isEmpty())
            read.picture.assign (pictures.front()->data().data(), pictures.front()->data().size());
        return read;
    }
    TagLib::Ogg::Vorbis::File f (path.c_str(), false);
    return readVorbis (f.tag());
}

// Tags as another program would have left them: a title and a front cover.
void addOtherTags (const juce::File& file)
{
    const auto path = str (file);
    const auto id3 = [] (TagLib::ID3v2::Tag* tag) {
        tag->setTitle ("A title that must stay");
        auto* frame = new TagLib::ID3v2::AttachedPictureFrame();
        frame->setMimeType ("image/png");
        frame->setType (TagLib::ID3v2::AttachedPictureFrame::FrontCover);
        frame->setPicture (TagLib::ByteVector (picture.data(), static_cast<unsigned> (picture.size())));
        tag->addFrame (frame);
    };
    const auto flacPicture = [] {
        auto* p = new TagLib::FLAC::Picture();
        p->setMimeType ("image/png");
        p->setType (TagLib::FLAC::Picture::FrontCover);
        p->setData (TagLib::ByteVector (picture.data(), static_cast<unsigned> (picture.size())));
        return p;
    };
    bool saved = false;
    if (file.hasFileExtension ("mp3"))
    {
        TagLib::MPEG::File f (path.c_str(), false);
        id3 (f.ID3v2Tag (true));
        saved = f.save();
    }
    else if (file.hasFileExtension ("wav"))
    {
        TagLib::RIFF::WAV::File f (path.c_str(), false);
        id3 (f.ID3v2Tag());
        saved = f.save();
    }
    else if (file.hasFileExtension ("aiff"))
    {
        TagLib::RIFF::AIFF::File f (path.c_str(), false);
        id3 (f.tag());
        saved = f.save();
    }
    else if (file.hasFileExtension ("flac"))
    {
        TagLib::FLAC::File f (path.c_str(), false);
        f.xiphComment (true)->setTitle ("A title that must stay");
        f.addPicture (flacPicture());
        saved = f.save();
    }
    else
    {
        TagLib::Ogg::Vorbis::File f (path.c_str(), false);
        f.tag()->setTitle ("A title that must stay");
        f.tag()->addPicture (flacPicture());
        saved = f.save();
    }
    ASSERT_TRUE (saved) << path;
}

std::string titleOf (const TagsRead& tags)
{
    const auto found = tags.fields.find (tags.fields.count ("TIT2") > 0 ? "TIT2" : "TITLE");
    return found == tags.fields.end() ? std::string() : found->second;
}

// The file's audio, decoded: MP3 by LAME's own decoder, the others by JUCE's readers; the
// samples' bytes.
std::string decoded (const juce::File& file)
{
    if (file.hasFileExtension ("mp3"))
    {
        const auto wav = file.getSiblingFile (".decoded-" + file.getFileNameWithoutExtension() + ".wav");
        EXPECT_EQ (runProgram ({ "lame", "--quiet", "--decode", str (file), str (wav) }), 0) << str (file);
        const auto bytes = bytesOf (wav);
        wav.deleteFile();
        return bytes;
    }
    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    std::unique_ptr<juce::AudioFormatReader> reader (formats.createReaderFor (file.createInputStream())); // by content, not name
    if (reader == nullptr)
    {
        ADD_FAILURE() << "cannot decode " << str (file);
        return {};
    }
    juce::AudioBuffer<float> buffer (static_cast<int> (reader->numChannels), static_cast<int> (reader->lengthInSamples));
    reader->read (&buffer, 0, buffer.getNumSamples(), 0, true, true);
    std::string bytes;
    for (int c = 0; c < buffer.getNumChannels(); ++c)
        bytes.append (reinterpret_cast<const char*> (buffer.getReadPointer (c)), static_cast<std::size_t> (buffer.getNumSamples()) * sizeof (float));
    return bytes;
}

// A file as it was before a run: its bytes and its decoded audio.
struct Before
{
    juce::File file;
    std::string bytes, audio;
};

Before remember (const juce::File& file)
{
    return { file, bytesOf (file), decoded (file) };
}

// The fields the tool writes for A minor at 96 BPM, Vorbis comments in the given notation.
std::map<std::string, std::string> expectedFields (const juce::File& file, const std::string& vorbisKey)
{
    if (usesId3v2 (file))
        return { { "TKEY", "Am" }, { "TBPM", "96" } };
    return { { "KEY", vorbisKey }, { "INITIALKEY", vorbisKey }, { "BPM", "96" } };
}

// Whether the file holds the key and tempo fields, its other tags, picture and audio as before.
void expectFullyTagged (const Before& before, const std::string& vorbisKey)
{
    SCOPED_TRACE (str (before.file));
    const auto tags = readTags (before.file);
    for (const auto& [name, value] : expectedFields (before.file, vorbisKey))
        EXPECT_EQ (tags.fields.count (name) > 0 ? tags.fields.at (name) : "(none)", value) << name;
    EXPECT_EQ (titleOf (tags), "A title that must stay");
    EXPECT_TRUE (tags.picture == picture) << "the picture stays";
    EXPECT_TRUE (decoded (before.file) == before.audio) << "the audio decodes to the very same samples";
}

// Hidden copies left beside the files (none unless a run was killed).
std::vector<juce::String> leftovers (const juce::File& folder)
{
    std::vector<juce::String> names;
    for (const auto& entry : juce::RangedDirectoryIterator (folder, true, "*", juce::File::findFiles))
        if (entry.getFile().getFileName().contains (".brackmoor-key-"))
            names.push_back (entry.getFile().getFileName());
    return names;
}

// The name of the file a hidden copy is marked as a copy of, or "(unmarked)".
std::string markOf (const juce::File& copy)
{
    char mark[256];
    const auto n = ::getxattr (str (copy).c_str(), "user.brackmoor-key.copy-of", mark, sizeof mark);
    return n < 0 ? "(unmarked)" : std::string (mark, static_cast<std::size_t> (n));
}

class Tags : public ToolTest
{
protected:
    // A song in A minor at 96 BPM whose key the analysis is sure of.
    const synth::Stereo song = render ({ "A minor", 9, true, 96.0 }, 22050.0, 10.0);

    // The song in every format, with a title and a picture; `mode` its permissions.
    std::vector<juce::File> everyFormat (const juce::File& folder, mode_t mode = 0640)
    {
        EXPECT_TRUE (haveMp3Encoder()) << missingMp3Encoder;
        folder.createDirectory();
        std::vector<juce::File> files;
        for (const auto* name : { "song.aiff", "song.flac", "song.mp3", "song.ogg", "song.wav" })
        {
            const auto file = writeFile (song, folder.getChildFile (name), 16);
            addOtherTags (file);
            ::chmod (str (file).c_str(), mode);
            files.push_back (file);
        }
        return files;
    }
};
} // namespace

// Every format tagged, the report saying what was written; a second run finds the tags in place;
// --skip-tagged leaves the tagged files and analyses the new one only.
TEST_F (Tags, KeyAndTempoWrittenIntoEveryFormatKeepingTheAudioAndTheOtherTags)
{
    const auto folder = dir.getChildFile ("music");
    const auto files = everyFormat (folder);
    std::vector<Before> before;
    for (const auto& file : files)
        before.push_back (remember (file));

    auto run = runTool (std::vector<std::string> { "--write-tags", "--notation", "camelot", "--json", "-j", "2", str (folder) });
    EXPECT_EQ (run.exitCode, 0) << run.err;
    EXPECT_EQ (run.err, "");
    auto json = jsonByFile (run.out);
    ASSERT_EQ (json.size(), files.size()) << run.out;
    for (const auto& b : before)
    {
        const auto& tags = json[str (b.file)]["tags"];
        EXPECT_EQ (tags["status"].toString(), "written") << str (b.file);
        for (const auto& [name, value] : expectedFields (b.file, "8A"))
            EXPECT_EQ (tags["fields"][name.c_str()].toString().toStdString(), value) << str (b.file);
        expectFullyTagged (b, "8A");
        struct stat status
        {};
        ASSERT_EQ (::stat (str (b.file).c_str(), &status), 0);
        EXPECT_EQ (status.st_mode & 07777, 0640u) << "the file keeps its permissions";
    }
    EXPECT_TRUE (leftovers (folder).empty());

    // Again: nothing to change, nothing written.
    std::vector<std::string> tagged;
    for (const auto& file : files)
        tagged.push_back (bytesOf (file));
    run = runTool (std::vector<std::string> { "--write-tags", "--notation=camelot", str (folder) });
    EXPECT_EQ (run.exitCode, 0) << run.err;
    EXPECT_TRUE (run.out.contains ("  Tags:       unchanged, they already hold TKEY \"Am\", TBPM \"96\"\n")) << run.out;
    EXPECT_TRUE (run.out.contains ("  Tags:       unchanged, they already hold KEY \"8A\", INITIALKEY \"8A\", BPM \"96\"\n")) << run.out;
    for (std::size_t i = 0; i < files.size(); ++i)
        EXPECT_TRUE (bytesOf (files[i]) == tagged[i]) << str (files[i]);

    // A new file joins the folder: --skip-tagged analyses and tags it alone.
    const auto added = writeFile (song, folder.getChildFile ("new.wav"), 16);
    run = runTool (std::vector<std::string> { "--skip-tagged", "--write-tags", "--format", "csv", str (folder) });
    EXPECT_EQ (run.exitCode, 0) << run.err;
    const auto lines = juce::StringArray::fromLines (run.out.trim());
    ASSERT_EQ (lines.size(), 7) << run.out;
    EXPECT_TRUE (lines[1].startsWith (folder.getChildFile ("new.wav").getFullPathName() + ",A minor,")) << lines[1];
    EXPECT_TRUE (lines[1].contains (",22050,,written,TKEY=Am; TBPM=96,")) << lines[1]; // the tuning follows
    for (int i = 2; i < lines.size(); ++i)
        EXPECT_TRUE (lines[i].contains (",,,,,,,,,,,skipped: its tags already hold a key (")) << lines[i];
    EXPECT_TRUE (lines[2].endsWith ("song.aiff,,,,,,,,,,,skipped: its tags already hold a key (Am),,,,")) << lines[2];
    EXPECT_TRUE (lines[3].endsWith ("song.flac,,,,,,,,,,,skipped: its tags already hold a key (8A),,,,")) << lines[3];
    EXPECT_EQ (readTags (added).fields["TKEY"], "Am");
}

// --dry-run says what would be written and changes no byte.
TEST_F (Tags, DryRunWritesNothing)
{
    const auto files = everyFormat (dir.getChildFile ("music"));
    std::vector<std::string> bytes;
    for (const auto& file : files)
        bytes.push_back (bytesOf (file));

    const auto run = runTool (std::vector<std::string> { "--dry-run", str (dir.getChildFile ("music")) });
    EXPECT_EQ (run.exitCode, 0) << run.err;
    EXPECT_TRUE (run.out.contains ("song.mp3\n") && run.out.contains ("  Tags:       would write: TKEY \"Am\", TBPM \"96\"\n")) << run.out;
    EXPECT_TRUE (run.out.contains ("  Tags:       would write: KEY \"A minor\", INITIALKEY \"A minor\", BPM \"96\"\n")) << run.out;
    for (std::size_t i = 0; i < files.size(); ++i)
        EXPECT_TRUE (bytesOf (files[i]) == bytes[i]) << str (files[i]);
    EXPECT_TRUE (leftovers (dir).empty());
}

// A key the analysis is not sure of stays out unless --write-tags=all; the tempo goes in alone.
TEST_F (Tags, OnlyASureKeyUnlessAllAreAsked)
{
    // A bare fifth on A with drums: a clear tempo, a key not sure of its mode. And silence: nothing.
    synth::Arrangement style;
    style.secondsPerChord = 2.5;
    style.drumLevel = 0.3;
    const std::vector<synth::Chord> fifth { { 9, { 0, 7 } } };
    const auto unsure = synth::progression (22050.0, fifth, 10.0, style);
    const auto wav = writeFile (unsure, dir.getChildFile ("fifth.wav"), 16);
    const auto flac = writeFile (unsure, dir.getChildFile ("fifth.flac"), 16);
    const auto silent = writeFile (synth::Stereo (22050.0, 2.0), dir.getChildFile ("silent.wav"), 16);
    const auto silentBytes = bytesOf (silent);

    auto run = runTool (std::vector<std::string> { "--write-tags", "--json", str (dir) });
    EXPECT_EQ (run.exitCode, 0) << run.err;
    auto json = jsonByFile (run.out);
    for (const auto& file : { wav, flac })
    {
        const auto& result = json[str (file)];
        ASSERT_FALSE (static_cast<bool> (result["sure"])) << "the fixture's key should not be sure: " << run.out;
        EXPECT_EQ (result["tags"]["status"].toString(), "written");
        EXPECT_EQ (result["tags"]["note"].toString(), "the key is not sure yet and was left out (--write-tags=all writes it)");
    }
    EXPECT_EQ (readTags (wav).fields, (std::map<std::string, std::string> { { "TBPM", "96" } }));
    EXPECT_EQ (readTags (flac).fields, (std::map<std::string, std::string> { { "BPM", "96" } }));
    EXPECT_EQ (json[str (silent)]["tags"]["status"].toString(), "nothing to write");
    EXPECT_EQ (json[str (silent)]["tags"]["reason"].toString(), "no key was found and there is no clear tempo");
    EXPECT_TRUE (bytesOf (silent) == silentBytes);

    run = runTool (std::vector<std::string> { "--write-tags=all", "--notation", "openkey", str (wav), str (flac) });
    EXPECT_EQ (run.exitCode, 0) << run.err;
    EXPECT_TRUE (run.out.contains ("  Tags:       written: TKEY \"Am\", TBPM \"96\"\n")) << run.out;
    EXPECT_EQ (readTags (wav).fields, (std::map<std::string, std::string> { { "TKEY", "Am" }, { "TBPM", "96" } }));
    EXPECT_EQ (readTags (flac).fields, (std::map<std::string, std::string> { { "KEY", "1m" }, { "INITIALKEY", "1m" }, { "BPM", "96" } }));
}

// Files that cannot be tagged are reported with the reason, left byte for byte as they were, and
// make the run fail; the others are tagged.
TEST_F (Tags, FilesThatCannotBeTaggedAreLeftAsTheyWere)
{
    const auto folder = dir.getChildFile ("music");
    folder.createDirectory();
    const auto readOnly = writeFile (song, folder.getChildFile ("read-only.wav"), 16);
    ::chmod (str (readOnly).c_str(), 0444);
    const auto locked = writeFile (song, folder.getChildFile ("locked.flac"), 16);
    const auto good = writeFile (song, folder.getChildFile ("good.ogg"), 16);

    // RF64, whose tags TagLib does not write: the song's first seconds as 16-bit samples.
    std::string samples;
    for (std::size_t i = 0; i < song.frames(); ++i)
        for (const float x : { song.left[i], song.right[i] })
            putLittle (samples, static_cast<std::uint16_t> (static_cast<std::int16_t> (std::lround (std::clamp (x, -1.0f, 1.0f) * 32767.0f))), 2);
    std::string rf64 = "RF64";
    putLittle (rf64, 0xffffffffu, 4);
    rf64 += "WAVEds64";
    putLittle (rf64, 28, 4);
    putLittle (rf64, 4 + 36 + 24 + 8 + samples.size(), 8);
    putLittle (rf64, samples.size(), 8);
    putLittle (rf64, song.frames(), 8);
    putLittle (rf64, 0, 4);
    rf64 += wavFile (22050, 16, 2, 0xffffffffu, samples).substr (12);
    const auto unknown = writeBytes (folder.getChildFile ("wide.rf64"), rf64);

    std::vector<Before> before;
    for (const auto& file : { locked, readOnly, unknown })
        before.push_back (remember (file));

    // Another program holds a lock on the FLAC file while it writes it.
    const int held = ::open (str (locked).c_str(), O_RDONLY);
    ASSERT_EQ (::flock (held, LOCK_EX), 0);
    const auto run = runTool (std::vector<std::string> { "--write-tags=all", str (folder) });
    ::close (held);

    EXPECT_EQ (run.exitCode, 1);
    EXPECT_EQ (run.err.toStdString(), "brackmoor-key: " + str (locked) + ": tags not written: the file is locked by another program\n"
                                                                         "brackmoor-key: "
                                          + str (readOnly) + ": tags not written: the file is read-only\n"
                                                             "brackmoor-key: "
                                          + str (unknown) + ": tags not written: tags are not written into RF64 files\n");
    EXPECT_TRUE (run.out.contains ("  Tags:       not written: the file is read-only\n")) << run.out;
    for (const auto& b : before)
    {
        EXPECT_TRUE (bytesOf (b.file) == b.bytes) << str (b.file);
        EXPECT_TRUE (decoded (b.file) == b.audio) << str (b.file);
    }
    EXPECT_EQ (readTags (good).fields["KEY"], "A minor");
    EXPECT_TRUE (leftovers (folder).empty());

    // A folder that may not be written: the copy cannot be made beside the file.
    const auto shut = dir.getChildFile ("shut");
    shut.createDirectory();
    const auto inside = remember (writeFile (song, shut.getChildFile ("inside.wav"), 16));
    ::chmod (str (inside.file).c_str(), 0666);
    ::chmod (str (shut).c_str(), 0555);
    const auto shutRun = runTool (std::vector<std::string> { "--write-tags", str (shut) }, As::anotherUser);
    EXPECT_EQ (shutRun.exitCode, 1);
    EXPECT_EQ (shutRun.err.toStdString(), "brackmoor-key: " + str (inside.file)
                                              + ": tags not written: its folder may not be written (the tagged copy is made beside the file): permission denied\n");
    EXPECT_TRUE (bytesOf (inside.file) == inside.bytes);
}

// Runs killed (SIGKILL) or interrupted (SIGINT) while they tag a folder leave every file as it was
// or fully tagged, its audio the same, never cut short; each next run goes on where the last one
// stopped. An interrupted run removes the copy it was writing; the copies killed runs leave are
// hidden, marked as the tool's, and removed when their files are tagged.
TEST_F (Tags, RunsKilledWhileTaggingLeaveEachFileAsItWasOrFullyTagged)
{
    ASSERT_TRUE (haveMp3Encoder()) << missingMp3Encoder;
    const auto folder = dir.getChildFile ("music");
    folder.createDirectory();
    std::vector<Before> before;
    const char* extensions[] = { "wav", "flac", "ogg", "aiff", "wav", "flac", "ogg", "mp3" };
    for (int i = 0; i < 24; ++i)
    {
        const auto file = writeFile (song, folder.getChildFile (juce::String (i).paddedLeft ('0', 2) + "." + extensions[i % 8]), 16);
        addOtherTags (file);
        before.push_back (remember (file));
    }

    // Each run is killed at a different moment once it has reported one file more than the files
    // tagged before it, while it reads, copies or renames the next.
    std::vector<std::string> checked (before.size()); // each file's bytes when last found fully tagged
    int tagged = 0;
    for (int run = 0; run < 6; ++run)
    {
        auto started = startTool ({ "--skip-tagged", "--write-tags", "-j", "2", "--format", "csv", str (folder) });
        for (int wait = 0; wait < 5000 && juce::StringArray::fromLines (started.outFile.loadFileAsString().trim()).size() < tagged + 2; ++wait)
            std::this_thread::sleep_for (std::chrono::milliseconds (1));
        std::this_thread::sleep_for (std::chrono::milliseconds (7 * run));
        const auto copiesBefore = leftovers (folder).size();
        ::kill (started.pid, run % 2 == 0 ? SIGKILL : SIGINT);
        finish (started);
        if (run % 2 == 1)
            EXPECT_LE (leftovers (folder).size(), copiesBefore) << "an interrupted run removes its copy";

        tagged = 0;
        for (std::size_t i = 0; i < before.size(); ++i)
        {
            auto bytes = bytesOf (before[i].file);
            if (bytes == before[i].bytes)
                continue;
            ++tagged;
            if (bytes != checked[i])
                expectFullyTagged (before[i], "A minor");
            checked[i] = std::move (bytes);
        }
    }
    EXPECT_LT (tagged, static_cast<int> (before.size())) << "the runs were killed before they ended";
    for (const auto& name : leftovers (folder))
    {
        EXPECT_TRUE (name.startsWith (".")) << name << ": a copy left by a killed run stays hidden";
        EXPECT_EQ (markOf (folder.getChildFile (name)), name.substring (1).upToFirstOccurrenceOf (".brackmoor-key-", false, false).toStdString())
            << name << ": a copy left by a killed run is marked as the tool's";
    }

    // A run to the end tags the rest; the copies killed runs left are never taken for music, and
    // are gone once their files are tagged.
    const auto run = runTool (std::vector<std::string> { "--skip-tagged", "--write-tags", "--format", "csv", str (folder) });
    EXPECT_EQ (run.exitCode, 0) << run.err;
    EXPECT_EQ (juce::StringArray::fromLines (run.out.trim()).size(), 25);
    for (const auto& b : before)
        expectFullyTagged (b, "A minor");
    EXPECT_EQ (leftovers (folder), std::vector<juce::String> {});
}

// A copy gets its name beside the file only once it is marked as the tool's: a run killed as it
// marks the copy (by a library loaded into it) leaves the file as it was and no copy, where one
// left unmarked would be taken for the user's own and stay for good.
TEST_F (Tags, ARunKilledAsItMarksItsCopyLeavesNoCopyBehind)
{
    const auto folder = dir.getChildFile ("music");
    folder.createDirectory();
    const auto file = writeFile (song, folder.getChildFile ("song.flac"), 16);
    addOtherTags (file);
    const auto before = remember (file);

    // An AddressSanitizer build will not start unless its runtime is the first library loaded; the
    // one loaded ahead of it here stands in for nothing the runtime needs.
    const char* asan = std::getenv ("ASAN_OPTIONS");
    const std::vector<std::string> environment { "LD_PRELOAD=" BRACKMOOR_KILL_AT_COPY_MARK,
                                                 std::string ("ASAN_OPTIONS=") + (asan != nullptr ? asan : "") + ":verify_asan_link_order=0" };
    auto started = startTool ({ "--write-tags", str (file) }, As::thisUser, false, 0, environment);
    const auto killed = finish (started);
    ASSERT_EQ (killed.exitCode, -1) << "the run was not killed as it marked its copy: " << killed.out << killed.err;
    EXPECT_TRUE (bytesOf (file) == before.bytes);
    EXPECT_EQ (leftovers (folder), std::vector<juce::String> {});

    const auto run = runTool (std::vector<std::string> { "--write-tags", str (file) });
    EXPECT_EQ (run.exitCode, 0) << run.err;
    expectFullyTagged (before, "A minor");
    EXPECT_EQ (leftovers (folder), std::vector<juce::String> {});
}
