// The LV2 plug-in's entry points. JUCE's LV2 client does all the work; its own entry points are
// renamed when it is built (cmake/Plugin.cmake) and wrapped here so that the plug-in also runs in
// hosts that offer few of LV2's features, such as Debian's lv2apply:
//  - a host that maps no URIs, passes no options or does not bound its block sizes gets the
//    plug-in's own URID table and a maximum block size, which JUCE's client needs to start;
//  - the two control sequences (parameter and transport messages in, parameter messages out) may
//    be left unconnected, and a host that maps no URIs cannot speak them at all: the plug-in then
//    uses sequences of its own;
//  - instances are created and destroyed on the plug-in's message thread. JUCE's client runs that
//    thread itself (the processor's timers, such as its 20 Hz duties, run there) but would create
//    and destroy the processor on the host's thread, where a timer callback could still be running
//    while the processor goes.
// Everything else goes to JUCE's client unchanged. The bundle's description says the same
// (optional features and connections, see cmake/Lv2Description.cmake).
// JUCE's message thread for plug-ins opens the display, whose declarations JUCE keeps hidden otherwise.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1
#include <juce_audio_plugin_client/juce_audio_plugin_client.h>
#include <juce_audio_plugin_client/detail/juce_LinuxMessageThread.h>

#include <lv2/atom/atom.h>
#include <lv2/buf-size/buf-size.h>
#include <lv2/core/lv2.h>
#include <lv2/instance-access/instance-access.h>
#include <lv2/options/options.h>
#include <lv2/state/state.h>
#include <lv2/ui/ui.h>
#include <lv2/urid/urid.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

extern "C" const LV2_Descriptor* brackmoorJuceLv2Descriptor (uint32_t index);
extern "C" const LV2UI_Descriptor* brackmoorJuceLv2UiDescriptor (uint32_t index);

namespace
{
// JUCE's client numbers the ports: the audio inputs and outputs (two each, the stereo layout),
// then the control sequence in and the control sequence out.
constexpr uint32_t sequenceInPort = 4;
constexpr uint32_t sequenceOutPort = 5;

// The block size the plug-in prepares for when the host names none. Such hosts are offline tools
// (lv2apply runs one sample at a time); a longer block still works, JUCE's client then grows its
// buffer.
constexpr int32_t fallbackMaxBlock = 8192;

// Room for the plug-in's own outgoing messages: five parameter changes at most per block.
constexpr std::size_t ownSequenceBytes = 16384;

// URIDs for hosts that map none: one table for the process, used while instances are created
// (JUCE's client maps every URI it needs then, never while it processes).
class UridTable
{
public:
    static UridTable& instance()
    {
        static UridTable table;
        return table;
    }

    LV2_URID_Map* mapFeature() noexcept { return &map; }

private:
    static LV2_URID mapUri (LV2_URID_Map_Handle handle, const char* uri)
    {
        auto& self = *static_cast<UridTable*> (handle);
        const std::lock_guard lock (self.mutex);
        const auto [it, added] = self.ids.try_emplace (uri, static_cast<LV2_URID> (self.ids.size() + 1));
        return it->second;
    }

    std::mutex mutex;
    std::unordered_map<std::string, LV2_URID> ids;
    LV2_URID_Map map { this, mapUri };
};

template <typename Data>
Data featureData (const LV2_Feature* const* features, const char* uri)
{
    for (auto* f = features; f != nullptr && *f != nullptr; ++f)
        if (std::strcmp ((*f)->URI, uri) == 0)
            return static_cast<Data> ((*f)->data);
    return nullptr;
}

bool hasFeature (const LV2_Feature* const* features, const char* uri)
{
    for (auto* f = features; f != nullptr && *f != nullptr; ++f)
        if (std::strcmp ((*f)->URI, uri) == 0)
            return true;
    return false;
}

const LV2_Descriptor& juceDescriptor()
{
    static const LV2_Descriptor& descriptor = *brackmoorJuceLv2Descriptor (0);
    return descriptor;
}

// One plug-in instance as the host sees it: JUCE's instance and the sequences of its own.
struct Instance
{
    LV2_Handle plugin = nullptr;
    bool hostSpeaksAtoms = false;
    bool ownSequenceOut = true;
    LV2_URID chunkType = 0;
    LV2_Atom_Sequence sequenceIn {};
    std::vector<std::uint64_t> sequenceOut = std::vector<std::uint64_t> (ownSequenceBytes / sizeof (std::uint64_t));

    LV2_Atom_Sequence* ownOut() noexcept { return reinterpret_cast<LV2_Atom_Sequence*> (sequenceOut.data()); }

    // An empty output buffer, as a host hands it over before every block.
    void resetOwnOut() noexcept
    {
        ownOut()->atom.size = static_cast<uint32_t> (ownSequenceBytes - sizeof (LV2_Atom));
        ownOut()->atom.type = chunkType;
    }
};

Instance& instanceOf (LV2_Handle handle) noexcept { return *static_cast<Instance*> (handle); }

// JUCE and the plug-in's message thread, running for as long as this exists: it outlives the
// instance it creates or destroys, so that the thread is never stopped from within itself.
struct MessageThread
{
    const juce::ScopedJuceInitialiser_GUI juce;
#if JUCE_LINUX || JUCE_BSD
    const juce::SharedResourcePointer<juce::detail::MessageThread> thread;
#endif

    // Runs fn there, the calling thread waiting (or directly when that is the calling thread: while
    // an editor is open, the host's thread that drives it is the message thread).
    template <typename Fn>
    void call (Fn fn) const
    {
        juce::MessageManager::getInstance()->callFunctionOnMessageThread (
            [] (void* f) -> void* {
                (*static_cast<Fn*> (f))();
                return nullptr;
            },
            &fn);
    }
};

LV2_Handle instantiate (const LV2_Descriptor*, double sampleRate, const char* bundlePath,
                        const LV2_Feature* const* hostFeatures)
{
    auto self = std::make_unique<Instance>();
    std::vector<const LV2_Feature*> features;
    for (auto* f = hostFeatures; f != nullptr && *f != nullptr; ++f)
        if (std::strcmp ((*f)->URI, LV2_OPTIONS__options) != 0)
            features.push_back (*f);

    auto* map = featureData<LV2_URID_Map*> (hostFeatures, LV2_URID__map);
    self->hostSpeaksAtoms = map != nullptr;
    const LV2_Feature ownMap { LV2_URID__map, UridTable::instance().mapFeature() };
    if (map == nullptr)
    {
        map = UridTable::instance().mapFeature();
        features.push_back (&ownMap);
    }

    const LV2_Feature bounded { LV2_BUF_SIZE__boundedBlockLength, nullptr };
    if (! hasFeature (hostFeatures, LV2_BUF_SIZE__boundedBlockLength))
        features.push_back (&bounded);

    // The host's options, with a maximum block size when it names none.
    const auto maxBlockKey = map->map (map->handle, LV2_BUF_SIZE__maxBlockLength);
    std::vector<LV2_Options_Option> options;
    bool hasMaxBlock = false;
    const auto* hostOptions = featureData<const LV2_Options_Option*> (hostFeatures, LV2_OPTIONS__options);
    for (auto* o = hostOptions; o != nullptr && o->key != 0; ++o)
    {
        options.push_back (*o);
        hasMaxBlock = hasMaxBlock || o->key == maxBlockKey;
    }
    if (! hasMaxBlock)
        options.push_back ({ LV2_OPTIONS_INSTANCE, 0, maxBlockKey, sizeof (fallbackMaxBlock),
                             map->map (map->handle, LV2_ATOM__Int), &fallbackMaxBlock });
    options.push_back ({ LV2_OPTIONS_INSTANCE, 0, 0, 0, 0, nullptr });
    const LV2_Feature optionsFeature { LV2_OPTIONS__options, options.data() };
    features.push_back (&optionsFeature);
    features.push_back (nullptr);

    self->chunkType = map->map (map->handle, LV2_ATOM__Chunk);
    self->sequenceIn.atom.size = sizeof (LV2_Atom_Sequence_Body);
    self->sequenceIn.atom.type = map->map (map->handle, LV2_ATOM__Sequence);
    self->resetOwnOut();

    const auto& juce = juceDescriptor();
    const MessageThread messageThread;
    messageThread.call ([&] { self->plugin = juce.instantiate (&juce, sampleRate, bundlePath, features.data()); });
    if (self->plugin == nullptr)
        return nullptr;

    juce.connect_port (self->plugin, sequenceInPort, &self->sequenceIn);
    juce.connect_port (self->plugin, sequenceOutPort, self->ownOut());
    return self.release();
}

void connectPort (LV2_Handle handle, uint32_t port, void* data)
{
    auto& self = instanceOf (handle);
    if (port == sequenceInPort || port == sequenceOutPort)
    {
        const bool own = data == nullptr || ! self.hostSpeaksAtoms;
        if (port == sequenceOutPort)
            self.ownSequenceOut = own;
        if (own)
            data = port == sequenceInPort ? static_cast<void*> (&self.sequenceIn) : static_cast<void*> (self.ownOut());
    }
    juceDescriptor().connect_port (self.plugin, port, data);
}

void activate (LV2_Handle handle) { juceDescriptor().activate (instanceOf (handle).plugin); }

void run (LV2_Handle handle, uint32_t samples)
{
    auto& self = instanceOf (handle);
    if (self.ownSequenceOut)
        self.resetOwnOut();
    juceDescriptor().run (self.plugin, samples);
}

void deactivate (LV2_Handle handle) { juceDescriptor().deactivate (instanceOf (handle).plugin); }

void cleanup (LV2_Handle handle)
{
    std::unique_ptr<Instance> self (&instanceOf (handle));
    const MessageThread messageThread;
    messageThread.call ([&] { juceDescriptor().cleanup (self->plugin); });
}

const LV2_State_Interface& juceState()
{
    static const auto& state = *static_cast<const LV2_State_Interface*> (juceDescriptor().extension_data (LV2_STATE__interface));
    return state;
}

LV2_State_Status saveState (LV2_Handle handle, LV2_State_Store_Function store, LV2_State_Handle state, uint32_t flags,
                            const LV2_Feature* const* features)
{
    return juceState().save (instanceOf (handle).plugin, store, state, flags, features);
}

LV2_State_Status restoreState (LV2_Handle handle, LV2_State_Retrieve_Function retrieve, LV2_State_Handle state,
                               uint32_t flags, const LV2_Feature* const* features)
{
    return juceState().restore (instanceOf (handle).plugin, retrieve, state, flags, features);
}

const void* extensionData (const char* uri)
{
    static const LV2_State_Interface state { saveState, restoreState };
    if (std::strcmp (uri, LV2_STATE__interface) == 0)
        return &state;
    return juceDescriptor().extension_data (uri);
}

// The editor reaches its processor through the host's instance access, which hands over the
// handle the host holds: JUCE's client is given its own instance instead.
LV2UI_Handle instantiateUi (const LV2UI_Descriptor*, const char* pluginUri, const char* bundlePath,
                            LV2UI_Write_Function write, LV2UI_Controller controller, LV2UI_Widget* widget,
                            const LV2_Feature* const* hostFeatures)
{
    std::vector<LV2_Feature> replaced;
    for (auto* f = hostFeatures; f != nullptr && *f != nullptr; ++f)
        if (std::strcmp ((*f)->URI, LV2_INSTANCE_ACCESS_URI) == 0 && (*f)->data != nullptr)
            replaced.push_back ({ LV2_INSTANCE_ACCESS_URI, instanceOf ((*f)->data).plugin });

    std::vector<const LV2_Feature*> features;
    for (auto* f = hostFeatures; f != nullptr && *f != nullptr; ++f)
        if (std::strcmp ((*f)->URI, LV2_INSTANCE_ACCESS_URI) != 0 || (*f)->data == nullptr)
            features.push_back (*f);
    for (const auto& f : replaced)
        features.push_back (&f);
    features.push_back (nullptr);

    const auto* juce = brackmoorJuceLv2UiDescriptor (0);
    return juce->instantiate (juce, pluginUri, bundlePath, write, controller, widget, features.data());
}
} // namespace

LV2_SYMBOL_EXPORT const LV2_Descriptor* lv2_descriptor (uint32_t index)
{
    if (index != 0)
        return nullptr;
    static const LV2_Descriptor descriptor { juceDescriptor().URI, instantiate, connectPort, activate, run,
                                             deactivate, cleanup, extensionData };
    return &descriptor;
}

LV2_SYMBOL_EXPORT const LV2UI_Descriptor* lv2ui_descriptor (uint32_t index)
{
    const auto* juce = brackmoorJuceLv2UiDescriptor (index);
    if (juce == nullptr)
        return nullptr;
    static const LV2UI_Descriptor descriptor { juce->URI, instantiateUi, juce->cleanup, juce->port_event,
                                               juce->extension_data };
    return &descriptor;
}
