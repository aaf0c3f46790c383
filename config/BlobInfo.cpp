/*
 * Reads and writes the JSON descriptions of blobs and RTP headers. The public deserialize
 * overloads all pass through one helper, which resets the record, parses the text and then hands
 * the document to the matching from_json. Writing goes the other way through to_json, where a
 * header with "pt" -1 becomes null.
 */
#include "config/BlobInfo.hpp"

#include "config/DocumentText.hpp"

namespace ConfigurationObjects
{

namespace
{
// The send paths go on with a record at its defaults whatever went wrong, so
// the record is reset before the text is looked at.
template <typename T>
bool deserializeRecord(const char* text, size_t length, T& record)
{
    resetToDefaults(record);
    nlohmann::json doc;
    // The null test must come first, since the view may only be built over real text. Once the
    // text parses the result is true, even for {} which leaves every field at its default.
    if (text == nullptr || !parseStrictJson(std::string_view(text, length), doc)) {
        return false;
    }
    from_json(doc, record);
    return true;
}
} // namespace

void RtpHeader::initForExample()
{
    // Any value but -1 makes the header writer produce output, so the sample shows all five keys.
    pt = 0;
    marker = false;
    seq = 123;
    ssrc = 12345678;
    ts = 87654321;
}

bool RtpHeader::deserialize(const char* text)
{
    // The length of a null pointer must not be taken, so it counts as 0 and the helper refuses it.
    // This overload stops at the first NUL; the view overload passes its full length.
    return deserializeRecord(text, text != nullptr ? std::char_traits<char>::length(text) : 0, *this);
}

bool RtpHeader::deserialize(std::string_view text)
{
    return deserializeRecord(text.data(), text.size(), *this);
}

void BlobInfo::initForExample()
{
    size = 0;
    source.clear();
    target.clear();
    payloadType = 0;
    txnId.clear();
    txnTimeoutSecs = 0;
    rtpHeader.initForExample();
}

std::string BlobInfo::serialize(int32_t indent) const
{
    // The qualification is needed: the member of the same name hides the namespace function.
    return ConfigurationObjects::serialize(*this, indent);
}

bool BlobInfo::deserialize(const char* text)
{
    return deserializeRecord(text, text != nullptr ? std::char_traits<char>::length(text) : 0, *this);
}

bool BlobInfo::deserialize(std::string_view text)
{
    return deserializeRecord(text.data(), text.size(), *this);
}

void to_json(nlohmann::json& j, const RtpHeader& p)
{
    // Returns with j untouched, so a caller must pass a fresh value to get null. Only -1 counts as
    // absent; -2 would be written.
    if (p.pt == -1) {
        return;
    }
    j = nlohmann::json{
        {"pt", p.pt}, {"marker", p.marker}, {"seq", p.seq}, {"ssrc", p.ssrc}, {"ts", p.ts},
    };
}

void to_json(nlohmann::json& j, const BlobInfo& p)
{
    nlohmann::json header;
    to_json(header, p.rtpHeader);
    j = nlohmann::json{
        {"size", p.size},
        {"source", p.source},
        {"target", p.target},
        {"rtpHeader", std::move(header)},
        {"payloadType", p.payloadType},
        {"txnId", p.txnId},
        {"txnTimeoutSecs", p.txnTimeoutSecs},
    };
}

void from_json(const nlohmann::json& j, RtpHeader& p)
{
    resetToDefaults(p);
    readOptional("pt", p.pt, j, -1);
    readOptional("marker", p.marker, j, false);
    readOptional("seq", p.seq, j, uint16_t(0));
    readOptional("ssrc", p.ssrc, j, 0u);
    readOptional("ts", p.ts, j, 0u);
}

void from_json(const nlohmann::json& j, BlobInfo& p)
{
    resetToDefaults(p);
    readOptional("size", p.size, j, uint64_t(0));
    readOptional("source", p.source, j, "");
    readOptional("target", p.target, j, "");
    // A null header, as the writer produces for "pt" -1, reads back as -1.
    readOptional("rtpHeader", p.rtpHeader, j);
    // Through a 64-bit number, whose reader refuses booleans, then narrowed
    // by its low bits as every 32-bit key is.
    int64_t payloadType = 0;
    readOptional("payloadType", payloadType, j, int64_t(0));
    // 4294967338, which is 2^32 + 42, becomes 42, and -1 becomes 4294967295.
    p.payloadType = static_cast<uint32_t>(payloadType);
    readOptional("txnId", p.txnId, j, "");
    readOptional("txnTimeoutSecs", p.txnTimeoutSecs, j, 0);
}

} // namespace ConfigurationObjects
