// brackmoor-key: the plug-in's key and tempo detection on audio files.

#include "FileAnalysis.h"

#include "analysis/KeyRanking.h"

#include <juce_events/juce_events.h>

#include <cmath>
#include <cstdio>
#include <iostream>
#include <unistd.h>

namespace
{
const char* usageText =
    "usage: brackmoor-key [--json] [--timeline SECONDS] FILE...\n"
    "Detects the key and tempo of audio files (WAV, AIFF, FLAC, Ogg Vorbis, MP3) the way the\n"
    "Brackmoor Key plug-in does, and prints what the plug-in would show at the end of each file.\n"
    "  --json              one JSON object per file and line\n"
    "  --timeline SECONDS  also show the key, confidence and tempo every SECONDS through the file\n";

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

void printText (const juce::File& file, const cli::FileResult& r)
{
    const auto& s = r.shown;
    juce::String out;
    out << file.getFullPathName() << "\n"
        << "  Key:        " << keyLine (s) << "\n";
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
            << " s at " << juce::String (r.sampleRate, 0) << " Hz\n";
    else
        out << "nothing (" << fixed (r.lengthSeconds, 1) << " s at " << juce::String (r.sampleRate, 0) << " Hz)\n";

    for (const auto& point : r.timeline)
        out << "  " << fixed (point.seconds, 1).paddedLeft (' ', 7) << " s  " << keyLine (point.shown) << "  |  "
            << (hasTempo (point.shown) ? fixed (point.shown.bpm, 1) + " BPM" : juce::String ("no tempo")) << "\n";

    std::cout << out << std::flush;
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

void printJson (const juce::File& file, const cli::FileResult& r)
{
    auto object = snapshotObject (r.shown);
    auto* o = object.getDynamicObject();
    o->setProperty ("file", file.getFullPathName());
    o->setProperty ("sampleRate", r.sampleRate);
    o->setProperty ("lengthSeconds", r.lengthSeconds);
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
    std::cout << juce::JSON::toString (object, juce::JSON::FormatOptions{}.withSpacing (juce::JSON::Spacing::none)) << "\n"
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

int run (const juce::StringArray& args)
{
    bool json = false;
    double timeline = 0.0;
    juce::StringArray files;
    for (int i = 0; i < args.size(); ++i)
    {
        const auto& a = args[i];
        if (a == "--json")
            json = true;
        else if (a == "--timeline" && i + 1 < args.size())
        {
            timeline = args[++i].getDoubleValue();
            if (! (timeline > 0.0))
            {
                std::cerr << "brackmoor-key: --timeline needs a positive number of seconds\n" << usageText;
                return 2;
            }
        }
        else if (a == "--help" || a == "-h")
        {
            std::cout << usageText;
            return 0;
        }
        else if (a == "--")
        {
            while (++i < args.size())
                files.add (args[i]);
        }
        else if (a.startsWith ("-") && a != "-")
        {
            std::cerr << "brackmoor-key: unknown option " << a << "\n" << usageText;
            return 2;
        }
        else
            files.add (a);
    }
    if (files.isEmpty())
    {
        std::cerr << usageText;
        return 2;
    }

    juce::AudioFormatManager formats;
    formats.registerBasicFormats();

    ProgressBar bar;
    bar.enabled = ::isatty (STDERR_FILENO) != 0;
    bar.fileCount = files.size();

    int failed = 0;
    for (const auto& name : files)
    {
        ++bar.fileIndex;
        const auto file = juce::File::getCurrentWorkingDirectory().getChildFile (name);
        cli::Options options;
        options.timelineInterval = timeline;
        options.progress = [&bar] (double f) { bar.show (f); };

        juce::String error;
        const auto result = cli::analyseFile (formats, file, options, error);
        bar.clear();
        if (! result)
        {
            std::cerr << "brackmoor-key: " << name << ": " << error << "\n";
            ++failed;
            continue;
        }
        if (json)
            printJson (file, *result);
        else
        {
            if (bar.fileIndex > 1)
                std::cout << "\n";
            printText (file, *result);
        }
    }
    return failed > 0 ? 1 : 0;
}
} // namespace

int main (int argc, char* argv[])
{
    juce::ScopedJuceInitialiser_GUI juceInitialiser; // MP3 and other readers expect JUCE to be set up
    juce::StringArray args;
    for (int i = 1; i < argc; ++i)
        args.add (juce::String::fromUTF8 (argv[i]));
    return run (args);
}
