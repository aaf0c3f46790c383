#pragma once

// Discovery of groups and services on the local network (SSDP, SAP/SDP,
// Kestrin, Cistech, TrellisWare) and advertising of the engine's own groups.
// The engine holds one reference, configures it from the policy's discovery
// section at start and drives its housekeeping.  It listens on up to five
// UDP sockets, keeps what it found in four maps that age out, takes the
// platform services the host reports and fetches their configuration
// documents.
//
// Thread safety: configured, started, stopped and driven on the engine's
// main queue.  Socket reader threads only copy a datagram and post it to
// that queue.  Fetches complete on their own threads ("urlRetriever"); what
// they share with the rest (the fetch registry, the maps) is guarded by the
// process-wide discovery lock, a recursive mutex that the listener calls are
// made under: a listener only copies and posts, never waits.

#include "engine/discovery/IDiscoveryListener.hpp"
#include "engine/net/IPacketReceiver.hpp"
#include "runtime/BufferPool.hpp"
#include "runtime/PooledPacket.hpp"
#include "runtime/ReferenceCountedObject.hpp"

#include "config/DiscoveredGroup.hpp"
#include "config/Discovery.hpp"
#include "config/PlatformService.hpp"

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

class ReferencedBuffer;
class TaskExecutor;
class UdpSocketConnection;
class UrlRetriever;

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
    // When a document or an answer last listed the asset, as the manager's
    // count of listings: smaller is longer ago.  A count, not a clock, so
    // that the talk groups of one document keep their order.
    uint64_t lastListed = 0;
};

// A device learnt from its SSDP announcements.
struct DiscoveredServiceEntry
{
    // Steady-clock ms after which housekeeping forgets the device.
    uint64_t expiresAt = 0;
    ConfigurationObjects::PlatformDiscoveredService service;
};

// A group learnt from another engine's advert, keyed by its upper-cased id.
struct DiscoveredGroupEntry
{
    // Steady-clock ms: the latest advert naming the group plus sap.ageTimeoutMs.
    uint64_t expiresAt = 0;
    // The group's report JSON, rewritten at every advert.
    std::string reportJson;
    ConfigurationObjects::CorvelDiscoveredGroup group;
};

// One of the engine's own groups being announced, keyed by its id as given.
// Intervals of 0 mean "not on that protocol"; due times are steady-clock ms.
struct AdvertisedGroupEntry
{
    uint64_t sapIntervalMs = 0;
    uint64_t nextSapAdvertAt = 0;
    uint64_t ssdpIntervalMs = 0;
    uint64_t nextSsdpAdvertAt = 0;
    int32_t type = 0;  // 1 audio, 2 presence, 3 raw
    std::string rxAddress;
    int32_t rxPort = 0;
    std::string txAddress;
    int32_t txPort = 0;
};

class DiscoveryManager : public ReferenceCountedObject, public IPacketReceiver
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

    // Socket contexts: which handler a datagram goes to.
    static constexpr intptr_t kSsdpContext = 1;
    static constexpr intptr_t kSapContext = 2;
    static constexpr intptr_t kCistechContext = 3;
    // Where Kestrin devices announce themselves.
    static constexpr const char* kKestrinMulticastAddress = "239.255.255.250";
    static constexpr const char* kKestrinBroadcastAddress = "255.255.255.255";
    static constexpr int32_t kKestrinPort = 1900;
    static constexpr const char* kSsdpDeviceType = "_hcxkestrincore._tcp";
    static constexpr const char* kSsdpDeviceName = "SSDP Device";
    // Entries each of services, assets and discovered groups may hold.  Every
    // one is learnt from unauthenticated LAN traffic, so a flood of made-up
    // ids must not grow the engine without bound; 1024 is far above any real
    // site (a few dozen devices, a few hundred groups).  A new entry beyond
    // it is dropped and counted; known entries still refresh.
    static constexpr size_t kMaxEntriesPerMap = 1024;
    // Of those assets, the Cistech gateways' (the ones that age).  Their
    // answers are plain DNS datagrams that anyone on the LAN can send in
    // any number, with no document or address to check them by; sharing the
    // whole table, a flood of made-up gateways would keep out the talk
    // groups of real devices.  A site has a handful of gateways.
    static constexpr size_t kMaxCistechAssets = 256;
    // The engine runs housekeeping at most this often, ms: ageing needs no
    // finer grain than the shortest lifetime a device announces (seconds),
    // and each pass walks every map under the discovery lock.
    static constexpr int64_t kHouseKeepingIntervalMs = 10000;
    // True when housekeeping is due at nowMs after the pass at lastMs (both
    // steady-clock ms; lastMs 0: never ran).
    static bool houseKeepingDue(int64_t nowMs, int64_t lastMs) { return nowMs - lastMs >= kHouseKeepingIntervalMs; }
    // A full map warns at most this often, ms.
    static constexpr int64_t kFullMapWarningIntervalMs = 60000;
    // SAP/SDP warnings (refused headers, digests, lines not understood) one
    // manager logs per minute.  224.2.127.254 is every SAP announcer's
    // address, so media tools on the site and engines under another constant
    // are refused for as long as they run, and anyone can send more: the log
    // must not grow with their rate.  32 lets the first few of every kind
    // through; what is left out is counted in one line the next minute.
    static constexpr size_t kSapWarningsPerMinute = 32;
    // Datagrams copied by the socket readers and not yet handled on the
    // engine's main queue.  Anyone on the LAN can send to the discovery
    // ports as fast as the wire allows, and each datagram is a task on the
    // queue that keeps the audio clock: beyond this many the readers drop
    // what arrives (the senders repeat themselves) instead of growing that
    // queue and its memory without bound.  Handlers take microseconds, so
    // a healthy queue never holds more than a few.
    static constexpr uint64_t kMaxPendingDatagrams = 256;
    // Configuration fetches at once, process-wide, counting those completed
    // but not yet deleted (deleted first when they fill it).  Each is a thread
    // and a connection, and a device on the LAN starts one with every NOTIFY
    // that raises its version; a site's devices fetch in milliseconds, far
    // below this.  A report that would go beyond it fetches nothing (counted,
    // warned at most once a minute); an SSDP device is then not kept, so
    // that its next NOTIFY tries again.
    static constexpr size_t kMaxActiveFetches = 64;

    // Counters since construction; every field only grows.
    struct Statistics
    {
        uint64_t servicesDropped = 0;        // new devices refused by a full map
        uint64_t assetsDropped = 0;          // by a full table, the Cistech share of it or their size
        uint64_t assetsDisplaced = 0;        // never-ageing assets that made room in a full table
        uint64_t groupsDropped = 0;
        uint64_t foreignLocationsIgnored = 0;  // NOTIFYs naming a host other than their sender
        uint64_t foreignGatewayAddresses = 0;  // Cistech answers naming a host other than their sender
        uint64_t fetchesRefused = 0;           // reports not fetched: too many fetches running
        uint64_t housekeepingPasses = 0;
    };

    // The process-wide discovery lock, shared by every manager and by the
    // completions of their fetches.
    static std::recursive_mutex& discoveryLock();
    // Fetches running and fetches completed but not yet deleted by
    // housekeeping or stop (for reports and tests; takes the lock).
    // Housekeeping deletes only completed fetches whose thread has left the
    // process, so it never waits for one; a fetch whose thread is still on
    // its way out waits for a later pass (or the stop, which joins it).
    static size_t activeFetchCount();
    static size_t finishedFetchCount();
    // Every fetch still running forgets this listener, whichever manager
    // started it: a document that arrives later is dropped, not handed to
    // an owner that may be gone.  Takes the lock; any thread.
    static void detachListenerFromFetches(const IDiscoveryListener* listener);

    // An idle manager (reference count 0: the creator takes the first).
    DiscoveryManager();

    // Lent; must outlive the manager's use of them.
    void setTaskExecutor(TaskExecutor* executor) { _executor = executor; }
    void setPacketAllocator(IPooledPacket::IAllocator* allocator) { _allocator = allocator; }
    void setListener(IDiscoveryListener* listener) { _listener = listener; }
    // Copied under the discovery lock.
    void setNodeId(const std::string& nodeId);
    void setToolDescription(const std::string& text);
    // Seconds between multicast rejoins of the discovery sockets.
    void setMulticastRejoinSecs(int32_t secs) { _multicastRejoinSecs = secs; }
    // The steady clock, ms, for expiry, ageing and the full-map warning;
    // Utils::steadyNowMs unless a test injects its own.  Before start.
    void setClock(std::function<int64_t()> clock);

    // Copies the policy's discovery section and checks it: false (with the
    // reason logged at error level, the copy kept) when an enabled section
    // lacks what it needs; false and nothing changed for null.
    bool configure(const ConfigurationObjects::DiscoveryConfiguration* configuration);
    // Opens the sockets of the enabled sections in a fixed order; true when
    // all started (or discovery already ran).  A socket that does not start
    // undoes the ones before it (stop) and gives false.
    bool start();
    // Closes the sockets, ends and joins every fetch this manager started,
    // reports every asset and discovered group lost and forgets the rest.
    // The configuration, node id and tool description stay.
    void stop();
    // Deletes completed fetches whose threads have left (never waiting for
    // one) and ages out services (with their assets),
    // assets and discovered groups.  The engine calls it at most every 10 s.
    void performHouseKeeping();

    // ---- Inbound datagrams (socket reader threads) --------------------------
    void onPacketReceiverConnected(intptr_t context) override;
    void onPacketReceiverConnectFailed(intptr_t context) override;
    void onPacketReceiverDisconnected(intptr_t context) override;
    // Takes the buffer's reference and posts it to the task executor.  The
    // task does nothing when the manager stopped after the datagram came.
    void onPacketReceived(intptr_t context, ReferencedBuffer* buffer) override;
    // A copy of the datagram; null (the reader drops it) while
    // kMaxPendingDatagrams wait for the queue.
    ReferencedBuffer* allocateReceiveBuffer(intptr_t context, const uint8_t* data, size_t length) override;

    // ---- Handlers (engine main queue) ----------------------------------------
    // One NOTIFY datagram; the buffer's metadata holds the sender's address.
    // A device whose document fetch fails is forgotten again, so that its
    // next NOTIFY, of the same version, fetches once more.
    void handleSsdpPacket(ReferencedBuffer* buffer);
    // One Cistech gateway's DNS-SD answer, which becomes a talk-group asset
    // (see the assets below); the metadata holds the sender's address.
    void handleCistechPacket(ReferencedBuffer* buffer);

    // ---- SAP/SDP adverts: ours out, other engines' in ------------------------
    // One advert datagram of another engine.  False when its SAP header was
    // refused (warned); true once the header passed, whatever the body held.
    // An advert is taken whole or not at all (no node line, a digest that
    // does not check out, our own node id: nothing registered); each group
    // line registers or refreshes a discovered group, reported discovered or
    // rediscovered, and pushes back our own advert of the same group (ids
    // compared upper-cased) unless sap.advertising.alwaysAdvertise.
    bool handleSapPacket(ReferencedBuffer* buffer);
    // Registers a joined group for adverts; a group already registered keeps
    // its addresses and schedule.  The configuration in force now decides the
    // intervals; no start is needed.  A null id is ignored, and so (warned)
    // is a group whose id or addresses hold a blank or a line break, which
    // the advert's line format cannot carry, or are longer than a readable
    // advert has room for (Sap::kMaxGroupIdBytes, Sap::kMaxAddressBytes).
    void advertiseGroup(const char* id, int32_t type, const char* rxAddress, int32_t rxPort, const char* txAddress,
                        int32_t txPort);
    // Forgets the group's adverts; an unknown id changes nothing.
    void unadvertiseGroup(const char* id);
    // A draw from [intervalMs / 2, 2 * (intervalMs / 2)) (random, from the
    // TLS library's generator), so that engines started together drift apart;
    // 1 for intervals below 2, whose half would leave no range to draw from.
    static uint64_t randomizedAdvertisingInterval(uint64_t intervalMs);
    // The advert constant in force for this process: CORVEL_SAP_ADVERT_CONSTANT
    // (a braced GUID) when set and not empty, else the built-in value; read
    // once.  Empty when the setting is malformed (logged once): SAP/SDP then
    // stays off, since adverts under a constant nobody else uses would go
    // unheard and a fallback would hide the fault.
    static const std::string& advertConstantSetting();
    // Replaces the constant this manager writes and checks (tests, and a host
    // that keeps sites apart in one process).  Before start.
    void setAdvertConstant(const std::string& constant) { _advertConstant = constant; }
    const std::string& advertConstant() const { return _advertConstant; }
    // Copies for reports and tests (take the lock).
    std::map<std::string, AdvertisedGroupEntry> advertisedGroups();
    std::map<std::string, DiscoveredGroupEntry> discoveredGroups();
    // Adverts handed to the SAP/SDP socket since construction.
    uint64_t sapAdvertsSent() const { return _sapAdvertsSent.load(std::memory_order_acquire); }

    // ---- Talk-group assets (engine main queue) -------------------------------
    // A fetched document is parsed on the engine's main queue, whose 10 ms
    // work it delays: a body above this many bytes (1 MiB, far above a
    // site's thousand talk groups) fails its fetch instead.
    static constexpr uint64_t kMaxDocumentBytes = 1u << 20;
    // Bytes of one asset's report JSON.  Only a talk group's network
    // description passes into it, a few kilobytes written out, but its
    // texts (name, spoken name, source) are bounded only by the document:
    // 1024 devices claimed by one host on the LAN, each serving one talk
    // group named with most of a mebibyte, would keep a gibibyte in the
    // table, and again in every group the host makes of them.  A talk group
    // whose report would be longer is not entered (counted with the dropped
    // assets, warned at most once a minute).
    static constexpr size_t kMaxAssetReportBytes = 16384;
    // The Kestrin core document of one device: each talk group becomes an
    // asset keyed by its group id and hosted by the serving device.  Only a
    // talk group's network description passes (KestrinParser).  While its
    // hosting service lives (an SSDP device still announcing, or a service
    // the host reported and has not taken back; ids in any letter case) the
    // asset goes only with it; otherwise it ages out ssdp.ageTimeoutMs
    // after the last document that listed it.
    void processKestrinConfiguration(const char* document);
    // The TrellisWare radio's two documents, in fetch order: each valid
    // channel becomes an asset keyed by its digest id, hosted by nobody.
    void processTrelliswareConfiguration(const char* twwDocument, const char* voiceGatewayDocument);
    // handleCistechPacket (above) enters Cistech gateways from their DNS-SD
    // answers, keyed by fields and sender (the buffer's metadata), ageing
    // after the policy's cistech.ageTimeoutMs.  An answer whose address
    // names a host other than its sender is refused (see Cistech::
    // addressFitsSender; counted, warned at most once a minute).  All three
    // drop, with a warning, what arrives while discovery is not running.

    // ---- Platform services (engine main queue; nothing unless started) -----
    // service JSON: the notification text (id, type, name, address {address,
    // port}, uri, configurationVersion).  A Kestrin core service has its one
    // document fetched (TLS when its uri is https), a TrellisWare radio its
    // two; once a report's fetches have all completed the documents go to
    // the listener (onForwardKestrinQueryToActiveDiscoveryManager,
    // onForwardTrelliswareQueryToActiveDiscoveryManager) from the fetch's
    // thread, unless any of them failed or the manager stopped meanwhile.
    // Every report fetches anew, unless kMaxActiveFetches are running.
    // A report whose fetch would carry a blank or a control character (CR
    // and LF among them) in its host or request path is refused with an
    // error line and fetches nothing.
    void platformServiceDiscovered(const char* id, const char* serviceJson);
    void platformServiceRediscovered(const char* id, const char* serviceJson);
    // True when text can stand as it is in a request line or a Host header:
    // no blank, no control character (below 0x20, or DEL).  The host's
    // notification text is JSON, whose strings may hold any of them; a line
    // break in a uri or host would end the request's line there and let the
    // text after it add header fields or a second request of its own.
    static bool fitsHttpRequest(std::string_view text);
    // Reports undiscovered, and forgets, every asset the service hosted.
    void platformServiceUndiscovered(const char* id);

    // Every asset whose hosting service is this id (any letter case) is
    // reported undiscovered and removed; a null or empty id removes nothing.
    // Callers hold the discovery lock or run on the engine's main queue.
    void removeAssetsOfService(const char* serviceId);
    // Enters or refreshes the asset under key and reports it discovered (new
    // key: hostingServiceId is taken) or rediscovered (known key: its hosting
    // service stays); the step every source of assets shares.  A new key
    // while the map is full takes the place of the never-ageing asset listed
    // longest ago, which is reported undiscovered (counted, warned at most
    // once a minute), when mayDisplace and there is one; otherwise it is
    // dropped.  A report above kMaxAssetReportBytes (new key or known: the
    // entry keeps what it had) is dropped too.  Dropped assets are counted,
    // warned at most once a minute and reported to nobody.
    void learnAsset(const std::string& key, const std::string& groupId, const std::string& reportJson,
                    const std::string& hostingServiceId, uint64_t expiresAt, bool mayDisplace = true);
    size_t assetCount();
    size_t serviceCount();
    size_t discoveredGroupCount();
    size_t advertisedGroupCount();
    // Copies of the entries, for reports and tests (take the lock).
    std::map<std::string, DiscoveredServiceEntry> services();
    std::map<std::string, DiscoveredAssetEntry> assets();

    bool isRunning() const { return _running.load(std::memory_order_acquire); }
    // Names of the open sockets, in the order they were opened.
    std::vector<std::string> openSocketNames() const;
    Statistics statistics() const;
    uint64_t housekeepingPasses() const { return _housekeepingPasses.load(std::memory_order_acquire); }
    std::string nodeId();
    std::string toolDescription();
    int32_t multicastRejoinSecs() const { return _multicastRejoinSecs; }
    const ConfigurationObjects::DiscoveryConfiguration& configuration() const { return _configuration; }

protected:
    ~DiscoveryManager() override;

private:
    // Tests fill the maps that only later readers write.
    friend struct DiscoveryManagerTestPeer;
    struct ServiceInterrogation;
    // platformServiceDiscovered and platformServiceRediscovered; false only
    // when the report was refused for the number of fetches running.
    // fromSsdp: the report is the SSDP handler's for the device of that id,
    // whose entry in services a failed fetch takes out again.
    bool serviceDiscovered(const char* id, const char* serviceJson, bool fromSsdp = false);
    bool serviceRediscovered(const char* id, const char* serviceJson, bool fromSsdp = false);
    // Creates, registers, configures and starts one fetch of a report; false
    // when it did not start (no completion will come for it).
    bool startFetch(ServiceInterrogation* record, uint64_t bit, const std::string& host, int32_t port,
                    const std::string& path, bool useTls, const ConfigurationObjects::SecurityCertificate* client,
                    const ConfigurationObjects::Tls* tls);
    // A fetch's completion, on its own thread; needs no manager.
    static void onInterrogationResult(UrlRetriever* retriever, uint64_t bit);
    // After a failed fetch of an SSDP device's document: its services entry
    // goes, so that its next NOTIFY is a new device again.  Under the lock.
    static void forgetUnfetchedDevice(const ServiceInterrogation& record);
    // True (warned) when the record is an SSDP device's whose entry has moved
    // on to another version, or gone, since its fetch began: its document
    // is not forwarded.  Under the lock.
    static bool supersededDevice(const ServiceInterrogation& record);
    // True (warned) when the device's entry in services is gone or holds
    // another version than this one.  Under the lock.
    bool versionSuperseded(const std::string& deviceId, int32_t version);
    // An SSDP device's document handed to the listener and not yet back:
    // the engine enters it from a task on the main queue, which a newer
    // NOTIFY of the device may run ahead of.  The document is known by its
    // text's hash and length, as it comes back as text alone.
    struct ForwardedDocument
    {
        size_t hash = 0;
        size_t length = 0;
        std::string deviceId;
        int32_t version = 0;
    };
    // Called as the document is forwarded, under the lock.
    void noteForwardedDocument(const std::string& document, const std::string& deviceId, int32_t version);
    // True (warned) when the document is one this manager forwarded for a
    // device version that is no longer the device's; takes its record off
    // the list either way.  Under the lock.
    bool forwardedForAnOlderVersion(const char* document);
    // Ends every fetch this manager started and deletes it with every other
    // completed one.  Without the discovery lock: a completion takes it.
    void joinFetches();
    // Creates and starts one socket; null (the connection logged why) when
    // it did not start.
    std::unique_ptr<UdpSocketConnection> openSocket(const char* name, intptr_t context,
                                                    const std::string& interfaceName, const std::string& rxAddress,
                                                    int32_t rxPort, const std::string& txAddress, int32_t txPort);
    // True when a map of size entries may take a new one; otherwise counts
    // the drop and warns at most once a minute.  Under the discovery lock.
    struct MapLimit
    {
        uint64_t dropped = 0;
        // When the map last warned; only meaningful once warned.
        int64_t lastWarningMs = 0;
        bool warned = false;
    };
    bool admitNewEntry(size_t size, MapLimit& limit, const char* what, size_t capacity = kMaxEntriesPerMap);
    // Counts one more hit of the limit; true when its warning is due (the
    // first, then at most once a minute), which it then notes as given.
    bool countLimitHit(MapLimit& limit);
    int64_t now() const;
    // Talk-group assets: true while running; otherwise logs that what came
    // in is dropped.
    bool acceptsDocuments(const char* what);
    void postConnectionEvent(const char* name, intptr_t context);

    // Lent to us.
    TaskExecutor* _executor = nullptr;
    IPooledPacket::IAllocator* _allocator = nullptr;
    IDiscoveryListener* _listener = nullptr;

    // Owned.
    BufferPool _receivePool;
    std::unique_ptr<UdpSocketConnection> _ssdpSocket;
    std::unique_ptr<UdpSocketConnection> _sapSocket;
    std::unique_ptr<UdpSocketConnection> _cistechSocket;
    std::unique_ptr<UdpSocketConnection> _kestrinMulticastSocket;
    std::unique_ptr<UdpSocketConnection> _kestrinBroadcastSocket;

    // State.
    ConfigurationObjects::DiscoveryConfiguration _configuration;
    // 10 s until the engine sets its policy's value.
    int32_t _multicastRejoinSecs = 10;
    std::function<int64_t()> _clock;
    std::atomic<bool> _running{false};
    // Stops so far: a datagram task handles nothing once a stop came after
    // its datagram was received.
    std::atomic<uint64_t> _stops{0};
    // The platform was asked to browse for TrellisWare radios and not yet
    // told to end.  Start and stop only.
    bool _browsingTrellisware = false;
    std::atomic<uint64_t> _housekeepingPasses{0};
    std::atomic<uint64_t> _foreignLocationsIgnored{0};
    // Guarded by the discovery lock; maps ordered byte-wise by key.
    std::string _toolDescription;
    std::string _nodeId;
    std::map<std::string, DiscoveredAssetEntry> _assets;
    std::map<std::string, AdvertisedGroupEntry> _advertisedGroups;
    std::map<std::string, DiscoveredGroupEntry> _discoveredGroups;
    std::map<std::string, DiscoveredServiceEntry> _services;
    // Kestrin core services the host reported and has not taken back,
    // lower-cased: their talk groups live as long as they do.
    std::set<std::string> _platformServiceIds;
    // Oldest first; a handful at most while the engine keeps up, and no
    // more than kMaxActiveFetches (the oldest goes, unchecked, when full).
    std::deque<ForwardedDocument> _forwardedDocuments;
    MapLimit _serviceLimit;
    MapLimit _assetLimit;
    // The advert reader admits new discovered groups through this one.
    MapLimit _groupLimit;
    // Reports refused because kMaxActiveFetches were running.
    MapLimit _fetchLimit;
    // New Cistech gateways refused because kMaxCistechAssets were kept.
    MapLimit _cistechLimit;
    // Assets not entered for a report above kMaxAssetReportBytes.
    MapLimit _oversizeAssets;
    // Never-ageing assets that gave their place in a full table to a new one.
    // Device documents list their talk groups with no lifetime, and only the
    // loss of their service or a stop removes them (a radio's channels only
    // a stop): without this, a full table would refuse every new talk group
    // for as long as the engine runs.
    MapLimit _displacedAssets;
    // Listings of assets so far: the stamp of DiscoveredAssetEntry::lastListed.
    uint64_t _assetListings = 0;
    // Makes room in the full asset table for newKey by removing the
    // never-ageing entry listed longest ago and reporting it undiscovered;
    // false when every entry ages (they go on their own).  Under the lock.
    bool displaceLongestUnlistedAsset(const std::string& newKey);
    // Cistech answers refused for naming a host other than their sender.
    MapLimit _cistechForeignAddresses;

    // ---- SAP/SDP adverts (private) -------------------------------------------
    // Housekeeping's advertising pass (under the discovery lock): the SAP
    // lines now due, in key order, with their groups rescheduled.
    std::vector<std::string> collectDueAdverts(int64_t nowMs);
    // Builds and sends the adverts of the lines; after the lock is released.
    void sendAdverts(const std::vector<std::string>& groupLines);
    // Pushes back our own adverts of the group another node just advertised.
    void backOffOwnAdvert(const std::string& upperId, int64_t nowMs);
    // True when one more SAP/SDP warning fits this minute's budget; else it
    // is counted as left out.  Takes the discovery lock.
    bool admitSapWarning(int64_t nowMs);
    // Once a minute has passed since its first warning, the minute's count of
    // warnings left out is logged (if any) and the next warning opens a new
    // minute.  Under the discovery lock.
    void closeSapWarningMinute(int64_t nowMs);
    struct WarningBudget
    {
        bool open = false;
        int64_t openedAtMs = 0;
        size_t used = 0;
        uint64_t leftOut = 0;
    };
    WarningBudget _sapWarnings;
    std::atomic<uint64_t> _sapAdvertsSent{0};
    // Empty: SAP/SDP is off (the setting was malformed).
    std::string _advertConstant = advertConstantSetting();
};
