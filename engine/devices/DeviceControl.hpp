#pragma once

#include <cstdint>

#include "engine/devices/AudioDeviceControl.h"

class AudioEntity;

// The application-defined devices' side of the host's control callback:
// every operation names the entity's device id and instance id and passes 0
// as its parameter.
namespace DeviceControl
{

// The host's answer; `absent` when there is no callback.
int32_t send(CorvelAudioDeviceCtlFunc callback, AudioEntity& entity, CorvelAudioDeviceCtlOp_t op, int32_t absent);

// Op 2, sent only for an instance the host created (both ids above 0): a
// device whose creation the host refused has nothing to destroy.
void destroyInstance(CorvelAudioDeviceCtlFunc callback, AudioEntity& entity);

} // namespace DeviceControl
