#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

struct RtpHeader;

// Why a header extension was not taken from a datagram.  Everything but `ok`
// means "no extension": the datagram itself is still processed.
enum class RtpHeaderExtensionResult
{
    ok,
    absent,        // the X bit is clear
    otherProfile,  // the profile value is not the talker profile 0x0778
    badLength,     // 0 words, or more than the 11 words the largest body needs
    fieldPastEnd,  // a field the extension flags announce runs past the body
};

const char* rtpHeaderExtensionResultText(RtpHeaderExtensionResult result);

// The talker header extension every audio transmission carries (profile
// 0x0778): who is talking, with which priority and flags.  All multi-byte
// values are big-endian.
//
// Body: flags (2), priority (1), extension flags (1), then the optional
// fields in this order, each present only when its extension flag is set:
// alias (16), node id (16), sub-channel tag (2), tx id (4).  The body is
// zero-padded to a multiple of 4 bytes on the wire.
//
// A pure value: writing and reading touch no state, and reading goes through
// a bounds-checked reader that never looks past the bytes it is given.  Any
// thread.
struct RtpHeaderExtension
{
    static constexpr uint16_t kProfile = 0x0778;
    // Marks an extension whose body is a blob header (the payload is a blob).
    static constexpr uint16_t kBlobProfile = 0x0779;

    static constexpr size_t kFixedSize = 4;
    static constexpr size_t kAliasSize = 16;
    static constexpr size_t kNodeIdSize = 16;
    static constexpr size_t kSubChannelTagSize = 2;
    static constexpr size_t kTxIdSize = 4;
    // All four optional fields: 42 bytes, 44 padded, 11 words.  Also the
    // largest extension a receiver accepts.
    static constexpr size_t kMaxBodySize = 42;
    static constexpr size_t kMaxWords = 11;
    // An alias that carries a specializer keeps at most this many text bytes,
    // then a zero byte, then the 2-byte specializer.
    static constexpr size_t kMaxAliasTextWithSpecializer = 13;

    // Transmission flags.
    static constexpr uint16_t kFlagEmergency = 0x0001;
    static constexpr uint16_t kFlagEnd = 0x0002;             // trailer packets of a transmission
    static constexpr uint16_t kFlagAuto = 0x0004;
    static constexpr uint16_t kFlagStickyTid = 0x0008;
    static constexpr uint16_t kFlagTidInvalidated = 0x0010;  // never sent by this transmitter
    static constexpr uint16_t kFlagRxMuteSpc = 0x0020;       // the alias carries a specializer
    static constexpr uint16_t kFlagStart = 0x0040;           // only in TX begin notifications
    // The caller's flags keep bits 0, 2, 3 and 7-15; bits 1, 4, 5 and 6 are
    // always the transmitter's own.
    static constexpr uint16_t kCallerFlagsMask = 0xFF8D;

    // Extension flags: which optional fields follow.
    static constexpr uint8_t kExtAlias = 0x01;
    static constexpr uint8_t kExtNodeId = 0x02;
    static constexpr uint8_t kExtSubTag = 0x04;
    static constexpr uint8_t kExtTxId = 0x08;

    // Payload type of the blob that announces a transmission ahead of its
    // first audio, and the size of that blob's fixed part.
    static constexpr uint8_t kTxBeginPayloadType = 42;
    static constexpr size_t kTxBeginFixedSize = 10;

    uint16_t flags = 0;
    uint8_t priority = 0;
    uint8_t extensionFlags = 0;

    // The alias field as received: present with extension flag `alias`, or
    // with extension flags 0 and a body longer than 19 bytes (older
    // transmitters sent an alias without extension flags).  The text ends at
    // the first zero byte or after 16 bytes.
    bool hasAlias = false;
    std::array<uint8_t, kAliasSize> alias{};
    size_t aliasTextLength = 0;
    // The two bytes after the text's zero byte, when both lie inside the
    // field.
    bool hasAliasSpecializer = false;
    uint16_t aliasSpecializer = 0;

    bool hasNodeId = false;
    std::array<uint8_t, kNodeIdSize> nodeId{};
    bool hasSubChannelTag = false;
    uint16_t subChannelTag = 0;
    bool hasTxId = false;
    uint32_t txId = 0;

    // The caller's flags as a transmission sends them: masked with
    // kCallerFlagsMask, with `rxMuteSpc` added when the alias carries a
    // specializer.
    static uint16_t transmitFlags(uint16_t callerFlags, bool withSpecializer);

    // The extension flags of a transmission: alias when there is alias text,
    // node id when asked for, sub-channel tag and tx id when not 0.
    static uint8_t extensionFlagsFor(bool hasAliasText, bool includeNodeId, uint16_t subChannelTag, uint32_t txId);

    // Body length in bytes before padding (4 plus the fields the extension
    // flags name), and the length word that describes it (ceil(L / 4)).
    static size_t bodyLength(uint8_t extensionFlags);
    static uint16_t lengthWords(uint8_t extensionFlags);

    // Prepares the 16-byte alias field from the alias text (a C string, null
    // for none).  Without a specializer: the text's first 16 bytes, never
    // splitting a UTF-8 character, then zero bytes.  With one: at most 13
    // bytes of text, a zero byte, the specializer big-endian, then zeros.
    static void prepareAliasField(const char* aliasText, bool withSpecializer, uint16_t specializer,
                                  uint8_t field[kAliasSize]);

    // Writes the body into out and returns its length L in bytes (before
    // padding).  flags go out as given (the caller masks them; see
    // transmitFlags).  aliasField is a prepared field: trailing spaces of its
    // text are not sent (byte 0 is never dropped), and with `rxMuteSpc` in
    // flags the specializer after its zero byte goes at the same positions in
    // the body.  Fields whose extension flag is clear are not written, and
    // their arguments may be null.  The L bytes of out are zeroed first.
    // Returns 0, writing nothing, when out is shorter than L or a field the
    // extension flags name has no bytes (null alias or node id).
    static size_t write(uint16_t flags, uint8_t priority, uint8_t extensionFlags, std::span<uint8_t> out,
                        const uint8_t* aliasField, const uint8_t* nodeId, uint16_t subChannelTag, uint32_t txId);

    // Reads a body (the bytes after the 4-byte extension header, a multiple
    // of 4 in a datagram) into out.  The body must be 4 to 44 bytes (1 to 11
    // words); each field the extension flags name must lie wholly inside it.
    // On anything but ok, out is reset to an empty extension.
    static RtpHeaderExtensionResult read(std::span<const uint8_t> body, RtpHeaderExtension& out);

    // Takes the talker extension of a datagram whose header was parsed: only
    // with the X bit set and profile 0x0778, then as read.  The body offsets
    // in header must describe this datagram (as RtpHeader::parse left them);
    // they are checked again against its size before any byte is read.
    static RtpHeaderExtensionResult readFromDatagram(const RtpHeader& header, std::span<const uint8_t> datagram,
                                                     RtpHeaderExtension& out);

    // Writes the payload of a TX begin notification blob: 0x0001, the count
    // of bytes that follow (6 + body length), the SSRC, the payload type (2
    // bytes) and the unpadded body.  Returns 10 + body length, or 0 when out
    // is too short or the body is longer than kMaxBodySize.
    static size_t writeTxBeginNotification(uint32_t ssrc, uint16_t payloadType, std::span<const uint8_t> body,
                                           std::span<uint8_t> out);
};
