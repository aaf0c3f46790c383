#pragma once

// Platform hooks that discovery calls when a service type would have to be
// browsed by the platform (and an audio device list query no part of this
// system calls).  Linux has no such platform service: each hook says so at
// fatal level and does nothing else.

#include <string>

// serviceType: the DNS-SD type text; context: opaque to the hook.
void PlatformRequestBeginServiceDiscovery(const char* serviceType, void* context);
void PlatformRequestEndServiceDiscovery(const char* serviceType, void* context);
// Always empty here.
std::string PlatformGetAudioDeviceList();
