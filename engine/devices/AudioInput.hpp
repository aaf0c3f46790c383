#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "engine/audio/AudioEntity.hpp"
#include "engine/devices/IAudioCapturedNotification.hpp"
#include "runtime/ReferenceCountedObject.hpp"
#include "runtime/SmartBuffer.hpp"

class IAudioDeviceEngine;
class IEncoder;
class ReferencedBuffer;

namespace ConfigurationObjects
{
class EnginePolicyAudio;
}

namespace AudioUtils
{
class IAcousticEchoCanceller;
class Vad;
}

// The base of every microphone.  A device class hands each captured block,
// already in the engine's internal format, to notifyTargets; the input copies
// it and, on the engine's main queue, runs the capture chain (echo cancelling,
// noise suppression, voice activity, gain control), asks its targets whether
// the block may be encoded, and feeds every encoder its targets need.  Targets
// asking for the same codec, framing and block count share one encoder, so a
// block is encoded once per distinct encoder, not once per group.
//
// Threads: notifyTargets from any thread (it copies the samples before it
// returns); registration and the whole capture chain on the engine's main
// queue, one block at a time in the order the blocks were posted.
class AudioInput : public AudioEntity, public ReferenceCountedObject
{
public:
    // Room for one encoded frame, bytes: every encoder of this input writes
    // its frames here.  Grown at registration for an encoder whose frames
    // can be larger, so no codec writes past it.
    static constexpr size_t kEncodedFrameBytes = 4096;

    AudioInput();
    ~AudioInput() override;

    // Entity operations.  start always returns true; stop leaves targets and
    // encoders registered.
    bool start() override;
    void stop() override;

    virtual void setEngine(IAudioDeviceEngine* engine);
    IAudioDeviceEngine* getEngine() { return _engine; }
    // Lent, or null; a canceller is told this input is its near end.
    virtual void setEchoCanceller(AudioUtils::IAcousticEchoCanceller* canceller);
    virtual AudioUtils::IAcousticEchoCanceller* getEchoCanceller();
    // Lent (the caller keeps its reference), or null.
    virtual void setVad(AudioUtils::Vad* vad);
    virtual AudioUtils::Vad* getVad();
    // Nothing calls it; 0.
    virtual int64_t reservedQuery();
    // Adds a target: shares the encoder of an entry with the same codec,
    // framing and block count, or creates one.  *added: false when the target
    // is already registered.  *failed: the encoder could not be created (the
    // target is then not registered).  Returns the target count.
    virtual size_t registerNotificationTarget(IAudioCapturedNotification* target, bool* added, bool* failed);
    // Removes a target; the last target of an entry takes its encoder with it.
    // *removed: the target was registered.  Returns the target count.
    virtual size_t unregisterNotificationTarget(IAudioCapturedNotification* target, bool* removed);
    virtual void unregisterAllNotificationTargets();
    // The target's stream ends (its transmission is over): what its encoder
    // still holds, the last part-frame padded with silence and what a
    // resampler keeps of its input, is encoded and handed to it.  Only for
    // an encoder of its own: padding a shared one would put silence into
    // the stream of the targets that go on.  Main queue.
    void finishTarget(IAudioCapturedNotification* target);
    virtual const ConfigurationObjects::EnginePolicyAudio& getAudioPolicy();

    // Captured audio from the device: count interleaved samples in the
    // internal format, copied before the call returns.  A block that finds no
    // pooled buffer, or whose post is refused, is lost; the next one goes on.
    void notifyTargets(const int16_t* samples, size_t count);
    // Mono samples widened to interleaved pairs in the stereo scratch when
    // channels is 2 (*count doubled); the samples themselves otherwise.
    const int16_t* convertToInternalChannels(int channels, const int16_t* samples, size_t* count);
    void requestAsyncDeviceRestart();

    size_t getTargetCount() const { return _targetCount; }
    size_t getEncoderCount() const { return _entries.size(); }

    // Most samples an input keeps untaken: 2 s of 16 kHz mono.
    static constexpr size_t kMaxUntakenSamples = 32000;

    // For an input that keeps what no transmission took (keepUntakenSamples):
    // moves up to count of those samples, oldest first, into out and returns
    // how many.  They are the blocks captured since the last block a target
    // took, preceded by the part-frame an encoder held when its last target
    // left: what a transmission cut short never sent.  Any thread.
    size_t takeUntaken(int16_t* out, size_t count);

protected:
    // The capture chain over one block, on the engine's main queue.
    void processCaptured(int16_t* samples, size_t count);
    // notifyTargets, but a caller already on the engine's main queue has the
    // block go through the capture chain now, so a call queued behind the
    // caller (the end of the transmission) finds it encoded.
    void notifyTargetsInOrder(const int16_t* samples, size_t count);

    // A host-fed microphone's speech must not vanish when a transmission is
    // cut under it: the host takes back what was not sent and sends it in
    // the next one.  A live device never asks, so only such inputs keep it.
    void keepUntakenSamples() { _keepsUntaken = true; }

private:
    // Echo cancelling, noise suppression, voice classification and gain
    // control in place; returns the samples left (the canceller and the gain
    // control hand out whole 10 ms frames only, 0 included) and sets the
    // detector's verdict (2 voice, 3 no voice, 0 without a detector).
    size_t processInput(int16_t* samples, size_t count, int& vadResult);
    // The detector's verdict on a block: its left channel when stereo.
    int classify(const int16_t* samples, size_t count);
    // Adds to the untaken samples (in front when older than those kept),
    // the oldest going beyond the bound.
    void keepUntaken(const int16_t* samples, size_t count, bool older);
    // The part-frame of an encoder whose last target leaves.
    void keepEncoderInput(IEncoder& encoder);

    struct EncoderEntry
    {
        uint32_t codecType = 0;
        int framingMs = 0;  // 0 when a block count is given
        int blockCount = 0;
        std::unique_ptr<IEncoder> encoder;
        std::vector<IAudioCapturedNotification*> targets;  // lent
    };

    // Lent to us.
    IAudioDeviceEngine* _engine = nullptr;
    AudioUtils::IAcousticEchoCanceller* _echoCanceller = nullptr;
    AudioUtils::Vad* _vad = nullptr;

    // Owned.
    std::vector<EncoderEntry> _entries;
    std::vector<uint8_t> _encodedFrame;
    SmartBuffer<int16_t> _stereoScratch;
    SmartBuffer<int16_t> _vadScratch;  // the left channel the detector judges

    // State (main queue).
    size_t _targetCount = 0;
    bool _keepsUntaken = false;

    // Written on the main queue, taken on the host's thread.
    std::mutex _untakenLock;
    std::vector<int16_t> _untaken;
};
