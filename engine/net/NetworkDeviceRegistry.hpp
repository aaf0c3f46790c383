#pragma once

// The engine's registry of application network devices: what the host
// registered (a descriptor and its control callback) under the id the
// registry gave it, and the factory of the transports that drive them.
//
// Threads: registration and removal come from the host's threads, transport
// creation and the name query from the engine's main queue.  One mutex
// guards the map and the id counter, so a host may register or remove a
// device while a group is joining.

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "config/DeviceDescriptors.hpp"
#include "engine/net/AppTransport.hpp"
#include "engine/net/DatagramConnections.hpp"
#include "runtime/ReferenceCountedObject.hpp"

// One registered device.  The registry holds one reference.
class RegistryNetworkDevice : public ReferenceCountedObject
{
public:
    RegistryNetworkDevice(const ConfigurationObjects::NetworkDeviceDescriptor& descriptor,
                          NetworkDeviceControl control)
        : descriptor(descriptor), control(control)
    {
    }

    ConfigurationObjects::NetworkDeviceDescriptor descriptor;
    const NetworkDeviceControl control;
    // Nothing raises it; removal warns when it is above 0.
    int32_t useCount = 0;
};

class NetworkDeviceRegistry final : public DatagramConnections::IAppTransportSource
{
public:
    // Result of a registration the descriptor refused.
    static constexpr int32_t kBadDescriptor = -2;

    NetworkDeviceRegistry() = default;
    ~NetworkDeviceRegistry() override;

    NetworkDeviceRegistry(const NetworkDeviceRegistry&) = delete;
    NetworkDeviceRegistry& operator=(const NetworkDeviceRegistry&) = delete;

    // Reads the descriptor (JSON; every key optional, a document that is not
    // an object gives every default) and stores the device under the next id:
    // the counter only moves forward, wraps from 32767 to 1 and skips ids
    // in use.  Returns the id (the counter's value), or
    // kBadDescriptor for a null, empty or non-JSON text or a key of the
    // wrong type, with nothing registered.
    int32_t registerDevice(const char* descriptorJson, NetworkDeviceControl control);
    // Removes the device; an unknown id is ignored.  Always 0.
    int32_t unregisterDevice(int16_t deviceId);
    // True when a device has this name, ignoring case.
    bool hasDevice(const char* name);
    // A copy of the device's descriptor; false when the id is not registered.
    bool descriptor(int16_t deviceId, ConfigurationObjects::NetworkDeviceDescriptor& out);
    size_t size();
    // Forgets every device and restarts the ids (the engine's initialisation).
    void clear();

    // An AppTransport for the registered device with the lowest id whose name
    // equals deviceName ignoring case; null when none does (or the name is
    // null or empty).  The caller owns the transport.
    IDatagramSocketConnection* createAppTransport(const char* deviceName, const char* name, int32_t sendKind,
                                                  IPacketReceiver* receiver, intptr_t receiverContext) override;

private:
    // The entry with the lowest id named so, or null.  _mutex held.
    RegistryNetworkDevice* findByNameLocked(const char* name);

    std::mutex _mutex;
    std::map<int16_t, RegistryNetworkDevice*> _devices;  // guarded by _mutex; one reference each
    int32_t _counter = 0;                                // guarded by _mutex
};
