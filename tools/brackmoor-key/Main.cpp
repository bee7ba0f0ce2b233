// brackmoor-key: the plug-in's key and tempo detection on audio files.

#include "FileAnalysis.h"

#include "analysis/KeyRanking.h"

#include <juce_events/juce_events.h>

#include <optional>
#include <string_view>
#include <vector>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <unistd.h>

namespace
{
const char* usageText =
    "usage: brackmoor-key [--json] [--timeline SECONDS] FILE...\n"
    "Detects the key and tempo of audio files (WAV, AIFF, FLAC, Ogg Vorbis, MP3) the way the\n"
    "Brackmoor Key plug-in does, and prints what the plug-in would show at the end of each file.\n"
    "  --json              one JSON object per file and line; a file name that is not UTF-8 shows\n"
    "                      U+FFFD for each stray byte in \"file\" and is given exactly, as base64\n"
    "                      of its bytes, in \"fileBytes\"\n"
    "  --timeline SECONDS  also show the key, confidence and tempo every SECONDS (0.1 to 86400)\n"
    "Exit status: 0 when every file was analysed to its end, 1 when a file could not be read or\n"
    "ended before its header said, 2 for a usage error.\n";

// The number of seconds --timeline takes: the whole text a finite number within the range.
std::optional<double> timelineSeconds (const std::string& text)
{
    if (text.empty())
        return std::nullopt;
    errno = 0;
    char* end = nullptr;
    const double value = std::strtod (text.c_str(), &end);
    if (errno != 0 || end != text.c_str() + text.size() || ! std::isfinite (value) || value < cli::shortestTimelineInterval
        || value > cli::longestTimelineInterval)
        return std::nullopt;
    return value;
}

// The absolute form of a name given on the command line, as bytes: relative to the working
// folder, with "." and ".." resolved by name as a file browser shows them.
std::string absolutePath (const std::string& name)
{
    std::string joined = name;
    if (name.empty() || name.front() != '/')
    {
        char buffer[PATH_MAX];
        joined = (::getcwd (buffer, sizeof buffer) != nullptr ? std::string (buffer) : std::string()) + "/" + name;
    }

    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= joined.size())
    {
        const auto slash = std::min (joined.find ('/', start), joined.size());
        const auto part = joined.substr (start, slash - start);
        if (part == "..")
        {
            if (! parts.empty())
                parts.pop_back();
        }
        else if (! part.empty() && part != ".")
            parts.push_back (part);
        start = slash + 1;
    }
    std::string path;
    for (const auto& part : parts)
        path += "/" + part;
    return path.empty() ? "/" : path;
}

// The length of the well-formed UTF-8 sequence at the start of `bytes`, or 0.
std::size_t utf8SequenceLength (std::string_view bytes)
{
    const auto byte = [bytes] (std::size_t i) { return static_cast<unsigned char> (bytes[i]); };
    const auto lead = byte (0);
    if (lead < 0x80)
        return 1;
    const std::size_t length = lead >= 0xc2 && lead <= 0xdf ? 2 : lead >= 0xe0 && lead <= 0xef ? 3 : lead >= 0xf0 && lead <= 0xf4 ? 4 : 0;
    if (length == 0 || bytes.size() < length)
        return 0;
    for (std::size_t k = 1; k < length; ++k)
        if ((byte (k) & 0xc0) != 0x80)
            return 0;
    // No overlong forms, no surrogates, nothing beyond U+10FFFF.
    const auto second = byte (1);
    if ((lead == 0xe0 && second < 0xa0) || (lead == 0xed && second > 0x9f) || (lead == 0xf0 && second < 0x90)
        || (lead == 0xf4 && second > 0x8f))
        return 0;
    return length;
}

// A file name's bytes as text: each byte that is not part of well-formed UTF-8 becomes U+FFFD.
// `exact` tells whether the text is the name itself.
std::string nameAsText (std::string_view bytes, bool& exact)
{
    std::string text;
    exact = true;
    for (std::size_t i = 0; i < bytes.size();)
    {
        if (const auto length = utf8SequenceLength (bytes.substr (i)); length > 0)
        {
            text.append (bytes.substr (i, length));
            i += length;
        }
        else
        {
            text += "\xef\xbf\xbd";
            exact = false;
            ++i;
        }
    }
    return text;
}

juce::String keyText (const KeyCandidate& c)
{
    return juce::String (noteName (c.root)) + (c.minor ? " minor" : " major");
}

juce::String fixed (double value, int decimals)
{
    return juce::String (value, decimals);
}

int percent (float fraction)
{
    return static_cast<int> (std::lround (std::clamp (static_cast<double> (fraction), 0.0, 1.0) * 100.0));
}

bool hasKey (const AnalysisSnapshot& s)
{
    return s.endSeconds > 0.0 && s.hasEvidence;
}

KeyCandidate relativeOf (const KeyCandidate& c)
{
    const int r = relativeKey (keyIndex (c));
    return { r % 12, r >= 12, 0.0f };
}

bool hasTempo (const AnalysisSnapshot& s)
{
    return s.bpm > 0.0f && std::isfinite (s.bpm);
}

// --------------------------------------------------------------------------------------------- text
juce::String keyLine (const AnalysisSnapshot& s)
{
    if (! hasKey (s))
        return "none yet (not enough tonal evidence)";
    return keyText (s.candidates[0]) + " (" + juce::String (percent (s.confidence)) + "%, "
           + (s.notSureYet ? "not sure yet" : "sure") + ")";
}

juce::String tempoLine (const AnalysisSnapshot& s)
{
    if (! hasTempo (s))
        return "none (no clear pulse)";
    return fixed (s.bpm, 1) + " BPM (half " + fixed (s.bpm / 2.0, 1) + ", double " + fixed (s.bpm * 2.0, 1)
           + "), confidence " + juce::String (percent (s.bpmConfidence)) + "%";
}

juce::String announcedText (const cli::FileResult& r)
{
    return "the file ends early: it holds " + fixed (r.lengthSeconds, 1) + " s of the " + fixed (*r.announcedSeconds, 1)
           + " s its header announces";
}

void printText (const std::string& path, const cli::FileResult& r)
{
    const auto& s = r.shown;
    juce::String out;
    out << "  Key:        " << keyLine (s) << "\n";
    if (hasKey (s))
    {
        out << "  Relative:   " << keyText (relativeOf (s.candidates[0])) << "\n"
            << "  Candidates: ";
        for (int i = 0; i < 5; ++i)
            out << (i > 0 ? ", " : "") << keyText (s.candidates[static_cast<size_t> (i)]) << " "
                << fixed (s.candidates[static_cast<size_t> (i)].score, 2);
        out << "\n";
    }
    out << "  Tempo:      " << tempoLine (s) << "\n"
        << "  Analysed:   ";
    if (s.endSeconds > 0.0)
        out << fixed (s.firstSampleSeconds, 1) << " - " << fixed (s.endSeconds, 1) << " s of " << fixed (r.lengthSeconds, 1)
            << " s at " << juce::String (r.sampleRate, 0) << " Hz";
    else
        out << "nothing (" << fixed (r.lengthSeconds, 1) << " s at " << juce::String (r.sampleRate, 0) << " Hz)";
    if (r.announcedSeconds)
        out << "; " << announcedText (r);
    out << "\n";

    for (const auto& point : r.timeline)
        out << "  " << fixed (point.seconds, 1).paddedLeft (' ', 7) << " s  " << keyLine (point.shown) << "  |  "
            << (hasTempo (point.shown) ? fixed (point.shown.bpm, 1) + " BPM" : juce::String ("no tempo")) << "\n";

    // The name as the system gave it, whatever its bytes.
    std::cout << path << "\n" << out << std::flush;
}

// --------------------------------------------------------------------------------------------- JSON
juce::var keyObject (const KeyCandidate& c, bool withMatch)
{
    auto* o = new juce::DynamicObject();
    o->setProperty ("name", keyText (c));
    o->setProperty ("root", c.root);
    o->setProperty ("minor", c.minor);
    if (withMatch)
        o->setProperty ("match", std::round (static_cast<double> (c.score) * 100.0) / 100.0);
    return o;
}

juce::var snapshotObject (const AnalysisSnapshot& s)
{
    auto* o = new juce::DynamicObject();
    if (hasKey (s))
    {
        o->setProperty ("key", keyObject (s.candidates[0], false));
        o->setProperty ("confidence", percent (s.confidence));
        o->setProperty ("sure", ! s.notSureYet);
        o->setProperty ("relative", keyObject (relativeOf (s.candidates[0]), false));
        juce::Array<juce::var> candidates;
        for (size_t i = 0; i < 5; ++i)
            candidates.add (keyObject (s.candidates[i], true));
        o->setProperty ("candidates", candidates);
    }
    else
    {
        o->setProperty ("key", juce::var());
    }
    if (hasTempo (s))
    {
        auto* t = new juce::DynamicObject();
        t->setProperty ("bpm", std::round (static_cast<double> (s.bpm) * 10.0) / 10.0);
        t->setProperty ("half", std::round (static_cast<double> (s.bpm) * 5.0) / 10.0);
        t->setProperty ("double", std::round (static_cast<double> (s.bpm) * 20.0) / 10.0);
        t->setProperty ("confidence", percent (s.bpmConfidence));
        o->setProperty ("tempo", t);
    }
    else
    {
        o->setProperty ("tempo", juce::var());
    }
    o->setProperty ("analysedFrom", s.firstSampleSeconds);
    o->setProperty ("analysedTo", s.endSeconds);
    return o;
}

void printJson (const std::string& path, const cli::FileResult& r)
{
    auto object = snapshotObject (r.shown);
    auto* o = object.getDynamicObject();
    o->setProperty ("sampleRate", r.sampleRate);
    o->setProperty ("lengthSeconds", r.lengthSeconds);
    o->setProperty ("endsEarly", r.announcedSeconds.has_value());
    if (r.announcedSeconds)
        o->setProperty ("announcedSeconds", *r.announcedSeconds);
    if (! r.timeline.empty())
    {
        juce::Array<juce::var> points;
        for (const auto& p : r.timeline)
        {
            auto point = snapshotObject (p.shown);
            point.getDynamicObject()->setProperty ("seconds", p.seconds);
            points.add (point);
        }
        o->setProperty ("timeline", points);
    }
    // A name that is not UTF-8 also goes in exactly, as base64 of its bytes.
    bool exact = true;
    const auto name = nameAsText (path, exact);
    o->setProperty ("file", juce::String::fromUTF8 (name.data(), static_cast<int> (name.size())));
    if (! exact)
        o->setProperty ("fileBytes", juce::Base64::toBase64 (path.data(), path.size()));
    std::cout << juce::JSON::toString (object, juce::JSON::FormatOptions {}.withSpacing (juce::JSON::Spacing::none)) << "\n"
              << std::flush;
}

// --------------------------------------------------------------------------------------------- main
struct ProgressBar
{
    bool enabled = false;
    int fileIndex = 0, fileCount = 0;
    int lastShown = -1;

    void show (double fraction)
    {
        const int width = 30;
        const int filled = static_cast<int> (fraction * width);
        const int shown = static_cast<int> (fraction * 100.0);
        if (! enabled || shown == lastShown)
            return;
        lastShown = shown;
        std::fprintf (stderr, "\r[%d/%d] [%s%s] %3d%%", fileIndex, fileCount, std::string (static_cast<size_t> (filled), '#').c_str(),
                      std::string (static_cast<size_t> (width - filled), ' ').c_str(), shown);
        std::fflush (stderr);
    }

    void clear()
    {
        if (enabled && lastShown >= 0)
            std::fprintf (stderr, "\r%*s\r", 50, "");
        lastShown = -1;
    }
};

int run (const std::vector<std::string>& args)
{
    bool json = false;
    double timeline = 0.0;
    std::vector<std::string> files;
    for (std::size_t i = 0; i < args.size(); ++i)
    {
        const auto& a = args[i];
        if (a == "--json")
            json = true;
        else if (a == "--timeline")
        {
            const auto seconds = i + 1 < args.size() ? timelineSeconds (args[++i]) : std::nullopt;
            if (! seconds)
            {
                std::cerr << "brackmoor-key: --timeline needs a number of seconds from 0.1 to 86400\n" << usageText;
                return 2;
            }
            timeline = *seconds;
        }
        else if (a == "--help" || a == "-h")
        {
            std::cout << usageText;
            return 0;
        }
        else if (a == "--")
        {
            while (++i < args.size())
                files.push_back (args[i]);
        }
        else if (a.size() > 1 && a.front() == '-')
        {
            std::cerr << "brackmoor-key: unknown option " << a << "\n" << usageText;
            return 2;
        }
        else
            files.push_back (a);
    }
    if (files.empty())
    {
        std::cerr << usageText;
        return 2;
    }

    ProgressBar bar;
    bar.enabled = ::isatty (STDERR_FILENO) != 0;
    bar.fileCount = static_cast<int> (files.size());

    int failed = 0;
    for (const auto& name : files)
    {
        ++bar.fileIndex;
        cli::Options options;
        options.timelineInterval = timeline;
        options.progress = [&bar] (double f) { bar.show (f); };

        std::string error;
        const auto result = cli::analyseFile (name, options, error);
        bar.clear();
        if (! result)
        {
            std::cerr << "brackmoor-key: " << name << ": " << error << "\n";
            ++failed;
            continue;
        }
        if (result->announcedSeconds)
        {
            std::cerr << "brackmoor-key: " << name << ": " << announcedText (*result) << "\n";
            ++failed;
        }

        const auto path = absolutePath (name);
        if (json)
            printJson (path, *result);
        else
        {
            if (bar.fileIndex > 1)
                std::cout << "\n";
            printText (path, *result);
        }
    }
    return failed > 0 ? 1 : 0;
}
} // namespace

int main (int argc, char* argv[])
{
    juce::ScopedJuceInitialiser_GUI juceInitialiser; // MP3 and other readers expect JUCE to be set up
    return run (std::vector<std::string> (argv + 1, argv + argc));
}
