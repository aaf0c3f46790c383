#pragma once

// One entry of the engine's audio device registry, for the engine's own
// files only: the registry map holds one reference on each entry and the
// registry lock guards every field.

#include "engine/Engine.hpp"

#include "config/DeviceDescriptors.hpp"
#include "runtime/ReferenceCountedObject.hpp"

struct Engine::RegistryAudioDevice : public ReferenceCountedObject
{
    ConfigurationObjects::AudioDeviceDescriptor descriptor;
    // The host's control function; empty for entries the engine enumerates.
    CorvelAudioDeviceCtlFunc controlCallback = nullptr;
    int32_t useCount = 0;
};
