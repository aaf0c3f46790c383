#pragma once

#include <cstddef>
#include <cstdint>

// A consumer of an audio input's captured audio: a transmitting group or a
// file recording.  Registered with `AudioInput::registerNotificationTarget`;
// every call comes on the engine's main queue.  Targets that ask for the same
// codec, framing and block count share one encoder, and each of its frames
// goes to all of them.
class IAudioCapturedNotification
{
public:
    virtual ~IAudioCapturedNotification() = default;

    // Once per processed block (samples interleaved in the engine's internal
    // format, count samples of all channels).  vadResult: 2 voice, 3 no
    // voice, 0 when the input has no detector.  True when this target wants
    // the block encoded.  The samples are lent for the call only.
    virtual bool onAudioCapturePreEncode(const int16_t* samples, size_t count, int vadResult) = 0;

    // One frame of this target's encoder; samplesCovered is how many input
    // samples the encoder consumed for it.  The frame is lent for the call.
    virtual void onAudioCaptureEncoded(const uint8_t* frame, size_t frameBytes, size_t samplesCovered,
                                       int vadResult) = 0;

    // The codec registry key the target wants; 0 is invalid.
    virtual uint32_t getEncoderType() = 0;
    // Frame duration, ms.
    virtual int getFramingMs() = 0;
    // Frames per payload; above 0 it replaces the framing in the sharing key.
    virtual int getBlockCount() = 0;
    // Handed to the codec registry when the encoder is created (a group's "dtx").
    virtual bool getEncoderOption() = 0;

    // Once, at registration, with the shared encoder's figures: payload type,
    // RTP timestamp units per ms, framing ms, frames per payload and the
    // transmit interval in ms.
    virtual void onAudioCaptureProvidedInfo(uint16_t rtpPayloadType, uint16_t rtpTsMultiplier,
                                            uint16_t rtpFramingSize, uint16_t blockCount,
                                            double smoothingTxMs) = 0;
};
