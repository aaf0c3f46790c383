/*
 * Opens, configures and closes an ALSA PCM through the caller's AlsaBinding, keeping no state of
 * its own. A caller opens a PCM, passes it to chooseFormat, then applies the filled hw params
 * itself. Each failure is logged here, so callers need only test the result.
 */
#include "engine/devices/AlsaPcm.hpp"

#include "runtime/Logger.hpp"

namespace AlsaPcm
{

void logFailure(AlsaBinding& alsa, const char* tag, const char* step, int rc)
{
    LOGE(tag, "%s failed [rc=%d, %s]", step, rc, alsa.snd_strerror(rc));
}

snd_pcm_t* open(AlsaBinding& alsa, const char* tag, const char* hardwareId, snd_pcm_stream_t stream,
                const char* deviceKind)
{
    snd_pcm_t* pcm = nullptr;
    // An empty id counts as unset. An id that fails to open returns null; "default" is not tried
    // in its place.
    if (hardwareId != nullptr && hardwareId[0] != 0) {
        LOGI(tag, "using specified hardware id '%s'", hardwareId);
        const int rc = alsa.snd_pcm_open(&pcm, hardwareId, stream, 0);
        if (rc < 0) {
            LOGE(tag, "failed to set hardware id '%s' for %s [rc=%d, %s]", hardwareId, deviceKind, rc,
                 alsa.snd_strerror(rc));
            return nullptr;
        }
        return pcm;
    }
    const int rc = alsa.snd_pcm_open(&pcm, "default", stream, 0);
    if (rc < 0) {
        logFailure(alsa, tag, "snd_pcm_open", rc);
        return nullptr;
    }
    return pcm;
}

bool chooseFormat(AlsaBinding& alsa, const char* tag, snd_pcm_t* pcm, snd_pcm_hw_params_t** hw, unsigned channels,
                  int requestedRate, int* grantedRate)
{
    int rc = alsa.snd_pcm_hw_params_malloc(hw);
    if (rc < 0) {
        *hw = nullptr;
        logFailure(alsa, tag, "snd_pcm_hw_params_malloc", rc);
        return false;
    }
    // Fills *hw with every configuration the PCM supports; the set calls below narrow it, so this
    // must come first.
    if ((rc = alsa.snd_pcm_hw_params_any(pcm, *hw)) < 0) {
        logFailure(alsa, tag, "snd_pcm_hw_params_any", rc);
        return false;
    }
    if ((rc = alsa.snd_pcm_hw_params_set_access(pcm, *hw, SND_PCM_ACCESS_RW_INTERLEAVED)) < 0) {
        logFailure(alsa, tag, "snd_pcm_hw_params_set_access", rc);
        return false;
    }
    if ((rc = alsa.snd_pcm_hw_params_set_format(pcm, *hw, SND_PCM_FORMAT_S16_LE)) < 0) {
        logFailure(alsa, tag, "snd_pcm_hw_params_set_format", rc);
        return false;
    }
    if ((rc = alsa.snd_pcm_hw_params_set_channels(pcm, *hw, channels)) < 0) {
        logFailure(alsa, tag, "snd_pcm_hw_params_set_channels", rc);
        return false;
    }
    unsigned int rate = static_cast<unsigned int>(requestedRate);
    // rate is read and written: asking for 16000 on hardware that only does 48000 leaves 48000
    // here, which is a success with a warning. *grantedRate stays unwritten on any failure.
    if ((rc = alsa.snd_pcm_hw_params_set_rate_near(pcm, *hw, &rate, nullptr)) < 0) {
        logFailure(alsa, tag, "snd_pcm_hw_params_set_rate_near", rc);
        return false;
    }
    if (static_cast<int>(rate) != requestedRate) {
        LOGW(tag, "the rate %d Hz is not supported by this hardware - using %d Hz instead", requestedRate,
             static_cast<int>(rate));
    }
    *grantedRate = static_cast<int>(rate);
    return true;
}

void close(AlsaBinding& alsa, snd_pcm_t*& pcm)
{
    if (pcm == nullptr) {
        return;
    }
    // Drop discards queued frames at once, so the drain after it has no playback left to wait for.
    alsa.snd_pcm_drop(pcm);
    alsa.snd_pcm_drain(pcm);
    alsa.snd_pcm_close(pcm);
    pcm = nullptr;
}

} // namespace AlsaPcm
