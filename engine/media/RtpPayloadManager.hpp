#pragma once

// The engine's one codec registry.  It knows every codec under three
// identities: the integer codec type configurations use (the corvelType,
// CodecType_t below), the codec's name ("ctOpus8000", compared without regard
// to case) and the RTP payload type on the wire.  It turns them into an
// internal key and creates encoders and decoders for a key.
//
// Keys: the n-th entry numbered (from 1) gets key n when its row has a codec
// type, and n + 65536 when it has none or comes from an external module, so
// rows keep their list order and untyped entries sort after all others.
// Key 0 means "none" everywhere.
//
// Lookups that find nothing return key 0, payload type 0, false or null; the
// registry never throws and logs only at debug level.  A name that matches no
// codec class yields no codec object even though its entry exists.
//
// Thread safety: none.  The maps change only in the engine's policy intake
// and start, before groups use the registry; afterwards every use is a read
// (the engine's main queue, threads that set up groups and devices).

#include "config/Codecs.hpp"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

class Engine;
class LoadableModule;
class IEncoder;
class IDecoder;

class RtpPayloadManager
{
public:
    // The codec types of the built-in table.
    enum CodecType_t : int32_t
    {
        ctUnknown = 0,
        ctG711ulaw = 1,
        ctG711alaw = 2,
        ctGsm610 = 3,
        ctG729a = 4,
        ctPcm = 5,
        ctAmrNb4750 = 10,
        ctAmrNb5150 = 11,
        ctAmrNb5900 = 12,
        ctAmrNb6700 = 13,
        ctAmrNb7400 = 14,
        ctAmrNb7950 = 15,
        ctAmrNb10200 = 16,
        ctAmrNb12200 = 17,
        ctOpus6000 = 20,
        ctOpus8000 = 21,
        ctOpus10000 = 22,
        ctOpus12000 = 23,
        ctOpus14000 = 24,
        ctOpus16000 = 25,
        ctOpus18000 = 26,
        ctOpus20000 = 27,
        ctOpus22000 = 28,
        ctOpus24000 = 29,
        ctSpxNb2150 = 30,
        ctSpxNb3950 = 31,
        ctSpxNb5950 = 32,
        ctSpxNb8000 = 33,
        ctSpxNb11000 = 34,
        ctSpxNb15000 = 35,
        ctSpxNb18200 = 36,
        ctSpxNb24600 = 37,
        ctC2450 = 40,
        ctC2700 = 41,
        ctC21200 = 42,
        ctC21300 = 43,
        ctC21400 = 44,
        ctC21600 = 45,
        ctC22400 = 46,
        ctC23200 = 47,
        ctMelpe600 = 50,
        ctMelpe1200 = 51,
        ctMelpe2400 = 52,
        ctCvsd = 60,
    };

    // Added to the entry number for entries without a codec type.
    static constexpr int32_t kUntypedKeyBase = 65536;

    struct CodecEntry
    {
        int32_t key = 0;
        int32_t corvelType = -1;       // -1: the row gives none
        uint16_t rtpPayloadType = 0;   // the row's value; -1 becomes 65535
        std::string name;
        bool builtIn = false;          // a row with a codec type
        LoadableModule* externalModule = nullptr;  // lent by the engine, which outlives the entry
    };

    // The built-in RTP map: a JSON array of 43 objects with the keys
    // "corvelType", "rtpPayloadType" and "name", read with the policy's
    // "rtpMap" reader when the policy gives no map of its own.
    static const char* builtInRtpMapJson();
    // builtInRtpMapJson parsed into records.
    static std::vector<ConfigurationObjects::RtpMapEntry> builtInRtpMap();

    // engine: the owner (lent; may be null in tests).  Both maps start empty.
    // The codec audio format starts at the policy defaults, 16000 Hz stereo.
    explicit RtpPayloadManager(Engine* engine);
    ~RtpPayloadManager();

    RtpPayloadManager(const RtpPayloadManager&) = delete;
    RtpPayloadManager& operator=(const RtpPayloadManager&) = delete;

    // The engine's internal audio format (8000 or 16000 Hz, 1 or 2 channels),
    // given to every encoder and decoder created afterwards.  The engine sets
    // it whenever it applies a policy.
    void setAudioFormat(int32_t rateHz, int32_t channels);
    int32_t audioRate() const { return _audioRate; }
    int32_t audioChannels() const { return _audioChannels; }

    // Replaces everything with the rows, in list order.  The last row loaded
    // for a payload type decodes it.  Keys tell apart at most 65535 entries:
    // rows past that are ignored, with a warning.
    void loadMap(const std::vector<ConfigurationObjects::RtpMapEntry>& rows);
    // Adds or updates the entry for an external module's codec: an entry
    // whose name matches keeps its key, type, payload type and name; otherwise
    // a new untyped entry takes rtpPayloadType (from the module's codec
    // descriptor).  Either way the entry becomes the module's.  False,
    // changing nothing, when a new entry is needed and 65535 are numbered.
    bool registerExternalCodec(LoadableModule* module, const std::string& codecName, int32_t rtpPayloadType);
    // Before the engine deletes a module: entries that were the module's keep
    // their key, name and payload type but create no codec any more, so
    // nothing reaches a module that is gone.
    void forgetExternalModule(const LoadableModule* module);

    // corvelType -1: the first entry whose name matches; otherwise the first
    // entry with that type, falling back to the name.  0 when none.
    int32_t resolveKey(int32_t corvelType, const std::string& name) const;
    int32_t getKeyForCorvelType(int32_t corvelType) const;
    int32_t getKeyForName(const std::string& name) const;
    int32_t getKeyForPayloadType(uint16_t payloadType) const;
    // Payload type of the first entry with that type; 0 when none.
    uint16_t getPayloadTypeForCorvelType(int32_t corvelType) const;
    bool isKnownPayloadType(uint16_t payloadType) const;
    // True when an entry with that codec type exists.
    bool isSupportedEncoder(int32_t corvelType) const;

    // New codec objects owned by the caller; null for key 0, an unknown key
    // or a name no codec class serves.
    IEncoder* createEncoder(int32_t key, bool dtx) const;
    IEncoder* createEncoderForCorvelType(int32_t corvelType, bool dtx) const;
    IEncoder* createEncoderByName(const std::string& name, bool dtx) const;
    IDecoder* createDecoder(int32_t key) const;
    IDecoder* createDecoderByName(const std::string& name) const;
    IDecoder* createDecoderForPayloadType(uint16_t payloadType) const;

    // Empties both maps.
    void clear();

    // The entry under a key; null when none.
    const CodecEntry* entry(int32_t key) const;
    const std::map<int32_t, CodecEntry>& codecs() const { return _codecs; }

private:
    const CodecEntry* firstWithType(int32_t corvelType) const;
    const CodecEntry* firstWithName(const std::string& name) const;

    // lent to us
    Engine* _engine = nullptr;
    // state
    std::map<int32_t, CodecEntry> _codecs;
    uint16_t _entryCounter = 0;
    std::map<uint16_t, int32_t> _payloadTypeIndex;
    int32_t _audioRate = 16000;
    int32_t _audioChannels = 2;
};
