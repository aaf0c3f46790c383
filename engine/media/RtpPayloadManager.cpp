/*
 * Keeps a registry of audio codecs and builds encoders and decoders from it. loadMap numbers the
 * rows of a codec map into entries, and modules can then add entries or take existing ones over.
 * Lookups by codec type, name or payload type all yield an entry key, with 0 for not found, and
 * the create methods turn that key into a codec object chosen by the entry's name. Two tables must
 * agree: the entries by key, and an index from payload type to key. No method here takes a lock,
 * so callers must keep changes apart from lookups.
 */
#include "engine/media/RtpPayloadManager.hpp"

#include "engine/media/AmrNbCodec.hpp"
#include "engine/media/Codec2Codec.hpp"
#include "engine/media/CvsdCodec.hpp"
#include "engine/media/ExternalCodec.hpp"
#include "engine/media/G711Codec.hpp"
#include "engine/media/G729Codec.hpp"
#include "engine/media/GsmCodec.hpp"
#include "engine/media/IDecoder.hpp"
#include "engine/media/IEncoder.hpp"
#include "engine/media/MelpeWrapper.hpp"
#include "engine/media/OpusCodec.hpp"
#include "engine/media/PcmCodec.hpp"
#include "engine/media/SpeexNbCodec.hpp"
#include "runtime/Logger.hpp"

#include <nlohmann/json.hpp>

#include <strings.h>

namespace
{

constexpr const char* kTag = "RtpPayloadManager";

// Entries are numbered in the 16-bit entry counter, and a typed entry's key
// (its number) must stay apart from an untyped one's (number + 65536): past
// this many numbers the keys would come round onto entries already given and
// replace them.
constexpr uint16_t kMaxEntries = 65535;

// The engine's codec map when the policy gives none.
constexpr const char* kBuiltInRtpMap = R"([
{"corvelType":1,"rtpPayloadType":0,"name":"ctG711ulaw"},
{"corvelType":2,"rtpPayloadType":8,"name":"ctG711alaw"},
{"corvelType":3,"rtpPayloadType":3,"name":"ctGsm610"},
{"corvelType":4,"rtpPayloadType":18,"name":"ctG729a"},
{"corvelType":5,"rtpPayloadType":99,"name":"ctPcm"},
{"corvelType":10,"rtpPayloadType":122,"name":"ctAmrNb4750"},
{"corvelType":11,"rtpPayloadType":122,"name":"ctAmrNb5150"},
{"corvelType":12,"rtpPayloadType":122,"name":"ctAmrNb5900"},
{"corvelType":13,"rtpPayloadType":122,"name":"ctAmrNb6700"},
{"corvelType":14,"rtpPayloadType":122,"name":"ctAmrNb7400"},
{"corvelType":15,"rtpPayloadType":122,"name":"ctAmrNb7950"},
{"corvelType":16,"rtpPayloadType":122,"name":"ctAmrNb10200"},
{"corvelType":17,"rtpPayloadType":122,"name":"ctAmrNb12200"},
{"corvelType":20,"rtpPayloadType":118,"name":"ctOpus6000"},
{"corvelType":21,"rtpPayloadType":118,"name":"ctOpus8000"},
{"corvelType":22,"rtpPayloadType":118,"name":"ctOpus10000"},
{"corvelType":23,"rtpPayloadType":118,"name":"ctOpus12000"},
{"corvelType":24,"rtpPayloadType":118,"name":"ctOpus14000"},
{"corvelType":25,"rtpPayloadType":118,"name":"ctOpus16000"},
{"corvelType":26,"rtpPayloadType":118,"name":"ctOpus18000"},
{"corvelType":27,"rtpPayloadType":118,"name":"ctOpus20000"},
{"corvelType":28,"rtpPayloadType":118,"name":"ctOpus22000"},
{"corvelType":29,"rtpPayloadType":118,"name":"ctOpus24000"},
{"corvelType":30,"rtpPayloadType":97,"name":"ctSpxNb2150"},
{"corvelType":31,"rtpPayloadType":97,"name":"ctSpxNb3950"},
{"corvelType":32,"rtpPayloadType":97,"name":"ctSpxNb5950"},
{"corvelType":33,"rtpPayloadType":97,"name":"ctSpxNb8000"},
{"corvelType":34,"rtpPayloadType":97,"name":"ctSpxNb11000"},
{"corvelType":35,"rtpPayloadType":97,"name":"ctSpxNb15000"},
{"corvelType":36,"rtpPayloadType":97,"name":"ctSpxNb18200"},
{"corvelType":37,"rtpPayloadType":97,"name":"ctSpxNb24600"},
{"corvelType":40,"rtpPayloadType":88,"name":"ctC2450"},
{"corvelType":41,"rtpPayloadType":87,"name":"ctC2700"},
{"corvelType":42,"rtpPayloadType":85,"name":"ctC21200"},
{"corvelType":43,"rtpPayloadType":84,"name":"ctC21300"},
{"corvelType":44,"rtpPayloadType":83,"name":"ctC21400"},
{"corvelType":45,"rtpPayloadType":82,"name":"ctC21600"},
{"corvelType":46,"rtpPayloadType":81,"name":"ctC22400"},
{"corvelType":47,"rtpPayloadType":80,"name":"ctC23200"},
{"corvelType":50,"rtpPayloadType":79,"name":"ctMelpe600"},
{"corvelType":51,"rtpPayloadType":78,"name":"ctMelpe1200"},
{"corvelType":52,"rtpPayloadType":77,"name":"ctMelpe2400"},
{"corvelType":60,"rtpPayloadType":98,"name":"ctCvsd"}
])";

// The position in this table is the mode number handed to AmrNbEncoder, so the order matters:
// ctAmrNb4750 is mode 0 and ctAmrNb12200 is mode 7.
constexpr const char* kAmrNbNames[8] = {"ctAmrNb4750", "ctAmrNb5150", "ctAmrNb5900",  "ctAmrNb6700",
                                        "ctAmrNb7400", "ctAmrNb7950", "ctAmrNb10200", "ctAmrNb12200"};

// Codec names compare without regard to case, so a policy may write "ctopus6000" for ctOpus6000.
bool sameName(const std::string& a, const char* b)
{
    return strcasecmp(a.c_str(), b) == 0;
}

bool startsWith(const std::string& name, const char* prefix)
{
    const size_t n = std::char_traits<char>::length(prefix);
    // The size test comes first, so a match guarantees that name holds at least n characters and
    // numberAfter can start reading at n.
    return name.size() >= n && strncasecmp(name.c_str(), prefix, n) == 0;
}

// The decimal number after a prefix of n characters; 0 when there is none
// (or it does not fit an int).
int32_t numberAfter(const std::string& name, size_t n)
{
    int64_t value = 0;
    // Stops at the first character that is not a digit: "ctOpus24000" with n = 6 gives 24000, and
    // a bare "ctOpus" gives 0.
    for (size_t i = n; i < name.size() && name[i] >= '0' && name[i] <= '9'; ++i) {
        value = value * 10 + (name[i] - '0');
        // Tested after each digit, so value is at most INT32_MAX before the next multiplication
        // and the 64-bit product cannot overflow.
        if (value > INT32_MAX) {
            return 0;
        }
    }
    return static_cast<int32_t>(value);
}

} // namespace

// The text has static storage: the pointer stays valid for the whole run and must not be freed.
const char* RtpPayloadManager::builtInRtpMapJson()
{
    return kBuiltInRtpMap;
}

// Parses the JSON text anew on each call, and the caller gets its own rows to edit or pass to
// loadMap.
std::vector<ConfigurationObjects::RtpMapEntry> RtpPayloadManager::builtInRtpMap()
{
    std::vector<ConfigurationObjects::RtpMapEntry> rows;
    ConfigurationObjects::from_json(nlohmann::json::parse(kBuiltInRtpMap), rows);
    return rows;
}

RtpPayloadManager::RtpPayloadManager(Engine* engine) : _engine(engine)
{
    LOGD(kTag, "created rtp payload manager");
}

RtpPayloadManager::~RtpPayloadManager() = default;

// Only stores the format. The create methods read it when they build a codec, so set it first;
// codecs created earlier are not updated from here.
void RtpPayloadManager::setAudioFormat(int32_t rateHz, int32_t channels)
{
    _audioRate = rateHz;
    _audioChannels = channels;
}

// Replaces the whole registry, including codecs that modules registered. Numbering restarts at 1,
// so a key kept from before the call may now name a different codec and must be looked up again.
void RtpPayloadManager::loadMap(const std::vector<ConfigurationObjects::RtpMapEntry>& rows)
{
    clear();
    _entryCounter = 0;
    size_t unnumbered = 0;
    for (const auto& row : rows) {
        // Surplus rows are only counted here, so that a huge map gives one warning after the loop
        // rather than one per row.
        if (_entryCounter == kMaxEntries) {
            ++unnumbered;
            continue;
        }
        _entryCounter = static_cast<uint16_t>(_entryCounter + 1);
        CodecEntry entry;
        // Typed and untyped rows share one counter, so no two rows get the same key. A fifth row
        // gets key 5 with a codec type, or 5 + 65536 = 65541 without one.
        entry.key = row.corvelType != -1 ? _entryCounter : _entryCounter + kUntypedKeyBase;
        entry.corvelType = row.corvelType;
        entry.rtpPayloadType = static_cast<uint16_t>(row.rtpPayloadType);
        entry.name = row.name;
        entry.builtIn = row.corvelType != -1;
        // When rows share a payload type the last one wins. In the built-in map eight AMR-NB rows
        // use 122, and the index ends at key 13, ctAmrNb12200; the others stay reachable by type
        // or name.
        _payloadTypeIndex[entry.rtpPayloadType] = entry.key;
        _codecs[entry.key] = std::move(entry);
    }
    if (unnumbered > 0) {
        LOGW(kTag, "rtp map has %zu rows past the %u codec entries the registry can number - those rows ignored",
             unnumbered, static_cast<unsigned>(kMaxEntries));
    }
}

// Binds a module to a codec name. A name already in the registry keeps its key, codec type and
// payload type, and the rtpPayloadType argument is then ignored; this works even when all numbers
// are used up. A new name takes the next number and an untyped key. False means only that no
// number was left, and nothing has changed then.
bool RtpPayloadManager::registerExternalCodec(LoadableModule* module, const std::string& codecName,
                                              int32_t rtpPayloadType)
{
    CodecEntry entry;
    const CodecEntry* existing = firstWithName(codecName);
    if (existing != nullptr && existing->key != 0) {
        entry = *existing;
    } else {
        if (_entryCounter == kMaxEntries) {
            LOGW(kTag, "no codec entry left to number for external codec '%s'", codecName.c_str());
            return false;
        }
        _entryCounter = static_cast<uint16_t>(_entryCounter + 1);
        entry.key = _entryCounter + kUntypedKeyBase;
        entry.corvelType = -1;
        entry.rtpPayloadType = static_cast<uint16_t>(rtpPayloadType);
        entry.name = codecName;
    }
    // Clearing builtIn sends the create methods to the module even for a name they could build
    // themselves.
    entry.builtIn = false;
    entry.externalModule = module;
    // Points the payload type at this entry even if another row held it. With the built-in map,
    // registering ctOpus6000 moves 118 from key 23 to key 14, so incoming packets of type 118 go
    // to the module's decoder.
    _payloadTypeIndex[entry.rtpPayloadType] = entry.key;
    _codecs[entry.key] = std::move(entry);
    return true;
}

// Call this before the module goes away, since the create methods dereference the stored pointer.
// The entry keeps its key and payload type but yields no codec until a module registers the name
// again; a built-in codec that was taken over does not come back. Codecs already created are not
// touched.
void RtpPayloadManager::forgetExternalModule(const LoadableModule* module)
{
    for (auto& [key, entry] : _codecs) {
        if (entry.externalModule == module) {
            entry.externalModule = nullptr;
        }
    }
}

// The result points into the registry, so do not hold it across loadMap or clear. A type of -1
// would match any untyped entry.
const RtpPayloadManager::CodecEntry* RtpPayloadManager::firstWithType(int32_t corvelType) const
{
    for (const auto& [key, entry] : _codecs) {
        if (entry.corvelType == corvelType) {
            return &entry;
        }
    }
    return nullptr;
}

const RtpPayloadManager::CodecEntry* RtpPayloadManager::firstWithName(const std::string& name) const
{
    for (const auto& [key, entry] : _codecs) {
        if (sameName(entry.name, name.c_str())) {
            return &entry;
        }
    }
    return nullptr;
}

const RtpPayloadManager::CodecEntry* RtpPayloadManager::entry(int32_t key) const
{
    const auto found = _codecs.find(key);
    return found == _codecs.end() ? nullptr : &found->second;
}

// The type takes precedence, and the name is tried when the type is -1 or has no entry. With the
// built-in map, type 99 and name "ctPcm" resolve to key 5 through the name.
int32_t RtpPayloadManager::resolveKey(int32_t corvelType, const std::string& name) const
{
    if (corvelType != -1) {
        if (const CodecEntry* typed = firstWithType(corvelType)) {
            return typed->key;
        }
    }
    // -1 marks a row without a type, so it must skip the type search above, which would return
    // some unrelated untyped entry.
    const CodecEntry* named = firstWithName(name);
    return named != nullptr ? named->key : 0;
}

int32_t RtpPayloadManager::getKeyForCorvelType(int32_t corvelType) const
{
    const CodecEntry* found = firstWithType(corvelType);
    return found != nullptr ? found->key : 0;
}

int32_t RtpPayloadManager::getKeyForName(const std::string& name) const
{
    const CodecEntry* found = firstWithName(name);
    return found != nullptr ? found->key : 0;
}

// Payload type 0 is an ordinary input, key 1 in the built-in map; only a returned key of 0 means
// unknown.
int32_t RtpPayloadManager::getKeyForPayloadType(uint16_t payloadType) const
{
    const auto found = _payloadTypeIndex.find(payloadType);
    return found == _payloadTypeIndex.end() ? 0 : found->second;
}

uint16_t RtpPayloadManager::getPayloadTypeForCorvelType(int32_t corvelType) const
{
    const CodecEntry* found = firstWithType(corvelType);
    // A result of 0 is ambiguous, because ctG711ulaw has payload type 0 in the built-in map. Use
    // getKeyForCorvelType to tell whether the type exists.
    return found != nullptr ? found->rtpPayloadType : 0;
}

bool RtpPayloadManager::isKnownPayloadType(uint16_t payloadType) const
{
    return getKeyForPayloadType(payloadType) != 0;
}

// True means that the map has an entry of this type. createEncoder can still return null for it,
// for example after forgetExternalModule or when the row's name matches no codec.
bool RtpPayloadManager::isSupportedEncoder(int32_t corvelType) const
{
    const int32_t key = getKeyForCorvelType(corvelType);
    if (key == 0) {
        LOGD(kTag, "isSupportedEncoder could not find a keyed entry for encoder %d", corvelType);
        return false;
    }
    if (entry(key) == nullptr) {
        LOGD(kTag, "isSupportedEncoder could not find the map entry for key %u, encoder is %d",
             static_cast<unsigned>(key), corvelType);
        return false;
    }
    return true;
}

// Returns a new object that the manager keeps no pointer to, so disposing of it falls to the
// caller. Null when the key is 0 or unknown, the name matches no codec, or the entry has no
// module.
IEncoder* RtpPayloadManager::createEncoder(int32_t key, bool dtx) const
{
    const CodecEntry* found = key != 0 ? entry(key) : nullptr;
    if (found == nullptr) {
        return nullptr;
    }
    IEncoder* encoder = nullptr;
    const std::string& name = found->name;
    if (!found->builtIn) {
        // A row without a codec type only reserves its payload type until a
        // module registers a codec of its name.
        encoder = found->externalModule != nullptr ? new ExternalEncoder(*found->externalModule) : nullptr;
    } else if (sameName(name, "ctPcm")) {
        encoder = new PcmEncoder();
    } else if (sameName(name, "ctG711ulaw")) {
        encoder = new G711Encoder(G711Encoder::kUlaw);
    } else if (sameName(name, "ctG711alaw")) {
        encoder = new G711Encoder(G711Encoder::kAlaw);
    } else if (sameName(name, "ctGsm610")) {
        encoder = new GsmEncoder();
    } else if (startsWith(name, "ctAmrNb")) {
        // Only the eight modes of the table name an AMR-NB encoder.
        for (int32_t mode = 0; mode < 8; ++mode) {
            if (sameName(name, kAmrNbNames[mode])) {
                encoder = new AmrNbEncoder(dtx, mode);
            }
        }
    } else if (startsWith(name, "ctOpus")) {
        // The bit rate comes from the entry's name, not from its codec type, so renaming a row
        // changes what is built.
        encoder = new OpusCodecEncoder(numberAfter(name, 6));
    } else if (startsWith(name, "ctSpxNb")) {
        encoder = new SpeexNbEncoder(dtx, false, numberAfter(name, 7));
    } else if (startsWith(name, "ctCvsd")) {
        encoder = new CVSDEncoder();
    } else if (sameName(name, "ctG729a")) {
        encoder = new G729Encoder();
    } else if (startsWith(name, "ctC2")) {
        // The prefix is four characters because the 2 belongs to it: "ctC21200" gives 1200, not
        // 21200.
        encoder = new Codec2Encoder(numberAfter(name, 4));
    } else if (startsWith(name, "ctMelpe")) {
        encoder = new MelpeEncoder(numberAfter(name, 7));
    }
    if (encoder == nullptr) {
        return nullptr;
    }
    // Module and built-in encoders get the same set-up, with the payload type of the entry and the
    // format last given to setAudioFormat.
    encoder->setRtpPayloadType(found->rtpPayloadType);
    encoder->setSampleRate(_audioRate);
    encoder->setChannels(_audioChannels);
    encoder->setInternalFormat(_audioRate, _audioChannels);
    return encoder;
}

IEncoder* RtpPayloadManager::createEncoderForCorvelType(int32_t corvelType, bool dtx) const
{
    return createEncoder(getKeyForCorvelType(corvelType), dtx);
}

IEncoder* RtpPayloadManager::createEncoderByName(const std::string& name, bool dtx) const
{
    return createEncoder(getKeyForName(name), dtx);
}

// Follows the same name rules and ownership as createEncoder; a codec added to one must be added
// to the other, or it will work in one direction only.
IDecoder* RtpPayloadManager::createDecoder(int32_t key) const
{
    const CodecEntry* found = key != 0 ? entry(key) : nullptr;
    if (found == nullptr) {
        return nullptr;
    }
    IDecoder* decoder = nullptr;
    const std::string& name = found->name;
    if (!found->builtIn) {
        decoder = found->externalModule != nullptr ? new ExternalDecoder(*found->externalModule) : nullptr;
    } else if (sameName(name, "ctPcm")) {
        decoder = new PcmDecoder();
    } else if (sameName(name, "ctG711ulaw")) {
        decoder = new G711Decoder(G711Encoder::kUlaw);
    } else if (sameName(name, "ctG711alaw")) {
        decoder = new G711Decoder(G711Encoder::kAlaw);
    } else if (sameName(name, "ctGsm610")) {
        decoder = new GsmDecoder();
    } else if (startsWith(name, "ctAmrNb")) {
        // The decoder takes no mode, so it does not matter which of the rows sharing a payload
        // type the index holds. An unlisted name such as "ctAmrNb9999" gets a decoder though it
        // gets no encoder.
        decoder = new AmrNbDecoder();
    } else if (startsWith(name, "ctOpus")) {
        decoder = new OpusCodecDecoder();
    } else if (startsWith(name, "ctSpxNb")) {
        decoder = new SpeexNbDecoder();
    } else if (startsWith(name, "ctCvsd")) {
        decoder = new CVSDDecoder();
    } else if (sameName(name, "ctG729a")) {
        decoder = new G729Decoder();
    } else if (startsWith(name, "ctC2")) {
        // This decoder needs its rate from the name, so payload type alone is enough only while
        // each rate has its own, as in the built-in map.
        decoder = new Codec2Decoder(numberAfter(name, 4));
    } else if (startsWith(name, "ctMelpe")) {
        decoder = new MelpeDecoder(numberAfter(name, 7));
    }
    if (decoder == nullptr) {
        return nullptr;
    }
    decoder->setRtpPayloadType(found->rtpPayloadType);
    decoder->setSampleRate(_audioRate);
    decoder->setChannels(_audioChannels);
    decoder->setInternalFormat(_audioRate, _audioChannels);
    return decoder;
}

IDecoder* RtpPayloadManager::createDecoderByName(const std::string& name) const
{
    return createDecoder(getKeyForName(name));
}

// The path for received audio: with the built-in map, 122 gives key 13 and thus an AMR-NB decoder.
// An unmapped payload type gives key 0 and so null.
IDecoder* RtpPayloadManager::createDecoderForPayloadType(uint16_t payloadType) const
{
    return createDecoder(getKeyForPayloadType(payloadType));
}

// Both tables are emptied together so that the index never names a missing entry. The entry
// counter is left alone: a codec registered next continues the numbering, and only loadMap
// restarts it.
void RtpPayloadManager::clear()
{
    _codecs.clear();
    _payloadTypeIndex.clear();
}
