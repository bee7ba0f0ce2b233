// The built LV2 module loaded by a minimal host of the test's own, which offers only some of the
// features LV2 hosts may leave out (URID mapping, options with a maximum block size, bounded block
// lengths) and leaves the control sequences unconnected or connects them: the plug-in starts in
// every case, passes blocks of changing sizes through bit for bit (non-finite samples as 0) and
// saves a state that a second instance restores.
#include <lv2/atom/atom.h>
#include <lv2/buf-size/buf-size.h>
#include <lv2/core/lv2.h>
#include <lv2/options/options.h>
#include <lv2/state/state.h>
#include <lv2/urid/urid.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <dlfcn.h>
#include <limits>
#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace
{
// Numbers URIs from 1 upwards in the order they are first asked for, because LV2 reserves 0 for
// "no id". The feature struct holds this object's address as its handle, so a copied or moved map
// would still write into the old one.
class UridMap
{
public:
    LV2_URID_Map feature { this, [] (LV2_URID_Map_Handle self, const char* uri) {
                              auto& ids = static_cast<UridMap*> (self)->ids;
                              // The size is read before the insertion, so the first URI gets 1 and
                              // the second 2; try_emplace leaves a known URI alone and returns its
                              // earlier number.
                              return ids.try_emplace (uri, static_cast<LV2_URID> (ids.size() + 1)).first->second;
                          } };

private:
    std::map<std::string, LV2_URID> ids;
};

const LV2_Descriptor& descriptor()
{
    // Loaded once per process on first use and kept loaded, so the descriptor stays valid for all
    // cases. RTLD_NOW resolves every symbol here rather than in the middle of a run.
    static void* module = ::dlopen (BRACKMOOR_LV2_BINARY, RTLD_NOW | RTLD_LOCAL);
    EXPECT_NE (module, nullptr) << ::dlerror();
    const auto entry = reinterpret_cast<LV2_Descriptor_Function> (::dlsym (module, "lv2_descriptor"));
    return *entry (0);
}

struct Offer
{
    const char* name;
    // The first three choose entries of the feature array; sequences instead decides whether ports
    // 4 and 5 get buffers.
    bool map, options, bounded, sequences;
};

void PrintTo (const Offer& offer, std::ostream* out)
{
    *out << offer.name;
}

// A host with what the case offers.
struct Host
{
    // The feature array points at this object's own members, so a Host must stay where it was
    // built and outlive the instances made from it.
    explicit Host (const Offer& o) : offer (o)
    {
        if (offer.map)
            features.push_back (&mapFeature);
        if (offer.options)
        {
            // The value is passed by address, and the entry with key 0 and a null value ends the
            // list.
            options = { { LV2_OPTIONS_INSTANCE, 0, urids.feature.map (&urids, LV2_BUF_SIZE__maxBlockLength), sizeof (maxBlock),
                          urids.feature.map (&urids, LV2_ATOM__Int), &maxBlock },
                        { LV2_OPTIONS_INSTANCE, 0, 0, 0, 0, nullptr } };
            // Taken only after the assignment above, which allocates the storage this points to.
            optionsFeature.data = options.data();
            features.push_back (&optionsFeature);
        }
        if (offer.bounded)
            features.push_back (&boundedFeature);
        // LV2 feature arrays end with a null pointer; with nothing offered it is the only entry,
        // so the plug-in still receives an array.
        features.push_back (nullptr);
    }

    LV2_Handle instantiate() const
    {
        return descriptor().instantiate (&descriptor(), 48000.0, BRACKMOOR_LV2_BUNDLE "/", features.data());
    }

    // Sequences the host connects when it speaks them: an empty one in, room for messages out.
    void connectSequences (LV2_Handle plugin)
    {
        // An atom's size leaves out its own header, so a sequence without events is just the size
        // of its body.
        sequenceIn.atom = { sizeof (LV2_Atom_Sequence_Body), urids.feature.map (&urids, LV2_ATOM__Sequence) };
        // 64-bit elements give the 8-byte alignment atoms need; 4096 of them make 32768 bytes. The
        // atom written at the front announces what is left after its 8-byte header, 32760.
        sequenceOut.resize (4096);
        auto* out = reinterpret_cast<LV2_Atom*> (sequenceOut.data());
        *out = { static_cast<uint32_t> (sequenceOut.size() * sizeof (std::uint64_t) - sizeof (LV2_Atom)),
                 urids.feature.map (&urids, LV2_ATOM__Chunk) };
        descriptor().connect_port (plugin, 4, &sequenceIn);
        descriptor().connect_port (plugin, 5, sequenceOut.data());
    }

    Offer offer;
    UridMap urids;
    // Equals the length of the test's buffers and its largest block.
    int32_t maxBlock = 1024;
    std::vector<LV2_Options_Option> options;
    LV2_Feature mapFeature { LV2_URID__map, &urids.feature };
    LV2_Feature optionsFeature { LV2_OPTIONS__options, nullptr };
    LV2_Feature boundedFeature { LV2_BUF_SIZE__boundedBlockLength, nullptr };
    std::vector<const LV2_Feature*> features;
    LV2_Atom_Sequence sequenceIn {};
    std::vector<std::uint64_t> sequenceOut;
};

class Lv2MinimalHost : public ::testing::TestWithParam<Offer>
{
};

// One property the plug-in stores, as a host keeps it.
struct Stored
{
    uint32_t key = 0, type = 0;
    std::string value;
};
} // namespace

TEST_P (Lv2MinimalHost, StartsPassesAudioThroughAndSavesItsState)
{
    Host host (GetParam());
    const auto& lv2 = descriptor();
    LV2_Handle plugin = host.instantiate();
    ASSERT_NE (plugin, nullptr);

    // As lilv does after instantiating: every port connected to nothing, then those the host uses.
    for (uint32_t port = 0; port < 9; ++port)
        lv2.connect_port (plugin, port, nullptr);
    // Latency starts at -1 so that the later check for 0 passes only if the plug-in wrote the
    // port.
    float in[2][1024], out[2][1024], latency = -1.0f, enabled = 1.0f, freeWheeling = 0.0f;
    for (uint32_t c = 0; c < 2; ++c)
    {
        lv2.connect_port (plugin, c, in[c]);
        lv2.connect_port (plugin, 2 + c, out[c]);
    }
    lv2.connect_port (plugin, 6, &latency);
    lv2.connect_port (plugin, 7, &freeWheeling);
    lv2.connect_port (plugin, 8, &enabled);
    if (GetParam().sequences)
        host.connectSequences (plugin);
    lv2.activate (plugin);

    // The last two, a subnormal and negative zero, are finite and so must come back with their
    // exact bits.
    const float specials[] = { std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                               -std::numeric_limits<float>::infinity(), 1e-42f, -0.0f };
    int block = 0;
    for (const uint32_t n : { 1024u, 1u, 173u, 1024u, 64u, 512u, 1023u })
    {
        for (int c = 0; c < 2; ++c)
            for (uint32_t j = 0; j < n; ++j)
                in[c][j] = std::sin (0.01f * static_cast<float> (j + 7 * static_cast<uint32_t> (c)));
        // Alternates the channel and cycles through the five values: block 0 puts NaN at sample
        // 512 of channel 0, block 1 infinity at sample 0 of channel 1, and block 5 starts over
        // with NaN in channel 1.
        in[block % 2][n / 2] = specials[block % 5];
        lv2.run (plugin, n);
        for (int c = 0; c < 2; ++c)
            for (uint32_t j = 0; j < n; ++j)
            {
                const float expected = std::isfinite (in[c][j]) ? in[c][j] : 0.0f;
                // Compares bytes because == would accept 0.0 in place of -0.0.
                ASSERT_EQ (std::memcmp (&out[c][j], &expected, sizeof expected), 0)
                    << "block " << block << " of " << n << ", channel " << c << ", sample " << j;
            }
        EXPECT_EQ (latency, 0.0f);
        ++block;
    }

    // The state a host stores, restored into a second instance and stored again, is the same.
    const auto* state = static_cast<const LV2_State_Interface*> (lv2.extension_data (LV2_STATE__interface));
    ASSERT_NE (state, nullptr);
    const auto store = [] (LV2_State_Handle handle, uint32_t key, const void* value, size_t size, uint32_t type, uint32_t) {
        // Copies the bytes with their explicit size, so the property outlives the call and may
        // contain zero bytes.
        static_cast<std::vector<Stored>*> (handle)->push_back ({ key, type, std::string (static_cast<const char*> (value), size) });
        return LV2_STATE_SUCCESS;
    };
    std::vector<Stored> saved, again;
    ASSERT_EQ (state->save (plugin, store, &saved, LV2_STATE_IS_POD, nullptr), LV2_STATE_SUCCESS);
    ASSERT_FALSE (saved.empty());

    // Comes from the same host, so both instances share one URI numbering and the stored keys keep
    // their meaning.
    LV2_Handle second = host.instantiate();
    ASSERT_NE (second, nullptr);
    const auto retrieve = [] (LV2_State_Handle handle, uint32_t key, size_t* size, uint32_t* type, uint32_t* flags) -> const void* {
        for (const auto& s : *static_cast<const std::vector<Stored>*> (handle))
            if (s.key == key)
            {
                *size = s.value.size();
                *type = s.type;
                *flags = LV2_STATE_IS_POD;
                // Points into the saved list, which must stay unchanged while restore runs.
                return s.value.data();
            }
        // Null tells the plug-in that the property was not stored.
        return nullptr;
    };
    EXPECT_EQ (state->restore (second, retrieve, &saved, 0, nullptr), LV2_STATE_SUCCESS);
    ASSERT_EQ (state->save (second, store, &again, LV2_STATE_IS_POD, nullptr), LV2_STATE_SUCCESS);
    ASSERT_EQ (again.size(), saved.size());
    // Both lists have a first entry here: saved was checked not to be empty and the sizes match.
    EXPECT_EQ (again.front().value, saved.front().value);

    // Only the first instance was activated, so the second goes straight to cleanup.
    lv2.deactivate (plugin);
    lv2.cleanup (plugin);
    lv2.cleanup (second);
}

// Options are offered only together with the map, since their keys and types are mapped ids. The
// names become part of the test names, where GoogleTest wants them unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P (Offers, Lv2MinimalHost,
                          ::testing::Values (Offer { "Nothing", false, false, false, false },
                                             Offer { "MapOnlySequencesLeftOut", true, false, false, false },
                                             Offer { "MapAndOptionsSequencesLeftOut", true, true, true, false },
                                             Offer { "Everything", true, true, true, true }),
                          [] (const auto& info) { return std::string (info.param.name); });
