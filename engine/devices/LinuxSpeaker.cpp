#include "engine/devices/LinuxSpeaker.hpp"

#include <cerrno>
#include <chrono>
#include <cstring>

#include "engine/audio/AudioUtils.hpp"
#include "engine/devices/AlsaPcm.hpp"
#include "runtime/Logger.hpp"
#include "runtime/Platform.hpp"
#include "runtime/StartThread.hpp"

namespace
{
constexpr const char* kTag = "LinuxSpeaker";
} // namespace

LinuxSpeaker::LinuxSpeaker() = default;

LinuxSpeaker::~LinuxSpeaker()
{
    // Not virtual dispatch: a class derived from this one is gone already.
    LinuxSpeaker::stopDevice();
    _binding.unload();
}

bool LinuxSpeaker::shouldRun() const
{
    return started.load() || (_started.load() && faultTimeMs.load() == 0);
}

bool LinuxSpeaker::startDevice()
{
    if (_started.load()) {
        return true;
    }
    if (!_binding.load(nullptr)) {
        LOGE(kTag, "alsa binding failed");
        faultTimeMs.store(nowMs());
        return false;
    }
    AudioOutput::start();
    const int channels = getChannels();
    // Unset block geometry takes the defaults, never an empty block.
    const int32_t blockMs = getBufferMs() > 0 ? getBufferMs() : getDefaultBufferMs();
    const int32_t blockCount = getBufferCount() > 0 ? getBufferCount() : getDefaultBufferCount();
    _blockSamples = AudioUtils::msToSamples(getSampleRate(), channels, static_cast<uint64_t>(blockMs));

    snd_pcm_hw_params_t* hw = nullptr;
    snd_pcm_sw_params_t* sw = nullptr;
    int rc = 0;
    const auto fail = [&]() {
        if (hw != nullptr) {
            _binding.snd_pcm_hw_params_free(hw);
        }
        if (sw != nullptr) {
            _binding.snd_pcm_sw_params_free(sw);
        }
        if (_pcm != nullptr) {
            _binding.snd_pcm_close(_pcm);
            _pcm = nullptr;
        }
        _poll.close();
        faultTimeMs.store(nowMs());
        // No thread runs yet; a stale start mark must not keep the next
        // one looping past a stop.
        started = false;
        stopDevice();
        return false;
    };

    _pcm = AlsaPcm::open(_binding, kTag, getHardwareId(), SND_PCM_STREAM_PLAYBACK, "speaker");
    if (_pcm == nullptr) {
        return fail();
    }
    int rate = 0;
    if (!AlsaPcm::chooseFormat(_binding, kTag, _pcm, &hw, static_cast<unsigned int>(channels), getSampleRate(),
                               &rate)) {
        return fail();
    }
    setSampleRate(rate);
    // blockSamples counts every channel's samples, so a stereo speaker asks
    // for twice the frames of a mono one.
    snd_pcm_uframes_t bufferFrames = static_cast<snd_pcm_uframes_t>(blockCount) * _blockSamples;
    if ((rc = _binding.snd_pcm_hw_params_set_buffer_size_near(_pcm, hw, &bufferFrames)) < 0) {
        LOGE(kTag, "snd_pcm_hw_params snd_pcm_hw_params_set_buffer_size_near [rc=%d, %s]", rc,
             _binding.snd_strerror(rc));
        return fail();
    }
    if ((rc = _binding.snd_pcm_hw_params(_pcm, hw)) < 0) {
        AlsaPcm::logFailure(_binding, kTag, "snd_pcm_hw_params", rc);
        return fail();
    }

    if ((rc = _binding.snd_pcm_sw_params_malloc(&sw)) < 0) {
        sw = nullptr;
        AlsaPcm::logFailure(_binding, kTag, "snd_pcm_sw_params_malloc", rc);
        return fail();
    }
    if ((rc = _binding.snd_pcm_sw_params_current(_pcm, sw)) < 0) {
        AlsaPcm::logFailure(_binding, kTag, "snd_pcm_sw_params_current", rc);
        return fail();
    }
    // Playback starts once the whole buffer is written, so the device starts
    // with all its blocks' worth of slack.
    if ((rc = _binding.snd_pcm_sw_params_set_start_threshold(_pcm, sw, bufferFrames)) < 0) {
        AlsaPcm::logFailure(_binding, kTag, "snd_pcm_sw_params_set_start_threshold", rc);
        return fail();
    }
    if ((rc = _binding.snd_pcm_sw_params(_pcm, sw)) < 0) {
        AlsaPcm::logFailure(_binding, kTag, "snd_pcm_sw_params", rc);
        return fail();
    }
    if (!_poll.open(_binding, kTag, _pcm)) {
        return fail();
    }

    _startedSignal.reset();
    if (!startThread(_thread, "linuxSpeaker", [this]() { playbackLoop(); })) {
        return fail();
    }
    _startedSignal.wait();

    _binding.snd_pcm_hw_params_free(hw);
    _binding.snd_pcm_sw_params_free(sw);
    LOGD(kTag, "opened speaker {%p} rate=%d, channels=%d, bufferms=%d", static_cast<void*>(this), getSampleRate(),
         channels, blockMs);
    _started.store(true);
    started = false;
    return true;
}

void LinuxSpeaker::playbackLoop()
{
    PlatformSetThreadName("linuxSpeaker");
    LOGD(kTag, "{%p} starting", static_cast<void*>(this));
    _startedSignal.notify();
    const int channels = getChannels() > 0 ? getChannels() : 1;
    const auto frames = static_cast<snd_pcm_uframes_t>(_blockSamples / static_cast<uint64_t>(channels));
    _playBuffer.reserve(_blockSamples);
    int16_t* block = _playBuffer.data();
    while (true) {
        // Cleared before the run check, never after it: a stop that lands
        // anywhere past this point raises the signal after the clear, so
        // the wait below always sees it.
        _dataReady.reset();
        if (!shouldRun()) {
            break;
        }
        pollIntoV2(block, static_cast<size_t>(_blockSamples), nullptr, nullptr);
        _dataReady.wait();
        if (!shouldRun()) {
            break;
        }
        writeBlock(block, frames, channels);
    }
    LOGD(kTag, "{%p} done", static_cast<void*>(this));
}

void LinuxSpeaker::writeBlock(const int16_t* block, snd_pcm_uframes_t frames, int channels)
{
    // Every frame of the block reaches the device.  A write cut short (an
    // underrun part way through, a signal) goes on from where it stopped,
    // and one refused by an underrun is written again once the device is
    // recovered: recovery leaves the device empty and waiting for a full
    // buffer, so the block is no later than the underrun already made it,
    // while dropping it would lose what the talker said.  A device that
    // cannot be recovered, or keeps refusing, gives the block up.  So does a
    // stop while the device stalls (see write).
    const int16_t* rest = block;
    snd_pcm_uframes_t left = frames;
    int refusals = 0;
    while (left > 0 && shouldRun()) {
        const snd_pcm_sframes_t n = write(rest, left, channels);
        if (n < 0) {
            if (_binding.snd_pcm_recover(_pcm, static_cast<int>(n), 1) != 0) {
                LOGE(kTag, "{%p} XRUN recovery failed - abandon", static_cast<void*>(this));
                return;
            }
            LOGD(kTag, "{%p} XRUN recovered from XRUN", static_cast<void*>(this));
        } else if (static_cast<snd_pcm_uframes_t>(n) < left) {
            LOGD(kTag, "{%p} short write of %ld instead of %ld", static_cast<void*>(this), static_cast<long>(n),
                 static_cast<long>(left));
        }
        if (n <= 0) {
            if (++refusals >= kWriteRefusalsPerBlock) {
                return;
            }
            continue;
        }
        rest += static_cast<size_t>(n) * static_cast<size_t>(channels);
        left -= static_cast<snd_pcm_uframes_t>(n);
    }
}

snd_pcm_sframes_t LinuxSpeaker::write(const int16_t* samples, snd_pcm_uframes_t frames, int channels)
{
    snd_pcm_uframes_t written = 0;
    std::chrono::steady_clock::time_point stopDeadline{};
    bool stopping = false;
    while (written < frames) {
        const snd_pcm_sframes_t n =
            _binding.snd_pcm_writei(_pcm, samples + written * static_cast<size_t>(channels), frames - written);
        if (n > 0) {
            written += static_cast<snd_pcm_uframes_t>(n);
            continue;
        }
        if (n < 0 && n != -EAGAIN) {
            return written > 0 ? static_cast<snd_pcm_sframes_t>(written) : n;
        }
        if (!stopping && shouldRun()) {
            _poll.wait(AlsaPollSet::Until::deviceOrWakeUp, kPlaybackWaitMs);
            continue;
        }
        // A stop let a blocking write finish its block, so the device was
        // handed whole blocks; this one finishes too, while the device takes
        // it.  The stop's wake-up stays raised, so only the device is waited
        // on, and not past the bound: a stalled device must not hold the stop.
        const auto now = std::chrono::steady_clock::now();
        if (!stopping) {
            stopping = true;
            stopDeadline = now + std::chrono::milliseconds(kStopWriteWaitMs);
        }
        if (now >= stopDeadline) {
            break;
        }
        const auto leftMs = std::chrono::ceil<std::chrono::milliseconds>(stopDeadline - now).count();
        _poll.wait(AlsaPollSet::Until::device, static_cast<int>(leftMs));
    }
    return static_cast<snd_pcm_sframes_t>(written);
}

void LinuxSpeaker::onAudioPolled(size_t count, void*, void*)
{
    if (!shouldRun()) {
        return;
    }
    // A short block (the front's pending output ran low, or a gain control
    // held samples back) is played with silence after it, never with the
    // tail of the block before.  The thread is waiting, so the buffer is
    // ours to touch.
    if (count < _blockSamples && _playBuffer.capacity() >= _blockSamples) {
        std::memset(_playBuffer.data() + count, 0, static_cast<size_t>(_blockSamples - count) * sizeof(int16_t));
    }
    _dataReady.notify();
}

void LinuxSpeaker::stopDevice()
{
    if (!_started.exchange(false)) {
        return;
    }
    _dataReady.notify();
    _poll.wake();
    if (_thread.joinable()) {
        _thread.join();
    }
    LOGD(kTag, "closed speaker {%p}", static_cast<void*>(this));
    AlsaPcm::close(_binding, _pcm);
    _poll.close();
}
