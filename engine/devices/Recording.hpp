#pragma once

// A file recording: captures a microphone into a WAVE file.  The engine
// creates one for each file-recording request; the recording subscribes to
// the microphone as a capture target (as a transmitting group does), keeps
// the newest maxMs of its processed audio, at most 60 s, and writes the file
// when it stops.  The file name "null" captures without keeping anything:
// the recording only reports the microphone's power.
//
// Threads: constructed, started, stopped and destroyed on the engine's main
// queue, where the microphone delivers its captured blocks too; no lock of
// its own.

#include "engine/audio/AudioRecordingBuffer.hpp"
#include "engine/devices/IAudioCapturedNotification.hpp"
#include "runtime/HeldReference.hpp"

#include <cstddef>
#include <cstdint>
#include <string>

class AudioInput;
class IRecordingEngine;

class Recording final : public IAudioCapturedNotification
{
public:
    static constexpr const char* kTag = "Recording";
    // Longest recording, ms: a whole minute of 16 kHz stereo is under 4 MB
    // of memory, and nothing asks for more.
    static constexpr uint64_t kMaxRecordingMs = 60000;
    // The file name that records nothing.
    static constexpr const char* kDiscardFileName = "null";
    // Framing asked of the microphone's shared encoder, ms.
    static constexpr int kFramingMs = 20;

    // engine: lent, outlives the recording.  microphone: the recording holds
    // a reference from here to its destruction.  maxMs: newest audio kept.
    Recording(IRecordingEngine& engine, AudioInput* microphone, std::string fileName, uint64_t maxMs);
    // Stops (a stopped recording writes nothing more), then lets go of the
    // microphone.
    ~Recording() override;

    Recording(const Recording&) = delete;
    Recording& operator=(const Recording&) = delete;

    // Subscribes to the microphone and sizes the buffer; false, logged and
    // with failureReason set, when the name is empty, names a file that
    // cannot be created (no such folder, not writable, a folder itself),
    // maxMs is over the limit or the subscription fails.
    bool start();
    // Unsubscribes; a recording that started and keeps audio writes its file
    // (once) and gives up its samples.  A recording that never started
    // writes no file.  False, with failureReason set, when the file was due
    // and could not be written.
    bool stop();
    // Why the last start or stop failed; empty when neither did.
    const std::string& failureReason() const { return _failureReason; }

    // IAudioCapturedNotification.  Feeds the microphone's power meter (and
    // reports the level) and keeps the block; never asks for encoding.
    bool onAudioCapturePreEncode(const int16_t* samples, size_t count, int vadResult) override;
    void onAudioCaptureEncoded(const uint8_t* frame, size_t frameBytes, size_t samplesCovered, int vadResult) override;
    // The codec registry key of 16-bit PCM; 0 when the engine has no registry.
    uint32_t getEncoderType() override;
    int getFramingMs() override;
    int getBlockCount() override;
    bool getEncoderOption() override;
    void onAudioCaptureProvidedInfo(uint16_t rtpPayloadType, uint16_t rtpTsMultiplier, uint16_t rtpFramingSize,
                                    uint16_t blockCount, double smoothingTxMs) override;

    const std::string& fileName() const { return _fileName; }
    bool isDiscarding() const { return _discard; }
    bool isStarted() const { return _started; }
    const AudioRecordingBuffer& buffer() const { return _buffer; }

private:
    // Lent to us.
    IRecordingEngine& _engine;

    // Owned.
    HeldReference<AudioInput> _microphone;
    std::string _fileName;
    uint64_t _maxMs = 0;
    AudioRecordingBuffer _buffer;

    // State (main queue).
    bool _discard = false;
    bool _started = false;
    std::string _failureReason;
};
