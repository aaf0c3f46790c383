#pragma once

// What a relay link reports about its connection to its owner (the engine).
//
// Every call carries the reporting link, the context pointer the link was
// made with, and a JSON object that the link owns and that is valid during
// the call only.  The object's single member "vantorConnectionDetail" holds
// "internalId", "host", "port", "protocol" and "path" of the connection
// target; the pausing report adds "msToNextConnectionAttempt" (ms) and
// "reason", the connected report "connectMs" (ms), the disconnected report
// "reason", the round-trip report "rtMs" (ms), "rating" (1 to 100) and
// "serverProcessingMs" (ms, floating point).
//
// Threads: calls arrive on the link's connection thread or on its queue
// ("leafQ").  A listener copies and posts; it must never wait for the
// engine's main queue, which itself waits on "leafQ" (see Leaf).

#include <nlohmann/json_fwd.hpp>

class Leaf;

class ILeafNotifications
{
public:
    virtual ~ILeafNotifications() = default;

    virtual void onLeafConnecting(Leaf* leaf, void* context, const nlohmann::json* detail) = 0;
    virtual void onLeafPausingConnectionAttempt(Leaf* leaf, void* context, const nlohmann::json* detail) = 0;
    virtual void onLeafConnected(Leaf* leaf, void* context, const nlohmann::json* detail) = 0;
    virtual void onLeafDisconnected(Leaf* leaf, void* context, const nlohmann::json* detail) = 0;
    virtual void onLeafRoundtripReport(Leaf* leaf, void* context, const nlohmann::json* detail) = 0;
};
