#pragma once

// Discovery of groups and services on the local network (SSDP, SAP/SDP,
// Kestrin, Cistech, TrellisWare) and advertising of the engine's own groups.
// The engine holds one reference, configures it from the policy's discovery
// section at start and drives its housekeeping.  The protocol methods join
// this class with their codecs; today it keeps its configuration, its
// talk-group assets and the platform services the host reports, whose
// configuration documents it fetches.
//
// Thread safety: configured, started, stopped and driven on the engine's
// main queue.  Fetches complete on their own threads ("urlRetriever"); what
// they share with the rest (the fetch registry, the asset table) is guarded
// by the process-wide discovery lock, a recursive mutex that the listener
// calls are made under: a listener only copies and posts, never waits.

#include "runtime/PooledPacket.hpp"
#include "runtime/ReferenceCountedObject.hpp"

#include "config/Discovery.hpp"

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <string>

class TaskExecutor;
class UrlRetriever;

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

// One talk group learnt from a device's document or a gateway.
struct DiscoveredAssetEntry
{
    // Steady-clock ms when the entry ages out; every bit set: never.
    uint64_t expiresAt = 0;
    // The talk group's id: the first argument of every report.
    std::string groupId;
    // The talk group's definition as handed to the listener with every report.
    std::string reportJson;
    // Id of the service whose document produced the asset; empty for none.
    std::string hostingServiceId;
};

class DiscoveryManager : public ReferenceCountedObject
{
public:
    static constexpr const char* kTag = "DiscoveryManager";
    // The platform service types whose configuration discovery fetches.
    static constexpr const char* kKestrinCoreServiceType = "_hcxkestrincore._tcp";
    static constexpr const char* kTrelliswareServiceType = "_cheetahs._tcp";
    // A TrellisWare radio serves both documents over HTTPS on this port.
    static constexpr int32_t kTrelliswarePort = 443;
    static constexpr const char* kTrelliswareTwwPath = "/raw/tww/configuration";
    static constexpr const char* kTrelliswareVoiceGatewayPath = "/raw/voice_gateway/configuration";
    // Completion bits of the fetches of one report.
    static constexpr uint64_t kKestrinDocumentBit = 1;
    static constexpr uint64_t kTwwDocumentBit = 2;
    static constexpr uint64_t kVoiceGatewayDocumentBit = 4;
    static constexpr uint64_t kNeverExpires = ~uint64_t(0);

    // The process-wide discovery lock, shared by every manager and by the
    // completions of their fetches.
    static std::recursive_mutex& discoveryLock();
    // Fetches running and fetches completed but not yet deleted by
    // housekeeping (for reports and tests; takes the lock).
    static size_t activeFetchCount();
    static size_t finishedFetchCount();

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
    // Ageing and periodic advertising, and the deletion of completed
    // fetches; the engine calls it at most every 10 s.
    void performHouseKeeping();

    // ---- Platform services (engine main queue; nothing unless started) -----
    // service JSON: the notification text (id, type, name, address {address,
    // port}, uri, configurationVersion).  A Kestrin core service has its one
    // document fetched (TLS when its uri is https), a TrellisWare radio its
    // two; once a report's fetches have all completed the documents go to
    // the listener (onForwardKestrinQueryToActiveDiscoveryManager,
    // onForwardTrelliswareQueryToActiveDiscoveryManager) from the fetch's
    // thread, unless any of them failed.  Every report fetches anew.
    void platformServiceDiscovered(const char* id, const char* serviceJson);
    void platformServiceRediscovered(const char* id, const char* serviceJson);
    // Reports undiscovered, and forgets, every asset the service hosted.
    void platformServiceUndiscovered(const char* id);

    // Every asset whose hosting service is this id (any letter case) is
    // reported undiscovered and removed; a null or empty id removes nothing.
    // Callers hold the discovery lock or run on the engine's main queue.
    void removeAssetsOfService(const char* serviceId);
    // Enters or refreshes the asset under key and reports it discovered (new
    // key: hostingServiceId is taken) or rediscovered (known key: its hosting
    // service stays); the step every source of assets shares.
    void learnAsset(const std::string& key, const std::string& groupId, const std::string& reportJson,
                    const std::string& hostingServiceId, uint64_t expiresAt);
    size_t assetCount();

    bool isRunning() const { return _running.load(std::memory_order_acquire); }
    uint64_t housekeepingPasses() const { return _housekeepingPasses.load(std::memory_order_acquire); }
    const std::string& nodeId() const { return _nodeId; }
    const std::string& toolDescription() const { return _toolDescription; }
    int32_t multicastRejoinSecs() const { return _multicastRejoinSecs; }
    const ConfigurationObjects::DiscoveryConfiguration& configuration() const { return _configuration; }

protected:
    ~DiscoveryManager() override;

private:
    struct ServiceInterrogation;
    // Creates, registers, configures and starts one fetch of a report; false
    // when it did not start (no completion will come for it).
    bool startFetch(ServiceInterrogation* record, uint64_t bit, const std::string& host, int32_t port,
                    const std::string& path, bool useTls, const ConfigurationObjects::SecurityCertificate* client,
                    const ConfigurationObjects::Tls* tls);
    // A fetch's completion, on its own thread; needs no manager.
    static void onInterrogationResult(UrlRetriever* retriever, uint64_t bit);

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
    // Byte-wise ordered by key; guarded by the discovery lock.
    std::map<std::string, DiscoveredAssetEntry> _assets;
};
