#pragma once

// How the engine makes and destroys a group's datagram connection: a UDP
// connection, or, when the group names an application network device, the
// transport the engine's device registry makes for it.

#include <cstdint>

#include "engine/net/IDatagramSocketConnection.hpp"

namespace DatagramConnections
{

// The engine's side of application network devices: makes the transport for
// the first registered device whose name equals deviceName ignoring case,
// or returns null when none has it.  Called on the engine's main queue.
class IAppTransportSource
{
public:
    virtual ~IAppTransportSource() = default;
    virtual IDatagramSocketConnection* createAppTransport(const char* deviceName, const char* name, int32_t sendKind,
                                                          IPacketReceiver* receiver, intptr_t receiverContext) = 0;
};

// A new connection the caller owns (destroy it with destroy below), or null.
// appTransportName null or empty: a UdpSocketConnection made with (name,
// sendKind, receiver, receiverContext).  Otherwise whatever appTransports
// makes for that name; null when appTransports is null or has no such
// device (the group logs its own failure).
IDatagramSocketConnection* create(const char* appTransportName, const char* name, int32_t sendKind,
                                  IPacketReceiver* receiver, intptr_t receiverContext,
                                  IAppTransportSource* appTransports);

// Stops the connection and deletes it; null does nothing.
void destroy(IDatagramSocketConnection* connection);

} // namespace DatagramConnections
