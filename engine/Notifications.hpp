#pragma once

// The four interfaces through which the engine reports upward: engine,
// group, bridge and relay-link events.  The engine interface implements each
// with one sink that hands the event to the host's callback table; the
// engine itself implements the group interface so that its components can
// report to it.
//
// Contract of every operation: called on any thread; texts are borrowed for
// the call only (a null event JSON means none); an implementation copies
// what it keeps and never blocks beyond one queue submission.  Operation
// order inside each interface is fixed: it is the order of the interface's
// table, not of the host's slots.
//
// The event lists below name each operation with its argument shape and the
// host slot it lands in, so the declarations and the sinks come from one
// list:
//   E (json)                          I (id, json)
//   D (id, detail, json)              C (id, count, json)
//   P (id, info, payload, size, json) R (id, payload, size, json)
//   V (id, left, right, json)         T (id, rtMs, rating, json)
// The last column names the sink's debug line: N the name alone, Q the name
// and the quoted id, J the quoted id and the event JSON, K the count, S the
// payload size.

#include <cstdint>

// clang-format off
#define CORVEL_ENGINE_EVENTS(X)                                   \
    X(onEngineStarted, E, 0, N)                                   \
    X(onEngineStopped, E, 1, N)                                   \
    X(onEngineAudioDevicesRefreshed, E, 62, N)                    \
    X(onEngineGroupByGroupPcmPowerLevels, E, 68, N)               \
    X(onEngineAudioDeviceEvent, E, 69, N)

#define CORVEL_GROUP_EVENTS(X)                                    \
    X(onGroupCreated, I, 7, Q)                                    \
    X(onGroupCreateFailed, I, 8, Q)                               \
    X(onGroupDeleted, I, 9, Q)                                    \
    X(onGroupConnected, I, 10, J)                                 \
    X(onGroupConnectFailed, I, 11, J)                             \
    X(onGroupDisconnected, I, 12, J)                              \
    X(onGroupJoined, I, 13, Q)                                    \
    X(onGroupJoinFailed, I, 14, Q)                                \
    X(onGroupLeft, I, 15, Q)                                      \
    X(onGroupTxStarted, I, 25, Q)                                 \
    X(onGroupTxEnded, I, 26, Q)                                   \
    X(onGroupTxFailed, I, 27, Q)                                  \
    X(onGroupTxUsurpedByPriority, I, 28, Q)                       \
    X(onGroupMaxTxTimeExceeded, I, 29, Q)                         \
    X(onGroupRxStarted, I, 20, Q)                                 \
    X(onGroupRxEnded, I, 21, Q)                                   \
    X(onGroupRxSpeakersChanged, D, 22, Q)                         \
    X(onGroupRxMuted, I, 23, Q)                                   \
    X(onGroupRxUnmuted, I, 24, Q)                                 \
    X(onGroupTxMuted, I, 30, Q)                                   \
    X(onGroupTxUnmuted, I, 31, Q)                                 \
    X(onGroupMembershipCountChanged, C, 16, K)                    \
    X(onGroupNodeDiscovered, D, 17, Q)                            \
    X(onGroupNodeRediscovered, D, 18, Q)                          \
    X(onGroupNodeUndiscovered, D, 19, Q)                          \
    X(onGroupAssetDiscovered, D, 32, Q)                           \
    X(onGroupAssetRediscovered, D, 33, Q)                         \
    X(onGroupAssetUndiscovered, D, 34, Q)                         \
    X(onGroupBlobSent, I, 38, Q)                                  \
    X(onGroupBlobSendFailed, I, 39, Q)                            \
    X(onGroupBlobReceived, P, 40, S)                              \
    X(onGroupRtpSent, I, 41, Q)                                   \
    X(onGroupRtpSendFailed, I, 42, Q)                             \
    X(onGroupRtpReceived, P, 43, S)                               \
    X(onGroupRawSent, I, 44, Q)                                   \
    X(onGroupRawSendFailed, I, 45, Q)                             \
    X(onGroupRawReceived, R, 46, S)                               \
    X(onGroupTimelineEventStarted, D, 47, Q)                      \
    X(onGroupTimelineEventUpdated, D, 48, Q)                      \
    X(onGroupTimelineEventEnded, D, 49, Q)                        \
    X(onGroupTimelineReport, D, 50, Q)                            \
    X(onGroupTimelineReportFailed, I, 51, Q)                      \
    X(onGroupTimelineGroomed, D, 52, Q)                           \
    X(onGroupHealthReport, D, 53, Q)                              \
    X(onGroupHealthReportFailed, I, 54, Q)                        \
    X(onGroupStatsReport, D, 58, Q)                               \
    X(onGroupStatsReportFailed, I, 59, Q)                         \
    X(onGroupRxVolumeChanged, V, 60, Q)                           \
    X(onGroupRxDtmf, D, 61, Q)                                    \
    X(onGroupReconfigured, I, 63, Q)                              \
    X(onGroupReconfigurationFailed, I, 64, Q)

#define CORVEL_BRIDGE_EVENTS(X)                                   \
    X(onBridgeCreated, I, 55, Q)                                  \
    X(onBridgeCreateFailed, I, 56, Q)                             \
    X(onBridgeDeleted, I, 57, Q)

#define CORVEL_VANTOR_EVENTS(X)                                   \
    X(onVnLeafConnecting, I, 3, Q)                                \
    X(onVnLeafPausingConnectionAttempt, I, 2, Q)                  \
    X(onVnLeafConnected, I, 4, Q)                                 \
    X(onVnLeafDisconnected, I, 5, Q)                              \
    X(onVnLeafRoundtripReport, T, 6, Q)
// clang-format on

// Parameter lists of the shapes.
#define CORVEL_EVENT_PARAMS_E const char* eventJson
#define CORVEL_EVENT_PARAMS_I const char* id, const char* eventJson
#define CORVEL_EVENT_PARAMS_D const char* id, const char* detailJson, const char* eventJson
#define CORVEL_EVENT_PARAMS_C const char* id, uint64_t count, const char* eventJson
#define CORVEL_EVENT_PARAMS_P                                                                      \
    const char *id, const char *infoJson, const uint8_t *payload, uint64_t payloadSize, const char *eventJson
#define CORVEL_EVENT_PARAMS_R const char *id, const uint8_t *payload, uint64_t payloadSize, const char *eventJson
#define CORVEL_EVENT_PARAMS_V const char* id, int32_t leftVolume, int32_t rightVolume, const char* eventJson
#define CORVEL_EVENT_PARAMS_T const char* id, uint32_t rtMs, uint32_t rating, const char* eventJson

#define CORVEL_DECLARE_PURE_EVENT(name, shape, slot, logKind) virtual void name(CORVEL_EVENT_PARAMS_##shape) = 0;

class IEngineNotifications
{
public:
    virtual ~IEngineNotifications() = default;
    CORVEL_ENGINE_EVENTS(CORVEL_DECLARE_PURE_EVENT)
};

class IGroupNotifications
{
public:
    virtual ~IGroupNotifications() = default;
    CORVEL_GROUP_EVENTS(CORVEL_DECLARE_PURE_EVENT)
};

class IBridgeNotifications
{
public:
    virtual ~IBridgeNotifications() = default;
    CORVEL_BRIDGE_EVENTS(CORVEL_DECLARE_PURE_EVENT)
};

class IVantorNotifications
{
public:
    virtual ~IVantorNotifications() = default;
    CORVEL_VANTOR_EVENTS(CORVEL_DECLARE_PURE_EVENT)
};

// Recordings and audio resources.  The engine raises these for the host's
// file recordings, always on its main queue: the id is the host's recording
// id (never null), the JSON "{}" or, on failure, {"reason": text}.
class IAudioRecordingNotifications
{
public:
    virtual ~IAudioRecordingNotifications() = default;
    virtual void onAudioRecordingStarted(const char* id, const char* eventJson) = 0;
    virtual void onAudioRecordingFailed(const char* id, const char* eventJson) = 0;
    virtual void onAudioRecordingEnded(const char* id, const char* eventJson) = 0;
};
