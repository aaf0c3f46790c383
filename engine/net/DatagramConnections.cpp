/*
 * Chooses the datagram path from the transport name: a text of at least one character goes to the
 * device source, anything else gives a UDP connection.
 */
#include "engine/net/DatagramConnections.hpp"

#include "engine/net/UdpSocketConnection.hpp"

namespace DatagramConnections
{

IDatagramSocketConnection* create(const char* appTransportName, const char* name, int32_t sendKind,
                                  IPacketReceiver* receiver, intptr_t receiverContext,
                                  IAppTransportSource* appTransports)
{
    if (appTransportName == nullptr || appTransportName[0] == '\0') {
        return new UdpSocketConnection(name, sendKind, receiver, receiverContext);
    }
    if (appTransports == nullptr) {
        return nullptr;
    }
    return appTransports->createAppTransport(appTransportName, name, sendKind, receiver, receiverContext);
}

void destroy(IDatagramSocketConnection* connection)
{
    if (connection == nullptr) {
        return;
    }
    // Stopping first ends the receiver calls while the derived object is still whole; deletion
    // then has no reader left.
    connection->stop();
    delete connection;
}

} // namespace DatagramConnections
