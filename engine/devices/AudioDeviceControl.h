#ifndef CORVEL_AUDIO_DEVICE_CONTROL_H
#define CORVEL_AUDIO_DEVICE_CONTROL_H

/* The control interface between the engine and an application-defined audio
 * device: a device whose audio the host program supplies (a microphone side it
 * writes) or consumes (a speaker side it reads).  Plain C, so that the engine's
 * public interface can include it unchanged. */

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Operations the engine sends to a host's device control callback.  A host
 * may define further values of its own; the engine sends only these. */
typedef enum
{
    /* Sent with instance id 0 when the engine opens the device; the answer is
     * the new instance id, and an answer below 1 refuses the device. */
    CorvelAudioDeviceCtlOpCreateInstance = 1,
    /* Sent when the device object goes, if both ids are above 0; answer ignored. */
    CorvelAudioDeviceCtlOpDestroyInstance = 2,
    /* The instance starts; 0 means started. */
    CorvelAudioDeviceCtlOpStart = 3,
    /* The instance stops; answer ignored. */
    CorvelAudioDeviceCtlOpStop = 4
} CorvelAudioDeviceCtlOp_t;

/* The host's device control callback: (device id, instance id, operation,
 * parameter) -> result.  The engine always passes 0 as the parameter.  Called
 * on the engine's threads; it must not wait for a host thread that may itself
 * be waiting in a speaker read. */
typedef int32_t (*CorvelAudioDeviceCtlFunc)(int16_t deviceId, int16_t instanceId, CorvelAudioDeviceCtlOp_t op,
                                            uint64_t parameter);

#ifdef __cplusplus
}
#endif

#endif
