#pragma once

// What discovery reports to its owner (the engine).  Kept apart from the
// discovery manager so that the engine's header, which many files include,
// takes the interface without the manager's sockets, maps and settings.
//
// Contract of every operation: called on the engine's main queue or on a
// fetch's own thread, under the process-wide discovery lock; texts are
// borrowed for the call only and never null.  An implementation copies what
// it keeps and posts; it never waits and never calls back into discovery
// from inside the call.
class IDiscoveryListener
{
public:
    virtual ~IDiscoveryListener() = default;
    // A talk group found in a device's or gateway's document: its id and its
    // group definition (JSON).
    virtual void onGroupAssetDiscovered(const char* id, const char* nodeJson) = 0;
    virtual void onGroupAssetRediscovered(const char* id, const char* nodeJson) = 0;
    virtual void onGroupAssetUndiscovered(const char* id, const char* nodeJson) = 0;
    // A group another engine announces (SAP/SDP): its id and description.
    virtual void onGroupDiscovered(const char* id, const char* groupJson) = 0;
    virtual void onGroupRediscovered(const char* id, const char* groupJson) = 0;
    virtual void onGroupUndiscovered(const char* id, const char* groupJson) = 0;
    // Fetched documents, handed back so that they are read on the main queue.
    virtual void onForwardKestrinQueryToActiveDiscoveryManager(const char* document) = 0;
    virtual void onForwardTrelliswareQueryToActiveDiscoveryManager(const char* first, const char* second) = 0;
};
