/*
 * Computes the blob header, the datagram size limit, the packets that carry the talker extension
 * and the RTP timestamp step; only the extension schedule keeps state, and it advances once per
 * packet.
 */
#include "engine/groups/GroupTxWire.hpp"

#include <cstring>

namespace GroupTxWire
{

void writeBlobHeader(uint8_t payloadType, const uint8_t* sourceNodeId, const uint8_t* targetNodeId,
                     std::span<uint8_t, 35> out)
{
    out[0] = 1;
    out[1] = 0;
    out[2] = payloadType;
    if (sourceNodeId != nullptr)
        std::memcpy(out.data() + 3, sourceNodeId, 16);
    else
        std::memset(out.data() + 3, 0, 16);
    if (targetNodeId != nullptr)
        std::memcpy(out.data() + 19, targetNodeId, 16);
    else
        std::memset(out.data() + 19, 0, 16);
}

bool blobFits(bool audioGroup, size_t bodyBytes, bool encrypted)
{
    // The largest encrypted audio body is 65507 - 52 - 32 = 65423 bytes. The limit is lowered
    // instead of bodyBytes being raised, so a huge size cannot wrap around.
    const size_t overhead = (audioGroup ? kRtpBlobOverheadBytes : kPresenceBlobOverheadBytes) +
                            (encrypted ? kEncryptionOverheadBytes : 0);
    return bodyBytes <= kMaxDatagramBytes - overhead;
}

bool ExtensionSchedule::next()
{
    if (!_enabled)
        return false;
    bool carry = false;
    if (_always) {
        _countdown = 0;
        carry = true;
    } else if (_countdown == 0 || --_countdown == 0) {
        carry = true;
    } else {
        carry = _burstRemaining > 0;
    }
    if (carry) {
        if (_burstRemaining > 0)
            --_burstRemaining;
        // A burst packet restarts the interval too: with burst 2 and interval 3, packets 1, 2, 5
        // and 8 carry the extension.
        _countdown = _interval;
    }
    return carry;
}

uint32_t timestampStep(uint64_t samples, uint16_t tsMultiplier, uint32_t engineRate, uint32_t engineChannels)
{
    uint64_t n = samples;
    if (tsMultiplier != 8) {
        if (engineChannels == 0 || engineRate < 8000)
            return 0;
        // 640 stereo samples at 16000 Hz give 640 / 2 / 2 = 160, and multiplier 16 then makes the
        // step 320.
        n = samples / engineChannels / (engineRate / 8000);
    }
    // Multiplied before dividing: a frame that is not a whole millisecond
    // (MELPe's 22.5 ms of 180 samples) would otherwise lose its fraction
    // every packet and the stream's clock fall 2% behind its audio.
    return static_cast<uint32_t>(n * tsMultiplier / 8);
}

} // namespace GroupTxWire
