#pragma once

// What a datagram path reports to its user.  Declared apart from the
// connection so that receivers (groups, discovery, the relay link) include
// only this.

#include <cstddef>
#include <cstdint>

class ReferencedBuffer;

// Implemented by whoever holds a datagram path.  `context` is the opaque
// value the receiver gave the path at construction, passed back unchanged
// as the first argument of every call, so that one receiver can tell its
// paths apart (groups use 0, 1 and 2).
//
// Threads: every call comes from the path's own reader thread.  Receivers
// post their work to their own queues and return quickly: the next datagram
// is not read until a call returns.  A receiver must tolerate a repeated
// disconnected report (a UDP connection reports it after each read loop and
// once more when its reader ends).
class IPacketReceiver
{
public:
    virtual ~IPacketReceiver() = default;

    // The path is up: sockets built, options set, group joined.
    virtual void onPacketReceiverConnected(intptr_t context) = 0;
    // An attempt to bring the path up failed; it tries again after a pause.
    virtual void onPacketReceiverConnectFailed(intptr_t context) = 0;
    // The path went down (or its reader ended).
    virtual void onPacketReceiverDisconnected(intptr_t context) = 0;
    // A datagram arrived.  The receiver takes over the one reference the
    // buffer holds and releases it when done.  For a UDP connection the
    // buffer's metadata area holds the sender's 128-byte socket address
    // (sockaddr_storage), unless the receiver attached that area to memory
    // of its own.
    virtual void onPacketReceived(intptr_t context, ReferencedBuffer* buffer) = 0;
    // A buffer holding one reference and a copy of the length bytes at data
    // (1 to 4096 bytes), or null to drop the datagram.  data is valid only
    // during the call.
    virtual ReferencedBuffer* allocateReceiveBuffer(intptr_t context, const uint8_t* data, size_t length) = 0;
};
