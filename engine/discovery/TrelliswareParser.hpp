#pragma once

// Reads a TrellisWare radio's two voice documents: the radio configuration
// ("voice_codec", "voice_channels") and the voice-gateway list, whose i-th
// gateway gives the address and port of the i-th channel kept.  Every
// channel that passes the checks becomes an audio talk group on AMR-NB
// 5.9 kbit/s, keyed by an MD5 digest of what identifies it.
//
// Pure: no I/O, no clock, no state; any thread.  Every message is under
// kTag, at error level except the warnings about channels past the limit
// and ports beyond 16 bits.

#include "config/TalkgroupAsset.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct TrelliswareEndpoint
{
    bool enable = false;
    std::string address;
    int32_t port = 0;
};

struct TrelliswareChannel
{
    // 32 upper-case hex digits, set once the channel passed the checks.
    std::string id;
    std::string name;
    std::string comsecKey;
    // Engine codec type: 12, AMR-NB at 5.9 kbit/s, the one codec the radio's
    // "GSM-AMR 5.9" names.
    int32_t vocoder = 12;
    int32_t framingMs = 20;
    TrelliswareEndpoint ingress;
    TrelliswareEndpoint egress;
    bool valid = false;
};

class TrelliswareConfiguration
{
public:
    virtual ~TrelliswareConfiguration() = default;
    // In the order of "voice_channels".
    std::vector<TrelliswareChannel> channels;
};

class TrelliswareParser
{
public:
    static constexpr const char* kTag = "TrelliswareParser";
    // The group "source" of every TrellisWare asset.
    static constexpr const char* kSourceIdentifier = "com.corvelquend.discovery.trellisware";
    static constexpr const char* kVoiceCodec = "GSM-AMR 5.9";
    // Elements of "voice_channels" read; later ones are skipped with a
    // warning.  A 1 MiB document holds tens of thousands of channels, each
    // a record, an error line when it fails its checks and, when it passes,
    // an asset reported on the engine's main queue; the asset table keeps no
    // more than this many, and a radio has a handful.
    static constexpr size_t kMaxChannels = 1024;

    // Both texts NUL-terminated; null is read as an empty text.  Null when
    // the documents are refused, after the reason and then "internalParse
    // some kind of exception" were logged.
    static std::unique_ptr<TrelliswareConfiguration> internalParse(const char* twwDocument,
                                                                   const char* voiceGatewayDocument);
    // Appends one asset per valid channel, in channel order; true, or false
    // with list emptied when the documents are refused.
    static bool parse(std::vector<ConfigurationObjects::TalkgroupAsset>& list, const char* twwDocument,
                      const char* voiceGatewayDocument);
};
