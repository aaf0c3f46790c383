#include "engine/audio/devices/LinuxMicrophone.hpp"

#include <algorithm>
#include <chrono>
#include <vector>

#include "engine/audio/AudioUtils.hpp"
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

void LinuxMicrophone::logAlsaError(const char* step, int rc)
{
    LOGE(kTag, "%s failed [rc=%d, %s]", step, rc, _binding.snd_strerror(rc));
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
    int rc = 0;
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

    const char* hardwareId = getHardwareId();
    if (hardwareId != nullptr && hardwareId[0] != 0) {
        LOGI(kTag, "using specified hardware id '%s'", hardwareId);
        rc = _binding.snd_pcm_open(&_pcm, hardwareId, SND_PCM_STREAM_CAPTURE, 0);
        if (rc < 0) {
            _pcm = nullptr;
            LOGE(kTag, "failed to set hardware id '%s' for microphone [rc=%d, %s]", hardwareId, rc,
                 _binding.snd_strerror(rc));
            return fail();
        }
    } else {
        rc = _binding.snd_pcm_open(&_pcm, "default", SND_PCM_STREAM_CAPTURE, 0);
        if (rc < 0) {
            _pcm = nullptr;
            logAlsaError("snd_pcm_open", rc);
            return fail();
        }
    }

    if ((rc = _binding.snd_pcm_hw_params_malloc(&hw)) < 0) {
        hw = nullptr;
        logAlsaError("snd_pcm_hw_params_malloc", rc);
        return fail();
    }
    if ((rc = _binding.snd_pcm_hw_params_any(_pcm, hw)) < 0) {
        logAlsaError("snd_pcm_hw_params_any", rc);
        return fail();
    }
    if ((rc = _binding.snd_pcm_hw_params_set_access(_pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED)) < 0) {
        logAlsaError("snd_pcm_hw_params_set_access", rc);
        return fail();
    }
    if ((rc = _binding.snd_pcm_hw_params_set_format(_pcm, hw, SND_PCM_FORMAT_S16_LE)) < 0) {
        logAlsaError("snd_pcm_hw_params_set_format", rc);
        return fail();
    }
    if ((rc = _binding.snd_pcm_hw_params_set_channels(_pcm, hw, 1)) < 0) {
        logAlsaError("snd_pcm_hw_params_set_channels", rc);
        return fail();
    }
    const int requestedRate = getSampleRate();
    unsigned int rate = static_cast<unsigned int>(requestedRate);
    if ((rc = _binding.snd_pcm_hw_params_set_rate_near(_pcm, hw, &rate, nullptr)) < 0) {
        logAlsaError("snd_pcm_hw_params_set_rate_near", rc);
        return fail();
    }
    if (static_cast<int>(rate) != requestedRate) {
        // framesPerRead stays what the requested rate gave, so the blocks
        // handed on keep the size the targets were set up for.
        LOGW(kTag, "the rate %d Hz is not supported by this hardware - using %d Hz instead", requestedRate,
             static_cast<int>(rate));
        setSampleRate(static_cast<int32_t>(rate));
    }
    if ((rc = _binding.snd_pcm_hw_params(_pcm, hw)) < 0) {
        logAlsaError("snd_pcm_hw_params", rc);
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

void LinuxMicrophone::captureLoop()
{
    PlatformSetThreadName("linuxMicrophone");
    LOGD(kTag, "{%p} starting", static_cast<void*>(this));
    _startedSignal.notify();
    const auto frames = static_cast<snd_pcm_uframes_t>(_framesPerRead);
    std::vector<int16_t> buffer(std::max<size_t>(frames, 1));
    int64_t recoveryPauseMs = 1;
    while (_running.load()) {
        const snd_pcm_sframes_t n = _binding.snd_pcm_readi(_pcm, buffer.data(), frames);
        if (n > 0) {
            recoveryPauseMs = 1;
            if (_running.load()) {
                size_t count = static_cast<size_t>(n);
                const int16_t* samples = convertToInternalChannels(getInternalChannels(), buffer.data(), &count);
                notifyTargets(samples, count);
            }
            continue;
        }
        if (n == 0) {
            std::this_thread::sleep_for(std::chrono::microseconds(kEmptyReadPauseUs));
            continue;
        }
        // After an overrun every read fails at once until the PCM is
        // prepared again: recover it, and while that fails, wait longer
        // between attempts rather than spin on a dead device.
        if (_binding.snd_pcm_recover(_pcm, static_cast<int>(n), 1) == 0) {
            recoveryPauseMs = 1;
            continue;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(recoveryPauseMs));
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
    if (_thread.joinable()) {
        _thread.join();
    }
    LOGD(kTag, "closed microphone {%p}", static_cast<void*>(this));
    if (_pcm != nullptr) {
        _binding.snd_pcm_drop(_pcm);
        _binding.snd_pcm_drain(_pcm);
        _binding.snd_pcm_close(_pcm);
        _pcm = nullptr;
    }
}
