/*
 * A stand-in for libasound that exports the entry points the devices bind,
 * less those named by the build (-DLACKS_<name>), so the binding's refusal
 * of an incomplete library can be shown.  Nothing here is ever called.
 */
#define ENTRY(name) void name(void) {}

#ifndef LACKS_snd_pcm_recover
ENTRY(snd_pcm_recover)
#endif
#ifndef LACKS_snd_strerror
ENTRY(snd_strerror)
#endif
#ifndef LACKS_snd_device_name_free_hint
ENTRY(snd_device_name_free_hint)
#endif
ENTRY(snd_pcm_hw_params_any)
ENTRY(snd_pcm_hw_params_set_access)
ENTRY(snd_pcm_hw_params_set_format)
ENTRY(snd_pcm_hw_params_set_channels)
ENTRY(snd_pcm_hw_params_set_rate_near)
ENTRY(snd_pcm_hw_params_set_buffer_size_near)
ENTRY(snd_pcm_hw_params_set_period_size_near)
ENTRY(snd_pcm_hw_params)
ENTRY(snd_pcm_prepare)
ENTRY(snd_pcm_start)
ENTRY(snd_pcm_resume)
ENTRY(snd_pcm_drop)
ENTRY(snd_pcm_drain)
ENTRY(snd_pcm_open)
ENTRY(snd_pcm_close)
ENTRY(snd_pcm_poll_descriptors)
ENTRY(snd_pcm_poll_descriptors_revents)
ENTRY(snd_pcm_writei)
ENTRY(snd_pcm_readi)
ENTRY(snd_pcm_nonblock)
ENTRY(snd_pcm_poll_descriptors_count)
ENTRY(snd_pcm_hw_params_sizeof)
ENTRY(snd_pcm_hw_params_malloc)
ENTRY(snd_pcm_hw_params_free)
ENTRY(snd_pcm_hw_params_set_periods)
ENTRY(snd_pcm_sw_params_malloc)
ENTRY(snd_pcm_sw_params_current)
ENTRY(snd_pcm_sw_params_set_avail_min)
ENTRY(snd_pcm_sw_params_set_start_threshold)
ENTRY(snd_pcm_sw_params)
ENTRY(snd_pcm_sw_params_free)
ENTRY(snd_pcm_state)
ENTRY(snd_pcm_hw_params_set_period_time_near)
ENTRY(snd_pcm_hw_params_get_period_size)
ENTRY(snd_device_name_hint)
ENTRY(snd_device_name_get_hint)
