/*
 * Fills the engine policy's internals from JSON and writes them back. A read starts at
 * EnginePolicyInternals, resets the record and goes key by key, descending into the watchdog,
 * tuning and pacing records, whose readers follow the same reset-then-read order. The fallbacks
 * given to the reads repeat the member initialisers in the header, so a default has to be changed
 * in both places. Writers use the same keys as the readers, so a new setting needs an entry in
 * both.
 */
#include "config/Internals.hpp"

#include "config/ConfigurationJson.hpp"

namespace ConfigurationObjects
{

void WatchdogSettings::initForExample()
{
    resetToDefaults(*this);
}

void TuningSettings::initForExample()
{
    resetToDefaults(*this);
}

void ApiCallPacingLaneSettings::initForExample()
{
    resetToDefaults(*this);
}

// Goes lane by lane instead of resetting the record as a whole, so a member added to the record
// stays untouched until it gets a call here.
void ApiCallPacingSettings::initForExample()
{
    topology.initForExample();
    transmission.initForExample();
    configuration.initForExample();
}

void from_json(const nlohmann::json& j, WatchdogSettings& p)
{
    resetToDefaults(p);
    readOptional("enabled", p.enabled, j, true);
    readOptional("intervalMs", p.intervalMs, j, 5000);
    readOptional("hangDetectionMs", p.hangDetectionMs, j, 2000);
    readOptional("abortOnHang", p.abortOnHang, j, true);
    readOptional("slowExecutionThresholdMs", p.slowExecutionThresholdMs, j, 100);
}

void from_json(const nlohmann::json& j, TuningSettings& p)
{
    resetToDefaults(p);
    readOptional("maxPooledRtpMb", p.maxPooledRtpMb, j, 0);
    readOptional("maxPooledRtpObjects", p.maxPooledRtpObjects, j, 0);
    readOptional("maxActiveRtpObjects", p.maxActiveRtpObjects, j, 0);
    readOptional("maxPooledBlobMb", p.maxPooledBlobMb, j, 0);
    readOptional("maxPooledBlobObjects", p.maxPooledBlobObjects, j, 0);
    readOptional("maxActiveBlobObjects", p.maxActiveBlobObjects, j, 0);
    readOptional("maxPooledBufferMb", p.maxPooledBufferMb, j, 0);
    readOptional("maxPooledBufferObjects", p.maxPooledBufferObjects, j, 0);
    readOptional("maxActiveBufferObjects", p.maxActiveBufferObjects, j, 0);
    readOptional("maxActiveRtpProcessors", p.maxActiveRtpProcessors, j, 0);
}

void from_json(const nlohmann::json& j, ApiCallPacingLaneSettings& p)
{
    resetToDefaults(p);
    readOptional("intervalMs", p.intervalMs, j, 0);
    readOptional("maxQueueDepth", p.maxQueueDepth, j, 512);
}

void from_json(const nlohmann::json& j, ApiCallPacingSettings& p)
{
    resetToDefaults(p);
    // The lanes are independent: {"topology":{"intervalMs":20}} gives topology 20 ms with the
    // default depth of 512, while transmission and configuration stay at 0 ms and 512.
    readOptional("topology", p.topology, j);
    readOptional("transmission", p.transmission, j);
    readOptional("configuration", p.configuration, j);
}

void from_json(const nlohmann::json& j, EnginePolicyInternals& p)
{
    resetToDefaults(p);
    // No key is passed: the overload further down supplies "watchdog". Its result is ignored,
    // because an absent section simply keeps the defaults set by the reset.
    readOptional(p.watchdog, j);
    readOptional("housekeeperIntervalMs", p.housekeeperIntervalMs, j, 1000);
    readOptional("logTaskQueueStatsIntervalMs", p.logTaskQueueStatsIntervalMs, j, 0);
    readOptional("maxTxSecs", p.maxTxSecs, j, 30);
    readOptional("maxRxSecs", p.maxRxSecs, j, 0);
    readOptional("enableLazySpeakerClosure", p.enableLazySpeakerClosure, j, false);
    // The enumeration declares no enumerators, so the fallback has to be cast from a number. Its
    // fixed uint32_t type can hold any 32-bit value, named or not.
    readOptional("vnClusterStrategy", p.vnClusterStrategy, j, EnginePolicyInternals::ClusterStrategy_t(0));
    readOptional("vnClusterRolloverSecs", p.vnClusterRolloverSecs, j, 10);
    readOptional("rtpExpirationCheckIntervalMs", p.rtpExpirationCheckIntervalMs, j, 250);
    readOptional("vnConnectionTimeoutSecs", p.vnConnectionTimeoutSecs, j, 0);
    readOptional("vnTransactionTimeoutMs", p.vnTransactionTimeoutMs, j, 0);
    readOptional("stickyTidHangSecs", p.stickyTidHangSecs, j, 10);
    readOptional("uriStreamingIntervalMs", p.uriStreamingIntervalMs, j, 60);
    readOptional("delayedMicrophoneClosureSecs", p.delayedMicrophoneClosureSecs, j, 15);
    readOptional(p.tuning, j);
    readOptional("apiCallPacing", p.apiCallPacing, j);
}

// Keeps the section's key in one place for callers that hold the enclosing document. Being
// noexcept, it would end the process if an exception escaped the keyed read.
bool readOptional(WatchdogSettings& record, const nlohmann::json& doc) noexcept
{
    return readOptional("watchdog", record, doc);
}

bool readOptional(TuningSettings& record, const nlohmann::json& doc) noexcept
{
    return readOptional("tuning", record, doc);
}

void to_json(nlohmann::json& j, const WatchdogSettings& p)
{
    // The braces become a JSON object only because every entry is a pair that starts with a
    // string; one entry of another shape would turn the whole list into an array.
    j = nlohmann::json{
        {"enabled", p.enabled},
        {"intervalMs", p.intervalMs},
        {"hangDetectionMs", p.hangDetectionMs},
        {"abortOnHang", p.abortOnHang},
        {"slowExecutionThresholdMs", p.slowExecutionThresholdMs},
    };
}

void to_json(nlohmann::json& j, const TuningSettings& p)
{
    j = nlohmann::json{
        {"maxPooledRtpMb", p.maxPooledRtpMb},
        {"maxPooledRtpObjects", p.maxPooledRtpObjects},
        {"maxActiveRtpObjects", p.maxActiveRtpObjects},
        {"maxPooledBlobMb", p.maxPooledBlobMb},
        {"maxPooledBlobObjects", p.maxPooledBlobObjects},
        {"maxActiveBlobObjects", p.maxActiveBlobObjects},
        {"maxPooledBufferMb", p.maxPooledBufferMb},
        {"maxPooledBufferObjects", p.maxPooledBufferObjects},
        {"maxActiveBufferObjects", p.maxActiveBufferObjects},
        {"maxActiveRtpProcessors", p.maxActiveRtpProcessors},
    };
}

void to_json(nlohmann::json& j, const ApiCallPacingLaneSettings& p)
{
    j = nlohmann::json{
        {"intervalMs", p.intervalMs},
        {"maxQueueDepth", p.maxQueueDepth},
    };
}

void to_json(nlohmann::json& j, const ApiCallPacingSettings& p)
{
    // The lanes are converted by the lane writer above, so a key added there appears under all
    // three.
    j = nlohmann::json{
        {"topology", p.topology},
        {"transmission", p.transmission},
        {"configuration", p.configuration},
    };
}

void to_json(nlohmann::json& j, const EnginePolicyInternals& p)
{
    // The entries stand in another order than in the reader, without effect: nlohmann::json keeps
    // object keys sorted, and members are looked up by name.
    j = nlohmann::json{
        {"watchdog", p.watchdog},
        {"housekeeperIntervalMs", p.housekeeperIntervalMs},
        {"maxTxSecs", p.maxTxSecs},
        {"maxRxSecs", p.maxRxSecs},
        {"logTaskQueueStatsIntervalMs", p.logTaskQueueStatsIntervalMs},
        {"enableLazySpeakerClosure", p.enableLazySpeakerClosure},
        {"uriStreamingIntervalMs", p.uriStreamingIntervalMs},
        {"vnClusterStrategy", enumToJson(p.vnClusterStrategy)},
        {"vnClusterRolloverSecs", p.vnClusterRolloverSecs},
        {"rtpExpirationCheckIntervalMs", p.rtpExpirationCheckIntervalMs},
        {"vnConnectionTimeoutSecs", p.vnConnectionTimeoutSecs},
        {"vnTransactionTimeoutMs", p.vnTransactionTimeoutMs},
        {"stickyTidHangSecs", p.stickyTidHangSecs},
        {"delayedMicrophoneClosureSecs", p.delayedMicrophoneClosureSecs},
        {"tuning", p.tuning},
        {"apiCallPacing", p.apiCallPacing},
    };
}

} // namespace ConfigurationObjects
