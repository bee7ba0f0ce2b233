// The command-line analyser on whole folders: what a folder stands for and in which order, the
// same report whatever the number of files analysed at once, the report's formats and key
// notations, the progress line on a terminal, and the options' usage errors.
#include "ToolRun.h"

#include <random>
#include <regex>

namespace
{
using namespace tooltest;

class Folders : public ToolTest
{
};

std::string str (const juce::File& file)
{
    return file.getFullPathName().toStdString();
}

// The rows of CSV text, each as its fields (RFC 4180: quoted fields may hold commas, quotes
// doubled, and line breaks).
std::vector<std::vector<std::string>> parseCsv (const std::string& text)
{
    std::vector<std::vector<std::string>> rows;
    std::vector<std::string> row;
    std::string field;
    bool quoted = false, any = false;
    for (std::size_t i = 0; i < text.size(); ++i)
    {
        const char c = text[i];
        if (quoted)
        {
            if (c == '"' && i + 1 < text.size() && text[i + 1] == '"')
                field += text[++i];
            else if (c == '"')
                quoted = false;
            else
                field += c;
        }
        else if (c == '"')
            quoted = any = true;
        else if (c == ',')
        {
            row.push_back (field);
            field.clear();
        }
        else if (c == '\n')
        {
            row.push_back (field);
            rows.push_back (row);
            row.clear();
            field.clear();
        }
        else
            field += c;
    }
    EXPECT_TRUE (field.empty() && row.empty()) << "the last row ends with a line break";
    return rows;
}

std::vector<std::string> jsonFiles (const juce::String& out)
{
    std::vector<std::string> files;
    for (const auto& line : juce::StringArray::fromLines (out.trim()))
        files.push_back (juce::JSON::parse (line)["file"].toString().toStdString());
    return files;
}
} // namespace

// A folder stands for the audio files below it, in sorted order, hidden ones and symbolic links to
// folders left out; the report keeps that order however many files are analysed at once, and
// whichever finishes first (the first file is the longest).
TEST_F (Folders, AFolderIsItsAudioFilesInSortedOrderWhateverTheJobs)
{
    ASSERT_TRUE (haveMp3Encoder()) << missingMp3Encoder;
    const auto song = [] (double seconds) { return render ({ "A minor", 9, true, 100.0 }, 22050.0, seconds); };
    const auto root = dir.getChildFile ("music");
    for (const auto* folder : { "sub/deeper", ".hidden", "sub/empty" })
        root.getChildFile (folder).createDirectory();
    const char* analysed[] = { "A.flac", "b.wav", "link.wav", "sub/c.ogg", "sub/deeper/d.mp3", "sub/e.aiff", "z.WAV" };
    for (const auto* name : analysed)
        if (std::string (name) != "link.wav")
            writeFile (song (std::string (name) == "A.flac" ? 12.0 : 2.0), root.getChildFile (name), 16);
    for (const auto* name : { ".hidden/x.wav", ".y.wav", "sub/.z.flac" })
        writeFile (song (2.0), root.getChildFile (name), 16);
    writeBytes (root.getChildFile ("notes.txt"), "not audio");
    writeBytes (root.getChildFile ("cover.jpg"), "not audio either");
    ASSERT_EQ (::symlink ("b.wav", str (root.getChildFile ("link.wav")).c_str()), 0);   // a link to a file is the file, analysed once
    ASSERT_EQ (::symlink ("sub", str (root.getChildFile ("linked-sub")).c_str()), 0);   // a link to a folder is left out
    ASSERT_EQ (::symlink ("nowhere", str (root.getChildFile ("dangling")).c_str()), 0); // not an audio name: left out

    std::vector<std::string> expected;
    for (const auto* name : analysed)
        if (std::string (name) != "link.wav") // b.wav itself, reached before it
            expected.push_back (str (root.getChildFile (name)));

    std::string first;
    for (const auto* jobs : { "1", "2", "7" })
    {
        SCOPED_TRACE (std::string ("-j ") + jobs);
        const auto run = runTool (std::vector<std::string> { "--json", "-j", jobs, str (root) });
        EXPECT_EQ (run.exitCode, 0) << run.err;
        EXPECT_EQ (run.err, "");
        EXPECT_EQ (jsonFiles (run.out), expected);
        for (const auto& line : juce::StringArray::fromLines (run.out.trim()))
            EXPECT_EQ (static_cast<int> (juce::JSON::parse (line)["key"]["root"]), 9) << line;
        if (first.empty())
            first = run.out.toStdString();
        EXPECT_EQ (run.out.toStdString(), first) << "the same report, byte for byte";
    }

    // A folder named through a symbolic link is walked; files and folders mix on the command line
    // and keep their places.
    ASSERT_EQ (::symlink ("music/sub", str (dir.getChildFile ("via-link")).c_str()), 0);
    const auto run = runTool (std::vector<std::string> { "--json", str (root.getChildFile ("z.WAV")), str (dir.getChildFile ("via-link")),
                                                         str (root.getChildFile ("b.wav")) });
    EXPECT_EQ (run.exitCode, 0) << run.err;
    const auto viaLink = str (dir.getChildFile ("via-link"));
    EXPECT_EQ (jsonFiles (run.out), (std::vector<std::string> { expected.back(), viaLink + "/c.ogg", viaLink + "/deeper/d.mp3",
                                                                viaLink + "/e.aiff", expected[1] }));
}

// A folder without audio is said to be one (the run still succeeds); a folder below that may not be
// listed is reported in its place, the others analysed, and the run fails.
TEST_F (Folders, FoldersWithoutAudioAndFoldersThatCannotBeListed)
{
    const auto song = render ({ "A minor", 9, true, 100.0 }, 8000.0, 2.0);
    const auto root = dir.getChildFile ("music");
    root.getChildFile ("b-locked").createDirectory();
    writeFile (song, root.getChildFile ("a.wav"), 16);
    writeFile (song, root.getChildFile ("b-locked/inside.wav"), 16);
    writeFile (song, root.getChildFile ("c.wav"), 16);
    ASSERT_EQ (::chmod (str (root.getChildFile ("b-locked")).c_str(), 0), 0);
    const auto empty = dir.getChildFile ("empty");
    empty.createDirectory();
    writeBytes (empty.getChildFile ("readme.txt"), "no audio here");

    auto run = runTool (std::vector<std::string> { "--json", str (empty) });
    EXPECT_EQ (run.exitCode, 0);
    EXPECT_EQ (run.out, "");
    EXPECT_EQ (run.err.trim(), "brackmoor-key: " + empty.getFullPathName() + ": no audio files in this folder (WAV, AIFF, FLAC, Ogg Vorbis or MP3)");

    run = runTool (std::vector<std::string> { "--json", str (root) }, As::anotherUser);
    EXPECT_EQ (run.exitCode, 1);
    EXPECT_EQ (run.err.trim(), "brackmoor-key: " + root.getChildFile ("b-locked").getFullPathName() + ": permission denied");
    EXPECT_EQ (jsonFiles (run.out), (std::vector<std::string> { str (root.getChildFile ("a.wav")), str (root.getChildFile ("c.wav")) }));
}

// The report in text, JSON Lines and CSV, keys in every notation, numbers as a person writes them.
TEST_F (Folders, FormatsAndNotations)
{
    const auto song = render ({ "A minor", 9, true, 96.0 }, 44100.0, 30.0);
    const auto plain = writeFile (song, dir.getChildFile ("plain.flac"));
    // A name that needs quoting in CSV: a comma, quotes, a leading space.
    const auto odd = writeFile (song, dir.getChildFile (" odd, \"quoted\" name.wav"));
    const auto files = std::vector<std::string> { str (plain), str (odd) };

    const struct
    {
        const char* notation;
        const char* key;
        const char* relative;
    } notations[] = {
        { "standard", "A minor", "C major" },
        { "camelot", "8A", "8B" },
        { "openkey", "1m", "1d" },
    };
    for (const auto& n : notations)
    {
        SCOPED_TRACE (n.notation);
        auto args = std::vector<std::string> { "--notation", n.notation };
        args.insert (args.end(), files.begin(), files.end());

        // Text.
        auto run = runTool (args);
        EXPECT_EQ (run.exitCode, 0) << run.err;
        EXPECT_TRUE (run.out.contains (juce::String ("  Key:        ") + n.key + " (")) << run.out;
        EXPECT_TRUE (run.out.contains (juce::String ("  Relative:   ") + n.relative + "\n")) << run.out;
        EXPECT_TRUE (run.out.contains (juce::String ("  Candidates: ") + n.key + " 0.")) << run.out;

        // JSON Lines; --json is the same as --format json.
        args.insert (args.begin(), "--format=json");
        run = runTool (args);
        EXPECT_EQ (run.exitCode, 0) << run.err;
        args[0] = "--json";
        EXPECT_EQ (runTool (args).out, run.out);
        const auto lines = juce::StringArray::fromLines (run.out.trim());
        ASSERT_EQ (lines.size(), 2);
        for (int i = 0; i < 2; ++i)
        {
            const auto json = juce::JSON::parse (lines[i]);
            EXPECT_EQ (json["file"].toString().toStdString(), files[static_cast<std::size_t> (i)]);
            EXPECT_EQ (json["key"]["name"].toString(), n.key);
            EXPECT_EQ (json["relative"]["name"].toString(), n.relative);
            EXPECT_EQ (json["candidates"][0]["name"].toString(), n.key);
        }
        // No number carries more decimals than it means.
        EXPECT_FALSE (std::regex_search (run.out.toStdString(), std::regex ("[0-9]\\.[0-9]{4,}"))) << run.out;

        // CSV: a header, one row per file, quoted where needed.
        args[0] = "--format";
        args.insert (args.begin() + 1, "csv");
        run = runTool (args);
        EXPECT_EQ (run.exitCode, 0) << run.err;
        const auto rows = parseCsv (run.out.toStdString());
        ASSERT_EQ (rows.size(), 3u) << run.out;
        EXPECT_EQ (rows[0], (std::vector<std::string> { "file", "key", "confidence", "sure", "relative", "bpm", "tempo_confidence", "analyzed_from",
                                                        "analyzed_to", "length_seconds", "sample_rate", "note", "tags", "tag_values", "tuning_hz",
                                                        "tuning_cents" }));
        for (std::size_t i = 1; i < rows.size(); ++i)
        {
            const auto& row = rows[i];
            ASSERT_EQ (row.size(), rows[0].size());
            EXPECT_EQ (row[0], files[i - 1]);
            EXPECT_EQ (row[1], n.key);
            EXPECT_EQ (row[3], "yes");
            EXPECT_EQ (row[4], n.relative);
            EXPECT_TRUE (std::regex_match (row[5], std::regex ("(96|192|48)(\\.[0-9])?"))) << row[5];
            EXPECT_EQ (row[9], "30");
            EXPECT_EQ (row[10], "44100");
            for (const auto column : { 2, 5, 6, 7, 8, 9, 10, 14 })
                EXPECT_TRUE (std::regex_match (row[static_cast<std::size_t> (column)], std::regex ("[0-9]+(\\.[0-9]{1,3})?")))
                    << rows[0][static_cast<std::size_t> (column)] << " = " << row[static_cast<std::size_t> (column)];
        }
    }
}

// On a terminal, standard error shows the files done of all, the time left and the file being
// read, redrawn in place and gone at the end; elsewhere nothing.
TEST_F (Folders, ProgressLineOnlyOnATerminal)
{
    // Two long files of noise, so that the run usually lasts long enough to estimate the time left;
    // the first one long enough that it is still being read when the line is first drawn (after
    // 200 ms) even where the analysis runs at a thousand times real time. Under ThreadSanitizer the
    // tool runs at a few times real time, and shorter files keep the run within its minute.
#if defined(__SANITIZE_THREAD__)
    constexpr int firstFileSeconds = 30, secondFileSeconds = 30;
#else
    constexpr int firstFileSeconds = 280, secondFileSeconds = 70;
#endif
    std::mt19937 random (7);
    std::string noise (static_cast<std::size_t> (44100 * 4 * firstFileSeconds), '\0');
    for (auto& byte : noise)
        byte = static_cast<char> (random() & 0x3f);
    writeBytes (dir.getChildFile ("one.wav"), wavFile (44100, 16, 2, static_cast<std::uint32_t> (noise.size()), noise));
    noise.resize (static_cast<std::size_t> (44100 * 4 * secondFileSeconds));
    writeBytes (dir.getChildFile ("two.wav"), wavFile (44100, 16, 2, static_cast<std::uint32_t> (noise.size()), noise));

    auto started = startTool ({ "-j", "1", str (dir) }, As::thisUser, true);
    const auto run = finish (started);
    EXPECT_EQ (run.exitCode, 0);
    const auto shown = run.err.toStdString();
    EXPECT_NE (shown.find ("\r[0/2 files] "), std::string::npos) << shown;
    EXPECT_NE (shown.find ("\r[1/2 files] "), std::string::npos) << shown;
    // The time left shows once a second of the run has gone by; a fast machine may finish first.
    EXPECT_TRUE (std::regex_search (shown, std::regex ("\\[[01]/2 files\\] ([0-9]+:[0-9]{2} left|estimating the time left)  "
                                                       + dir.getFullPathName().toStdString() + "/(one|two)\\.wav")))
        << shown;
    EXPECT_TRUE (shown.ends_with ("\r\x1b[K")) << "the line is taken away at the end";
    EXPECT_TRUE (run.out.contains ("one.wav") && run.out.contains ("two.wav"));

    const auto quiet = runTool (std::vector<std::string> { "-j", "1", str (dir) });
    EXPECT_EQ (quiet.exitCode, 0);
    EXPECT_EQ (quiet.err, "");
    EXPECT_EQ (quiet.out, run.out);
}

TEST_F (Folders, OptionsOutOfTheirRangeAreUsageErrors)
{
    const auto file = str (writeFile (render ({ "A minor", 9, true, 100.0 }, 8000.0, 1.0), dir.getChildFile ("short.wav"), 16));
    const struct
    {
        std::vector<std::string> args;
        const char* said;
    } cases[] = {
        { { "-j", "0" }, "-j needs a number of files from 1 to 256" },
        { { "-j0" }, "-j needs a number of files from 1 to 256" },
        { { "--jobs=257" }, "-j needs a number of files from 1 to 256" },
        { { "-j", "two" }, "-j needs a number of files from 1 to 256" },
        { { "--format", "xml" }, "--format needs text, json or csv" },
        { { "--format=" }, "--format needs text, json or csv" },
        { { "--notation", "flats" }, "--notation needs standard, camelot or openkey" },
        { { "--write-tags=some" }, "--write-tags takes no value but =all" },
        { { "--format", "csv", "--timeline", "5" }, "--timeline goes with the text and json formats" },
        { { "--dry-run=yes" }, "unknown option --dry-run=yes" },
    };
    for (const auto& c : cases)
    {
        auto args = c.args;
        args.push_back (file);
        const auto run = runTool (args);
        EXPECT_EQ (run.exitCode, 2) << c.said;
        EXPECT_TRUE (run.err.startsWith (juce::String ("brackmoor-key: ") + c.said)) << run.err;
        EXPECT_EQ (run.out, "");
    }
    for (const auto& ok : { std::vector<std::string> { "-j3" }, { "--jobs", "256" }, { "--format", "csv" }, { "--notation=camelot" } })
    {
        auto args = ok;
        args.push_back (file);
        EXPECT_EQ (runTool (args).exitCode, 0) << ok[0];
    }
}
