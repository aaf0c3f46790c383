#pragma once

// The byte formats and counters a transmitting group writes, as pure code:
// the blob header and its two carriages, the extension schedule of a
// transmission and the RTP timestamp step of an encoded frame.  No socket,
// clock or group inside, so every rule here is tested on its own and the
// group's send path only glues it to packets and transports.  Any thread.

#include <cstddef>
#include <cstdint>
#include <span>

namespace GroupTxWire
{

// The largest UDP payload IPv4 can carry (65535 - 20 IP - 8 UDP).  A blob
// whose datagram would not fit is refused before anything is built, rather
// than handed to a socket that would fail it after a "sent" report.
inline constexpr size_t kMaxDatagramBytes = 65507;
// What encryption may add to a datagram: a 16-byte IV (or pool index) and
// up to one block of CBC padding.
inline constexpr size_t kEncryptionOverheadBytes = 32;

// 12-byte RTP header, 4-byte extension header, 35-byte blob header padded to
// 36: the bytes an audio group's blob adds in front of its body.
inline constexpr size_t kRtpBlobOverheadBytes = 52;
inline constexpr size_t kPresenceBlobOverheadBytes = 35;

// Writes the 35-byte blob header: version 1, a zero byte, the payload type,
// the source node id and the target node id (zeros when target is null).
void writeBlobHeader(uint8_t payloadType, const uint8_t* sourceNodeId, const uint8_t* targetNodeId,
                     std::span<uint8_t, 35> out);

// True when a blob of bodyBytes fits one datagram on a group of that kind
// (audio groups carry it as RTP, presence groups bare), encryption included
// when encrypted is set.
bool blobFits(bool audioGroup, size_t bodyBytes, bool encrypted);

// Decides which packets of a transmission carry the talker extension.  With
// a burst of b and an interval of n: packets 1..b, then every n-th packet
// counted from the burst's last (with 5 and 10: 1-5, 15, 25, ...).  An
// interval of 0 puts it on every packet; a sub-channel tag too; extension
// flags of 0 on none.
class ExtensionSchedule
{
public:
    void begin(int initialBurst, uint32_t interval, uint8_t extensionFlags, bool subChannelTag)
    {
        _burstRemaining = initialBurst;
        _interval = interval;
        _countdown = 0;
        _enabled = extensionFlags != 0;
        _always = subChannelTag;
    }

    // A re-begun transmission: new flags and interval, the countdown starts
    // over, what is left of the burst is kept.
    void change(uint32_t interval, uint8_t extensionFlags, bool subChannelTag)
    {
        _interval = interval;
        _countdown = 0;
        _enabled = extensionFlags != 0;
        _always = subChannelTag;
    }

    // The next packet's decision; advances the schedule.
    bool next();

private:
    int _burstRemaining = 0;
    uint32_t _interval = 0;
    uint64_t _countdown = 0;
    bool _enabled = false;
    bool _always = false;
};

// The RTP timestamp step of one encoded frame of samples (interleaved
// samples at the engine's rate and channel count): samples times the
// multiplier / 8 when the multiplier is 8 (narrow-band payloads count input
// samples directly), otherwise the frame's length in 8 kHz samples times the
// multiplier / 8.  Integer divisions, the last one last; 0 for a degenerate
// format.
uint32_t timestampStep(uint64_t samples, uint16_t tsMultiplier, uint32_t engineRate, uint32_t engineChannels);

} // namespace GroupTxWire
