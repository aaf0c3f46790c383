#pragma once

// The four notification sinks: one process-wide object each, subscribed to
// the engine by corvelInitialize.  A sink writes one debug line, copies the
// event's arguments into a delivery task and queues it on
// "apiNotificationQ", whose thread calls the host's slot.  A sink never
// calls the host itself and never waits.
//
// The notification queue is bounded: a host that stops consuming must not
// grow the engine's memory without end.  An event that does not fit is
// dropped, counted, and reported by a warning at most every few seconds.
// Only the events that come with traffic can fill it: the closing events of
// pairs whose opening the host was given, and the events of lasting state
// (a group created or joined, a recording's end) pass the bound, since a
// host that lost one would keep a wrong picture of the engine for good.

#include "engine/Notifications.hpp"

#include "runtime/TaskExecutor.hpp"

#include <cstdint>

namespace CorvelInterface
{

// Events (and log-hook lines) waiting for the host at most; beyond it they
// are dropped.  Far above what a host that keeps up ever holds (a burst of
// received RTP at 50 packets per second per group for minutes).
inline constexpr uint64_t kNotificationQueueDepth = 65536;
// The depth the next corvelInitialize gives the queue (kNotificationQueueDepth
// unless changed); for hosts and tests that need a smaller bound.
void setNotificationQueueDepth(uint64_t depth);
uint64_t notificationQueueDepth();
// Least spacing of the "dropped" warning, milliseconds.
inline constexpr int64_t kDropWarningSpacingMs = 5000;
// Bytes of received payloads (blobs, RTP, raw) waiting for the host at most.
// The count bound alone would still let a stalled host hold tens of
// thousands of copies of the largest payloads; beyond this budget a received
// payload is dropped, counted, and reported like a full queue.
inline constexpr uint64_t kReceivedPayloadByteBudget = 64ull * 1024 * 1024;
// The budget from now on (kReceivedPayloadByteBudget unless changed); for
// hosts and tests that need a smaller one.
void setReceivedPayloadByteBudget(uint64_t bytes);
uint64_t receivedPayloadByteBudget();

// Pairs (a burst, a presence node, a discovered asset, a timeline event)
// whose opening went into the queue and whose closing has not yet: their
// closings pass the bound, those of openings dropped at it do not.  Beyond
// this many the oldest is forgotten.  A group's pairs go with its deletion,
// all of them with the engine's stop and at initialisation.
inline constexpr uint64_t kMaxOpenPairs = 65536;
// The record's capacity from now on (kMaxOpenPairs unless changed); for tests.
void setOpenPairCapacity(uint64_t pairs);
uint64_t openPairCount();
void forgetOpenPairs();

#define CORVEL_DECLARE_SINK_EVENT(name, shape, slot, logKind) void name(CORVEL_EVENT_PARAMS_##shape) override;

class MyEngineNotifications final : public IEngineNotifications
{
public:
    CORVEL_ENGINE_EVENTS(CORVEL_DECLARE_SINK_EVENT)
    const char* const _tag = "MyEngineNotifications";
};

class MyGroupNotifications final : public IGroupNotifications
{
public:
    CORVEL_GROUP_EVENTS(CORVEL_DECLARE_SINK_EVENT)
    const char* const _tag = "MyGroupNotifications";
};

class MyBridgeNotifications final : public IBridgeNotifications
{
public:
    CORVEL_BRIDGE_EVENTS(CORVEL_DECLARE_SINK_EVENT)
    const char* const _tag = "MyBridgeNotifications";
};

class MyVantorNotifications final : public IVantorNotifications
{
public:
    CORVEL_VANTOR_EVENTS(CORVEL_DECLARE_SINK_EVENT)
    const char* const _tag = "MyVantorNotifications";
};

#undef CORVEL_DECLARE_SINK_EVENT

MyEngineNotifications& engineSink();
MyGroupNotifications& groupSink();
MyBridgeNotifications& bridgeSink();
MyVantorNotifications& vantorSink();
// onEngineAudioDeviceEvent for a recording's start, failure or end.  The
// slot also carries a recording's power levels, one per audio block, which
// stay within the queue's bound; these pass it, like the closing events: a
// host that lost a recording's end would wait for its file for good.
void raiseAudioDeviceStateEvent(const char* eventJson);
// Recordings and audio resources: the engine's recording events reach the
// host through the audio-device event slot (CorvelRecordingCalls.cpp).
IAudioRecordingNotifications& audioRecordingSink();

// Queues a task on apiNotificationQ within its bound: false (counted as a
// dropped log line or event) when it does not fit.  Quietly false while the
// queue does not exist.  beyondBound: queued even when the bound is reached
// (the closing events of pairs, the engine's stop and the events of lasting
// state that a host cannot learn again).
bool submitNotification(const char* name, TaskExecutor::Function task, bool isLogLine, bool beyondBound = false);
// The same for a caller that holds gNotificationGate (InterfaceGate.hpp) itself.
bool submitNotificationInsideGate(const char* name, TaskExecutor::Function task, bool isLogLine, bool beyondBound);

} // namespace CorvelInterface
