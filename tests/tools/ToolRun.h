#pragma once

// What the tests of the command-line analyser share: music in a known key written in every format
// the tool reads, and the tool run as users run it, as a separate process.
#include "analysis/Synth.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <grp.h>
#include <map>
#include <pty.h>
#include <spawn.h>
#include <string>
#include <string_view>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace tooltest
{
struct Piece
{
    const char* name;
    int tonic;
    bool minor;
    double bpm;
    double cents = 0.0; // tuning from A4 = 440 Hz
};

inline synth::Stereo render (const Piece& piece, double rate, double seconds)
{
    const std::vector<synth::Degree> minorDegrees { { 0, synth::minor }, { 10, synth::major }, { 8, synth::major }, { 7, synth::major } };
    const std::vector<synth::Degree> majorDegrees { { 0, synth::major }, { 5, synth::major }, { 7, synth::dominantSeventh }, { 0, synth::major } };
    synth::Arrangement style;
    style.secondsPerChord = 4 * 60.0 / piece.bpm;
    style.drumLevel = 0.3;
    style.cents = piece.cents;
    return synth::progression (rate, synth::inKey (piece.tonic, piece.minor ? minorDegrees : majorDegrees), seconds, style);
}

// Runs a program found on the PATH with the given arguments and waits for it; returns its exit
// status, or -1 when it could not be run.
inline int runProgram (const std::vector<std::string>& args)
{
    std::vector<char*> argv;
    for (const auto& a : args)
        argv.push_back (const_cast<char*> (a.c_str()));
    argv.push_back (nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init (&actions);
    posix_spawn_file_actions_addopen (&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen (&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t child = 0;
    const int spawned = ::posix_spawnp (&child, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy (&actions);
    int status = 0;
    if (spawned != 0 || ::waitpid (child, &status, 0) != child || ! WIFEXITED (status))
        return -1;
    return WEXITSTATUS (status);
}

// Whether the LAME encoder (Debian package lame, which scripts/setup installs) is there to make
// MP3 files with.
inline bool haveMp3Encoder()
{
    static const bool present = runProgram ({ "lame", "--version" }) == 0;
    return present;
}

inline const char* missingMp3Encoder = "no MP3 encoder: install Debian's lame package (scripts/setup does) to test MP3 files";

// Writes the audio in the format the file's extension names: WAV, AIFF or FLAC of `bits`, Ogg
// Vorbis, or MP3 (LAME at 192 kbit/s from a 16-bit WAV). Returns the file, which does not exist
// when it could not be written.
inline juce::File writeFile (const synth::Stereo& audio, const juce::File& file, int bits = 24)
{
    file.deleteFile();
    const bool mp3 = file.hasFileExtension ("mp3");
    const auto written = mp3 ? file.getSiblingFile ("." + file.getFileNameWithoutExtension() + "-for-lame.wav") : file;
    std::unique_ptr<juce::AudioFormat> format;
    if (written.hasFileExtension ("flac"))
        format = std::make_unique<juce::FlacAudioFormat>();
    else if (written.hasFileExtension ("aiff"))
        format = std::make_unique<juce::AiffAudioFormat>();
    else if (written.hasFileExtension ("ogg"))
        format = std::make_unique<juce::OggVorbisAudioFormat>();
    else
        format = std::make_unique<juce::WavAudioFormat>();

    juce::AudioBuffer<float> buffer (2, static_cast<int> (audio.frames()));
    std::copy (audio.left.begin(), audio.left.end(), buffer.getWritePointer (0));
    std::copy (audio.right.begin(), audio.right.end(), buffer.getWritePointer (1));
    {
        auto stream = written.createOutputStream();
        std::unique_ptr<juce::AudioFormatWriter> writer (
            format->createWriterFor (stream.get(), audio.sampleRate, 2, written.hasFileExtension ("ogg") || mp3 ? 16 : bits, {}, 0));
        if (writer != nullptr)
        {
            stream.release();
            writer->writeFromAudioSampleBuffer (buffer, 0, buffer.getNumSamples());
        }
    }
    if (mp3)
    {
        runProgram ({ "lame", "--quiet", "-b", "192", written.getFullPathName().toStdString(), file.getFullPathName().toStdString() });
        written.deleteFile();
    }
    return file;
}

inline void putLittle (std::string& bytes, std::uint64_t value, int size)
{
    for (int i = 0; i < size; ++i)
        bytes += static_cast<char> ((value >> (8 * i)) & 0xff);
}

// A WAV header in front of `data`, announcing `dataSize` bytes of samples.
inline std::string wavFile (std::uint32_t rate, int bits, int channels, std::uint32_t dataSize, const std::string& data, int format = 1)
{
    const auto frameBytes = static_cast<std::uint32_t> (channels * bits / 8);
    std::string fmt;
    putLittle (fmt, static_cast<std::uint64_t> (format), 2);
    putLittle (fmt, static_cast<std::uint64_t> (channels), 2);
    putLittle (fmt, rate, 4);
    putLittle (fmt, (static_cast<std::uint64_t> (rate) * frameBytes) & 0xffffffffu, 4);
    putLittle (fmt, frameBytes, 2);
    putLittle (fmt, static_cast<std::uint64_t> (bits), 2);
    std::string body = "WAVEfmt ";
    putLittle (body, fmt.size(), 4);
    body += fmt + "data";
    putLittle (body, dataSize, 4);
    body += data;
    std::string file = "RIFF";
    putLittle (file, body.size(), 4);
    return file + body;
}

// A file of the given bytes.
inline juce::File writeBytes (const juce::File& file, const std::string& bytes)
{
    file.replaceWithData (bytes.data(), bytes.size());
    return file;
}

// The tool's JSON lines by their "file".
inline std::map<std::string, juce::var> jsonByFile (const juce::String& out)
{
    std::map<std::string, juce::var> byFile;
    for (const auto& line : juce::StringArray::fromLines (out.trim()))
    {
        const auto json = juce::JSON::parse (line);
        byFile[json["file"].toString().toStdString()] = json;
    }
    return byFile;
}

inline std::string bytesOf (const juce::File& file)
{
    juce::MemoryBlock block;
    file.loadFileAsData (block);
    return std::string (static_cast<const char*> (block.getData()), block.getSize());
}

struct Run
{
    int exitCode = -1; // -1: killed after the time limit, or crashed
    juce::String out, err;
};

// A run of the tool going on in another process; its output goes to files.
struct Started
{
    pid_t pid = -1;
    juce::File outFile, errFile;
    int terminal = -1; // the terminal's side the test reads, when standard error is a terminal
};

enum class As
{
    thisUser,
    anotherUser, // when the test runs as root, "nobody", for whom permissions hold
};

// A sanitizer build reads the suppressions files its options name when a program starts; a copy
// run as another user could not read them where the build lies in a folder only root may enter.
// Copies each into `folder` and names the copies in the options the runs inherit.
inline void shareSanitizerSuppressions (const juce::File& folder)
{
    for (const char* variable : { "ASAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS", "UBSAN_OPTIONS" })
    {
        const char* value = std::getenv (variable);
        if (value == nullptr)
            continue;
        auto options = juce::StringArray::fromTokens (value, ":", "");
        for (auto& option : options)
        {
            if (! option.startsWith ("suppressions="))
                continue;
            const juce::File original (option.fromFirstOccurrenceOf ("=", false, false));
            const auto copy = folder.getChildFile (juce::String (variable) + "-" + original.getFileName());
            if (original.copyFileTo (copy) && ::chmod (copy.getFullPathName().toRawUTF8(), 0644) == 0)
                option = "suppressions=" + copy.getFullPathName();
        }
        ::setenv (variable, options.joinIntoString (":").toRawUTF8(), 1);
    }
}

// The tool for a run as another user: the build's, or when the test runs as root a copy in a
// folder of its own that every user may enter, as the build may lie where only root may (a clone
// under /root, a private temporary folder). The folder is removed when the test program ends.
inline const std::string& toolFor (As user)
{
    struct SharedCopy
    {
        std::string folder;
        std::string tool = BRACKMOOR_KEY_TOOL;

        SharedCopy()
        {
            if (::geteuid() != 0)
                return;
            char name[] = "/tmp/brackmoor-key-tool-XXXXXX";
            if (::mkdtemp (name) == nullptr)
                return;
            folder = name;
            const auto target = juce::File (name).getChildFile ("brackmoor-key");
            if (::chmod (name, 0755) != 0 || ! juce::File (BRACKMOOR_KEY_TOOL).copyFileTo (target)
                || ::chmod (target.getFullPathName().toRawUTF8(), 0755) != 0)
                return;
            shareSanitizerSuppressions (juce::File (name));
            tool = target.getFullPathName().toStdString();
        }
        ~SharedCopy()
        {
            std::error_code ignored;
            if (! folder.empty())
                std::filesystem::remove_all (folder, ignored);
        }
    };
    static const std::string build = BRACKMOOR_KEY_TOOL;
    static const SharedCopy copy;
    return user == As::anotherUser ? copy.tool : build;
}

// Starts the tool with arguments given as bytes; standard error goes to a new pseudo-terminal
// when `onTerminal` is true. `fileHandles`, when above 0, is the most descriptors the run may have
// open (its hard limit too, which the run could otherwise raise its own to). `environment` holds
// variables (NAME=value) set for the run over those it inherits.
inline Started startTool (const std::vector<std::string>& args, As user = As::thisUser, bool onTerminal = false, rlim_t fileHandles = 0,
                          const std::vector<std::string>& environment = {})
{
    Started started;
    started.outFile = juce::File::createTempFile ("stdout.txt");
    started.errFile = juce::File::createTempFile ("stderr.txt");
    const auto outPath = started.outFile.getFullPathName().toStdString(), errPath = started.errFile.getFullPathName().toStdString();
    const auto& tool = toolFor (user);
    std::vector<char*> argv { const_cast<char*> (tool.c_str()) };
    for (const auto& a : args)
        argv.push_back (const_cast<char*> (a.c_str()));
    argv.push_back (nullptr);
    const auto nameOf = [] (std::string_view variable) { return variable.substr (0, variable.find ('=') + 1); };
    auto variables = environment;
    for (char** inherited = environ; *inherited != nullptr; ++inherited)
        if (std::none_of (environment.begin(), environment.end(), [&] (const std::string& v) { return nameOf (v) == nameOf (*inherited); }))
            variables.emplace_back (*inherited);
    std::vector<char*> envp;
    for (auto& v : variables)
        envp.push_back (v.data());
    envp.push_back (nullptr);

    int terminal = -1, side = -1;
    if (onTerminal)
    {
        winsize size {};
        size.ws_col = 100;
        size.ws_row = 30;
        if (::openpty (&terminal, &side, nullptr, nullptr, &size) != 0)
            ADD_FAILURE() << "no pseudo-terminal";
    }

    started.pid = ::fork();
    if (started.pid == 0)
    {
        const int out = ::open (outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = onTerminal ? side : ::open (errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out < 0 || err < 0 || ::dup2 (out, STDOUT_FILENO) < 0 || ::dup2 (err, STDERR_FILENO) < 0)
            ::_exit (127);
        if (user == As::anotherUser && ::geteuid() == 0 && (::setgroups (0, nullptr) != 0 || ::setgid (65534) != 0 || ::setuid (65534) != 0))
            ::_exit (127);
        // As from a shell: standard input, output and error, none of the test's own descriptors.
        ::close_range (3, ~0u, 0);
        const rlimit handles { fileHandles, fileHandles };
        if (fileHandles > 0 && ::setrlimit (RLIMIT_NOFILE, &handles) != 0)
            ::_exit (127);
        ::execve (tool.c_str(), argv.data(), envp.data());
        ::_exit (127);
    }
    if (side >= 0)
        ::close (side);
    started.terminal = terminal;
    return started;
}

// Waits for a started run to end, up to a minute, and collects its output; what the terminal
// showed, when there was one, comes as its standard error.
inline Run finish (Started& started)
{
    Run run;
    int status = 0;
    std::string shown;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (60);
    while (::waitpid (started.pid, &status, WNOHANG) == 0)
    {
        if (std::chrono::steady_clock::now() > deadline)
        {
            ::kill (started.pid, SIGKILL);
            ::waitpid (started.pid, &status, 0);
            ADD_FAILURE() << "the tool ran for more than a minute";
            break;
        }
        if (started.terminal >= 0)
        {
            char buffer[4096];
            ::fcntl (started.terminal, F_SETFL, O_NONBLOCK);
            for (ssize_t n; (n = ::read (started.terminal, buffer, sizeof buffer)) > 0;)
                shown.append (buffer, static_cast<std::size_t> (n));
        }
        std::this_thread::sleep_for (std::chrono::milliseconds (5));
    }
    if (started.terminal >= 0)
    {
        char buffer[4096];
        for (ssize_t n; (n = ::read (started.terminal, buffer, sizeof buffer)) > 0;)
            shown.append (buffer, static_cast<std::size_t> (n));
        ::close (started.terminal);
    }
    if (WIFEXITED (status))
        run.exitCode = WEXITSTATUS (status);
    run.out = started.outFile.loadFileAsString();
    run.err = started.terminal >= 0 ? juce::String::fromUTF8 (shown.data(), static_cast<int> (shown.size())) : started.errFile.loadFileAsString();
    started.outFile.deleteFile();
    started.errFile.deleteFile();
    return run;
}

// Runs the tool with arguments given as bytes, and waits for it.
inline Run runTool (const std::vector<std::string>& args, As user = As::thisUser)
{
    auto started = startTool (args, user);
    return finish (started);
}

inline Run runTool (const juce::StringArray& args)
{
    std::vector<std::string> bytes;
    for (const auto& a : args)
        bytes.push_back (a.toStdString());
    return runTool (bytes);
}

// A folder of the test's own, removed with everything in it afterwards.
class ToolTest : public ::testing::Test
{
protected:
    juce::TemporaryFile folder;
    juce::File dir;
    void SetUp() override
    {
        dir = folder.getFile();
        dir.createDirectory();
    }
    void TearDown() override
    {
        // Folders a test locked are opened again first.
        juce::Array<juce::File> folders;
        dir.findChildFiles (folders, juce::File::findDirectories, true);
        for (const auto& f : folders)
            ::chmod (f.getFullPathName().toRawUTF8(), 0755);
        ::chmod (dir.getFullPathName().toRawUTF8(), 0755);
        dir.deleteRecursively();
    }
};
} // namespace tooltest
