#pragma once

#include <cstdint>
#include <span>

#include "engine/media/RtpHeader.hpp"
#include "runtime/PooledPacket.hpp"
#include "runtime/SmartBuffer.hpp"

class PacketShare;

// One RTP datagram on its way through the engine, pooled in the engine's
// `ThreadsafeObjectPool<RtpPacket>` and issued through
// `IPooledPacket::IAllocator`.
//
// Receive: the allocator issues a reset packet with the engine's decode
// scratch; then setBytes (which refuses malformed datagrams), decode, and
// consumeSamples until the jitter buffer has played it out; then
// releaseToPool.  Transmit: setPayload, buildHeader, optionally transform,
// send, releaseToPool.
//
// Thread safety: none.  One thread at a time: the engine's main queue while a
// group builds, receives or decodes the packet, then the thread polling an
// inbound processor under that processor's mutex.  Ownership: the packet owns
// both buffers unless one is attached to lent storage, which every operation
// below leaves untouched.  The decode scratch is lent by the engine.
class RtpPacket : public IPooledPacket
{
public:
    // The decode scratch an allocator hands over must hold at least this many
    // samples; it is also the output limit given to every decoder.
    static constexpr uint64_t kDecodeScratchSamples = 40000;

    RtpPacket() = default;
    // A packet destroyed while it still counts against a share gives its
    // slot back.
    ~RtpPacket() override;

    RtpPacket(const RtpPacket&) = delete;
    RtpPacket& operator=(const RtpPacket&) = delete;

    // IBuffer: the whole datagram (header, extension, payload).
    uint8_t* data() override
    {
        // The caller may write through the pointer: the kept parse is stale.
        _parsedValid = false;
        return _bytes.data();
    }
    uint64_t size() override { return _bytes.length(); }
    // Replaces the datagram bytes.  Null with length 0 frees the byte buffer;
    // null with a length only makes room for that many bytes.
    void assign(const void* src, uint64_t length) override;
    // Runs the whole datagram through the transformer via scratch, which must
    // hold the datagram length + 32 bytes: an owned scratch is grown, an
    // attached one that is too small fails the call.  The result replaces
    // the datagram; a datagram in lent storage cannot be replaced, so the call
    // fails rather than leave the clear bytes to be sent.  Encrypts or
    // decrypts by the transformer's mode; false leaves the datagram as it was.
    bool transform(Crypto::Transformer* transformer, SmartBuffer<unsigned char>& scratch) override;

    // Counters and cursors to zero, both buffers emptied (unless attached);
    // capacities are kept.
    void reset() override;
    // Byte capacity + 2 × sample capacity + the packet's own size.
    uint64_t footprint() override;

    // IPooledObject.
    void setPool(IObjectPool* pool) override { _pool = pool; }
    // Gives back the share slot the packet holds, then returns it.
    void releaseToPool() override;

    // Counts the packet against share until it returns to its pool: the
    // caller took a slot (PacketShare::take) for it, and the packet keeps a
    // reference on the share.  Null does nothing.
    void chargeTo(PacketShare* share);

    // Takes a datagram from the network.  Refused (false, packet unchanged)
    // when bytes is null or the datagram is not well-formed RTP: shorter than
    // 12 bytes, or with a CSRC list, header extension or padding that runs
    // past its end.  Otherwise the bytes replace the contents (unless the byte
    // buffer is attached) and the result is true.
    bool setBytes(const uint8_t* bytes, uint64_t length);

    // Sizes the datagram for a header, an extension body of extLen bytes
    // (rounded up to a multiple of 4; 0 = no extension) and payloadLen bytes
    // of payload, and copies the payload to its place (zeroes when payload is
    // null).  Drops the old contents when the storage must grow.  Call before
    // buildHeader.  False when the byte buffer is attached (it cannot be
    // resized) or the extension is longer than RTP can describe.
    bool setPayload(uint64_t extLen, const uint8_t* payload, uint64_t payloadLen);

    // Writes the RTP header (version 2, no padding, no CSRCs) and the
    // extension in front of the payload placed by setPayload: pt's low 7 bits,
    // the marker, and seq, ts and ssrc in network byte order; with extLen > 0
    // the profile, the body length in words and extLen bytes of ext (zeroes
    // when ext is null), zero-filled to a multiple of 4.  False, writing
    // nothing, when the byte buffer is attached or setPayload did not size it
    // for this header.
    bool buildHeader(uint8_t pt, bool marker, uint32_t ssrc, uint16_t seq, uint32_t ts, const uint8_t* ext,
                     uint64_t extLen, uint16_t profile);

    // Reads the header of the datagram held (see RtpHeader::parse).  The
    // parse setBytes made is reused while the bytes cannot have changed.
    RtpParseResult header(RtpHeader& out) const;

    // The payload of the datagram held: between the header and any padding.
    // Empty when the datagram does not parse.
    std::span<const uint8_t> payload() const;

    // Decodes the payload into the packet's samples.  Decoder is the codec
    // interface (`IDecoder`) or anything with its decode operation:
    // decode(payload bytes, payload length, PCM output, output capacity in
    // samples) -> samples written, 0 or less for none.  The decoder writes
    // into the lent decode scratch, with a limit of kDecodeScratchSamples.
    // Returns the decoder's result unchanged; without a decoder, without a
    // decode scratch or with a datagram that does not parse the decoder is
    // not called and the result is -1.  A result of 0 or less leaves the
    // packet without samples.
    template <typename Decoder>
    int64_t decode(Decoder* decoder)
    {
        RtpHeader parsed;
        if (decoder == nullptr || _decodeScratch == nullptr || header(parsed) != RtpParseResult::ok) {
            setPcm(nullptr, 0);
            return -1;
        }
        const int64_t result =
            decoder->decode(_bytes.data() + parsed.payloadOffset, parsed.payloadLength, _decodeScratch,
                            kDecodeScratchSamples);
        takeDecoded(result);
        return result;
    }

    // Stores count samples as if decoded; null or 0 empties the samples.
    void setPcm(const int16_t* samples, uint64_t count);

    // Hands out up to wanted samples from the front; returns how many.
    uint64_t consumeSamples(uint64_t wanted);

    // The engine's shared decode scratch, lent to the packet each time it is
    // issued; at least kDecodeScratchSamples samples.  reset forgets it.
    void setDecodeScratch(int16_t* scratch) { _decodeScratch = scratch; }
    int16_t* decodeScratch() const { return _decodeScratch; }

    uint64_t decodedCount() const { return _decodedCount; }
    // Next sample to hand out (inside samples()), null when there is none.
    const int16_t* sampleCursor() const { return _sampleCursor; }
    uint64_t samplesRemaining() const { return _samplesRemaining; }

    SmartBuffer<unsigned char>& bytes()
    {
        _parsedValid = false;
        return _bytes;
    }
    SmartBuffer<int16_t>& samples() { return _samples; }
    IObjectPool* pool() const { return _pool; }

private:
    // Keeps what a decoder wrote into the scratch: result samples when it is
    // positive, none otherwise.
    void takeDecoded(int64_t result);

    void dischargeShare();

    IObjectPool* _pool = nullptr;
    PacketShare* _share = nullptr;  // one reference and one slot while set
    SmartBuffer<unsigned char> _bytes;
    // The header setBytes read, so a datagram is parsed once on its way in.
    // Valid only until anything may have changed the bytes.
    RtpHeader _parsed;
    bool _parsedValid = false;
    SmartBuffer<int16_t> _samples;
    uint64_t _decodedCount = 0;
    int16_t* _decodeScratch = nullptr;
    const int16_t* _sampleCursor = nullptr;
    uint64_t _samplesRemaining = 0;
};
