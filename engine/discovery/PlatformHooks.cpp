/*
 * Supplies the Linux bodies of the discovery hooks: each ignores its arguments and logs its own
 * name at fatal level through one shared message format, and the device list query yields an empty
 * string.
 */
#include "engine/discovery/PlatformHooks.hpp"

#include "runtime/Logger.hpp"

namespace
{
constexpr const char* kTag = "====CorvelInterface====";
}

void PlatformRequestBeginServiceDiscovery(const char* /*serviceType*/, void* /*context*/)
{
    LOGF(kTag, "%s not defined for this platform", "PlatformRequestBeginServiceDiscovery");
}

void PlatformRequestEndServiceDiscovery(const char* /*serviceType*/, void* /*context*/)
{
    LOGF(kTag, "%s not defined for this platform", "PlatformRequestEndServiceDiscovery");
}

std::string PlatformGetAudioDeviceList()
{
    LOGF(kTag, "%s not defined for this platform", "PlatformGetAudioDeviceList");
    return std::string();
}
