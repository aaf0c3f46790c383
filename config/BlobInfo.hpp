#pragma once

// The description that travels with every group blob, and the RTP header
// description that also travels alone with raw RTP.  The host hands one to
// the engine with each blob or RTP payload it sends; a group reports one with
// each it receives.  A host's description is read by the group's send paths,
// so these readers take any text: they never throw and never crash.

#include "config/ConfigurationObjectBase.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace ConfigurationObjects
{

// The RTP header fields of the packet that carries a blob or raw payload.
class RtpHeader : public ConfigurationObjectBase
{
public:
    // Payload type 0 to 127; -1: there is no RTP header (blobs on groups
    // other than audio groups).
    int32_t pt = -1;
    bool marker = false;
    uint16_t seq = 0;
    uint32_t ssrc = 0;
    uint32_t ts = 0;

    // Sample values (pt 0, seq 123, ssrc 12345678, ts 87654321); does not
    // mark the record as an example.
    void initForExample() override;

    // Reads a lone header description given with raw RTP.  The record is
    // reset first.  False, with the record at its defaults, for a null or
    // empty text or text that is not strict JSON.  Never throws.  Whether a
    // "pt" below 0 may be sent is the send path's check.
    bool deserialize(const char* text);
    bool deserialize(std::string_view text);

    bool operator==(const RtpHeader&) const = default;
};

// A blob's description.
class BlobInfo : public ConfigurationObjectBase
{
public:
    // Blob payload types the system produces itself; every other value is the
    // host's to choose.
    enum PayloadType_t : uint32_t
    {
        // A JSON array of received RFC 4733 telephone events.
        bptRfc4733Events = 6,
        // A copy of the sender's RTP header extension, sent as a transmission
        // begins.
        bptTxBeginNotification = 42,
    };

    // Byte count of the payload, set by the receiving group.  When sending,
    // the length passed with the payload is what counts.
    uint64_t size = 0;
    // Sender's node id as GUID text, set by the receiving group.
    std::string source;
    // Node id (GUID text) the blob is addressed to; empty: every node.
    std::string target;
    // The carrying packet's RTP header on audio groups; "pt" -1 elsewhere.
    RtpHeader rtpHeader;
    // Travels as one byte in the blob header: only the low 8 bits arrive.
    uint32_t payloadType = 0;
    // Transaction id; required when txnTimeoutSecs is above 0.
    std::string txnId;
    // Above 0: the blob is part of a transaction, and target and txnId are
    // required.  Seconds.
    int32_t txnTimeoutSecs = 0;

    // Sample values with the header's sample values; does not mark the record
    // as an example.
    void initForExample() override;

    // The description's JSON text with the given indent (below 0: compact);
    // "{}" when writing fails.
    std::string serialize(int32_t indent) const;

    // Reads a host's description.  The record is reset first and is left at
    // its defaults for a null or empty text (false), for text that is not
    // strict JSON (false) and after any failure while reading (false);
    // otherwise true.  Never throws.
    bool deserialize(const char* text);
    bool deserialize(std::string_view text);

    bool operator==(const BlobInfo&) const = default;
};

// Writers.  A header whose "pt" is -1 writes nothing (a fresh value stays
// null); otherwise its five keys.  A blob description writes all seven keys,
// "rtpHeader" null when its "pt" is -1.
void to_json(nlohmann::json& j, const RtpHeader& p);
void to_json(nlohmann::json& j, const BlobInfo& p);

// Readers: reset the record, then read its keys.  A "payloadType" given as a
// boolean reads as 0: the key takes numbers only.  Never throw.
void from_json(const nlohmann::json& j, RtpHeader& p);
void from_json(const nlohmann::json& j, BlobInfo& p);

} // namespace ConfigurationObjects
