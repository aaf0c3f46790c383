/* Registers callbacks with the engine that copy incoming events into one fixed array, so a test
   can inspect them later from its own thread. The numbered handlers made by the SHAPE macros
   funnel their differing arguments into record(), which appends under gLock and wakes waiters
   through gChanged. Readers take the same lock, and chost_block holds appends back until
   chost_unblock. Recorded text belongs to the array until chost_reset frees it. The feature macro
   has to precede the system headers, so that they declare clock_gettime in strict C modes too. */
#define _POSIX_C_SOURCE 200809L
#include "tests/engine/api/CHost.h"

#include "engine/api/CorvelEngine.h"

#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#define CHOST_MAX_EVENTS 4096

static pthread_mutex_t gLock = PTHREAD_MUTEX_INITIALIZER;
/* Broadcast for two conditions, a new event and an unblock, so waiters recheck their own condition
   after waking. */
static pthread_cond_t gChanged = PTHREAD_COND_INITIALIZER;
/* Entries below gCount own their heap copies; anything at or above it is stale and must not be
   read or freed. */
static ChostEvent gEvents[CHOST_MAX_EVENTS];
static size_t gCount = 0;
static int gBlocked = 0;

static char* copyText(const char* text)
{
    size_t length = strlen(text);
    char* copy = (char*)malloc(length + 1);
    memcpy(copy, text, length + 1);
    return copy;
}

/* Builds the whole event before taking gLock, so the callback's pointers are read at once even if
   the thread then waits in a block. Arguments a shape lacks arrive as NULL or 0, so id, detail and
   payload may stay null while json may not. */
static void record(int slot, const char* id, const char* detail, const char* json, uint64_t count,
                   const uint8_t* payload, uint64_t size, int16_t left, int16_t right, uint32_t rtMs, uint32_t rating)
{
    ChostEvent event;
    memset(&event, 0, sizeof(event));
    event.slot = slot;
    /* Every text is read here, during the call: the library promises none
     * is null and each stays valid until the callback returns. */
    event.id = id != NULL ? copyText(id) : NULL;
    event.detail = detail != NULL ? copyText(detail) : NULL;
    event.json = copyText(json);
    event.count = count;
    if (payload != NULL) {
        /* malloc(0) may return null, so an empty payload asks for one byte; that keeps it distinct
           from a payload that was null. */
        event.payload = (uint8_t*)malloc(size > 0 ? size : 1);
        memcpy(event.payload, payload, size);
    }
    event.payloadSize = size;
    event.left = left;
    event.right = right;
    event.rtMs = rtMs;
    event.rating = rating;
    event.thread = (unsigned long)pthread_self();

    pthread_mutex_lock(&gLock);
    /* Waiting releases gLock, so chost_unblock and the readers can still get in. The held event is
       not yet in gCount. */
    while (gBlocked) {
        pthread_cond_wait(&gChanged, &gLock);
    }
    /* With 4096 events held, a further one is dropped and its copies are freed here, since no
       array entry will own them. */
    if (gCount < CHOST_MAX_EVENTS) {
        gEvents[gCount++] = event;
    } else {
        free(event.id);
        free(event.detail);
        free(event.json);
        free(event.payload);
    }
    pthread_cond_broadcast(&gChanged);
    pthread_mutex_unlock(&gLock);
}

/* Token pasting turns SHAPE_E(62) into e62, whose calls are recorded as slot 62. The shapes differ
   in their parameter list, which has to match the type of the member the handler is assigned to in
   fullTable. */
#define SHAPE_E(slot) static void e##slot(const char* json) { record(slot, NULL, NULL, json, 0, NULL, 0, 0, 0, 0, 0); }
#define SHAPE_I(slot) static void e##slot(const char* id, const char* json) { record(slot, id, NULL, json, 0, NULL, 0, 0, 0, 0, 0); }
#define SHAPE_D(slot) static void e##slot(const char* id, const char* detail, const char* json) { record(slot, id, detail, json, 0, NULL, 0, 0, 0, 0, 0); }
#define SHAPE_C(slot) static void e##slot(const char* id, uint64_t count, const char* json) { record(slot, id, NULL, json, count, NULL, 0, 0, 0, 0, 0); }
#define SHAPE_P(slot) static void e##slot(const char* id, const char* info, const uint8_t* payload, uint64_t size, const char* json) { record(slot, id, info, json, 0, payload, size, 0, 0, 0, 0); }
#define SHAPE_R(slot) static void e##slot(const char* id, const uint8_t* payload, uint64_t size, const char* json) { record(slot, id, NULL, json, 0, payload, size, 0, 0, 0, 0); }
#define SHAPE_V(slot) static void e##slot(const char* id, int16_t left, int16_t right, const char* json) { record(slot, id, NULL, json, 0, NULL, 0, left, right, 0, 0); }
#define SHAPE_T(slot) static void e##slot(const char* id, uint32_t rtMs, uint32_t rating, const char* json) { record(slot, id, NULL, json, 0, NULL, 0, 0, 0, rtMs, rating); }

/* Numbers 35 to 37 and 65 to 67 are skipped: they have no handler, and fullTable leaves their
   slots null. */
SHAPE_E(0) SHAPE_E(1) SHAPE_I(2) SHAPE_I(3) SHAPE_I(4) SHAPE_I(5) SHAPE_T(6) SHAPE_I(7) SHAPE_I(8) SHAPE_I(9)
SHAPE_I(10) SHAPE_I(11) SHAPE_I(12) SHAPE_I(13) SHAPE_I(14) SHAPE_I(15) SHAPE_C(16) SHAPE_D(17) SHAPE_D(18)
SHAPE_D(19) SHAPE_I(20) SHAPE_I(21) SHAPE_D(22) SHAPE_I(23) SHAPE_I(24) SHAPE_I(25) SHAPE_I(26) SHAPE_I(27)
SHAPE_I(28) SHAPE_I(29) SHAPE_I(30) SHAPE_I(31) SHAPE_D(32) SHAPE_D(33) SHAPE_D(34) SHAPE_I(38) SHAPE_I(39)
SHAPE_P(40) SHAPE_I(41) SHAPE_I(42) SHAPE_P(43) SHAPE_I(44) SHAPE_I(45) SHAPE_R(46) SHAPE_D(47) SHAPE_D(48)
SHAPE_D(49) SHAPE_D(50) SHAPE_I(51) SHAPE_D(52) SHAPE_D(53) SHAPE_I(54) SHAPE_I(55) SHAPE_I(56) SHAPE_I(57)
SHAPE_D(58) SHAPE_I(59) SHAPE_V(60) SHAPE_D(61) SHAPE_E(62) SHAPE_I(63) SHAPE_I(64) SHAPE_E(68) SHAPE_E(69)

static CorvelEventCallbacks fullTable(void)
{
    CorvelEventCallbacks table;
    memset(&table, 0, sizeof(table));
    /* Members are set by name and the handler carries the slot number, so a recorded slot shows
       which member the engine called. */
    table.onEngineStarted = e0;
    table.onEngineStopped = e1;
    table.onVnLeafPausingConnectionAttempt = e2;
    table.onVnLeafConnecting = e3;
    table.onVnLeafConnected = e4;
    table.onVnLeafDisconnected = e5;
    table.onVnLeafRoundtripReport = e6;
    table.onGroupCreated = e7;
    table.onGroupCreateFailed = e8;
    table.onGroupDeleted = e9;
    table.onGroupConnected = e10;
    table.onGroupConnectFailed = e11;
    table.onGroupDisconnected = e12;
    table.onGroupJoined = e13;
    table.onGroupJoinFailed = e14;
    table.onGroupLeft = e15;
    table.onGroupMembershipCountChanged = e16;
    table.onGroupNodeDiscovered = e17;
    table.onGroupNodeRediscovered = e18;
    table.onGroupNodeUndiscovered = e19;
    table.onGroupRxStarted = e20;
    table.onGroupRxEnded = e21;
    table.onGroupRxSpeakersChanged = e22;
    table.onGroupRxMuted = e23;
    table.onGroupRxUnmuted = e24;
    table.onGroupTxStarted = e25;
    table.onGroupTxEnded = e26;
    table.onGroupTxFailed = e27;
    table.onGroupTxUsurpedByPriority = e28;
    table.onGroupMaxTxTimeExceeded = e29;
    table.onGroupTxMuted = e30;
    table.onGroupTxUnmuted = e31;
    table.onGroupAssetDiscovered = e32;
    table.onGroupAssetRediscovered = e33;
    table.onGroupAssetUndiscovered = e34;
    table.onGroupBlobSent = e38;
    table.onGroupBlobSendFailed = e39;
    table.onGroupBlobReceived = e40;
    table.onGroupRtpSent = e41;
    table.onGroupRtpSendFailed = e42;
    table.onGroupRtpReceived = e43;
    table.onGroupRawSent = e44;
    table.onGroupRawSendFailed = e45;
    table.onGroupRawReceived = e46;
    table.onGroupTimelineEventStarted = e47;
    table.onGroupTimelineEventUpdated = e48;
    table.onGroupTimelineEventEnded = e49;
    table.onGroupTimelineReport = e50;
    table.onGroupTimelineReportFailed = e51;
    table.onGroupTimelineGroomed = e52;
    table.onGroupHealthReport = e53;
    table.onGroupHealthReportFailed = e54;
    table.onBridgeCreated = e55;
    table.onBridgeCreateFailed = e56;
    table.onBridgeDeleted = e57;
    table.onGroupStatsReport = e58;
    table.onGroupStatsReportFailed = e59;
    table.onGroupRxVolumeChanged = e60;
    table.onGroupRxDtmf = e61;
    table.onEngineAudioDevicesRefreshed = e62;
    table.onGroupReconfigured = e63;
    table.onGroupReconfigurationFailed = e64;
    table.onEngineGroupByGroupPcmPowerLevels = e68;
    table.onEngineAudioDeviceEvent = e69;
    return table;
}

int chost_register(void)
{
    CorvelEventCallbacks table = fullTable();
    return corvelRegisterEventCallbacks(&table);
}

/* Treats both tables as arrays of pointers and copies one element, so it relies on
   CorvelEventCallbacks holding nothing but callback pointers, in slot order. A slot out of range
   or without a handler registers a table of nulls. */
int chost_register_only(int slot)
{
    CorvelEventCallbacks full = fullTable();
    CorvelEventCallbacks table;
    void** from = (void**)&full;
    void** to = (void**)&table;
    memset(&table, 0, sizeof(table));
    if (slot >= 0 && slot < CORVEL_EVENT_CALLBACK_SLOTS) {
        to[slot] = from[slot];
    }
    return corvelRegisterEventCallbacks(&table);
}

/* Zeroing gCount after the frees also keeps a second reset from freeing the same entries again. A
   block in force stays in force. */
void chost_reset(void)
{
    size_t i;
    pthread_mutex_lock(&gLock);
    for (i = 0; i < gCount; ++i) {
        free(gEvents[i].id);
        free(gEvents[i].detail);
        free(gEvents[i].json);
        free(gEvents[i].payload);
    }
    gCount = 0;
    pthread_mutex_unlock(&gLock);
}

size_t chost_event_count(void)
{
    size_t count;
    pthread_mutex_lock(&gLock);
    count = gCount;
    pthread_mutex_unlock(&gLock);
    return count;
}

/* An index out of range gives a zeroed event. Its slot 0 looks real, but a null json tells it
   apart, because record() stores a json text for every event. The copy shares its pointers with
   the array, so the caller must not free them. */
ChostEvent chost_event(size_t i)
{
    ChostEvent event;
    memset(&event, 0, sizeof(event));
    pthread_mutex_lock(&gLock);
    if (i < gCount) {
        event = gEvents[i];
    }
    pthread_mutex_unlock(&gLock);
    return event;
}

size_t chost_wait_events(size_t count, int timeoutMs)
{
    struct timespec deadline;
    size_t have;
    /* pthread_cond_timedwait takes an absolute time, measured on CLOCK_REALTIME for a condition
       variable with default attributes. The single deadline also bounds the total wait however
       often the thread wakes. */
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += timeoutMs / 1000;
    /* 2500 ms adds 2 s and 500,000,000 ns. If that lifts tv_nsec from 700,000,000 to
       1,200,000,000, the carry below leaves 200,000,000 and adds a second; a full second or more
       in tv_nsec would be invalid. */
    deadline.tv_nsec += (long)(timeoutMs % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    pthread_mutex_lock(&gLock);
    while (gCount < count) {
        /* Any nonzero result, timeout included, ends the wait, so the number returned may be below
           the one asked for. */
        if (pthread_cond_timedwait(&gChanged, &gLock, &deadline) != 0) {
            break;
        }
    }
    have = gCount;
    pthread_mutex_unlock(&gLock);
    return have;
}

void chost_block(void)
{
    pthread_mutex_lock(&gLock);
    gBlocked = 1;
    pthread_mutex_unlock(&gLock);
}

void chost_unblock(void)
{
    pthread_mutex_lock(&gLock);
    gBlocked = 0;
    /* Callbacks already waiting would sleep on without this wake-up. */
    pthread_cond_broadcast(&gChanged);
    pthread_mutex_unlock(&gLock);
}

/* Expects an engine that is not initialised on entry. Fifteen calls follow in order, so codes
   needs room for 15 to hold the full run. */
int chost_lifecycle(const char* policyJson, int* codes, int maxCodes)
{
    int n = 0;
/* The call sits inside the bounds check, so once codes is full the remaining calls are not made at
   all. With maxCodes 5 the run ends after the first corvelInitialize and leaves the engine
   initialised. */
#define CHOST_CODE(call)                                                                           \
    do {                                                                                           \
        if (n < maxCodes) {                                                                        \
            codes[n++] = (call);                                                                   \
        }                                                                                          \
    } while (0)

    CHOST_CODE(corvelStart());                               /* not initialised: -2 */
    CHOST_CODE(corvelStop());                                /* -2 */
    CHOST_CODE(corvelEnableWatchdog(1));                     /* -2 */
    CHOST_CODE(corvelShutdown());                            /* -2 */
    CHOST_CODE(corvelInitialize(policyJson, "{}", NULL));    /* 0 */
    CHOST_CODE(corvelInitialize(policyJson, "{}", NULL));    /* already initialised: -3 */
    CHOST_CODE(corvelStop());                                /* not started: -5 */
    CHOST_CODE(corvelStart());                               /* 0 */
    CHOST_CODE(corvelStart());                               /* already started: -6 */
    CHOST_CODE(corvelStop());                                /* 0 */
    CHOST_CODE(corvelStop());                                /* stopping already: -5 */
    CHOST_CODE(corvelShutdown());                            /* 0 */
    CHOST_CODE(corvelShutdown());                            /* shut down: -2 */
    CHOST_CODE(corvelStart());                               /* -2 */
    CHOST_CODE(corvelLogMsg(3, "host", "after shutdown"));   /* -2 */
#undef CHOST_CODE
    return n;
}
