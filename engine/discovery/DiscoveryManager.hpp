#pragma once

// Discovery of groups and services on the local network (SSDP, SAP/SDP,
// Kestrin, Cistech, TrellisWare) and advertising of the engine's own groups.
// The engine holds one reference, configures it from the policy's discovery
// section at start and drives its housekeeping.  The protocol methods join
// this class with their codecs; today it keeps its configuration and state.
//
// Thread safety: configured, started, stopped and driven on the engine's
// main queue.

#include "runtime/PooledPacket.hpp"
#include "runtime/ReferenceCountedObject.hpp"

#include "config/Discovery.hpp"

#include <atomic>
#include <cstdint>
#include <string>

class TaskExecutor;

// What discovery reports to the engine.  Texts are borrowed for the call.
class IDiscoveryListener
{
public:
    virtual ~IDiscoveryListener() = default;
    virtual void onGroupAssetDiscovered(const char* id, const char* nodeJson) = 0;
    virtual void onGroupAssetRediscovered(const char* id, const char* nodeJson) = 0;
    virtual void onGroupAssetUndiscovered(const char* id, const char* nodeJson) = 0;
    virtual void onGroupDiscovered(const char* id, const char* groupJson) = 0;
    virtual void onGroupRediscovered(const char* id, const char* groupJson) = 0;
    virtual void onGroupUndiscovered(const char* id, const char* groupJson) = 0;
    virtual void onForwardKestrinQueryToActiveDiscoveryManager(const char* document) = 0;
    virtual void onForwardTrelliswareQueryToActiveDiscoveryManager(const char* first, const char* second) = 0;
};

class DiscoveryManager : public ReferenceCountedObject
{
public:
    static constexpr const char* kTag = "DiscoveryManager";

    // An idle manager.
    DiscoveryManager();

    // Lent; must outlive the manager's use of them.
    void setTaskExecutor(TaskExecutor* executor) { _executor = executor; }
    void setPacketAllocator(IPooledPacket::IAllocator* allocator) { _allocator = allocator; }
    void setListener(IDiscoveryListener* listener) { _listener = listener; }
    void setNodeId(const std::string& nodeId) { _nodeId = nodeId; }
    void setToolDescription(const std::string& text) { _toolDescription = text; }
    // Seconds between multicast rejoins of the discovery sockets.
    void setMulticastRejoinSecs(int32_t secs) { _multicastRejoinSecs = secs; }

    // Takes the policy's discovery section; true when discovery may start.
    bool configure(const ConfigurationObjects::DiscoveryConfiguration& configuration);
    void start();
    // Closes what start opened and forgets what was discovered.
    void stop();
    // Ageing and periodic advertising; the engine calls it at most every 10 s.
    void performHouseKeeping();

    bool isRunning() const { return _running.load(std::memory_order_acquire); }
    uint64_t housekeepingPasses() const { return _housekeepingPasses.load(std::memory_order_acquire); }
    const std::string& nodeId() const { return _nodeId; }
    const std::string& toolDescription() const { return _toolDescription; }
    int32_t multicastRejoinSecs() const { return _multicastRejoinSecs; }
    const ConfigurationObjects::DiscoveryConfiguration& configuration() const { return _configuration; }

protected:
    ~DiscoveryManager() override;

private:
    // Lent to us.
    TaskExecutor* _executor = nullptr;
    IPooledPacket::IAllocator* _allocator = nullptr;
    IDiscoveryListener* _listener = nullptr;

    // State.
    ConfigurationObjects::DiscoveryConfiguration _configuration;
    std::string _nodeId;
    std::string _toolDescription;
    int32_t _multicastRejoinSecs = 8;
    std::atomic<bool> _running{false};
    std::atomic<uint64_t> _housekeepingPasses{0};
};
