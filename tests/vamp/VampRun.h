#pragma once

// What the Vamp plug-in's tests share: the built library loaded through the Vamp host SDK's
// PluginLoader as Sonic Visualiser and Audacity load plug-ins (VAMP_PATH names the build's folder),
// Debian's vamp-simple-host and brackmoor-key run as separate processes, and audio written as
// 32-bit float WAV files, which every reader decodes to the same samples.
#include "analysis/Synth.h"

#include <vamp-hostsdk/PluginLoader.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <vector>

namespace vamptest
{
inline const std::string pluginKey = "brackmoor-key:brackmoor-key";

// A chord progression in a key with bass and drums, as the tool's tests use, played `cents` off
// the 440 Hz grid.
struct Piece
{
    int tonic;
    bool minor;
    double bpm;
    double cents = 0.0;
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

inline std::string keyName (const Piece& p)
{
    static const char* names[] = { "C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B" };
    return std::string (names[p.tonic]) + (p.minor ? " minor" : " major");
}

using Vamp::HostExt::PluginLoader;
using Features = std::map<std::string, Vamp::Plugin::FeatureList>; // by output identifier

inline std::unique_ptr<Vamp::Plugin> load (double rate, int adapters)
{
    return std::unique_ptr<Vamp::Plugin> (PluginLoader::getInstance()->loadPlugin (pluginKey, static_cast<float> (rate), adapters));
}

// Runs audio through an initialised plug-in as hosts do: blocks of `block` frames every `step`
// frames from frame 0 until a block starts past the end, the missing frames as silence. `channels`
// 1 takes the left channel alone.
// The stereo music goes to channels `music` and `music` + 1 (a mono run takes its left channel);
// any other channel is silent.
inline const std::vector<float>* channelSource (const synth::Stereo& audio, std::size_t channel, std::size_t music)
{
    if (channel == music)
        return &audio.left;
    return channel == music + 1 ? &audio.right : nullptr;
}

inline Features runThrough (Vamp::Plugin& plugin, const synth::Stereo& audio, std::size_t channels, std::size_t step, std::size_t block,
                            std::size_t music = 0)
{
    const auto outputs = plugin.getOutputDescriptors();
    Features features;
    const auto collect = [&] (const Vamp::Plugin::FeatureSet& set) {
        for (const auto& [index, list] : set)
            for (const auto& f : list)
                features[outputs.at (static_cast<std::size_t> (index)).identifier].push_back (f);
    };

    std::vector<std::vector<float>> buffers (channels, std::vector<float> (block));
    std::vector<const float*> pointers;
    for (const auto& b : buffers)
        pointers.push_back (b.data());
    for (std::size_t start = 0; start < audio.frames(); start += step)
    {
        for (std::size_t c = 0; c < channels; ++c)
        {
            const auto* source = channelSource (audio, c, music);
            for (std::size_t i = 0; i < block; ++i)
                buffers[c][i] = source != nullptr && start + i < audio.frames() ? (*source)[start + i] : 0.0f;
        }
        const auto time = Vamp::RealTime::frame2RealTime (static_cast<long> (start), static_cast<unsigned int> (audio.sampleRate));
        collect (plugin.process (pointers.data(), time));
    }
    collect (plugin.getRemainingFeatures());
    return features;
}

inline bool sameFeatures (const Features& a, const Features& b)
{
    const auto same = [] (const Vamp::Plugin::Feature& x, const Vamp::Plugin::Feature& y) {
        return x.hasTimestamp == y.hasTimestamp && x.timestamp == y.timestamp && x.hasDuration == y.hasDuration
               && (! x.hasDuration || x.duration == y.duration) && x.values == y.values && x.label == y.label;
    };
    if (a.size() != b.size())
        return false;
    for (const auto& [output, list] : a)
    {
        const auto other = b.find (output);
        if (other == b.end() || other->second.size() != list.size())
            return false;
        for (std::size_t i = 0; i < list.size(); ++i)
            if (! same (list[i], other->second[i]))
                return false;
    }
    return true;
}

// Writes a 32-bit float WAV file of one channel (the left) or both.
inline std::filesystem::path writeWav (const synth::Stereo& audio, int channels, const std::filesystem::path& file, std::size_t music = 0)
{
    std::ofstream out (file, std::ios::binary);
    const auto put = [&out] (std::uint32_t value, int bytes) {
        for (int i = 0; i < bytes; ++i)
            out.put (static_cast<char> ((value >> (8 * i)) & 0xff));
    };
    const auto rate = static_cast<std::uint32_t> (audio.sampleRate);
    const auto dataBytes = static_cast<std::uint32_t> (audio.frames() * static_cast<std::size_t> (channels) * 4);
    out.write ("RIFF", 4);
    put (36 + dataBytes, 4);
    out.write ("WAVEfmt ", 8);
    put (16, 4);
    put (3, 2); // IEEE float
    put (static_cast<std::uint32_t> (channels), 2);
    put (rate, 4);
    put (rate * static_cast<std::uint32_t> (channels) * 4, 4);
    put (static_cast<std::uint32_t> (channels) * 4, 2);
    put (32, 2);
    out.write ("data", 4);
    put (dataBytes, 4);
    const float silence = 0.0f;
    for (std::size_t i = 0; i < audio.frames(); ++i)
        for (std::size_t c = 0; c < static_cast<std::size_t> (channels); ++c)
        {
            const auto* source = channelSource (audio, c, music);
            out.write (reinterpret_cast<const char*> (source != nullptr ? &(*source)[i] : &silence), 4);
        }
    return file;
}

// A folder of the test's own under the build's temporary folder, emptied.
inline std::filesystem::path scratchFolder (const std::string& name)
{
    const auto folder = std::filesystem::temp_directory_path() / ("brackmoor-vamp-" + name + "-" + std::to_string (::getpid()));
    std::filesystem::remove_all (folder);
    std::filesystem::create_directories (folder);
    return folder;
}

struct Output
{
    int status = -1;
    std::string text;
};

// Runs a shell command line and collects its standard output.
inline Output run (const std::string& command)
{
    Output result;
    FILE* pipe = ::popen (command.c_str(), "r");
    if (pipe == nullptr)
        return result;
    char buffer[4096];
    while (const auto n = std::fread (buffer, 1, sizeof buffer, pipe))
        result.text.append (buffer, n);
    const int status = ::pclose (pipe);
    result.status = WIFEXITED (status) ? WEXITSTATUS (status) : -1;
    return result;
}

inline std::string quoted (const std::string& text)
{
    std::string q = "'";
    for (const char c : text)
        q += c == '\'' ? std::string ("'\\''") : std::string (1, c);
    return q + "'";
}

// The text after `prefix` on the first line that starts with it, or empty.
inline std::string lineAfter (const std::string& text, const std::string& prefix)
{
    std::istringstream lines (text);
    for (std::string line; std::getline (lines, line);)
        if (line.rfind (prefix, 0) == 0)
            return line.substr (prefix.size());
    return {};
}

// One feature as vamp-simple-host prints it: " 1.234: 9 A minor" (or "0.0, 32.4: ..." with a
// duration).
struct Printed
{
    std::string time;
    float value = 0.0f;
    std::string label;
};

// vamp-simple-host's features of one output of the plug-in for a file.
inline std::vector<Printed> simpleHost (const std::filesystem::path& file, const std::string& output)
{
    const auto out = run (std::string (BRACKMOOR_SANITIZER_PRELOAD) + "vamp-simple-host " + quoted (pluginKey + ":" + output) + " "
                          + quoted (file.string()) + " 2>/dev/null");
    EXPECT_EQ (out.status, 0) << output << " of " << file;
    std::vector<Printed> printed;
    std::istringstream lines (out.text);
    for (std::string line; std::getline (lines, line);)
    {
        const auto colon = line.find (": ");
        if (colon == std::string::npos)
            continue;
        Printed p;
        p.time = line.substr (0, colon);
        std::istringstream rest (line.substr (colon + 2));
        rest >> p.value;
        std::getline (rest >> std::ws, p.label);
        printed.push_back (p);
    }
    return printed;
}
} // namespace vamptest
