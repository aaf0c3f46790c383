#include "engine/audio/devices/LinuxMicrophone.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "engine/audio/AudioUtils.hpp"
#include "engine/audio/devices/AlsaPcm.hpp"
#include "runtime/Logger.hpp"
#include "runtime/Platform.hpp"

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
    if (const int rc = _binding.snd_pcm_nonblock(_pcm, 1); rc < 0) {
        AlsaPcm::logFailure(_binding, kTag, "snd_pcm_nonblock", rc);
        return fail();
    }
    if (!preparePoll()) {
        return fail();
    }

    _startedSignal.reset();
    _thread = std::thread([this]() { captureLoop(); });
    _startedSignal.wait();

    _binding.snd_pcm_hw_params_free(hw);
    LOGD(kTag, "opened microphone {%p} rate=%d, channels=%d, bufferms=%d", static_cast<void*>(this),
         getSampleRate(), 1, blockMs);
    return true;
}

bool LinuxMicrophone::preparePoll()
{
    const int count = _binding.snd_pcm_poll_descriptors_count(_pcm);
    if (count <= 0) {
        AlsaPcm::logFailure(_binding, kTag, "snd_pcm_poll_descriptors_count", count < 0 ? count : -EINVAL);
        return false;
    }
    _wakeUp = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (_wakeUp < 0) {
        LOGE(kTag, "eventfd failed, errno=%d", errno);
        return false;
    }
    _pollSet.assign(static_cast<size_t>(count) + 1, pollfd{});
    _pollSet[0] = pollfd{_wakeUp, POLLIN, 0};
    const int filled = _binding.snd_pcm_poll_descriptors(_pcm, &_pollSet[1], static_cast<unsigned int>(count));
    if (filled <= 0) {
        AlsaPcm::logFailure(_binding, kTag, "snd_pcm_poll_descriptors", filled < 0 ? filled : -EINVAL);
        return false;
    }
    _pollSet.resize(static_cast<size_t>(filled) + 1);
    return true;
}

void LinuxMicrophone::closeWakeUp()
{
    if (_wakeUp >= 0) {
        ::close(_wakeUp);
        _wakeUp = -1;
    }
    _pollSet.clear();
}

void LinuxMicrophone::waitForDevice(bool pcm, int timeoutMs)
{
    const nfds_t count = pcm ? _pollSet.size() : 1;
    for (pollfd& entry : _pollSet) {
        entry.revents = 0;
    }
    // Left raised once stop raises it, so every later wait returns at once.
    if (::poll(_pollSet.data(), count, timeoutMs) <= 0 || _pollSet[0].revents != 0 || !pcm) {
        return;
    }
    // The device's own reading of what poll saw: a device may have to take
    // the wake-up back (a plugin's timer, say), or poll would return at once
    // for ever.  What it reports the next read finds out anyway.
    unsigned short revents = 0;
    _binding.snd_pcm_poll_descriptors_revents(_pcm, &_pollSet[1], static_cast<unsigned int>(count - 1), &revents);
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
            waitForDevice(true, kCaptureWaitMs);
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
        waitForDevice(false, static_cast<int>(recoveryPauseMs));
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
    if (_wakeUp >= 0) {
        ::eventfd_write(_wakeUp, 1);
    }
    if (_thread.joinable()) {
        _thread.join();
    }
    LOGD(kTag, "closed microphone {%p}", static_cast<void*>(this));
    AlsaPcm::close(_binding, _pcm);
    closeWakeUp();
}
