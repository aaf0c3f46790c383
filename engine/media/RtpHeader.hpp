#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

// Why a datagram was refused as RTP.
enum class RtpParseResult
{
    ok,
    tooShort,          // fewer than the 12 bytes of the fixed header
    csrcPastEnd,       // the CSRC count names identifiers past the end
    extensionPastEnd,  // the extension header or its body runs past the end
    paddingPastEnd,    // the padding count is longer than what follows the header
};

const char* rtpParseResultText(RtpParseResult result);

// The header of one RTP datagram (RFC 3550) as read from the network, with
// where its parts lie in the datagram.  A pure value: parsing touches no
// state and reads only inside the bytes it is given.
struct RtpHeader
{
    static constexpr size_t kFixedSize = 12;
    static constexpr size_t kExtensionHeaderSize = 4;
    static constexpr size_t kMaxCsrcs = 15;
    // The header has seven bits for the payload type: a larger number
    // written into it would leave as some other payload type.
    static constexpr int32_t kMaxPayloadType = 127;
    static constexpr bool carriesPayloadType(int64_t payloadType)
    {
        return payloadType >= 0 && payloadType <= kMaxPayloadType;
    }

    uint8_t version = 0;
    bool padding = false;
    bool extension = false;
    uint8_t csrcCount = 0;
    bool marker = false;
    uint8_t payloadType = 0;
    uint16_t sequence = 0;
    uint32_t timestamp = 0;
    uint32_t ssrc = 0;
    // The first csrcCount entries; the rest are left unset, by construction
    // and by parse alone (zeroing them would cost every datagram more than
    // its parse).
    std::array<uint32_t, kMaxCsrcs> csrcs;

    // Present when `extension` is set.
    uint16_t extensionProfile = 0;
    uint16_t extensionWords = 0;  // body length in 32-bit words
    size_t extensionOffset = 0;   // offset of the body in the datagram, bytes
    size_t extensionLength = 0;   // body length in bytes

    // 12 + 4 × CSRC count, plus 4 + 4 × extension words with an extension.
    size_t headerLength = 0;
    // Bytes of padding at the end of the datagram (the last byte's count
    // when `padding` is set, else 0).
    size_t paddingLength = 0;
    // The payload lies between the header and the padding.
    size_t payloadOffset = 0;
    size_t payloadLength = 0;

    // Reads the header of a datagram.  Every count and length field is
    // checked against the bytes actually there before anything behind it is
    // read; any that runs past the end refuses the datagram, and `out` is
    // then left in an unspecified state.  The version is reported, not checked: a group
    // decides what it accepts.
    static RtpParseResult parse(std::span<const uint8_t> datagram, RtpHeader& out);
};
