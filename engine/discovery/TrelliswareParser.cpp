/*
 * Pairs the channels of one JSON document with the gateways of another and turns each pair that
 * passes the checks into an audio talk group. internalParse has readDocuments build the channel
 * records, fill their endpoints by index and mark the good ones valid; parse then copies those
 * into the caller's list. An unusable document throws Refused and ends the whole parse, while a
 * faulty channel merely stays invalid and the others go on.
 */
#include "engine/discovery/TrelliswareParser.hpp"

#include "config/ConfigurationJson.hpp"
#include "config/DocumentText.hpp"
#include "crypto/Digests.hpp"
#include "runtime/Logger.hpp"

#include <cstring>

namespace
{

constexpr const char* kTag = TrelliswareParser::kTag;

// Every refusal leaves through this, so the closing line follows the
// step's own message whatever the step.
struct Refused
{
};

nlohmann::json parseDocument(const char* text)
{
    nlohmann::json doc;
    const std::string_view view = text != nullptr ? std::string_view(text, std::strlen(text)) : std::string_view();
    if (!ConfigurationObjects::parseStrictJson(view, doc)) {
        throw Refused{};
    }
    return doc;
}

// Elements of an array, members of an object, 0 for null, 1 otherwise.
size_t elementCount(const nlohmann::json& value)
{
    if (value.is_null()) {
        return 0;
    }
    // A scalar counts as 1, so "voice_channels": 5 passes the emptiness test in readDocuments and
    // is refused only later, when no channel was read.
    return value.is_array() || value.is_object() ? value.size() : 1;
}

const nlohmann::json* member(const nlohmann::json& object, const char* key)
{
    return ConfigurationObjects::JsonDetail::findKey(object, key);
}

// Leaves out untouched on failure, so a record keeps its default and failedCheck can notice what
// was never read.
bool readString(const nlohmann::json& object, const char* key, std::string& out)
{
    const nlohmann::json* value = member(object, key);
    if (value == nullptr || !value->is_string()) {
        return false;
    }
    out = value->get_ref<const std::string&>();
    return true;
}

bool readBool(const nlohmann::json& object, const char* key, bool& out)
{
    const nlohmann::json* value = member(object, key);
    if (value == nullptr || !value->is_boolean()) {
        return false;
    }
    out = value->get<bool>();
    return true;
}

// A port as the number rules read it (integers, floating-point values cut
// toward zero, booleans as 0 or 1), within 0 to 65535.  Anything else is
// refused with a warning (false, out unchanged): cut to 32 and then 16 bits
// on its way to a socket, 70536 or 4294972296 would become port 5000, one
// the radio never named.  A missing or mistyped port is false without one.
bool readPort(const nlohmann::json& object, const char* side, int32_t& out)
{
    const nlohmann::json* value = member(object, "port");
    uint64_t bits = 0;
    if (value == nullptr || !ConfigurationObjects::JsonDetail::integerBits(*value, true, false, bits)) {
        return false;
    }
    // A value with the top bit set turns negative here and fails the lower bound. Port 0 passes
    // this test and is left to failedCheck.
    const auto port = static_cast<int64_t>(bits);
    if (port < 0 || port > 65535) {
        LOGW(kTag, "internalParse %s port %s is not a port (0 to 65535); its channel is refused", side,
             value->dump().c_str());
        return false;
    }
    out = static_cast<int32_t>(port);
    return true;
}

const nlohmann::json* objectMember(const nlohmann::json& object, const char* key)
{
    const nlohmann::json* value = member(object, key);
    return value != nullptr && value->is_object() ? value : nullptr;
}

// Reads one gateway into its channel, ingress then egress, each enable,
// address, port; the first member missing or mistyped, or a port out of
// range, ends the reading and what was read before it stays (the checks
// then refuse the channel).
void readGateway(const nlohmann::json& gateway, TrelliswareChannel& channel)
{
    const nlohmann::json* ingress = objectMember(gateway, "ingress");
    const nlohmann::json* egress = objectMember(gateway, "egress");
    if (ingress == nullptr || egress == nullptr) {
        return;
    }
    TrelliswareEndpoint& in = channel.ingress;
    TrelliswareEndpoint& out = channel.egress;
    // The chain fixes the reading order and stops at the first failure. With an ingress port of
    // 70000, in.port stays 0 and the egress keeps enable false and an empty address, so
    // failedCheck gives its top-level message.
    if (readBool(*ingress, "enable", in.enable) && readString(*ingress, "address", in.address) &&
        readPort(*ingress, "ingress", in.port) && readBool(*egress, "enable", out.enable) &&
        readString(*egress, "address", out.address)) {
        readPort(*egress, "egress", out.port);
    }
}

// The first failed check's message, or null for a channel that passes.
const char* failedCheck(const TrelliswareChannel& channel)
{
    const TrelliswareEndpoint& in = channel.ingress;
    const TrelliswareEndpoint& out = channel.egress;
    if (channel.name.empty()) {
        return "internalParse no channel name";
    }
    // Must come before the comparisons: two unread endpoints are equal, with empty addresses and
    // port 0, and would pass both.
    if (!(in.enable && out.enable && !in.address.empty() && !out.address.empty() && in.port > 0 && out.port > 0)) {
        return "internalParse top-level checks for ingress and egress failed";
    }
    if (in.address != out.address) {
        return "internalParse ingress and egress addresses do not match";
    }
    if (in.port != out.port) {
        return "internalParse ingress and egress ports do not match";
    }
    return nullptr;
}

void readDocuments(TrelliswareConfiguration& configuration, const char* twwDocument,
                   const char* voiceGatewayDocument)
{
    nlohmann::json tww = parseDocument(twwDocument);
    if (tww.is_array()) {
        if (tww.empty()) {
            throw Refused{};
        }
        // Only the first element of an array is used. It moves into a temporary before the
        // assignment, because until then it is owned by the very array being replaced.
        tww = nlohmann::json(std::move(tww[0]));
    }
    std::string codec;
    if (!readString(tww, "voice_codec", codec)) {
        throw Refused{};
    }
    // Channels keep the default vocoder 12 whatever the document says, so no other codec may get
    // past this point.
    if (codec != TrelliswareParser::kVoiceCodec) {
        LOGE(kTag, "internalParse Unsupported voice codec");
        throw Refused{};
    }
    const nlohmann::json* voiceChannels = member(tww, "voice_channels");
    if (voiceChannels == nullptr) {
        throw Refused{};
    }
    const nlohmann::json gateways = parseDocument(voiceGatewayDocument);
    if (elementCount(*voiceChannels) == 0 || elementCount(gateways) == 0) {
        LOGE(kTag, "internalParse No channels or voice gateway elements found");
        throw Refused{};
    }
    if (voiceChannels->is_array()) {
        if (voiceChannels->size() > TrelliswareParser::kMaxChannels) {
            LOGW(kTag, "internalParse document lists %zu voice channels; only the first %zu are read",
                 voiceChannels->size(), TrelliswareParser::kMaxChannels);
        }
        size_t read = 0;
        for (const nlohmann::json& element : *voiceChannels) {
            // Counts elements looked at, not channels kept, so incomplete elements use up the
            // limit too; the break comes at the 1025th.
            if (read++ == TrelliswareParser::kMaxChannels) {
                break;
            }
            TrelliswareChannel channel;
            // A dropped element leaves no gap: if the second of three lacks its comsec_key,
            // channels holds the first and third, and gateways[1] goes to the third.
            if (readString(element, "name", channel.name) && readString(element, "comsec_key", channel.comsecKey)) {
                configuration.channels.push_back(std::move(channel));
            }
        }
    }
    if (configuration.channels.empty()) {
        LOGE(kTag, "internalParse No channels found");
        throw Refused{};
    }
    if (gateways.is_array()) {
        // Extra gateways are ignored. Channels without a gateway, or all of them when gateways is
        // not an array, keep their default endpoints and fail the checks below.
        for (size_t i = 0; i < gateways.size() && i < configuration.channels.size(); ++i) {
            readGateway(gateways[i], configuration.channels[i]);
        }
    }
    for (TrelliswareChannel& channel : configuration.channels) {
        if (const char* message = failedCheck(channel)) {
            LOGE(kTag, "%s", message);
            continue;
        }
        // The ports are left out of the digest, so a channel that moves to another port keeps its
        // id.
        const std::string keyText =
            channel.name + "|" + channel.comsecKey + "|" + channel.ingress.address + "|" + channel.egress.address;
        channel.id = Crypto::md5Hex(keyText.data(), keyText.size());
        channel.valid = true;
    }
}

} // namespace

std::unique_ptr<TrelliswareConfiguration> TrelliswareParser::internalParse(const char* twwDocument,
                                                                           const char* voiceGatewayDocument)
{
    auto configuration = std::make_unique<TrelliswareConfiguration>();
    try {
        readDocuments(*configuration, twwDocument, voiceGatewayDocument);
        return configuration;
    } catch (...) {
        // Refused ends here along with JSON and memory exceptions. The half-filled configuration
        // is freed with its unique_ptr, so the caller gets a complete result or null.
        LOGE(kTag, "internalParse some kind of exception");
        return nullptr;
    }
}

bool TrelliswareParser::parse(std::vector<ConfigurationObjects::TalkgroupAsset>& list, const char* twwDocument,
                              const char* voiceGatewayDocument)
{
    std::unique_ptr<TrelliswareConfiguration> configuration = internalParse(twwDocument, voiceGatewayDocument);
    if (!configuration) {
        list.clear();
        return false;
    }
    try {
        for (const TrelliswareChannel& channel : configuration->channels) {
            // An invalid channel is no failure: when none is valid, parse adds nothing and still
            // returns true.
            if (!channel.valid) {
                continue;
            }
            ConfigurationObjects::TalkgroupAsset asset;
            asset.id = channel.id;
            ConfigurationObjects::Group& group = asset.group;
            group.type = ConfigurationObjects::Group::gtAudio;
            group.id = channel.id;
            group.name = channel.name;
            group.source = kSourceIdentifier;
            // Directions are seen from the gateway: what leaves at its egress is received here,
            // and what is sent goes to its ingress. failedCheck has already required equal
            // addresses and ports, so rx and tx match.
            group.rx.address = channel.egress.address;
            group.rx.port = channel.egress.port;
            group.tx.address = channel.ingress.address;
            group.tx.port = channel.ingress.port;
            group.txAudio.encoder = channel.vocoder;
            group.txAudio.framingMs = channel.framingMs;
            list.push_back(std::move(asset));
        }
    } catch (const std::bad_alloc&) {
        // Some channels may already be in list; clearing it keeps a failed call from handing out a
        // partial set.
        list.clear();
        return false;
    }
    return true;
}
