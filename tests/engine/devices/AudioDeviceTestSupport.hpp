#pragma once

// A small engine with a real main queue and pool, and the test doubles the
// device tests share: sources with fixed audio, a speaker that records its
// polls, an encoder that frames raw samples, capture targets that record what
// they get, and a host control callback that records its operations.

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "config/Audio.hpp"
#include "engine/audio/AudioUtils.hpp"
#include "engine/audio/IAudioSource.hpp"
#include "engine/devices/AudioDeviceControl.h"
#include "engine/devices/AudioInput.hpp"
#include "engine/devices/AudioOutput.hpp"
#include "engine/devices/IAudioDeviceEngine.hpp"
#include "engine/media/IEncoder.hpp"
#include "runtime/BufferPool.hpp"
#include "runtime/TaskExecutor.hpp"

namespace AudioDeviceTest
{

class TestEngine : public IAudioDeviceEngine
{
public:
    using EncoderFactory = std::function<IEncoder*(uint32_t key, bool option)>;

    explicit TestEngine(int rate = 16000, int channels = 2)
    {
        policy.internalRate = rate;
        policy.internalChannels = channels;
        queue.setName("engineMainQ");
        queue.start();
    }
    ~TestEngine() override { queue.stop(); }

    TaskExecutor& mainQueue() override { return queue; }
    const ConfigurationObjects::EnginePolicyAudio& getAudioPolicy() override { return policy; }
    ReferencedBuffer* allocateInputAudioBuffer(const int16_t* samples, size_t count) override
    {
        if (refuseBuffers) {
            return nullptr;
        }
        return pool.allocate(samples, count * sizeof(int16_t));
    }
    IEncoder* createEncoder(uint32_t key, bool option) override
    {
        createdKeys.push_back(key);
        return encoderFactory ? encoderFactory(key, option) : nullptr;
    }

    // Runs fn on the main queue and returns once it ran.
    void onQueue(std::function<void()> fn)
    {
        queue.submitAndWait("test", [&fn]() { fn(); });
    }
    // Returns once everything queued before it has run.
    void drain() { queue.submitAndWait("drain", []() {}); }

    uint64_t activeBuffers()
    {
        PoolStats stats;
        pool.getStats(stats);
        return stats.activeObjects;
    }

    ConfigurationObjects::EnginePolicyAudio policy;
    EncoderFactory encoderFactory;
    std::vector<uint32_t> createdKeys;
    bool refuseBuffers = false;
    // Declared before the queue: queued tasks hold buffers of this pool.
    BufferPool pool;
    TaskExecutor queue;
};

// Holds the main queue in a task until released, so a test can show what
// happens while the engine is busy.  The task keeps its own share of the
// state, and the destructor waits until the task has let go of the queue.
class QueueBlocker
{
public:
    explicit QueueBlocker(TaskExecutor& queue) : _state(std::make_shared<State>())
    {
        queue.submit("blocker", [state = _state]() {
            std::unique_lock<std::mutex> hold(state->lock);
            state->entered = true;
            state->changed.notify_all();
            state->changed.wait(hold, [&]() { return state->released; });
            state->exited = true;
            state->changed.notify_all();
        });
        std::unique_lock<std::mutex> hold(_state->lock);
        _state->changed.wait(hold, [this]() { return _state->entered; });
    }
    ~QueueBlocker()
    {
        release();
        std::unique_lock<std::mutex> hold(_state->lock);
        _state->changed.wait(hold, [this]() { return _state->exited; });
    }

    void release()
    {
        std::lock_guard<std::mutex> hold(_state->lock);
        _state->released = true;
        _state->changed.notify_all();
    }

private:
    struct State
    {
        std::mutex lock;
        std::condition_variable changed;
        bool entered = false;
        bool released = false;
        bool exited = false;
    };
    std::shared_ptr<State> _state;
};

// Serves the same samples on every poll.
class FixedSource : public IAudioSource
{
public:
    struct Poll
    {
        int id;
        size_t count;
        bool mixInto;
    };

    FixedSource(std::vector<int16_t> audio, int id = 0) : samples(std::move(audio)), _id(id) {}

    bool getSettings(bool* muted, int32_t* left, int32_t* right, int32_t* gain) override
    {
        if (leavesSettings) {
            return false;
        }
        *muted = isMuted;
        *left = leftPercent;
        *right = rightPercent;
        *gain = gainPercent;
        return true;
    }

    size_t pollSourceAudio(int16_t* buffer, size_t count, bool mixInto) override
    {
        if (log != nullptr) {
            log->push_back({_id, count, mixInto});
        }
        const size_t n = std::min({count, samples.size(), produce});
        if (mixInto) {
            AudioUtils::mixSaturated(samples.data(), buffer, n);
        } else {
            std::memcpy(buffer, samples.data(), n * sizeof(int16_t));
        }
        polls += 1;
        return n;
    }

    std::vector<int16_t> samples;
    size_t produce = SIZE_MAX;
    bool isMuted = false;
    int32_t leftPercent = 100;
    int32_t rightPercent = 100;
    int32_t gainPercent = 0;
    // Leaves the mixer's settings variables as the previous source left them.
    bool leavesSettings = false;
    std::vector<Poll>* log = nullptr;
    std::atomic<int> polls{0};

private:
    int _id;
};

// A speaker that records its device calls and every finished block.
class RecordingSpeaker : public AudioOutput
{
public:
    bool startDevice() override
    {
        startCalls += 1;
        return true;
    }
    void stopDevice() override { stopCalls += 1; }
    void onAudioPolled(size_t count, void* context1, void* context2) override
    {
        std::lock_guard<std::mutex> hold(lock);
        polled.push_back(count);
        contexts.emplace_back(context1, context2);
        onMainQueue.push_back(TaskExecutor::current() != nullptr);
        done.notify_all();
    }
    // Waits for the n-th finished block.
    void waitPolled(size_t n)
    {
        std::unique_lock<std::mutex> hold(lock);
        done.wait(hold, [&]() { return polled.size() >= n; });
    }

    int startCalls = 0;
    int stopCalls = 0;
    std::mutex lock;
    std::condition_variable done;
    std::vector<size_t> polled;
    std::vector<std::pair<void*, void*>> contexts;
    std::vector<bool> onMainQueue;
};

// Frames raw samples: every frameSamples buffered samples become one frame
// whose bytes are the samples themselves.
class RawFrameEncoder : public IEncoder
{
public:
    explicit RawFrameEncoder(size_t frameSamples, std::vector<RawFrameEncoder*>* alive = nullptr)
        : _frameSamples(frameSamples), _alive(alive)
    {
        setRtpPayloadType(99);
        setRtpTsMultiplier(8);
        if (_alive != nullptr) {
            _alive->push_back(this);
        }
    }
    ~RawFrameEncoder() override
    {
        if (_alive != nullptr) {
            _alive->erase(std::find(_alive->begin(), _alive->end(), this));
        }
    }

    void appendInput(const int16_t* samples, size_t count) override
    {
        appended += count;
        IEncoder::appendInput(samples, count);
    }
    size_t encode(uint8_t* output, uint64_t& samples) override
    {
        samples = 0;
        if (bufferedSamples() < _frameSamples || _frameSamples == 0) {
            return 0;
        }
        std::memcpy(output, inputBuffer().data(), _frameSamples * sizeof(int16_t));
        consumeInput(_frameSamples);
        samples = _frameSamples;
        return _frameSamples * sizeof(int16_t);
    }
    // Frames by its own sample count, whatever the framing (a block-count
    // target's framing of 0 included); startAccepted answers start.
    bool start() override { return startAccepted; }
    void stop() override { stopped = true; }
    int32_t getCodecSampleRate() override { return getInternalRate(); }
    int32_t getCodecChannels() override { return getInternalChannels(); }
    double getTxIntervalMs() override { return getFramingMs(); }
    size_t getMaxEncodedBytes() override { return _frameSamples * sizeof(int16_t); }

    size_t appended = 0;
    bool stopped = false;
    bool startAccepted = true;

private:
    size_t _frameSamples;
    std::vector<RawFrameEncoder*>* _alive;
};

// A capture target that records its calls; wantsBlocks answers the pre-encode question.
class RecordingTarget : public IAudioCapturedNotification
{
public:
    struct Frame
    {
        std::vector<uint8_t> bytes;
        size_t samplesCovered;
        int vadResult;
    };

    RecordingTarget(uint32_t codec, int framing, int blocks = 0) : codecType(codec), framingMs(framing), blockCount(blocks)
    {
    }

    bool onAudioCapturePreEncode(const int16_t* samples, size_t count, int vadResult) override
    {
        blocks.emplace_back(samples, samples + count);
        preEncodeVad.push_back(vadResult);
        onMainQueue = onMainQueue && TaskExecutor::current() != nullptr;
        return wantsBlocks;
    }
    void onAudioCaptureEncoded(const uint8_t* frame, size_t frameBytes, size_t samplesCovered, int vadResult) override
    {
        frames.push_back({std::vector<uint8_t>(frame, frame + frameBytes), samplesCovered, vadResult});
    }
    uint32_t getEncoderType() override { return codecType; }
    int getFramingMs() override { return framingMs; }
    int getBlockCount() override { return blockCount; }
    bool getEncoderOption() override { return option; }
    void onAudioCaptureProvidedInfo(uint16_t payloadType, uint16_t tsMultiplier, uint16_t framing, uint16_t blockCountGiven,
                                    double txMs) override
    {
        info = {payloadType, tsMultiplier, framing, blockCountGiven};
        txIntervalMs = txMs;
        infoCalls += 1;
    }

    uint32_t codecType;
    int framingMs;
    int blockCount;
    bool option = false;
    bool wantsBlocks = true;
    bool onMainQueue = true;
    std::vector<std::vector<int16_t>> blocks;
    std::vector<int> preEncodeVad;
    std::vector<Frame> frames;
    std::vector<uint16_t> info;
    double txIntervalMs = 0;
    int infoCalls = 0;
};

// The host side of an application-defined device: records every control
// operation and answers with the configured results.
struct HostDevice
{
    struct Call
    {
        int16_t deviceId;
        int16_t instanceId;
        int op;
    };

    static std::vector<Call>& calls()
    {
        static std::vector<Call> list;
        return list;
    }
    static std::mutex& lock()
    {
        static std::mutex mutex;
        return mutex;
    }
    static int32_t& startAnswer()
    {
        static int32_t answer = 0;
        return answer;
    }
    static void reset()
    {
        std::lock_guard<std::mutex> hold(lock());
        calls().clear();
        startAnswer() = 0;
    }
    static std::vector<int> ops()
    {
        std::lock_guard<std::mutex> hold(lock());
        std::vector<int> list;
        for (const Call& call : calls()) {
            list.push_back(call.op);
        }
        return list;
    }
    static int32_t control(int16_t deviceId, int16_t instanceId, CorvelAudioDeviceCtlOp_t op, uint64_t parameter)
    {
        std::lock_guard<std::mutex> hold(lock());
        calls().push_back({deviceId, instanceId, static_cast<int>(op)});
        EXPECT_EQ(parameter, 0u);
        return op == CorvelAudioDeviceCtlOpStart ? startAnswer() : 0;
    }
};

} // namespace AudioDeviceTest
