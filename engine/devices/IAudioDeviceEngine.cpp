/*
 * Builds the default audio policy on the first call; later calls return the same object.
 */
#include "engine/devices/IAudioDeviceEngine.hpp"

#include "config/Audio.hpp"

const ConfigurationObjects::EnginePolicyAudio& IAudioDeviceEngine::defaultAudioPolicy()
{
    static const ConfigurationObjects::EnginePolicyAudio policy;
    return policy;
}
