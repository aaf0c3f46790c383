#include "engine/api/NotificationSinks.hpp"

#include "engine/api/CorvelEngine.h"
#include "engine/api/InterfaceGate.hpp"
#include "engine/api/InterfaceState.hpp"

#include "runtime/Logger.hpp"
#include "runtime/utils/Time.hpp"

#include <nlohmann/json.hpp>

#include <compare>
#include <cstddef>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace CorvelInterface
{

namespace
{

static_assert(sizeof(CorvelEventCallbacks) == CORVEL_EVENT_CALLBACK_SLOTS * sizeof(void*),
              "the host table is exactly 70 function pointers");

// The library's copy of the host table, one word per slot, read at delivery
// time.  Registration and delivery run on different threads without a
// common lock; each slot is one atomic word, so a delivery sees the old or
// the new entry, never a torn one.
std::atomic<uintptr_t> gTable[CORVEL_EVENT_CALLBACK_SLOTS];

std::atomic<uint64_t> gQueueDepth{kNotificationQueueDepth};
std::atomic<uint64_t> gDroppedEvents{0};
std::atomic<uint64_t> gDroppedLogLines{0};
std::atomic<int64_t> gLastDropWarningMs{INT64_MIN / 2};
std::atomic<uint64_t> gPayloadByteBudget{kReceivedPayloadByteBudget};
// Taken on the engine's side and given back on the host's, for every
// received payload: a line of its own, so the settings and callback slots
// read beside it for every event stay in both threads' caches.
alignas(64) std::atomic<uint64_t> gQueuedPayloadBytes{0};
alignas(64) std::atomic<uint64_t> gDroppedPayloads{0};
// Its own spacing: a full queue's warning must not hide that the bytes ran
// out, nor the other way round.
std::atomic<int64_t> gLastPayloadDropWarningMs{INT64_MIN / 2};

enum class Shape
{
    E,
    I,
    D,
    C,
    P,
    R,
    V,
    T,
};

// Everything one event carries, owned by its delivery task.
struct Delivery
{
    const char* name = "";
    int slot = 0;
    Shape shape = Shape::E;
    std::string id;
    std::string detail;  // detail JSON (D) or information JSON (P)
    std::string json;
    uint64_t count = 0;  // C
    std::unique_ptr<uint8_t[]> payload;  // P, R
    uint64_t payloadSize = 0;
    int32_t left = 0;  // V
    int32_t right = 0;
    uint32_t rtMs = 0;  // T
    uint32_t rating = 0;
    // The payload's share of the byte budget.  Given back with the delivery,
    // whether it ran, was refused by the queue or was discarded unrun at
    // shutdown, so the budget never leaks.
    uint64_t reservedBytes = 0;

    Delivery() = default;
    Delivery(const Delivery&) = delete;
    Delivery& operator=(const Delivery&) = delete;
    ~Delivery()
    {
        if (reservedBytes > 0) {
            gQueuedPayloadBytes.fetch_sub(reservedBytes, std::memory_order_acq_rel);
        }
    }
};

void notifyConsumer(Delivery& d)
{
    const uintptr_t entry = gTable[d.slot].load(std::memory_order_acquire);
    if (!gGlobalSetupComplete.load(std::memory_order_acquire) ||
        !gNotificationsEnabled.load(std::memory_order_acquire)) {
        LOGW(kTag, "abort notifyConsumer(%s)", d.name);
        return;
    }
    if (entry == 0) {
        return;
    }
    const char* id = d.id.c_str();
    const char* json = d.json.c_str();
    switch (d.shape) {
    case Shape::E:
        reinterpret_cast<CorvelEventE_t>(entry)(json);
        break;
    case Shape::I:
        reinterpret_cast<CorvelEventI_t>(entry)(id, json);
        break;
    case Shape::D:
        reinterpret_cast<CorvelEventD_t>(entry)(id, d.detail.c_str(), json);
        break;
    case Shape::C:
        reinterpret_cast<CorvelEventC_t>(entry)(id, d.count, json);
        break;
    case Shape::P:
        reinterpret_cast<CorvelEventP_t>(entry)(id, d.detail.c_str(), d.payload.get(), d.payloadSize, json);
        break;
    case Shape::R:
        reinterpret_cast<CorvelEventR_t>(entry)(id, d.payload.get(), d.payloadSize, json);
        break;
    case Shape::V:
        // The low 16 bits, sign-extended: the host's slot takes 16-bit levels.
        reinterpret_cast<CorvelEventV_t>(entry)(id, static_cast<int16_t>(static_cast<uint16_t>(d.left & 0xFFFF)),
                                                static_cast<int16_t>(static_cast<uint16_t>(d.right & 0xFFFF)), json);
        break;
    case Shape::T:
        reinterpret_cast<CorvelEventT_t>(entry)(id, d.rtMs, d.rating, json);
        break;
    }
}

// Events that pass the queue's bound.  Both kinds come at most once per host
// call or per change of a lasting state, never with received traffic, so
// they cannot outgrow the bound by much.
//
// The closing events of pairs (and the engine's stop): a host that lost one
// would wait for it for good, a group it thinks is still joined, a
// transmission it thinks is still running.  The closings that come with
// traffic (a burst heard, a node or an asset gone, a timeline event ended)
// are not here: they pass only when their opening reached the queue, below.
//
// The events that establish a lasting state or answer a host's call about
// one: the host has no query to learn it otherwise, and acts on them (the
// daemon joins a group when it hears it was created, and sends a group's
// texts once it hears it joined).  Lost, the host keeps a wrong picture for
// good.  Transmission and reception starts stay bounded: their ends pass,
// and the next burst states them again.
bool passesBound(int slot)
{
    switch (slot) {
    case 0:   // onEngineStarted
    case 4:   // onVnLeafConnected
    case 7:   // onGroupCreated
    case 10:  // onGroupConnected
    case 13:  // onGroupJoined
    case 55:  // onBridgeCreated
    case 63:  // onGroupReconfigured
    case 64:  // onGroupReconfigurationFailed
        return true;
    case 1:   // onEngineStopped
    case 5:   // onVnLeafDisconnected
    case 8:   // onGroupCreateFailed
    case 9:   // onGroupDeleted
    case 11:  // onGroupConnectFailed
    case 12:  // onGroupDisconnected
    case 14:  // onGroupJoinFailed
    case 15:  // onGroupLeft
    case 24:  // onGroupRxUnmuted
    case 26:  // onGroupTxEnded
    case 27:  // onGroupTxFailed
    case 28:  // onGroupTxUsurpedByPriority
    case 31:  // onGroupTxUnmuted
    case 57:  // onBridgeDeleted
        return true;
    default:
        return false;
    }
}

bool post(std::unique_ptr<Delivery> delivery, bool beyondBound)
{
    const char* name = delivery->name;
    return submitNotification(
        name, [d = std::move(delivery)]() mutable { notifyConsumer(*d); }, false, beyondBound);
}

// ---- Pairs whose opening the host heard ------------------------------------------

// The pairs that come with traffic: a talker's burst, a presence node, a
// discovered asset, a timeline event.  A stalled host drops their openings
// at the bound as the traffic goes on; were their closings to pass the
// bound regardless, every closing of an opening the host never heard would
// pile up in the queue for as long as the host stalls.  So a closing passes
// the bound only when the record says its opening went into the queue.
enum class PairKind : uint8_t
{
    rx,
    node,
    asset,
    timelineEvent,
};

enum class PairRole : uint8_t
{
    none,
    opens,
    closes,
};

struct PairKey
{
    std::string group;
    PairKind kind = PairKind::rx;
    // What the pair is about within the group: the node id, the timeline
    // event id; empty for a group's burst and its asset.
    std::string item;

    auto operator<=>(const PairKey&) const = default;
};

// The slots of the pairs.  A rediscovery or an update tells the host of the
// node, the asset or the event as well as the first report does: after it,
// the closing is owed even when the first report was dropped.
struct PairSlot
{
    int slot;
    PairKind kind;
    PairRole role;
};

constexpr PairSlot kPairSlots[] = {
    {20, PairKind::rx, PairRole::opens},              // onGroupRxStarted
    {21, PairKind::rx, PairRole::closes},             // onGroupRxEnded
    {17, PairKind::node, PairRole::opens},            // onGroupNodeDiscovered
    {18, PairKind::node, PairRole::opens},            // onGroupNodeRediscovered
    {19, PairKind::node, PairRole::closes},           // onGroupNodeUndiscovered
    {32, PairKind::asset, PairRole::opens},           // onGroupAssetDiscovered
    {33, PairKind::asset, PairRole::opens},           // onGroupAssetRediscovered
    {34, PairKind::asset, PairRole::closes},          // onGroupAssetUndiscovered
    {47, PairKind::timelineEvent, PairRole::opens},   // onGroupTimelineEventStarted
    {48, PairKind::timelineEvent, PairRole::opens},   // onGroupTimelineEventUpdated
    {49, PairKind::timelineEvent, PairRole::closes},  // onGroupTimelineEventEnded
};

PairRole pairRoleOf(int slot, PairKind& kind)
{
    for (const PairSlot& each : kPairSlots) {
        if (each.slot == slot) {
            kind = each.kind;
            return each.role;
        }
    }
    return PairRole::none;
}

// The text member at the path of a JSON object; empty when the text is no
// object or the member is missing or no text.
std::string textMember(const std::string& json, std::initializer_list<const char*> path)
{
    const nlohmann::json parsed = nlohmann::json::parse(json, nullptr, false);
    const nlohmann::json* at = &parsed;
    for (const char* name : path) {
        if (!at->is_object()) {
            return std::string();
        }
        auto found = at->find(name);
        if (found == at->end()) {
            return std::string();
        }
        at = &*found;
    }
    return at->is_string() ? at->get<std::string>() : std::string();
}

PairKey pairKeyOf(const Delivery& d, PairKind kind)
{
    PairKey key{d.id, kind, std::string()};
    if (kind == PairKind::node) {
        key.item = textMember(d.detail, {"identity", "nodeId"});
    } else if (kind == PairKind::timelineEvent) {
        key.item = textMember(d.detail, {"id"});
    }
    return key;
}

std::atomic<uint64_t> gOpenPairCapacity{kMaxOpenPairs};

// The open pairs, oldest opening first.  Only a host that keeps up closes
// them; a host that stalls, or openings whose closings never come (an
// engine that lost track of a talker), would otherwise grow it without
// end: beyond gOpenPairCapacity the oldest is forgotten, and its closing
// then waits within the bound like any other event.
class OpenPairs
{
public:
    // Notes an opening that went into the queue, or freshens one noted before.
    void open(PairKey key)
    {
        auto found = _byKey.find(key);
        if (found != _byKey.end()) {
            _order.splice(_order.end(), _order, found->second);
            return;
        }
        const uint64_t capacity = gOpenPairCapacity.load(std::memory_order_relaxed);
        while (!_order.empty() && _byKey.size() >= capacity) {
            _byKey.erase(_order.front());
            _order.pop_front();
        }
        if (capacity == 0) {
            return;
        }
        _order.push_back(key);
        _byKey.emplace(std::move(key), std::prev(_order.end()));
    }

    // True when the pair was open; it is closed then.
    bool close(const PairKey& key)
    {
        auto found = _byKey.find(key);
        if (found == _byKey.end()) {
            return false;
        }
        _order.erase(found->second);
        _byKey.erase(found);
        return true;
    }

    void forgetGroup(const std::string& group)
    {
        for (auto it = _byKey.lower_bound(PairKey{group, PairKind::rx, std::string()});
             it != _byKey.end() && it->first.group == group;) {
            _order.erase(it->second);
            it = _byKey.erase(it);
        }
    }

    void forgetAll()
    {
        _byKey.clear();
        _order.clear();
    }

    size_t size() const { return _byKey.size(); }

private:
    std::list<PairKey> _order;
    std::map<PairKey, std::list<PairKey>::iterator> _byKey;
};

// Taken by the sinks that raise the pairs' events, around the record and the
// submission together, so that an opening and its closing raised on two
// threads agree on whether the opening went in.  Never taken on the
// delivery thread.
std::mutex gOpenPairsLock;
OpenPairs gOpenPairs;

void post(std::unique_ptr<Delivery> delivery)
{
    const int slot = delivery->slot;
    PairKind kind = PairKind::rx;
    const PairRole role = pairRoleOf(slot, kind);
    if (role == PairRole::none) {
        const std::string forgotten = slot == 9 ? delivery->id : std::string();  // onGroupDeleted
        post(std::move(delivery), passesBound(slot));
        if (slot == 9) {
            // The host knows the group gone with everything in it.
            std::lock_guard<std::mutex> hold(gOpenPairsLock);
            gOpenPairs.forgetGroup(forgotten);
        } else if (slot == 1) {  // onEngineStopped
            forgetOpenPairs();
        }
        return;
    }
    PairKey key = pairKeyOf(*delivery, kind);
    std::lock_guard<std::mutex> hold(gOpenPairsLock);
    if (role == PairRole::opens) {
        if (post(std::move(delivery), false)) {
            gOpenPairs.open(std::move(key));
        }
        return;
    }
    post(std::move(delivery), gOpenPairs.close(key));
}

std::unique_ptr<Delivery> make(const char* name, int slot, Shape shape, const char* id, const char* json)
{
    auto d = std::make_unique<Delivery>();
    d->name = name;
    d->slot = slot;
    d->shape = shape;
    d->id = id != nullptr ? id : "";
    d->json = json != nullptr ? json : "";
    return d;
}

bool reservePayloadBytes(uint64_t size)
{
    const uint64_t budget = gPayloadByteBudget.load(std::memory_order_relaxed);
    uint64_t queued = gQueuedPayloadBytes.load(std::memory_order_relaxed);
    do {
        if (queued > budget || size > budget - queued) {
            return false;
        }
    } while (!gQueuedPayloadBytes.compare_exchange_weak(queued, queued + size, std::memory_order_acq_rel,
                                                        std::memory_order_relaxed));
    return true;
}

void dropOverBudget(uint64_t size)
{
    gDroppedEvents.fetch_add(1, std::memory_order_relaxed);
    const uint64_t dropped = gDroppedPayloads.fetch_add(1, std::memory_order_relaxed) + 1;
    const int64_t now = Utils::steadyNowMs();
    int64_t last = gLastPayloadDropWarningMs.load(std::memory_order_relaxed);
    if (now - last >= kDropWarningSpacingMs &&
        gLastPayloadDropWarningMs.compare_exchange_strong(last, now, std::memory_order_relaxed)) {
        LOGW(kTag,
             "received payloads waiting for the host reached their budget of %lu bytes - dropped one of %lu bytes, "
             "%lu payloads so far",
             static_cast<unsigned long>(gPayloadByteBudget.load(std::memory_order_relaxed)),
             static_cast<unsigned long>(size), static_cast<unsigned long>(dropped));
    }
}

// False when the payload does not fit the byte budget: nothing is copied then,
// so a host that stopped taking events costs no more memory.
bool copyPayload(Delivery& d, const uint8_t* payload, uint64_t size)
{
    // Always a real allocation, also for 0 bytes, so the host gets a valid
    // pointer; a null payload from the engine delivers as empty.
    if (payload == nullptr) {
        size = 0;
    }
    if (!reservePayloadBytes(size)) {
        return false;
    }
    d.reservedBytes = size;
    d.payload.reset(new uint8_t[size > 0 ? size : 1]);
    if (size > 0) {
        std::memcpy(d.payload.get(), payload, size);
    }
    d.payloadSize = size;
    return true;
}

const char* orEmpty(const char* text)
{
    return text != nullptr ? text : "";
}

} // namespace

constinit CallGate gNotificationGate;

bool submitNotification(const char* name, TaskExecutor::Function task, bool isLogLine, bool beyondBound)
{
    // The sinks run on engine threads and the log hook on any thread; the
    // shutdown deletes the queue only once no submission is inside.
    if (!gNotificationGate.enter()) {
        return false;
    }
    const bool queued = submitNotificationInsideGate(name, std::move(task), isLogLine, beyondBound);
    gNotificationGate.leave();
    return queued;
}

bool submitNotificationInsideGate(const char* name, TaskExecutor::Function task, bool isLogLine, bool beyondBound)
{
    TaskExecutor* queue = gApiNotificationQ.load(std::memory_order_acquire);
    if (queue == nullptr) {
        return false;
    }
    if (queue->submit(name, std::move(task), beyondBound ? 0 : TaskExecutor::kBounded)) {
        return true;
    }
    if (!queue->isRunning()) {
        return false;
    }
    // Full: drop rather than block the engine's queue that raised it.
    (isLogLine ? gDroppedLogLines : gDroppedEvents).fetch_add(1, std::memory_order_relaxed);
    if (isLogLine) {
        // Inside the log hook: logging here would come straight back.  The
        // next dropped event's warning reports the lines too.
        return false;
    }
    const int64_t now = Utils::steadyNowMs();
    int64_t last = gLastDropWarningMs.load(std::memory_order_relaxed);
    if (now - last >= kDropWarningSpacingMs &&
        gLastDropWarningMs.compare_exchange_strong(last, now, std::memory_order_relaxed)) {
        LOGW(kTag, "notification queue full (%lu waiting) - dropped %lu events and %lu log lines so far",
             static_cast<unsigned long>(gQueueDepth.load(std::memory_order_relaxed)),
             static_cast<unsigned long>(gDroppedEvents.load(std::memory_order_relaxed)),
             static_cast<unsigned long>(gDroppedLogLines.load(std::memory_order_relaxed)));
    }
    return false;
}

void forgetOpenPairs()
{
    std::lock_guard<std::mutex> hold(gOpenPairsLock);
    gOpenPairs.forgetAll();
}

uint64_t openPairCount()
{
    std::lock_guard<std::mutex> hold(gOpenPairsLock);
    return gOpenPairs.size();
}

void setOpenPairCapacity(uint64_t pairs)
{
    gOpenPairCapacity.store(pairs, std::memory_order_relaxed);
}

void setReceivedPayloadByteBudget(uint64_t bytes)
{
    gPayloadByteBudget.store(bytes, std::memory_order_relaxed);
}

uint64_t receivedPayloadByteBudget()
{
    return gPayloadByteBudget.load(std::memory_order_relaxed);
}

void setNotificationQueueDepth(uint64_t depth)
{
    gQueueDepth.store(depth, std::memory_order_relaxed);
}

uint64_t notificationQueueDepth()
{
    return gQueueDepth.load(std::memory_order_relaxed);
}

uint64_t NotificationStatistics::droppedEvents()
{
    return gDroppedEvents.load(std::memory_order_relaxed);
}

uint64_t NotificationStatistics::droppedLogLines()
{
    return gDroppedLogLines.load(std::memory_order_relaxed);
}

uint64_t NotificationStatistics::droppedPayloads()
{
    return gDroppedPayloads.load(std::memory_order_relaxed);
}

uint64_t NotificationStatistics::queuedPayloadBytes()
{
    return gQueuedPayloadBytes.load(std::memory_order_relaxed);
}

// ---- The sink methods, one per event ---------------------------------------------

#define CORVEL_SINK_LOG_N(tag, name) LOGD(tag, #name)
#define CORVEL_SINK_LOG_Q(tag, name) LOGD(tag, #name " '%s'", orEmpty(id))
#define CORVEL_SINK_LOG_J(tag, name) LOGD(tag, #name " '%s', [%s]", orEmpty(id), orEmpty(eventJson))
#define CORVEL_SINK_LOG_K(tag, name) LOGD(tag, #name " '%s', count=%zu", orEmpty(id), static_cast<size_t>(count))
#define CORVEL_SINK_LOG_S(tag, name)                                                               \
    LOGD(tag, #name " '%s', %zu bytes", orEmpty(id), static_cast<size_t>(payloadSize))

#define CORVEL_SINK_FILL_E(name, slot) auto d = make(#name, slot, Shape::E, nullptr, eventJson);
#define CORVEL_SINK_FILL_I(name, slot) auto d = make(#name, slot, Shape::I, id, eventJson);
#define CORVEL_SINK_FILL_D(name, slot)                                                             \
    auto d = make(#name, slot, Shape::D, id, eventJson);                                           \
    d->detail = orEmpty(detailJson);
#define CORVEL_SINK_FILL_C(name, slot)                                                             \
    auto d = make(#name, slot, Shape::C, id, eventJson);                                           \
    d->count = count;
#define CORVEL_SINK_FILL_P(name, slot)                                                             \
    auto d = make(#name, slot, Shape::P, id, eventJson);                                           \
    d->detail = orEmpty(infoJson);                                                                 \
    if (!copyPayload(*d, payload, payloadSize)) {                                                  \
        dropOverBudget(payloadSize);                                                               \
        return;                                                                                    \
    }
#define CORVEL_SINK_FILL_R(name, slot)                                                             \
    auto d = make(#name, slot, Shape::R, id, eventJson);                                           \
    if (!copyPayload(*d, payload, payloadSize)) {                                                  \
        dropOverBudget(payloadSize);                                                               \
        return;                                                                                    \
    }
#define CORVEL_SINK_FILL_V(name, slot)                                                             \
    auto d = make(#name, slot, Shape::V, id, eventJson);                                           \
    d->left = leftVolume;                                                                          \
    d->right = rightVolume;
#define CORVEL_SINK_FILL_T(name, slot)                                                             \
    auto d = make(#name, slot, Shape::T, id, eventJson);                                           \
    d->rtMs = rtMs;                                                                                \
    d->rating = rating;

#define CORVEL_SINK_SLOT_CHECK(name, slot)                                                         \
    static_assert(offsetof(CorvelEventCallbacks, name) == (slot) * sizeof(void*), "slot of " #name);

#define CORVEL_SINK_BODY(klass, name, shape, slot, logKind)                                        \
    CORVEL_SINK_SLOT_CHECK(name, slot)                                                             \
    void klass::name(CORVEL_EVENT_PARAMS_##shape)                                                  \
    {                                                                                              \
        CORVEL_SINK_LOG_##logKind(_tag, name);                                                     \
        CORVEL_SINK_FILL_##shape(name, slot) post(std::move(d));                                   \
    }

#define CORVEL_ENGINE_SINK(name, shape, slot, logKind) CORVEL_SINK_BODY(MyEngineNotifications, name, shape, slot, logKind)
#define CORVEL_GROUP_SINK(name, shape, slot, logKind) CORVEL_SINK_BODY(MyGroupNotifications, name, shape, slot, logKind)
#define CORVEL_BRIDGE_SINK(name, shape, slot, logKind) CORVEL_SINK_BODY(MyBridgeNotifications, name, shape, slot, logKind)
#define CORVEL_VANTOR_SINK(name, shape, slot, logKind) CORVEL_SINK_BODY(MyVantorNotifications, name, shape, slot, logKind)

CORVEL_ENGINE_EVENTS(CORVEL_ENGINE_SINK)
CORVEL_GROUP_EVENTS(CORVEL_GROUP_SINK)
CORVEL_BRIDGE_EVENTS(CORVEL_BRIDGE_SINK)
CORVEL_VANTOR_EVENTS(CORVEL_VANTOR_SINK)

void raiseAudioDeviceStateEvent(const char* eventJson)
{
    LOGD(engineSink()._tag, "onEngineAudioDeviceEvent");
    post(make("onEngineAudioDeviceEvent", 69, Shape::E, nullptr, eventJson), true);
}

MyEngineNotifications& engineSink()
{
    // Never destroyed: the engine may still raise events while the process
    // exits (the exit-time stop), after function statics are gone.
    static MyEngineNotifications* sink = new MyEngineNotifications();
    return *sink;
}

MyGroupNotifications& groupSink()
{
    // Never destroyed: the engine may still raise events while the process
    // exits (the exit-time stop), after function statics are gone.
    static MyGroupNotifications* sink = new MyGroupNotifications();
    return *sink;
}

MyBridgeNotifications& bridgeSink()
{
    // Never destroyed: the engine may still raise events while the process
    // exits (the exit-time stop), after function statics are gone.
    static MyBridgeNotifications* sink = new MyBridgeNotifications();
    return *sink;
}

MyVantorNotifications& vantorSink()
{
    // Never destroyed: the engine may still raise events while the process
    // exits (the exit-time stop), after function statics are gone.
    static MyVantorNotifications* sink = new MyVantorNotifications();
    return *sink;
}

} // namespace CorvelInterface

extern "C" int corvelRegisterEventCallbacks(const CorvelEventCallbacks* callbacks)
{
    if (callbacks == nullptr) {
        return CORVEL_RESULT_INVALID_PARAMETERS;
    }
    uintptr_t words[CORVEL_EVENT_CALLBACK_SLOTS];
    std::memcpy(words, callbacks, sizeof(words));
    for (int slot = 0; slot < CORVEL_EVENT_CALLBACK_SLOTS; ++slot) {
        CorvelInterface::gTable[slot].store(words[slot], std::memory_order_release);
    }
    return CORVEL_RESULT_OK;
}

extern "C" int corvelEnableNotifications(int enable)
{
    CorvelInterface::gNotificationsEnabled.store(enable != 0, std::memory_order_release);
    return CORVEL_RESULT_OK;
}
