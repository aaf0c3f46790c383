#pragma once

// What a relay link tells the owner of a stream registered on it (a group).
//
// Threads: every call arrives on the link's own queue ("leafQ").  An owner
// must not wait there for its own queue: the engine's main queue waits on
// "leafQ" when it starts a link or registers a stream, so an owner that
// blocked "leafQ" on the main queue would deadlock both.  Owners only copy
// and post.

#include <cstddef>
#include <cstdint>

class Leaf;

class IStreamNotifications
{
public:
    // Why a stream is not (or no longer) carried.
    enum DisconnectedReason_t : int32_t
    {
        NoReason = 0,
        // The link to the relay went down.
        NoLink = 1,
        // The owner unregistered the stream.
        Unregistered = 2,
        // The relay refused the registration with "NotAllowed".
        NotAllowed = 3,
        // The relay refused it for any other reason.
        GeneralDenial = 4,
    };

    // The reason's name as the group's connection reports carry it
    // ("NoReason" ... "GeneralDenial"); "" for a value outside the list.
    static const char* reasonText(int32_t reason);

    virtual ~IStreamNotifications() = default;

    // The relay accepted the registration of the stream with this client
    // token.
    virtual void onStreamConnected(Leaf* leaf, uint16_t clientToken) = 0;
    virtual void onStreamDisconnected(Leaf* leaf, uint16_t clientToken, DisconnectedReason_t reason) = 0;
    // The bytes of one inbound stream message, lent for the call only.
    virtual void onStreamDataReceived(Leaf* leaf, uint16_t clientToken, const uint8_t* data, size_t length) = 0;
};
