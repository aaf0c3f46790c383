#pragma once

#include "engine/devices/AlsaBinding.hpp"

// The steps the Linux microphone and speaker take alike on their PCM, with
// the log lines both give (under the caller's tag).
namespace AlsaPcm
{

// "<step> failed [rc=%d, %s]" with ALSA's text of rc.
void logFailure(AlsaBinding& alsa, const char* tag, const char* step, int rc);

// Opens the device for the stream in blocking mode: the hardware id when it
// is set, else "default".  deviceKind ("microphone", "speaker") names the
// caller in the failure line.  Null, logged, on failure.
snd_pcm_t* open(AlsaBinding& alsa, const char* tag, const char* hardwareId, snd_pcm_stream_t stream,
                const char* deviceKind);

// Allocates *hw and asks for interleaved signed 16-bit little-endian PCM of
// the channel count at the rate nearest to requestedRate, which comes back
// in *grantedRate (a different rate is warned about).  Not applied yet.
// False after logging the failing step; *hw is then set or null, for the
// caller to free.
bool chooseFormat(AlsaBinding& alsa, const char* tag, snd_pcm_t* pcm, snd_pcm_hw_params_t** hw, unsigned channels,
                  int requestedRate, int* grantedRate);

// Drops what is queued, drains, closes; pcm becomes null.  Nothing when null.
void close(AlsaBinding& alsa, snd_pcm_t*& pcm);

} // namespace AlsaPcm
