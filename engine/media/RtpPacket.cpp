#include "engine/media/RtpPacket.hpp"

#include "engine/media/PacketShare.hpp"

#include "crypto/Transformer.hpp"

#include <cstring>

#include "runtime/ObjectPool.hpp"

namespace
{
// Longest extension body the 16-bit word count can describe, in bytes.
constexpr uint64_t kMaxExtensionBytes = uint64_t{0xFFFF} * 4;

uint64_t roundUpToWord(uint64_t n)
{
    return (n + 3) & ~uint64_t{3};
}

uint64_t headerBytesFor(uint64_t extLen)
{
    return extLen == 0 ? RtpHeader::kFixedSize
                       : RtpHeader::kFixedSize + RtpHeader::kExtensionHeaderSize + roundUpToWord(extLen);
}

void storeU16(uint8_t* at, uint16_t value)
{
    at[0] = static_cast<uint8_t>(value >> 8);
    at[1] = static_cast<uint8_t>(value);
}

void storeU32(uint8_t* at, uint32_t value)
{
    at[0] = static_cast<uint8_t>(value >> 24);
    at[1] = static_cast<uint8_t>(value >> 16);
    at[2] = static_cast<uint8_t>(value >> 8);
    at[3] = static_cast<uint8_t>(value);
}
} // namespace

void RtpPacket::assign(const void* src, uint64_t length)
{
    _parsedValid = false;
    _bytes.assign(static_cast<const unsigned char*>(src), length);
}

bool RtpPacket::transform(Crypto::Transformer* transformer, SmartBuffer<unsigned char>& scratch)
{
    if (transformer == nullptr) {
        return false;
    }
    if (!prepareCipherScratch(scratch, _bytes.length())) {
        return false;
    }
    // Lent datagram storage cannot take the result; reporting success there
    // would send the clear datagram as if it had been encrypted.
    if (_bytes.attached()) {
        return false;
    }
    const uint64_t produced = transformer->transform(_bytes.data(), _bytes.length(), 0, scratch.data());
    if (produced == 0) {
        return false;
    }
    _parsedValid = false;
    _bytes.assign(scratch.data(), produced);
    return true;
}

void RtpPacket::reset()
{
    _decodedCount = 0;
    _decodeScratch = nullptr;
    _sampleCursor = nullptr;
    _samplesRemaining = 0;
    _parsedValid = false;
    _bytes.clear();
    _samples.clear();
}

uint64_t RtpPacket::footprint()
{
    return _bytes.capacity() + 2 * _samples.capacity() + sizeof(RtpPacket);
}

RtpPacket::~RtpPacket()
{
    dischargeShare();
}

void RtpPacket::chargeTo(PacketShare* share)
{
    if (share == nullptr) {
        return;
    }
    dischargeShare();
    share->addRef();
    _share = share;
}

void RtpPacket::dischargeShare()
{
    if (_share != nullptr) {
        PacketShare* share = _share;
        _share = nullptr;
        share->give();
        share->release();
    }
}

void RtpPacket::releaseToPool()
{
    dischargeShare();
    if (_pool != nullptr) {
        _pool->release(this);
    } else {
        delete this;
    }
}

bool RtpPacket::setBytes(const uint8_t* bytes, uint64_t length)
{
    if (bytes == nullptr) {
        return false;
    }
    // Parsed straight into the kept header; a refused datagram leaves the
    // bytes as they were, and their header is read again when asked for.
    if (RtpHeader::parse(std::span<const uint8_t>(bytes, length), _parsed) != RtpParseResult::ok) {
        _parsedValid = false;
        return false;
    }
    _bytes.assign(bytes, length);
    // An attached buffer keeps its own bytes, which this parse did not read.
    _parsedValid = !_bytes.attached() && _bytes.length() == length;
    return true;
}

bool RtpPacket::setPayload(uint64_t extLen, const uint8_t* payload, uint64_t payloadLen)
{
    _parsedValid = false;
    if (_bytes.attached() || extLen > kMaxExtensionBytes) {
        return false;
    }
    const uint64_t offset = headerBytesFor(extLen);
    if (payloadLen > SmartBuffer<unsigned char>::kMaxElements - offset) {
        return false;
    }
    const uint64_t needed = offset + payloadLen;
    _bytes.reserve(needed);
    if (payloadLen > 0) {
        if (payload != nullptr) {
            std::memcpy(_bytes.data() + offset, payload, payloadLen);
        } else {
            // A reused packet still holds an earlier datagram, possibly the
            // clear text of another group: never let it leave as payload.
            std::memset(_bytes.data() + offset, 0, payloadLen);
        }
    }
    _bytes.setLength(needed);
    return true;
}

bool RtpPacket::buildHeader(uint8_t pt, bool marker, uint32_t ssrc, uint16_t seq, uint32_t ts, const uint8_t* ext,
                            uint64_t extLen, uint16_t profile)
{
    _parsedValid = false;
    if (_bytes.attached() || extLen > kMaxExtensionBytes) {
        return false;
    }
    const uint64_t headerBytes = headerBytesFor(extLen);
    // Writing a header that setPayload did not make room for would run past
    // the datagram (or the storage).
    if (_bytes.length() < headerBytes) {
        return false;
    }
    uint8_t* out = _bytes.data();
    std::memset(out, 0, headerBytes);
    out[0] = 0x80;
    out[1] = static_cast<uint8_t>((marker ? 0x80 : 0x00) | (pt & 0x7F));
    storeU16(out + 2, seq);
    storeU32(out + 4, ts);
    storeU32(out + 8, ssrc);
    if (extLen > 0) {
        out[0] |= 0x10;
        storeU16(out + 12, profile);
        storeU16(out + 14, static_cast<uint16_t>(roundUpToWord(extLen) / 4));
        if (ext != nullptr) {
            std::memcpy(out + 16, ext, extLen);
        }
    }
    return true;
}

RtpParseResult RtpPacket::header(RtpHeader& out) const
{
    if (_parsedValid) {
        out = _parsed;
        return RtpParseResult::ok;
    }
    return RtpHeader::parse(std::span<const uint8_t>(_bytes.data(), _bytes.length()), out);
}

std::span<const uint8_t> RtpPacket::payload() const
{
    RtpHeader parsed;
    if (header(parsed) != RtpParseResult::ok) {
        return {};
    }
    return std::span<const uint8_t>(_bytes.data() + parsed.payloadOffset, parsed.payloadLength);
}

void RtpPacket::takeDecoded(int64_t result)
{
    if (result <= 0) {
        setPcm(nullptr, 0);
        return;
    }
    // A decoder that claims more than the limit it was given cannot have
    // written it: never copy past the scratch.
    const auto count = static_cast<uint64_t>(result) < kDecodeScratchSamples ? static_cast<uint64_t>(result)
                                                                              : kDecodeScratchSamples;
    setPcm(_decodeScratch, count);
}

void RtpPacket::setPcm(const int16_t* samples, uint64_t count)
{
    if (samples == nullptr || count == 0) {
        _samples.clear();
        _decodedCount = 0;
        _samplesRemaining = 0;
        _sampleCursor = nullptr;
        return;
    }
    _samples.assign(samples, count);
    // An attached sample buffer keeps its own contents: never hand out more
    // than it really holds.
    const uint64_t held = _samples.attached() ? (count < _samples.length() ? count : _samples.length()) : count;
    _decodedCount = held;
    _samplesRemaining = held;
    _sampleCursor = held > 0 ? _samples.data() : nullptr;
}

uint64_t RtpPacket::consumeSamples(uint64_t wanted)
{
    const uint64_t taken = wanted < _samplesRemaining ? wanted : _samplesRemaining;
    _samplesRemaining -= taken;
    if (_sampleCursor != nullptr) {
        _sampleCursor += taken;
    }
    return taken;
}
