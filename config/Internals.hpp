#pragma once

// The engine policy's "internals": task-queue watchdog, housekeeping and
// statistics intervals, transmit and receive limits, relay-cluster and
// relay-link timings, pool limits ("tuning") and the pacing of engine
// interface calls.  The records hold what was read: clamping and substituted
// minimums belong to the engine core, the task executor and the call pacer.

#include "config/ConfigurationObjectBase.hpp"

#include <cstdint>

namespace ConfigurationObjects
{

// The watchdog of one task queue.  Every task executor holds one; the
// service configuration and the node section do too.
class WatchdogSettings : public ConfigurationObjectBase
{
public:
    bool enabled = true;
    // How often the watchdog looks, milliseconds.
    int32_t intervalMs = 5000;
    // How long a queue may stand still before it counts as hung, milliseconds.
    int32_t hangDetectionMs = 2000;
    // A hung queue ends the process: an unattended daemon restarts cleanly
    // rather than sitting deaf.
    bool abortOnHang = true;
    // A task running longer is reported as slow, milliseconds.
    int32_t slowExecutionThresholdMs = 100;

    // Resets every member to the defaults above; does not mark an example.
    void initForExample() override;

    bool operator==(const WatchdogSettings&) const = default;
};

// Limits of the RTP packet, blob packet and buffer pools (megabytes kept,
// objects kept, objects handed out at once) and of the inbound RTP
// processors.  0 everywhere: the engine core decides what 0 means.
class TuningSettings : public ConfigurationObjectBase
{
public:
    uint32_t maxPooledRtpMb = 0;
    uint32_t maxPooledRtpObjects = 0;
    uint32_t maxActiveRtpObjects = 0;
    uint32_t maxPooledBlobMb = 0;
    uint32_t maxPooledBlobObjects = 0;
    uint32_t maxActiveBlobObjects = 0;
    uint32_t maxPooledBufferMb = 0;
    uint32_t maxPooledBufferObjects = 0;
    uint32_t maxActiveBufferObjects = 0;
    uint32_t maxActiveRtpProcessors = 0;

    // Sets all ten limits to 0; does not mark an example.
    void initForExample() override;

    bool operator==(const TuningSettings&) const = default;
};

// One lane of the engine interface's call pacer.
class ApiCallPacingLaneSettings : public ConfigurationObjectBase
{
public:
    // Least time between two calls released on the lane, milliseconds; 0
    // leaves the lane unpaced.
    int32_t intervalMs = 0;
    // Most calls waiting on the lane.
    uint32_t maxQueueDepth = 512;

    void initForExample() override;

    bool operator==(const ApiCallPacingLaneSettings&) const = default;
};

class ApiCallPacingSettings : public ConfigurationObjectBase
{
public:
    ApiCallPacingLaneSettings topology;
    ApiCallPacingLaneSettings transmission;
    ApiCallPacingLaneSettings configuration;

    // Each lane back to 0 ms and 512 calls; does not mark an example.
    void initForExample() override;

    bool operator==(const ApiCallPacingSettings&) const = default;
};

class EnginePolicyInternals : public ConfigurationObjectBase
{
public:
    // How the engine connects to a relay cluster: the number is handed to the
    // relay link as the cluster's connection strategy, unchecked.
    enum ClusterStrategy_t : uint32_t
    {
    };

    WatchdogSettings watchdog;
    // Period of the engine's housekeeping, milliseconds.
    int32_t housekeeperIntervalMs = 1000;
    // Longest transmission, seconds.
    int32_t maxTxSecs = 30;
    // Longest reception, seconds; 0: no limit.
    int32_t maxRxSecs = 0;
    // Period of task-queue statistics in the log, milliseconds; 0: never.
    int32_t logTaskQueueStatsIntervalMs = 0;
    bool enableLazySpeakerClosure = false;
    // Interval of URI audio streaming, milliseconds.
    int32_t uriStreamingIntervalMs = 60;
    ClusterStrategy_t vnClusterStrategy = ClusterStrategy_t(0);
    // Relay-cluster rollover time, seconds.
    int32_t vnClusterRolloverSecs = 10;
    // Interval of the RTP expiry check, milliseconds.
    int32_t rtpExpirationCheckIntervalMs = 250;
    // Relay connection timeout, seconds; below 1 the engine uses its own.
    int32_t vnConnectionTimeoutSecs = 0;
    // Relay transaction timeout, milliseconds; below 1 the engine uses its own.
    int32_t vnTransactionTimeoutMs = 0;
    // Hang time of a sticky transmission id, seconds.
    int32_t stickyTidHangSecs = 10;
    // Delay before an idle microphone is closed, seconds.
    int32_t delayedMicrophoneClosureSecs = 15;
    TuningSettings tuning;
    ApiCallPacingSettings apiCallPacing;

    bool operator==(const EnginePolicyInternals&) const = default;
};

// Readers: reset, then read every key; none throws.
void from_json(const nlohmann::json& j, WatchdogSettings& p);
void from_json(const nlohmann::json& j, TuningSettings& p);
void from_json(const nlohmann::json& j, ApiCallPacingLaneSettings& p);
void from_json(const nlohmann::json& j, ApiCallPacingSettings& p);
void from_json(const nlohmann::json& j, EnginePolicyInternals& p);

// The "watchdog" and "tuning" members of doc, when doc holds them.
bool readOptional(WatchdogSettings& record, const nlohmann::json& doc) noexcept;
bool readOptional(TuningSettings& record, const nlohmann::json& doc) noexcept;

void to_json(nlohmann::json& j, const WatchdogSettings& p);
void to_json(nlohmann::json& j, const TuningSettings& p);
void to_json(nlohmann::json& j, const ApiCallPacingLaneSettings& p);
void to_json(nlohmann::json& j, const ApiCallPacingSettings& p);
void to_json(nlohmann::json& j, const EnginePolicyInternals& p);

} // namespace ConfigurationObjects
