#include "vamp/KeyVampPlugin.h"

#include <vamp-sdk/PluginAdapter.h>
#include <vamp/vamp.h>

// The library's one entry point: hosts ask it for each plug-in by index.
extern "C" __attribute__ ((visibility ("default"))) const VampPluginDescriptor* vampGetPluginDescriptor (unsigned int version, unsigned int index)
{
    static Vamp::PluginAdapter<KeyVampPlugin> adapter;
    if (version < 1 || index != 0)
        return nullptr;
    return adapter.getDescriptor();
}
