#ifndef CORVEL_NETWORK_DEVICE_CONTROL_H
#define CORVEL_NETWORK_DEVICE_CONTROL_H

/* The control interface between the engine and a network device the host
 * program carries itself: the engine's transport hands it outgoing datagrams
 * and asks it for incoming ones.  Plain C, so that the engine's public
 * interface can include it unchanged. */

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Operations the transport sends to a host's network device callback. */
enum
{
    /* 0 means the device is ready; anything else refuses the transport. */
    CorvelNetworkDeviceCtlOpStart = 0,
    /* The transport stops; answer ignored. */
    CorvelNetworkDeviceCtlOpStop = 1,
    /* buffer and size are one outgoing datagram; answer ignored. */
    CorvelNetworkDeviceCtlOpWrite = 2,
    /* buffer and size are the room for one incoming datagram; wait at most
     * the given milliseconds; answer the byte count, 0 or less for none. */
    CorvelNetworkDeviceCtlOpRead = 3
};

/* The host's network device callback: (device id, operation, parameters text
 * (always "{}"), buffer, buffer size, wait in ms, two reserved arguments that
 * are always 0) -> result.  Called from several engine threads at once: start
 * and stop from the transport's owner, write from whichever thread sends, read
 * from the transport's reader thread. */
typedef int32_t (*CorvelNetworkDeviceCtlFunc)(int16_t deviceId, int32_t operation, const char* parameters,
                                              uint8_t* buffer, size_t size, int64_t waitMs, uintptr_t reserved1,
                                              uintptr_t reserved2);

#ifdef __cplusplus
}
#endif

#endif
