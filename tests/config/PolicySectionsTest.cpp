// Section by section: each row reads a policy holding one section, writes it
// and compares that section with the written defaults patched by the row's
// expectation (a JSON merge patch; "{}" means "all defaults").  Rows cover an
// empty and a non-object section, absent and mistyped keys, booleans into
// every member kind, and each section's own rules (chained defaults, reader
// fallbacks that differ from the record's, address substitution).

#include "tests/config/ConfigTestSupport.hpp"

#include <string>
#include <vector>

using nlohmann::json;
using namespace ConfigurationObjects;
using namespace ConfigTestSupport;

namespace
{

struct SectionCase
{
    const char* section;
    const char* value;
    const char* expectedPatch;
};

void runSectionCases(const std::vector<SectionCase>& cases)
{
    const json defaults = writtenJson(EnginePolicy());
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.section) + ": " + c.value);
        const json doc = {{c.section, json::parse(c.value)}};
        json expected = defaults.at(c.section);
        expected.merge_patch(json::parse(c.expectedPatch));

        const json out = writtenJson(readPolicy(doc));
        EXPECT_TRUE(sameJson(expected, out.at(c.section)));
        // Nothing leaks into other sections.
        json others = out;
        others.erase(c.section);
        json otherDefaults = defaults;
        otherDefaults.erase(c.section);
        EXPECT_TRUE(sameJson(otherDefaults, others));
    }
}

} // namespace

TEST(EnginePolicySections, Security)
{
    runSectionCases({
        {"security", "{}", "{}"},
        {"security", "\"text\"", "{}"},
        {"security", R"({"certificate": "pem text"})", "{}"},
        {"security", R"({"certificate": {"certificate": 5, "key": "k"}})", R"({"certificate": {"key": "k"}})"},
        {"security", R"({"certificate": {"certificate": true, "key": null}})", "{}"},
        {"security", R"({"caCertificates": ["a", 5]})", "{}"},
        {"security", R"({"caCertificates": "a"})", "{}"},
        {"security", R"({"caCertificates": ["a", "b"]})", R"({"caCertificates": ["a", "b"]})"},
        {"security", R"({"Certificate": {"certificate": "c"}})", "{}"},
    });
}

TEST(EnginePolicySections, Networking)
{
    runSectionCases({
        {"networking", "{}", "{}"},
        {"networking", "5", "{}"},
        {"networking", R"({"multicastRejoinSecs": true, "addressResolutionPolicy": true, "requireMulticast": 0,
                          "defaultNic": true, "logRtpJitterBufferStats": 1})",
         R"({"multicastRejoinSecs": 1})"},
        {"networking", R"({"multicastRejoinSecs": "10", "vantorRtTestIntervalMs": null})", "{}"},
        {"networking", R"({"addressResolutionPolicy": 46.7})", R"({"addressResolutionPolicy": 46})"},
        {"networking", R"({"addressResolutionPolicy": "x"})", "{}"},
        {"networking", R"({"addressResolutionPolicy": 4, "requireMulticast": false, "defaultNic": "eth0"})",
         R"({"addressResolutionPolicy": 4, "requireMulticast": false, "defaultNic": "eth0"})"},
        {"networking", R"({"vnUdpStreaming": false})", "{}"},
        {"networking", R"({"vnUdpStreaming": {"priority": false, "ttl": true, "enabled": 1, "port": 2.9}})",
         R"({"vnUdpStreaming": {"ttl": 1, "port": 2}})"},
        {"networking", R"({"vnUdpStreaming": {"priority": "5"}})", "{}"},
        {"networking", R"({"vnUdpStreaming": {"priority": 0.5, "enabled": true}})",
         R"({"vnUdpStreaming": {"priority": 0, "enabled": true}})"},
        // A present profile falls back to 20 ms, not the record's 100 ms.
        {"networking", R"({"rtpProfile": {}})", R"({"rtpProfile": {"jitterMinMs": 20}})"},
        {"networking", R"({"rtpProfile": 5})", R"({"rtpProfile": {"jitterMinMs": 20}})"},
        {"networking", R"({"rtpProfile": {"inboundProcessorInactivityMs": 750}})",
         R"({"rtpProfile": {"jitterMinMs": 20, "inboundProcessorInactivityMs": 750,
                            "signalledInboundProcessorInactivityMs": 3000}})"},
        {"networking", R"({"rtpProfile": {"signalledInboundProcessorInactivityMs": 7,
                                          "inboundProcessorInactivityMs": 1000}})",
         R"({"rtpProfile": {"jitterMinMs": 20, "inboundProcessorInactivityMs": 1000,
                            "signalledInboundProcessorInactivityMs": 7}})"},
        // Four times the inactivity is taken in 32 bits and wraps.
        {"networking", R"({"rtpProfile": {"inboundProcessorInactivityMs": 600000000}})",
         R"({"rtpProfile": {"jitterMinMs": 20, "inboundProcessorInactivityMs": 600000000,
                            "signalledInboundProcessorInactivityMs": -1894967296}})"},
        {"networking", R"({"rtpProfile": {"mode": true, "jitterMinMs": true, "zombieLifetimeMs": "1"}})",
         R"({"rtpProfile": {"jitterMinMs": 1}})"},
        {"networking", R"({"rtpProfile": {"mode": 1.5, "jitterMinMs": 60, "rtcpPresenceTimeoutMs": -1,
                                          "jitterMaxTrimMs": 300, "latePacketSequenceRange": 9}})",
         R"({"rtpProfile": {"mode": 1, "jitterMinMs": 60, "rtcpPresenceTimeoutMs": -1, "jitterMaxTrimMs": 300,
                            "latePacketSequenceRange": 9}})"},
    });
}

TEST(EnginePolicySections, Audio)
{
    const char* device = R"({"extra": "", "hardwareId": "", "isDefault": false, "manufacturer": "", "model": "",
                            "name": "", "serialNumber": "", "type": ""})";
    const std::string twoInputs = std::string(R"({"registry": {"inputs": [)") + device + R"(,
        {"extra": "", "hardwareId": "", "isDefault": false, "manufacturer": "", "model": "", "name": "Mic",
         "serialNumber": "", "type": ""}]}})";
    runSectionCases({
        {"audio", "{}", "{}"},
        {"audio", "[]", "{}"},
        {"audio", R"({"internalRate": true})", R"({"internalRate": 1})"},
        {"audio", R"({"internalRate": 22050.9})", R"({"internalRate": 22050})"},
        {"audio", R"({"internalRate": -2.9})", R"({"internalRate": -2})"},
        {"audio", R"({"internalRate": "16000", "internalChannels": null})", "{}"},
        {"audio", R"({"enabled": 1, "hardwareEnabled": "false", "muteTxOnTx": 0, "saveInputPcm": 1})", "{}"},
        {"audio", R"({"enabled": false, "denoiseOutput": true})", R"({"enabled": false, "denoiseOutput": true})"},
        {"audio", R"({"aec": 3})", "{}"},
        {"audio", R"({"aec": {"mode": true, "cng": 0, "speakerTailMs": true, "enabled": "true"}})",
         R"({"aec": {"speakerTailMs": 1}})"},
        {"audio", R"({"vad": {"mode": 2.9}})", R"({"vad": {"mode": 2}})"},
        {"audio", R"({"vad": {"mode": true}})", "{}"},
        {"audio", R"({"android": {}})", "{}"},
        {"audio", R"({"android": {"sessionId": true, "usage": 4.5}})", R"({"android": {"sessionId": 1, "usage": 4}})"},
        {"audio", R"({"inputAgc": {"maxLevel": true, "enableLimiter": true}, "outputAgc": {"minLevel": -3}})",
         R"({"inputAgc": {"maxLevel": 1, "enableLimiter": true}, "outputAgc": {"minLevel": -3}})"},
        {"audio", R"({"denoiser": {"mix": true, "vadGate": 1}})", R"({"denoiser": {"mix": 1.0, "vadGate": 1.0}})"},
        {"audio", R"({"denoiser": {"mix": false, "model": 5}})", R"({"denoiser": {"mix": 0.0}})"},
        {"audio", R"({"denoiser": {"mix": 0.5, "vadGate": "0.3"}})", R"({"denoiser": {"mix": 0.5}})"},
        {"audio", R"({"registry": {"inputs": {"name": "x"}}})", "{}"},
        {"audio", R"({"registry": [1]})", "{}"},
        {"audio", R"({"registry": {"inputs": [5, {"name": "Mic", "isDefault": 1}]}})", twoInputs.c_str()},
    });
}

TEST(EnginePolicySections, Discovery)
{
    runSectionCases({
        // Without a method key nothing is substituted.
        {"discovery", "{}", "{}"},
        {"discovery", "\"x\"", "{}"},
        {"discovery", R"({"ssdp": {}})", R"({"ssdp": {"address": {"address": "255.255.255.255", "port": 1900}}})"},
        {"discovery", R"({"ssdp": 7})", R"({"ssdp": {"address": {"address": "255.255.255.255", "port": 1900}}})"},
        {"discovery", R"({"ssdp": {"address": {"port": 0}}})",
         R"({"ssdp": {"address": {"address": "255.255.255.255", "port": 1900}}})"},
        {"discovery", R"({"ssdp": {"address": {"address": "239.255.255.250", "port": 1}}})",
         R"({"ssdp": {"address": {"address": "239.255.255.250", "port": 1}}})"},
        {"discovery", R"({"ssdp": {"searchTerms": ["a", 1], "advertising": {"intervalMs": true, "enabled": 1}}})",
         R"({"ssdp": {"address": {"address": "255.255.255.255", "port": 1900}, "advertising": {"intervalMs": 1}}})"},
        {"discovery", R"({"ssdp": {"searchTerms": ["a", "b"], "ageTimeoutMs": 2.5}})",
         R"({"ssdp": {"address": {"address": "255.255.255.255", "port": 1900}, "searchTerms": ["a", "b"],
                      "ageTimeoutMs": 2}})"},
        {"discovery", R"({"sap": {"address": {"address": "224.2.127.254"}}})",
         R"({"sap": {"address": {"address": "224.2.127.254", "port": 9875}}})"},
        {"discovery", R"({"sap": {"address": {"address": "239.255.255.250", "port": -5}}})",
         R"({"sap": {"address": {"address": "239.255.255.250", "port": 9875}}})"},
        {"discovery", R"({"sap": {"address": "10.0.0.1", "advertising": {}}})",
         R"({"sap": {"address": {"address": "224.2.127.254", "port": 9875}}})"},
        {"discovery", R"({"cistech": {}})", "{}"},
        {"discovery", R"({"cistech": {"address": "10.0.0.1"}})", "{}"},
        {"discovery", R"({"cistech": {"address": {"address": "10.0.0.1"}}})",
         R"({"cistech": {"address": {"address": "10.0.0.1"}}})"},
        {"discovery", R"({"cistech": {"address": {"port": true, "address": 5}}})",
         R"({"cistech": {"address": {"port": 1}}})"},
        {"discovery", R"({"kestrin": {"tls": {}}})", "{}"},
        {"discovery", R"({"kestrin": {"tls": {"verifyPeers": 0}}})", "{}"},
        {"discovery", R"({"kestrin": {"tls": {"verifyPeers": false, "crlSerials": ["1"]}}})",
         R"({"kestrin": {"tls": {"verifyPeers": false, "crlSerials": ["1"]}}})"},
        {"discovery", R"({"kestrin": {"tls": {"subjectRestrictions": {"type": 2.9, "elements": ["a", 1]}}}})",
         R"({"kestrin": {"tls": {"subjectRestrictions": {"type": 2}}}})"},
        {"discovery", R"({"kestrin": {"tls": {"issuerRestrictions": {"type": true, "elementsType": 3,
                                                                     "elements": ["O=x"]}}}})",
         R"({"kestrin": {"tls": {"issuerRestrictions": {"elementsType": 3, "elements": ["O=x"]}}}})"},
        {"discovery", R"({"kestrin": {"enabled": true, "interfaceName": 5, "security": {"key": "k"}}})",
         R"({"kestrin": {"enabled": true, "security": {"key": "k"}}})"},
        {"discovery", R"({"trellisware": {"enabled": 1, "security": "x"}})", "{}"},
        {"discovery", R"({"trellisware": {"enabled": true, "security": {"certificate": "c"}}})",
         R"({"trellisware": {"enabled": true, "security": {"certificate": "c"}}})"},
    });
}

TEST(EnginePolicySections, LoggingDatabaseAndStatusReport)
{
    runSectionCases({
        {"logging", "{}", "{}"},
        {"logging", "\"x\"", "{}"},
        {"logging", R"({"enableSyslog": 1})", "{}"},
        {"logging", R"({"enableSyslog": "yes"})", "{}"},
        {"logging", R"({"enableSyslog": true, "maxLevel": true})", R"({"enableSyslog": true, "maxLevel": 1})"},
        {"logging", R"({"maxLevel": 2.5})", R"({"maxLevel": 2})"},
        {"database", "[]", "{}"},
        {"database", R"({"type": "2"})", "{}"},
        {"database", R"({"type": true, "forceMaintenance": 1, "fixedFileName": 3})", "{}"},
        {"database", R"({"type": 2.9, "fixedFileName": "e.db"})", R"({"type": 2, "fixedFileName": "e.db"})"},
        {"database", R"({"type": 7})", R"({"type": 7})"},
        {"statusReport", "0", "{}"},
        {"statusReport", R"({"enabled": true})", R"({"enabled": true})"},
        {"statusReport", R"({"intervalSecs": true, "fileName": 5, "runCmd": ["x"]})", R"({"intervalSecs": 1})"},
        {"statusReport", R"({"includeMemoryDetail": true, "includeTaskQueueDetail": 1, "fileName": "/r.json"})",
         R"({"includeMemoryDetail": true, "fileName": "/r.json"})"},
    });
}

TEST(EnginePolicySections, Internals)
{
    runSectionCases({
        {"internals", "{}", "{}"},
        {"internals", "5", "{}"},
        {"internals", R"({"watchdog": {"intervalMs": "6000"}})", "{}"},
        {"internals", R"({"watchdog": null})", "{}"},
        {"internals", R"({"watchdog": {"enabled": false, "hangDetectionMs": true, "abortOnHang": 0}})",
         R"({"watchdog": {"enabled": false, "hangDetectionMs": 1}})"},
        {"internals", R"({"maxTxSecs": true, "vnClusterStrategy": true, "enableLazySpeakerClosure": 1})",
         R"({"maxTxSecs": 1})"},
        {"internals", R"({"vnClusterStrategy": 2.7, "stickyTidHangSecs": -1})",
         R"({"vnClusterStrategy": 2, "stickyTidHangSecs": -1})"},
        {"internals", R"({"apiCallPacing": {"topology": {"intervalMs": 50}}})",
         R"({"apiCallPacing": {"topology": {"intervalMs": 50}}})"},
        {"internals", R"({"apiCallPacing": {"transmission": {"maxQueueDepth": true}, "configuration": 1}})",
         R"({"apiCallPacing": {"transmission": {"maxQueueDepth": 1}}})"},
        {"internals", R"({"apiCallPacing": 3})", "{}"},
        {"internals", R"({"tuning": {"maxActiveRtpProcessors": 7.9}})", R"({"tuning": {"maxActiveRtpProcessors": 7}})"},
        {"internals", R"({"tuning": {"maxPooledRtpMb": -1, "maxPooledBlobMb": true, "maxActiveBlobObjects": "1"}})",
         R"({"tuning": {"maxPooledRtpMb": 4294967295, "maxPooledBlobMb": 1}})"},
        {"internals", R"({"housekeeperIntervalMs": 250, "maxRxSecs": 60, "logTaskQueueStatsIntervalMs": 1000,
                         "uriStreamingIntervalMs": 20, "vnClusterRolloverSecs": 3, "rtpExpirationCheckIntervalMs": 100,
                         "vnConnectionTimeoutSecs": 4, "vnTransactionTimeoutMs": 5000,
                         "delayedMicrophoneClosureSecs": 0})",
         R"({"housekeeperIntervalMs": 250, "maxRxSecs": 60, "logTaskQueueStatsIntervalMs": 1000,
             "uriStreamingIntervalMs": 20, "vnClusterRolloverSecs": 3, "rtpExpirationCheckIntervalMs": 100,
             "vnConnectionTimeoutSecs": 4, "vnTransactionTimeoutMs": 5000, "delayedMicrophoneClosureSecs": 0})"},
    });
}

TEST(EnginePolicySections, TimelinesChainTheirSizeDefaults)
{
    runSectionCases({
        {"timelines", "{}", "{}"},
        {"timelines", "\"x\"", "{}"},
        {"timelines", R"({"maxStorageMb": 200})", R"({"maxMemMb": 200, "maxAudioEventMemMb": 200, "maxDiskMb": 200})"},
        {"timelines", R"({"maxStorageMb": 200, "maxMemMb": 100})",
         R"({"maxMemMb": 100, "maxAudioEventMemMb": 100, "maxDiskMb": 200})"},
        {"timelines", R"({"maxMemMb": 64})", R"({"maxMemMb": 64, "maxAudioEventMemMb": 64})"},
        {"timelines", R"({"maxStorageMb": true})", R"({"maxMemMb": 1, "maxAudioEventMemMb": 1, "maxDiskMb": 1})"},
        {"timelines", R"({"maxStorageMb": "300", "maxAudioEventMemMb": 5})", R"({"maxAudioEventMemMb": 5})"},
        {"timelines", R"({"maxEventAgeSecs": true, "autosaveIntervalSecs": "5", "maxEvents": true})",
         R"({"maxEvents": 1})"},
        {"timelines", R"({"maxEventAgeSecs": 90.5, "groomingIntervalSecs": -1.5})",
         R"({"maxEventAgeSecs": 90, "groomingIntervalSecs": -1})"},
        {"timelines", R"({"maxEventAgeSecs": 1099511627776, "autosaveIntervalSecs": 18446744073709551615})",
         R"({"maxEventAgeSecs": 1099511627776, "autosaveIntervalSecs": -1})"},
        {"timelines", R"({"security": {"certificate": "c"}, "enabled": 0, "ephemeral": "true"})",
         R"({"security": {"certificate": "c"}})"},
        {"timelines", R"({"enabled": false, "storageRoot": "/tl", "disableSigningAndVerification": true})",
         R"({"enabled": false, "storageRoot": "/tl", "disableSigningAndVerification": true})"},
    });

    // "maxStorageMb" is held by the record but never written.
    EnginePolicy policy = readPolicy(json::parse(R"({"timelines": {"maxStorageMb": 200}})"));
    EXPECT_EQ(policy.timelines.maxStorageMb, 200);
    EXPECT_FALSE(writtenJson(policy).at("timelines").contains("maxStorageMb"));
}

TEST(EnginePolicySections, NamedAudioDevicesAndCodecLists)
{
    runSectionCases({
        {"namedAudioDevices", "{}", "{}"},
        {"namedAudioDevices", "true", "{}"},
        {"namedAudioDevices", R"({"inputs": "x", "outputs": [{"id": 5, "isDefault": true, "name": "Spk"}]})",
         R"({"outputs": [{"extra": "", "id": "", "isDefault": true, "manufacturer": "", "model": "", "name": "Spk",
                          "serialNumber": "", "type": ""}]})"},
        {"externalCodecs", "{}", "[]"},
        {"externalCodecs", "[]", "[]"},
        {"externalCodecs", R"([1, {"name": "m", "file": 5, "configuration": 0}])",
         R"([{"file": "", "name": ""}, {"configuration": 0, "file": "", "name": "m"}])"},
        {"rtpMap", R"({"name": "x"})", "[]"},
        {"rtpMap", R"([{"name": "ctG711ulaw"}])", R"([{"corvelType": -1, "name": "ctG711ulaw", "rtpPayloadType": -1}])"},
        {"rtpMap", R"([5, {"corvelType": 2, "rtpPayloadType": true}])",
         R"([{"corvelType": -1, "name": "", "rtpPayloadType": -1}, {"corvelType": 2, "name": "", "rtpPayloadType": 1}])"},
    });
}
