// The built Vamp library as hosts meet it: listed by Debian's vamp-simple-host and run by it on
// files, and loaded through the Vamp host SDK with and without its adapters.
#include "VampRun.h"

#include <fstream>
#include <iterator>
#include <thread>

using namespace vamptest;

namespace
{
const char* const outputNames[] = { "key", "tonic", "mode", "keystrength", "confidence", "tempo", "tempoconfidence", "globalkey", "globaltempo", "tuning", "globaltuning" };
}

TEST (VampHosts, ListsWithItsOutputsCategoryAndOneExport)
{
    const auto list = run (std::string (BRACKMOOR_SANITIZER_PRELOAD) + "vamp-simple-host --list 2>&1");
    EXPECT_NE (list.text.find ("Brackmoor Key, \"brackmoor-key\" [Brackmoor Audio]"), std::string::npos) << list.text;
    EXPECT_NE (list.text.find ("> Key and Tonality"), std::string::npos);
    for (const char* output : outputNames)
        EXPECT_NE (list.text.find (std::string ("\"") + output + "\""), std::string::npos) << output;

    EXPECT_EQ (PluginLoader::getInstance()->getPluginCategory (pluginKey), (PluginLoader::PluginCategoryHierarchy { "Key and Tonality" }));

    const auto plugin = load (44100.0, 0);
    ASSERT_NE (plugin, nullptr);
    EXPECT_EQ (plugin->getInputDomain(), Vamp::Plugin::TimeDomain);
    EXPECT_EQ (plugin->getPluginVersion(), BRACKMOOR_VERSION_NUMBER);
    EXPECT_EQ (plugin->getPreferredBlockSize(), 4096u); // a key analysis step at 44.1 kHz
    EXPECT_EQ (plugin->getPreferredStepSize(), 4096u);
    const auto outputs = plugin->getOutputDescriptors();
    ASSERT_EQ (outputs.size(), std::size (outputNames));
    for (std::size_t i = 0; i < outputs.size(); ++i)
        EXPECT_EQ (outputs[i].identifier, outputNames[i]);
    const auto& strength = outputs.at (3);
    ASSERT_EQ (strength.binNames.size(), 24u);
    EXPECT_EQ (strength.binNames.front(), "C major");
    EXPECT_EQ (strength.binNames.at (9 + 12), "A minor");

    const auto symbols = run ("nm -D --defined-only " + quoted (BRACKMOOR_VAMP_LIBRARY) + " | awk '{ print $3 }'");
    EXPECT_EQ (symbols.text, "vampGetPluginDescriptor\n");
}

// Sonic Visualiser reads the description beside the library and resolves the names of its look-ups
// (doap:download-page and the like) through the description's own prefixes: one it lacks makes
// every run of the plug-in fail there. Ours declares every prefix Debian's example library does.
TEST (VampHosts, DescriptionDeclaresThePrefixesHostsLookUpThrough)
{
    const auto read = [] (const std::filesystem::path& file) {
        std::ifstream in (file);
        return std::string (std::istreambuf_iterator<char> (in), {});
    };
    const auto ours = read (std::filesystem::path (BRACKMOOR_VAMP_LIBRARY).replace_extension (".n3"));
    const auto example = read (BRACKMOOR_VAMP_EXAMPLE_N3);
    ASSERT_FALSE (example.empty());
    std::istringstream lines (example);
    for (std::string line; std::getline (lines, line);)
    {
        if (line.rfind ("@prefix ", 0) != 0 || line.find ("plugbase:") != std::string::npos)
            continue;
        EXPECT_NE (ours.find (line.substr (0, line.find (':') + 1)), std::string::npos) << line;
    }
    for (const char* output : outputNames)
        EXPECT_NE (ours.find (std::string ("vamp:identifier       \"") + output + "\""), std::string::npos) << output;
    EXPECT_NE (ours.find ("owl:versionInfo       \"" BRACKMOOR_VERSION_TEXT "\""), std::string::npos);
}

TEST (VampHosts, SilenceGivesNoKeyNoTempoAndNoTuning)
{
    const auto folder = scratchFolder ("silence");
    const auto file = writeWav (synth::Stereo (44100.0, 8.0), 2, folder / "silence.wav");
    const auto key = simpleHost (file, "globalkey"), tempo = simpleHost (file, "globaltempo"), changes = simpleHost (file, "key");
    ASSERT_EQ (key.size(), 1u);
    ASSERT_EQ (tempo.size(), 1u);
    EXPECT_EQ (key[0].value, 0.0f);
    EXPECT_EQ (key[0].label, "none yet");
    EXPECT_EQ (tempo[0].value, 0.0f);
    ASSERT_EQ (changes.size(), 1u); // "none yet" at the start, and no change after
    EXPECT_EQ (changes[0].value, 0.0f);
    EXPECT_TRUE (simpleHost (file, "tuning").empty());
    EXPECT_TRUE (simpleHost (file, "globaltuning").empty());
    std::filesystem::remove_all (folder);
}

TEST (VampHosts, RefusesWhatItCannotAnalyseAtInitialise)
{
    struct Case
    {
        double rate;
        std::size_t channels, step, block;
    };
    for (const auto& c : { Case { 4000.0, 2, 1024, 1024 }, Case { 7999.0, 1, 1024, 1024 }, Case { 800000.0, 2, 1024, 1024 },
                           Case { 44100.0, 9, 4096, 4096 }, Case { 44100.0, 2, 2048, 1024 } })
    {
        SCOPED_TRACE (std::to_string (c.rate) + " Hz, " + std::to_string (c.channels) + " channels, step " + std::to_string (c.step));
        const auto plugin = load (c.rate, 0);
        ASSERT_NE (plugin, nullptr);
        EXPECT_FALSE (plugin->initialise (c.channels, c.step, c.block));
    }
    EXPECT_NE (load (4000.0, 0)->getDescription().find ("8000 to 768000 Hz"), std::string::npos);
    // Up to eight channels are taken, every one heard; the host SDK's channel adapter mixes more down.
    EXPECT_TRUE (load (44100.0, 0)->initialise (8, 4096, 4096));
    EXPECT_TRUE (load (44100.0, PluginLoader::ADAPT_ALL)->initialise (9, 4096, 4096));
}

TEST (VampHosts, ResetAndConcurrentInstancesGiveTheSameFeaturesToTheBit)
{
    const auto audio = render ({ 9, true, 96.0 }, 44100.0, 20.0);
    const auto plugin = load (44100.0, PluginLoader::ADAPT_ALL);
    ASSERT_TRUE (plugin->initialise (2, 1024, 1024));
    const auto first = runThrough (*plugin, audio, 2, 1024, 1024);
    ASSERT_EQ (first.size(), std::size (outputNames));
    EXPECT_GT (first.at ("keystrength").size(), 200u);
    plugin->reset();
    EXPECT_TRUE (sameFeatures (runThrough (*plugin, audio, 2, 1024, 1024), first));

    // Loaded one after the other, as hosts load plug-ins on one thread, then run at once.
    std::vector<std::unique_ptr<Vamp::Plugin>> instances;
    for (int i = 0; i < 3; ++i)
    {
        instances.push_back (load (44100.0, PluginLoader::ADAPT_ALL));
        ASSERT_TRUE (instances.back()->initialise (2, 1024, 1024));
    }
    std::vector<Features> results (instances.size());
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < instances.size(); ++i)
        threads.emplace_back ([&, i] { results[i] = runThrough (*instances[i], audio, 2, 1024, 1024); });
    for (auto& t : threads)
        t.join();
    for (const auto& result : results)
        EXPECT_TRUE (sameFeatures (result, first));
}
