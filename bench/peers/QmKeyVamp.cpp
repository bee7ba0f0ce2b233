// qm-dsp's key detector (GetKeyMode with the settings of its own Vamp plug-in) as a Vamp plug-in of
// the benchmarks' own, so that a Vamp run of ours can be timed against it through the same host:
// mono input (the host mixes), a block of GetKeyMode's frame every hop, the key whenever it changes
// and the key strengths at every step. Built for the benchmarks only, never installed.
#include <qm-dsp/dsp/keydetection/GetKeyMode.h>

#include <vamp-sdk/Plugin.h>
#include <vamp-sdk/PluginAdapter.h>
#include <vamp/vamp.h>

#include <memory>
#include <vector>

namespace
{
class QmKey : public Vamp::Plugin
{
public:
    explicit QmKey (float rate) : Plugin (rate), probe (makeDetector()) {}

    std::string getIdentifier() const override { return "qm-key"; }
    std::string getName() const override { return "qm-dsp key (benchmark)"; }
    std::string getDescription() const override { return "qm-dsp's GetKeyMode for the benchmarks"; }
    std::string getMaker() const override { return "benchmark"; }
    std::string getCopyright() const override { return "GPL (qm-dsp)"; }
    int getPluginVersion() const override { return 1; }
    InputDomain getInputDomain() const override { return TimeDomain; }
    size_t getPreferredBlockSize() const override { return probe->getBlockSize(); }
    size_t getPreferredStepSize() const override { return probe->getHopSize(); }

    OutputList getOutputDescriptors() const override
    {
        OutputDescriptor key;
        key.identifier = "key";
        key.name = "Key";
        key.hasFixedBinCount = true;
        key.binCount = 1;
        key.sampleType = OutputDescriptor::OneSamplePerStep;
        OutputDescriptor strength = key;
        strength.identifier = "keystrength";
        strength.name = "Key Strength";
        strength.binCount = 24;
        return { key, strength };
    }

    bool initialise (size_t channels, size_t step, size_t block) override
    {
        if (channels != 1 || step != probe->getHopSize() || block != probe->getBlockSize())
            return false;
        frame.assign (block, 0.0);
        reset();
        return true;
    }

    void reset() override
    {
        detector = makeDetector();
        previous = -1;
    }

    FeatureSet process (const float* const* input, Vamp::RealTime) override
    {
        for (std::size_t i = 0; i < frame.size(); ++i)
            frame[i] = input[0][i];
        const int key = detector->process (frame.data());
        FeatureSet features;
        if (key != previous)
        {
            Feature f;
            f.values.push_back (static_cast<float> (key));
            features[0].push_back (f);
            previous = key;
        }
        Feature strength;
        const double* strengths = detector->getKeyStrengths();
        strength.values.assign (strengths, strengths + 24);
        features[1].push_back (strength);
        return features;
    }

    FeatureSet getRemainingFeatures() override { return {}; }

private:
    std::unique_ptr<GetKeyMode> makeDetector() const
    {
        return std::make_unique<GetKeyMode> (static_cast<int> (m_inputSampleRate + 0.5f), 440.0f, 10.0, 10.0);
    }

    std::unique_ptr<GetKeyMode> probe, detector;
    std::vector<double> frame;
    int previous = -1;
};
} // namespace

extern "C" __attribute__ ((visibility ("default"))) const VampPluginDescriptor* vampGetPluginDescriptor (unsigned int version, unsigned int index)
{
    static Vamp::PluginAdapter<QmKey> adapter;
    return version >= 1 && index == 0 ? adapter.getDescriptor() : nullptr;
}
