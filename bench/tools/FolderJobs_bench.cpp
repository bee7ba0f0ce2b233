// brackmoor-key on a folder of 40 one-minute files (44.1 kHz stereo, WAV, FLAC, Ogg Vorbis and AIFF
// in turn): the wall time of -j 2 against -j 1, runs taken in turn so that both meet the same load,
// and the peak resident memory of a -j 2 run. Prints the machine's load beside the figures: other
// programs on the same cores change the ratio.
#include "analysis/Synth.h"

#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_events/juce_events.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{
constexpr double rate = 44100.0;
constexpr int fileCount = 40;
// Each round runs the tool once with each job count, so three rounds make six runs.
constexpr int rounds = 3;

juce::File makeFolder()
{
    const auto folder = juce::File::getSpecialLocation (juce::File::tempDirectory).getChildFile ("brackmoor-bench-folder");
    // The folder's name is fixed and a failed run exits without removing it, so leftovers go
    // first; otherwise the tool could be timed on more than these files.
    folder.deleteRecursively();
    folder.createDirectory();

    const synth::Degree degrees[] = { { 0, synth::minor }, { 10, synth::major }, { 8, synth::major }, { 7, synth::major } };
    synth::Arrangement style;
    style.secondsPerChord = 2.5;
    style.drumLevel = 0.3;
    // 60 s at 2.5 s a chord is 24 chords, six passes through the four degrees. The audio is
    // rendered once and written to all the files, so they differ only in format.
    const auto audio = synth::progression (rate, synth::inKey (9, degrees), 60.0, style);
    juce::AudioBuffer<float> buffer (2, static_cast<int> (audio.frames()));
    std::copy (audio.left.begin(), audio.left.end(), buffer.getWritePointer (0));
    std::copy (audio.right.begin(), audio.right.end(), buffer.getWritePointer (1));

    juce::WavAudioFormat wav;
    juce::FlacAudioFormat flac;
    juce::OggVorbisAudioFormat ogg;
    juce::AiffAudioFormat aiff;
    const std::pair<juce::AudioFormat*, const char*> formats[] = { { &wav, "wav" }, { &flac, "flac" }, { &ogg, "ogg" }, { &aiff, "aiff" } };
    for (int i = 0; i < fileCount; ++i)
    {
        const auto& [format, extension] = formats[i % 4];
        // The index picks the format and the name: 0 gives 00.wav, 7 gives 07.aiff (7 % 4 = 3),
        // and 40 files make ten of each format.
        const auto file = folder.getChildFile (juce::String (i).paddedLeft ('0', 2) + "." + extension);
        auto stream = file.createOutputStream();
        std::unique_ptr<juce::AudioFormatWriter> writer (format->createWriterFor (stream.get(), rate, 2, 16, {}, format == &ogg ? 5 : 0));
        // The writer owns the stream by now and deletes it, so the unique_ptr has to let go or it
        // would be deleted twice. The writer is destroyed at the end of each pass, which completes
        // the file before the tool reads it.
        stream.release();
        writer->writeFromAudioSampleBuffer (buffer, 0, buffer.getNumSamples());
    }
    return folder;
}

struct Run
{
    double seconds = 0.0, cpuSeconds = 0.0;
    long peakKiB = 0;
};

// Runs the tool in a child process of its own, so that the time and memory read back belong to
// that run alone. A failed run ends the whole program, since a ratio without it would mean
// nothing.
Run runTool (const juce::File& folder, int jobs)
{
    const auto path = folder.getFullPathName().toStdString();
    const auto jobText = std::to_string (jobs);
    std::fflush (stdout); // the child must not inherit unwritten output
    // The clock starts before the fork, so process start-up counts towards the wall time of both
    // job counts.
    const auto start = std::chrono::steady_clock::now();
    const pid_t child = ::fork();
    if (child == 0)
    {
        // Discards the tool's CSV, which would otherwise mix with the figures; its stderr still
        // reaches the console.
        if (std::freopen ("/dev/null", "w", stdout) == nullptr)
            _exit (127);
        ::execl (BRACKMOOR_KEY_TOOL, BRACKMOOR_KEY_TOOL, "--format", "csv", "-j", jobText.c_str(), path.c_str(), static_cast<char*> (nullptr));
        // Reached only when execl fails. _exit skips the exit handlers copied from the parent, and
        // 127 makes the parent's status check fail.
        _exit (127);
    }
    int status = 0;
    rusage usage {};
    // The order matters: status and usage are filled in only once wait4 has returned this child,
    // and the exit code is meaningful only after a normal exit.
    if (child < 0 || ::wait4 (child, &status, 0, &usage) != child || ! WIFEXITED (status) || WEXITSTATUS (status) != 0)
    {
        std::fprintf (stderr, "brackmoor-key -j %d failed\n", jobs);
        std::exit (1);
    }
    Run run;
    run.seconds = std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count();
    // User plus system time over all the tool's threads, so it can exceed the wall time with -j 2.
    // For example, 6 s 500000 µs and 0 s 750000 µs give 6 + 1.25 = 7.25 s.
    run.cpuSeconds = static_cast<double> (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
                     + static_cast<double> (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1.0e6;
    run.peakKiB = usage.ru_maxrss;
    return run;
}

double loadAverage()
{
    double load[1] = { 0.0 };
    // The first sample is the one-minute average; -1 stands for a load the system did not give.
    return ::getloadavg (load, 1) == 1 ? load[0] : -1.0;
}
} // namespace

int main()
{
    juce::ScopedJuceInitialiser_GUI juceInitialiser;
    std::printf ("writing %d one-minute files…\n", fileCount);
    const auto folder = makeFolder();

    // Taken after the files are written, so that work shows in this figure, as the runs themselves
    // do in the later one.
    const double loadBefore = loadAverage();
    std::vector<Run> one, two;
    for (int round = 0; round < rounds; ++round)
    {
        one.push_back (runTool (folder, 1));
        two.push_back (runTool (folder, 2));
        std::printf ("round %d: -j 1 %.2f s (%.2f s CPU), -j 2 %.2f s (%.2f s CPU, %.1f MB peak)\n", round + 1, one.back().seconds,
                     one.back().cpuSeconds, two.back().seconds, two.back().cpuSeconds, static_cast<double> (two.back().peakKiB) / 1024.0);
    }
    const double loadAfter = loadAverage();

    // Compares wall times and needs at least one run. The two minima may come from different
    // rounds: 11.0 s and 6.6 s give a ratio of 0.60 whichever rounds they were in.
    const auto fastest = [] (const std::vector<Run>& runs) { return std::min_element (runs.begin(), runs.end(), [] (const Run& a, const Run& b) { return a.seconds < b.seconds; })->seconds; };
    // Memory takes the largest of the rounds, not the figure of the fastest run, so the target has
    // to hold for the worst one.
    long peak = 0;
    for (const auto& run : two)
        peak = std::max (peak, run.peakKiB);

    std::printf ("\n%d one-minute files (44.1 kHz stereo) on %u cores, load average %.2f before and %.2f after\n", fileCount,
                 std::thread::hardware_concurrency(), loadBefore, loadAfter);
    std::printf ("-j 1: %.2f s, -j 2: %.2f s (fastest of %d)\n", fastest (one), fastest (two), rounds);
    std::printf ("ratio -j 2 / -j 1: %.2f (target <= 0.6)\n", fastest (two) / fastest (one));
    std::printf ("peak resident memory of -j 2: %.1f MB (target < 64 MB)\n", static_cast<double> (peak) / 1024.0);
    folder.deleteRecursively();
    return 0;
}
