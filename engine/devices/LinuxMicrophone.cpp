#include "engine/devices/LinuxMicrophone.hpp"

#include <algorithm>
#include <cerrno>
#include <vector>

#include "engine/audio/AudioUtils.hpp"
#include "engine/devices/AlsaPcm.hpp"
#include "runtime/Logger.hpp"
#include "runtime/Platform.hpp"
#include "runtime/StartThread.hpp"

namespace
{
constexpr const char* kTag = "LinuxMicrophone";
} // namespace

LinuxMicrophone::LinuxMicrophone() = default;

LinuxMicrophone::~LinuxMicrophone()
{
    // Not virtual dispatch: a class derived from this one is gone already.
    LinuxMicrophone::stop();
    _binding.unload();
}

bool LinuxMicrophone::start()
{
    if (_running.load()) {
        return true;
    }
    if (!AudioInput::start()) {
        return false;
    }
    if (!_binding.load(nullptr)) {
        LOGE(kTag, "alsa binding failed");
        return false;
    }
    // A device nobody gave a block duration reads blocks of the default one,
    // never empty ones.
    const int32_t blockMs = getBufferMs() > 0 ? getBufferMs() : getDefaultBufferMs();
    _framesPerRead = AudioUtils::msToSamples(getSampleRate(), 1, static_cast<uint64_t>(blockMs));
    _running.store(true);

    snd_pcm_hw_params_t* hw = nullptr;
    const auto fail = [&]() {
        if (hw != nullptr) {
            _binding.snd_pcm_hw_params_free(hw);
        }
        if (_pcm != nullptr) {
            _binding.snd_pcm_close(_pcm);
            _pcm = nullptr;
        }
        stop();
        return false;
    };

    _pcm = AlsaPcm::open(_binding, kTag, getHardwareId(), SND_PCM_STREAM_CAPTURE, "microphone");
    if (_pcm == nullptr) {
        return fail();
    }
    int rate = 0;
    if (!AlsaPcm::chooseFormat(_binding, kTag, _pcm, &hw, 1, getSampleRate(), &rate)) {
        return fail();
    }
    // framesPerRead stays what the requested rate gave, so the blocks handed
    // on keep the size the targets were set up for.
    setSampleRate(rate);
    if (const int rc = _binding.snd_pcm_hw_params(_pcm, hw); rc < 0) {
        AlsaPcm::logFailure(_binding, kTag, "snd_pcm_hw_params", rc);
        return fail();
    }
    if (!_poll.open(_binding, kTag, _pcm)) {
        return fail();
    }

    _startedSignal.reset();
    if (!startThread(_thread, "linuxMicrophone", [this]() { captureLoop(); })) {
        return fail();
    }
    _startedSignal.wait();

    _binding.snd_pcm_hw_params_free(hw);
    LOGD(kTag, "opened microphone {%p} rate=%d, channels=%d, bufferms=%d", static_cast<void*>(this),
         getSampleRate(), 1, blockMs);
    return true;
}

void LinuxMicrophone::captureLoop()
{
    PlatformSetThreadName("linuxMicrophone");
    LOGD(kTag, "{%p} starting", static_cast<void*>(this));
    _startedSignal.notify();
    const auto frames = static_cast<snd_pcm_uframes_t>(_framesPerRead);
    std::vector<int16_t> buffer(std::max<size_t>(frames, 1));
    // Frames of the block read so far: a non-blocking read hands over what
    // the device has, and only whole blocks go to the targets.
    snd_pcm_uframes_t filled = 0;
    int64_t recoveryPauseMs = 1;
    while (_running.load()) {
        const snd_pcm_sframes_t n = _binding.snd_pcm_readi(_pcm, buffer.data() + filled, frames - filled);
        if (n > 0) {
            recoveryPauseMs = 1;
            filled += static_cast<snd_pcm_uframes_t>(n);
            if (filled < frames) {
                continue;
            }
            filled = 0;
            if (_running.load()) {
                size_t count = static_cast<size_t>(frames);
                const int16_t* samples = convertToInternalChannels(getInternalChannels(), buffer.data(), &count);
                notifyTargets(samples, count);
            }
            continue;
        }
        if (n == 0 || n == -EAGAIN) {
            _poll.wait(AlsaPollSet::Until::deviceOrWakeUp, kCaptureWaitMs);
            continue;
        }
        // After an overrun every read fails at once until the PCM is
        // prepared again: recover it, and while that fails, wait longer
        // between attempts rather than spin on a dead device.  The part of
        // a block read before the failure stays: what follows it is the
        // next audio the device captures.
        if (_binding.snd_pcm_recover(_pcm, static_cast<int>(n), 1) == 0) {
            recoveryPauseMs = 1;
            continue;
        }
        _poll.wait(AlsaPollSet::Until::wakeUp, static_cast<int>(recoveryPauseMs));
        recoveryPauseMs = std::min(recoveryPauseMs * 2, kMaxRecoveryPauseMs);
    }
    LOGD(kTag, "{%p} done", static_cast<void*>(this));
}

void LinuxMicrophone::stop()
{
    if (!_running.exchange(false)) {
        return;
    }
    AudioInput::stop();
    _poll.wake();
    if (_thread.joinable()) {
        _thread.join();
    }
    LOGD(kTag, "closed microphone {%p}", static_cast<void*>(this));
    AlsaPcm::close(_binding, _pcm);
    _poll.close();
}
