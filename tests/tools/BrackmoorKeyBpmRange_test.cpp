// --bpm-range LOW-HIGH: the tempo in every report format, in the timeline and in the BPM tag is the
// detected tempo doubled or halved into the range; without the option it is the detected tempo.
#include "ToolRun.h"

#include <algorithm>
#include <cmath>

namespace
{
using namespace tooltest;

class BpmRange : public tooltest::ToolTest
{
};

// The tempo in a text report's "Tempo:" line, 0 when there is none.
double textBpm (const juce::String& out)
{
    const auto line = out.fromFirstOccurrenceOf ("Tempo:", false, false).upToFirstOccurrenceOf ("\n", false, false).trim();
    return line.upToFirstOccurrenceOf (" BPM", false, false).getDoubleValue();
}
} // namespace

TEST_F (BpmRange, TheTempoIsFoldedIntoTheRangeInEveryFormatAndTag)
{
    const auto file = writeFile (render ({ "A minor", 9, true, 96.0 }, 44100.0, 25.0), dir.getChildFile ("song.wav")).getFullPathName().toStdString();

    auto run = runTool (std::vector<std::string> { "--json", file });
    ASSERT_EQ (run.exitCode, 0) << run.err;
    const double detected = juce::JSON::parse (run.out)["tempo"]["bpm"];
    ASSERT_NEAR (detected, 96.0, 0.5) << run.out;

    // The range, and how many octaves the detected tempo moves into it.
    const struct
    {
        const char* range;
        int octaves;
    } cases[] = {
        { "70-140", 0 },  { "85-170", 0 },  { "40-80", -1 }, { "100-200", 1 },
        { "150-300", 1 }, { "300-700", 2 }, { "20-45", -2 }, { "1.5-1000", 0 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.range);
        const double expected = detected * std::exp2 (c.octaves);
        const double tolerance = 0.1 * std::max (1.0, std::exp2 (c.octaves)); // reports round to a tenth

        run = runTool (std::vector<std::string> { "--json", "--timeline", "12", "--bpm-range", c.range, "--write-tags", "--dry-run", file });
        ASSERT_EQ (run.exitCode, 0) << run.err;
        const auto json = juce::JSON::parse (run.out);
        EXPECT_NEAR (static_cast<double> (json["tempo"]["bpm"]), expected, tolerance);
        EXPECT_NEAR (static_cast<double> (json["tempo"]["half"]), expected / 2.0, tolerance);
        const auto& timeline = json["timeline"];
        ASSERT_EQ (timeline.size(), 2);
        for (int i = 0; i < 2; ++i) // the same octave, however much history there was
            EXPECT_NEAR (static_cast<double> (timeline[i]["tempo"]["bpm"]) / expected, 1.0, 0.02) << i;
        EXPECT_NEAR (json["tags"]["fields"]["TBPM"].toString().getIntValue(), expected, 1.0) << run.out;

        run = runTool (std::vector<std::string> { "--format", "csv", "--bpm-range=" + std::string (c.range), file });
        ASSERT_EQ (run.exitCode, 0) << run.err;
        const auto row = juce::StringArray::fromTokens (juce::StringArray::fromLines (run.out.trim())[1], ",", "\"");
        EXPECT_NEAR (row[5].getDoubleValue(), expected, tolerance) << run.out;

        run = runTool (std::vector<std::string> { "--bpm-range", c.range, file });
        ASSERT_EQ (run.exitCode, 0) << run.err;
        EXPECT_NEAR (textBpm (run.out), expected, tolerance) << run.out;
    }

    // Music with no tempo has none to fold.
    synth::Stereo quiet (44100.0, 8.0);
    const auto silence = writeFile (quiet, dir.getChildFile ("silence.wav")).getFullPathName().toStdString();
    run = runTool (std::vector<std::string> { "--json", "--bpm-range", "70-140", silence });
    ASSERT_EQ (run.exitCode, 0) << run.err;
    EXPECT_TRUE (juce::JSON::parse (run.out)["tempo"].isVoid()) << run.out;
}

// A range some tempo cannot be folded into, or that is not two numbers, is a usage error.
TEST_F (BpmRange, RangesThatCannotHoldEveryTempoAreUsageErrors)
{
    const auto file = writeFile (render ({ "A minor", 9, true, 96.0 }, 44100.0, 8.0), dir.getChildFile ("song.wav")).getFullPathName().toStdString();
    for (const auto* range : { "100-150", "0-100", "120-60", "70", "70-", "-140", "70-140-280", "seventy-140", "-5-10", "1e2-300",
                               "70 -140", "600-1200", "", "nan-inf" })
    {
        const auto run = runTool (std::vector<std::string> { "--bpm-range", range, file });
        EXPECT_EQ (run.exitCode, 2) << range;
        EXPECT_TRUE (run.err.startsWith ("brackmoor-key: --bpm-range needs LOW-HIGH in BPM")) << range << ": " << run.err;
        EXPECT_EQ (run.out, "") << range;
    }
    EXPECT_EQ (runTool (std::vector<std::string> { file, "--bpm-range" }).exitCode, 2);
    for (const auto* range : { "70-140", "85-170", "0.5-1", "500-1000" })
        EXPECT_EQ (runTool (std::vector<std::string> { "--bpm-range", range, file }).exitCode, 0) << range;
}
