/*
 * Passes device operations to the host's control callback; destroyInstance goes through send, so a
 * null callback is handled in one place.
 */
#include "engine/devices/DeviceControl.hpp"

#include "engine/audio/AudioEntity.hpp"

namespace DeviceControl
{

int32_t send(CorvelAudioDeviceCtlFunc callback, AudioEntity& entity, CorvelAudioDeviceCtlOp_t op, int32_t absent)
{
    if (callback == nullptr) {
        return absent;
    }
    return callback(static_cast<int16_t>(entity.getDeviceId()), static_cast<int16_t>(entity.getInstanceId()), op, 0);
}

void destroyInstance(CorvelAudioDeviceCtlFunc callback, AudioEntity& entity)
{
    if (entity.getDeviceId() > 0 && entity.getInstanceId() > 0) {
        // The host's answer is dropped, so the 0 for absent has no effect.
        send(callback, entity, CorvelAudioDeviceCtlOpDestroyInstance, 0);
    }
}

} // namespace DeviceControl
