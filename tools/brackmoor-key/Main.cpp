// brackmoor-key: the plug-in's key and tempo detection on audio files and whole music folders.

#include "Batch.h"
#include "FileAnalysis.h"
#include "Inputs.h"
#include "Progress.h"
#include "Report.h"
#include "Tags.h"
#include "TempoRange.h"

#include <juce_events/juce_events.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <optional>
#include <sched.h>
#include <string>
#include <thread>
#include <vector>

namespace
{
// Goes to standard output for --help and to standard error for a usage error. The limits and exit
// statuses are written out here by hand, so a change to the timeline constants, to parse or to run
// has to be repeated in this text.
const char* usageText =
    "Usage: brackmoor-key [OPTIONS] FILE|FOLDER...\n"
    "Detects the key and tempo of audio files (WAV, AIFF, FLAC, Ogg Vorbis, MP3) the way the\n"
    "Brackmoor Key plug-in does, and prints what the plug-in would show at the end of each file.\n"
    "A folder stands for the audio files below it, by their names (.wav .wave .bwf .rf64 .aif\n"
    ".aiff .aifc .flac .ogg .oga .mp3), in sorted order; hidden files and folders and symbolic\n"
    "links to folders are left out.\n"
    "  -j, --jobs N          analyze N files at once (default: the number of cores)\n"
    "  --format FORMAT       text (the default), json (one JSON object per file and line) or csv\n"
    "                        (a header, then one row per file)\n"
    "  --json                the same as --format json; a file name that is not UTF-8 shows\n"
    "                        U+FFFD for each stray byte in \"file\" and is given exactly, as base64\n"
    "                        of its bytes, in \"fileBytes\"\n"
    "  --notation NOTATION   keys as standard (\"A minor\", the default), camelot (\"8A\") or\n"
    "                        openkey (\"1m\")\n"
    "  --timeline SECONDS    also show the key, confidence and tempo every SECONDS (0.1 to 86400;\n"
    "                        text and json)\n"
    "  --bpm-range LOW-HIGH  report and tag each tempo doubled or halved into LOW to HIGH BPM\n"
    "                        (e.g. 70-140 or 85-170; LOW above 0, HIGH at least twice LOW and\n"
    "                        at most 1000); without it, the beat the analysis counts\n"
    "  --write-tags          write the key and tempo into each file's tags: ID3v2 TKEY (\"Am\",\n"
    "                        \"F#\") and TBPM in MP3, WAV and AIFF, Vorbis comments KEY and\n"
    "                        INITIALKEY (in the notation chosen) and BPM in FLAC and Ogg Vorbis;\n"
    "                        only a key that is sure, the tempo whenever there is one\n"
    "  --write-tags=all      the same, also with a key that is not sure yet\n"
    "  --dry-run             say what --write-tags would write, and write nothing\n"
    "  --skip-tagged         leave out files whose tags already hold a key\n"
    "  -h, --help            show this text\n"
    "  --version             show the program's version\n"
    "Files are tagged through a copy beside them that takes their place once complete: a run that\n"
    "is stopped leaves each file as it was or fully tagged, its audio never changed.\n"
    "Exit status: 0 when every file was analyzed to its end (and tagged, when asked), 1 when a\n"
    "file or folder could not be read, a file ended before its header said or could not be\n"
    "tagged, 2 for a usage error.\n";

// Filled by parse and only read afterwards. `allKeys` is set together with `writeTags`, and a dry
// run sets `writeTags` too, so code that really changes files has to test `dryRun` as well.
struct Settings
{
    int jobs = 0; // 0: one per core
    cli::Format format = cli::Format::text;
    cli::Notation notation = cli::Notation::standard;
    double timeline = 0.0;
    std::optional<cli::TempoRange> bpmRange; // none: the detected tempo as it is
    bool writeTags = false, allKeys = false, dryRun = false, skipTagged = false, help = false, version = false;
    std::vector<std::string> names;
};

// The number of seconds --timeline takes: the whole text a finite number within the range.
std::optional<double> timelineSeconds (const std::string& text)
{
    if (text.empty())
        return std::nullopt;
    // strtod reports a number out of range through errno and does not clear it on success, so a
    // value left by an earlier call would refuse a good number.
    errno = 0;
    char* end = nullptr;
    const double value = std::strtod (text.c_str(), &end);
    // The test on `end` refuses trailing text such as "5s". The test for a finite value is needed
    // for "nan", which strtod accepts and which would pass both range comparisons, as they are
    // false for it.
    if (errno != 0 || end != text.c_str() + text.size() || ! std::isfinite (value) || value < cli::shortestTimelineInterval
        || value > cli::longestTimelineInterval)
        return std::nullopt;
    return value;
}

constexpr int mostJobs = 256;

std::optional<int> jobCount (const std::string& text)
{
    // Digits only, and at most four of them, so stoi can neither throw nor overflow: "16" and
    // "0016" give 16, while "-1", "8x" and "10000" stop here and "0" and "300" fail the range test
    // below.
    if (text.empty() || text.find_first_not_of ("0123456789") != std::string::npos || text.size() > 4)
        return std::nullopt;
    const int n = std::stoi (text);
    return n >= 1 && n <= mostJobs ? std::optional<int> (n) : std::nullopt;
}

int cores()
{
    // The affinity mask counts the processors this process may run on, which can be fewer than the
    // machine has. If it cannot be had, hardware_concurrency stands in; that may return 0 for
    // unknown, hence the floor of 1.
    cpu_set_t set;
    if (::sched_getaffinity (0, sizeof set, &set) == 0)
        return std::max (1, CPU_COUNT (&set));
    return static_cast<int> (std::max (1u, std::thread::hardware_concurrency()));
}

// Reads the command line into `settings`; returns a message for a usage error, empty otherwise.
std::string parse (const std::vector<std::string>& args, Settings& settings)
{
    // Options may stand before, between or after the names, and a later value replaces an earlier
    // one. --help and --version do not end the loop, so a usage error further on still wins over
    // them.
    for (std::size_t i = 0; i < args.size(); ++i)
    {
        const auto& a = args[i];
        // "--option value" and "--option=value" alike.
        const auto eq = a.rfind ("--", 0) == 0 ? a.find ('=') : std::string::npos;
        const auto option = a.substr (0, eq);
        const bool attached = eq != std::string::npos;
        // Moves `i` on when the value is the next argument, so it must be called at most once per
        // option. The next argument is taken whatever it looks like: "--format --json" tries
        // "--json" as a format and fails. "--format=" gives an empty value and leaves the next
        // argument alone.
        const auto takeValue = [&]() -> std::optional<std::string> {
            if (attached)
                return a.substr (eq + 1);
            if (i + 1 < args.size())
                return args[++i];
            return std::nullopt;
        };

        if (a == "--help" || a == "-h")
            settings.help = true;
        else if (a == "--version")
            settings.version = true;
        else if (option == "--json" && ! attached)
            settings.format = cli::Format::json;
        else if (option == "--format")
        {
            const auto value = takeValue();
            const auto format = value ? cli::formatNamed (*value) : std::nullopt;
            if (! format)
                return "--format needs text, json or csv";
            settings.format = *format;
        }
        else if (option == "--notation")
        {
            const auto value = takeValue();
            const auto notation = value ? cli::notationNamed (*value) : std::nullopt;
            if (! notation)
                return "--notation needs standard, camelot or openkey";
            settings.notation = *notation;
        }
        else if (option == "--timeline")
        {
            const auto value = takeValue();
            const auto seconds = value ? timelineSeconds (*value) : std::nullopt;
            if (! seconds)
                return "--timeline needs a number of seconds from 0.1 to 86400";
            settings.timeline = *seconds;
        }
        else if (option == "--bpm-range")
        {
            const auto value = takeValue();
            const auto range = value ? cli::tempoRangeNamed (*value) : std::nullopt;
            if (! range)
                return "--bpm-range needs LOW-HIGH in BPM: LOW above 0, HIGH at least twice LOW and at most 1000 (e.g. 70-140)";
            settings.bpmRange = *range;
        }
        else if (option == "--jobs" || a == "-j" || (a.rfind ("-j", 0) == 0 && a.size() > 2 && a[1] == 'j'))
        {
            // "-j8" carries its number in the same argument. In "--jobs" the second character is
            // "-", so it goes through takeValue, as does a plain "-j".
            const auto value = a.size() > 2 && a[1] == 'j' ? std::optional<std::string> (a.substr (2)) : takeValue();
            const auto jobs = value ? jobCount (*value) : std::nullopt;
            if (! jobs)
                return "-j needs a number of files from 1 to " + std::to_string (mostJobs);
            settings.jobs = *jobs;
        }
        else if (option == "--write-tags")
        {
            // The value has to be attached, because a separate word after --write-tags is a file
            // name: "--write-tags all" would tag a file called "all".
            if (attached && a.substr (eq + 1) != "all")
                return "--write-tags takes no value but =all";
            settings.writeTags = true;
            // Once asked for, "all" stays on, even if a plain --write-tags follows.
            settings.allKeys = settings.allKeys || attached;
        }
        else if (option == "--dry-run" && ! attached)
            settings.dryRun = true;
        else if (option == "--skip-tagged" && ! attached)
            settings.skipTagged = true;
        else if (a == "--")
        {
            // Everything after "--" is a name, which is how a file whose name starts with "-" can
            // be given.
            while (++i < args.size())
                settings.names.push_back (args[i]);
        }
        else if (a.size() > 1 && a.front() == '-')
            return "unknown option " + a;
        else
            settings.names.push_back (a);
    }
    // Checked after the loop because the two options can come in either order.
    if (settings.format == cli::Format::csv && settings.timeline > 0.0)
        return "--timeline goes with the text and json formats: csv has one row per file";
    if (settings.dryRun)
        settings.writeTags = true;
    return {};
}

// Analyses one file, and tags it when asked; never throws.
cli::FileOutcome process (const std::string& name, const Settings& settings, const std::function<void (double)>& fraction)
{
    // One outcome collects whatever happens: an error, a key already in the tags, or a result with
    // the state of its tagging. Each early return below leaves the remaining parts at their
    // defaults, and deliver in run decides by them what to print and what counts as failed.
    cli::FileOutcome outcome;
    try
    {
        if (settings.skipTagged)
        {
            // The file is opened here just to learn its container, which taggedKey needs to look
            // for the key.
            std::string error;
            const auto file = cli::AudioFile::open (name, error);
            if (file == nullptr)
            {
                outcome.error = error;
                return outcome;
            }
            // The assignment is intended: a key found in the tags is kept in the outcome and ends
            // the work on this file before the costly analysis.
            if ((outcome.taggedKey = cli::taggedKey (name, file->container())))
            {
                if (settings.writeTags && ! settings.dryRun)
                    cli::removeLeftCopies (name);
                return outcome;
            }
        }

        cli::Options options;
        options.timelineInterval = settings.timeline;
        options.progress = fraction;
        outcome.result = cli::analyseFile (name, options, outcome.error);
        if (outcome.result && settings.bpmRange)
        {
            // Everything reported and tagged from here on shows the tempo in the range asked for.
            const auto fold = [&range = *settings.bpmRange] (AnalysisSnapshot& s) {
                // Changes the snapshots themselves, so that the report, the timeline and the tags
                // agree. With 70-140, a detected 174 BPM becomes 87.
                s.bpm = static_cast<float> (range.fold (static_cast<double> (s.bpm)));
            };
            fold (outcome.result->shown);
            for (auto& point : outcome.result->timeline)
                fold (point.shown);
        }
        if (! outcome.result || ! settings.writeTags)
            return outcome;

        auto& tags = outcome.tags;
        const auto& result = *outcome.result;
        const auto& shown = result.shown;
        // Three steps of certainty: nothing found, found but not sure yet, and sure. The tempo is
        // judged apart from them, so a file without a usable key can still get its tempo written.
        const bool found = shown.endSeconds > 0.0 && shown.hasEvidence;
        const bool sure = found && ! shown.notSureYet;
        const bool tempo = shown.bpm > 0.0f && std::isfinite (shown.bpm);
        // A key taken from part of the audio is not written, even with --write-tags=all. The
        // result itself stays in the outcome and is still reported.
        if (result.announcedSeconds)
        {
            tags.status = cli::TagStatus::notWritten;
            tags.reason = "the file ends early, so part of its audio was not analyzed";
            return outcome;
        }

        // A sure key is taken in any case, an unsure one only with --write-tags=all; the first
        // candidate is the one written.
        const auto key = sure || (found && settings.allKeys) ? std::optional<KeyCandidate> (shown.candidates[0]) : std::nullopt;
        if (! key && ! tempo)
        {
            tags.status = cli::TagStatus::nothingToWrite;
            tags.reason = found ? "the key is not sure yet (--write-tags=all writes it) and there is no clear tempo"
                                : "no key was found and there is no clear tempo";
            return outcome;
        }
        // A tempo of 0 stands for none. The digest of the audio as analysed goes along, so the
        // tagging has something to compare a decoding of the file with.
        tags = cli::writeTags (name, result.container, cli::keyAndTempoFields (result.container, key, tempo ? shown.bpm : 0.0, settings.notation),
                               result.audio, settings.dryRun);
        // Has to follow the assignment above, which replaces the whole of `tags`. It is true when
        // a key was found but held back as unsure while the tempo went ahead.
        tags.keyLeftOut = found && ! key;
    }
    catch (const std::exception& e)
    {
        // The exception may come after the analysis, during tagging. Dropping the result leaves a
        // plain error, which deliver prints in place of a report.
        outcome.result.reset();
        outcome.error = e.what();
    }
    return outcome;
}

int run (const std::vector<std::string>& args)
{
    Settings settings;
    if (const auto problem = parse (args, settings); ! problem.empty())
    {
        std::cerr << "brackmoor-key: " << problem << "\n"
                  << usageText;
        return 2;
    }
    if (settings.help)
    {
        std::cout << usageText;
        return 0;
    }
    if (settings.version)
    {
        std::cout << "brackmoor-key " BRACKMOOR_VERSION "\n";
        return 0;
    }
    if (settings.names.empty())
    {
        std::cerr << usageText;
        return 2;
    }

    // Comes before the batch starts, so that it is in force by the time the first file is tagged.
    if (settings.writeTags && ! settings.dryRun)
        cli::removeCopiesWhenStopped();
    const auto inputs = cli::collectInputs (settings.names);
    // The batch counts files alone, so its index k has to go through this list to reach `inputs`:
    // with a file, an unreadable folder and another file, `files` holds 0 and 2.
    std::vector<std::size_t> files; // the inputs that are files, in order
    std::uint64_t totalWeight = 0;
    for (std::size_t i = 0; i < inputs.size(); ++i)
        if (inputs[i].kind == cli::Input::Kind::file)
        {
            files.push_back (i);
            // The extra 1 gives empty files and those of unknown size a weight, so the total is
            // above 0 as soon as there is one file. work and idle add the same 1; the three must
            // agree for the progress to end at 100%.
            totalWeight += inputs[i].bytes + 1;
        }

    cli::Report report (std::cout, settings.format, settings.notation);
    report.begin();
    cli::ProgressLine progress;
    std::atomic<std::uint64_t> doneWeight { 0 };
    const auto start = std::chrono::steady_clock::now();
    int failed = 0;

    // Messages about inputs that are not files, in their place among the files' reports.
    std::size_t nextInput = 0;
    // `nextInput` only moves forward, so each message appears once. A folder without audio is
    // mentioned but not counted as failed, and leaves the exit status at 0.
    const auto reportInputsBefore = [&] (std::size_t end) {
        for (; nextInput < end; ++nextInput)
        {
            const auto& input = inputs[nextInput];
            if (input.kind == cli::Input::Kind::unreadableFolder || input.kind == cli::Input::Kind::notAFile)
            {
                std::cerr << "brackmoor-key: " << input.path << ": " << input.problem << "\n"
                          << std::flush;
                ++failed;
            }
            else if (input.kind == cli::Input::Kind::folderWithoutAudio)
                std::cerr << "brackmoor-key: " << input.path << ": no audio files in this folder (WAV, AIFF, FLAC, Ogg Vorbis or MP3)\n"
                          << std::flush;
        }
    };

    // process turns exceptions into errors, so the weight is added for failed files too and the
    // progress does not stall on them.
    const auto work = [&] (std::size_t k, const std::function<void (double)>& fraction) {
        const auto& input = inputs[files[k]];
        auto outcome = process (input.path, settings, fraction);
        doneWeight += input.bytes + 1;
        return outcome;
    };

    // Clears the progress line first, so messages and reports do not run into it, then prints what
    // is due from the inputs ahead of this file. This relies on files being delivered in ascending
    // order of k.
    const auto deliver = [&] (std::size_t k, cli::FileOutcome&& outcome) {
        progress.clear();
        reportInputsBefore (files[k]);
        nextInput = files[k] + 1;
        const auto& name = inputs[files[k]].path;
        if (! outcome.error.empty())
        {
            std::cerr << "brackmoor-key: " << name << ": " << outcome.error << "\n"
                      << std::flush;
            ++failed;
            return;
        }
        // Such a file also has its tags marked as not written when tagging was asked for; the else
        // keeps it from being reported and counted twice. Unlike an error, it still reaches the
        // report below.
        if (outcome.result && outcome.result->announcedSeconds)
        {
            std::cerr << "brackmoor-key: " << name << ": " << cli::endsEarlyText (*outcome.result) << "\n"
                      << std::flush;
            ++failed;
        }
        else if (const auto problem = cli::tagProblemText (outcome.tags); ! problem.empty())
        {
            std::cerr << "brackmoor-key: " << name << ": " << problem << "\n"
                      << std::flush;
            ++failed;
        }
        report.add (name, outcome);
    };

    const auto idle = [&] (const cli::BatchStatus& status) {
        if (! progress.enabled() || status.done >= status.count)
            return;
        // The weight of the files done, and of the part done of those being read.
        double done = static_cast<double> (doneWeight.load());
        // A file of 999 bytes that is half read adds 500.
        for (const auto& r : status.running)
            done += r.fraction * static_cast<double> (inputs[files[r.index]].bytes + 1);
        const double seconds = std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count();
        const auto current = status.running.empty() ? std::string() : inputs[files[status.running.back().index]].path;
        // work adds a file's weight before it returns, so for a moment that file can count both as
        // done and as running. The cap keeps the fraction from passing 1.
        progress.show (status.done, status.count, totalWeight > 0 ? std::min (1.0, done / static_cast<double> (totalWeight)) : 0.0, seconds,
                       current);
    };

    // The lambdas hold references to the locals above, so none of them may be called once this
    // function has returned.
    cli::OrderedBatch<cli::FileOutcome>::run (files.size(), settings.jobs > 0 ? settings.jobs : cores(), work, deliver, idle);
    progress.clear();
    // Prints what comes after the last file, or the messages for the whole list when it holds no
    // files.
    reportInputsBefore (inputs.size());
    return failed > 0 ? 1 : 0;
}
} // namespace

int main (int argc, char* argv[])
{
    // Has to stay alive until run returns, since files are decoded throughout it.
    juce::ScopedJuceInitialiser_GUI juceInitialiser; // MP3 and other readers expect JUCE to be set up
    return run (std::vector<std::string> (argv + 1, argv + argc));
}
