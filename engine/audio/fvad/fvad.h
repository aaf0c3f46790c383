#pragma once

// Voice activity detection with libfvad's C interface.  libfvad is not
// packaged for this system, so these six calls are our own shim over the
// WebRTC detector that libwebrtc-audio-processing exports (the detector
// libfvad itself was cut from), with libfvad's meanings kept:
//  - a new or reset detector runs in mode 0 at 8000 Hz;
//  - fvad_set_mode takes 0..3 only, fvad_set_sample_rate 8000, 16000, 32000
//    or 48000 only; both return 0, or -1 and change nothing;
//  - fvad_process takes frames of 10, 20 or 30 ms at the configured rate and
//    returns 1 (voice), 0 (no voice) or -1 (a wrong frame length).
// A detector is not thread safe: one thread at a time.

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct Fvad Fvad;

// A new detector in mode 0 at 8000 Hz; null when it cannot be made.
Fvad* fvad_new(void);
// Null is allowed.
void fvad_free(Fvad* inst);
// Back to a new detector's state: mode 0, 8000 Hz, no history.
void fvad_reset(Fvad* inst);
// Aggressiveness: 0 (quality) .. 3 (very aggressive).
int fvad_set_mode(Fvad* inst, int mode);
int fvad_set_sample_rate(Fvad* inst, int sample_rate);
int fvad_process(Fvad* inst, const int16_t* frame, size_t length);

#ifdef __cplusplus
}
#endif
