#pragma once

#include <alsa/asoundlib.h>

// The ALSA entry points the Linux devices need, bound at run time from
// libasound.so.2, so the engine starts on machines without ALSA (its Linux
// devices then fail to start instead of the process failing to load).
//
// Every entry point of the list is required, including those the devices
// never call: a library missing one is treated as not ALSA at all.
//
// Threads: load and unload by the owning device's start and stop (the
// engine's main queue); the pointers are read by the device's thread only
// while the device runs, between those two.
class AlsaBinding
{
public:
    AlsaBinding();
    virtual ~AlsaBinding();

    AlsaBinding(const AlsaBinding&) = delete;
    AlsaBinding& operator=(const AlsaBinding&) = delete;

    // Opens the library (null path: "libasound.so.2", or the override
    // below) and binds every entry point.  False, with the library closed
    // again, when it does not open or an entry point is missing.
    bool load(const char* path);
    // Closes the library when it is open.
    void unload();
    bool isLoaded() const { return _library != nullptr; }

    // Where load looks when given no path; null restores "libasound.so.2".
    // A test seam: the machine's library cannot be hidden from dlopen
    // otherwise.  Set before any device starts.
    static void setDefaultLibraryPath(const char* path);

#define CORVEL_ALSA_ENTRY(name) decltype(&::name) name = nullptr;
    CORVEL_ALSA_ENTRY(snd_pcm_hw_params_any)
    CORVEL_ALSA_ENTRY(snd_pcm_hw_params_set_access)
    CORVEL_ALSA_ENTRY(snd_pcm_hw_params_set_format)
    CORVEL_ALSA_ENTRY(snd_pcm_hw_params_set_channels)
    CORVEL_ALSA_ENTRY(snd_pcm_hw_params_set_rate_near)
    CORVEL_ALSA_ENTRY(snd_pcm_hw_params_set_buffer_size_near)
    CORVEL_ALSA_ENTRY(snd_pcm_hw_params_set_period_size_near)
    CORVEL_ALSA_ENTRY(snd_pcm_hw_params)
    CORVEL_ALSA_ENTRY(snd_pcm_prepare)
    CORVEL_ALSA_ENTRY(snd_pcm_start)
    CORVEL_ALSA_ENTRY(snd_pcm_resume)
    CORVEL_ALSA_ENTRY(snd_pcm_drop)
    CORVEL_ALSA_ENTRY(snd_pcm_drain)
    CORVEL_ALSA_ENTRY(snd_pcm_open)
    CORVEL_ALSA_ENTRY(snd_pcm_close)
    CORVEL_ALSA_ENTRY(snd_pcm_poll_descriptors)
    CORVEL_ALSA_ENTRY(snd_pcm_poll_descriptors_revents)
    CORVEL_ALSA_ENTRY(snd_pcm_writei)
    CORVEL_ALSA_ENTRY(snd_pcm_readi)
    CORVEL_ALSA_ENTRY(snd_pcm_nonblock)
    CORVEL_ALSA_ENTRY(snd_pcm_poll_descriptors_count)
    CORVEL_ALSA_ENTRY(snd_pcm_hw_params_sizeof)
    CORVEL_ALSA_ENTRY(snd_pcm_hw_params_malloc)
    CORVEL_ALSA_ENTRY(snd_pcm_hw_params_free)
    CORVEL_ALSA_ENTRY(snd_pcm_hw_params_set_periods)
    CORVEL_ALSA_ENTRY(snd_pcm_sw_params_malloc)
    CORVEL_ALSA_ENTRY(snd_pcm_sw_params_current)
    CORVEL_ALSA_ENTRY(snd_pcm_sw_params_set_avail_min)
    CORVEL_ALSA_ENTRY(snd_pcm_sw_params_set_start_threshold)
    CORVEL_ALSA_ENTRY(snd_pcm_sw_params)
    CORVEL_ALSA_ENTRY(snd_pcm_sw_params_free)
    CORVEL_ALSA_ENTRY(snd_pcm_state)
    CORVEL_ALSA_ENTRY(snd_strerror)
    CORVEL_ALSA_ENTRY(snd_pcm_hw_params_set_period_time_near)
    CORVEL_ALSA_ENTRY(snd_pcm_hw_params_get_period_size)
    CORVEL_ALSA_ENTRY(snd_pcm_recover)
    CORVEL_ALSA_ENTRY(snd_device_name_hint)
    CORVEL_ALSA_ENTRY(snd_device_name_get_hint)
    CORVEL_ALSA_ENTRY(snd_device_name_free_hint)
#undef CORVEL_ALSA_ENTRY

    // Entry points bound by load.
    static constexpr int kEntryPointCount = 39;

private:
    void* _library = nullptr;  // dlopen handle, null when not loaded
};
