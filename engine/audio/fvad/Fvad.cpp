/*
 * Wraps the WebRTC voice detector in a handle that pairs the core with a sample rate. The mode
 * lives in the core, but the rate is held here and handed over with each frame, so changing it
 * touches no core state. Frame lengths are checked against the rate set last, so a new rate must
 * be set before its frames are processed.
 */
#include "engine/audio/fvad/fvad.h"

#include <new>

#include "engine/audio/WebRtcLegacy.h"

struct Fvad
{
    WebRtcVadInst* core = nullptr;
    int rate = 8000;
};

namespace
{
bool validRate(int rate)
{
    return rate == 8000 || rate == 16000 || rate == 32000 || rate == 48000;
}

// Frames of 10, 20 or 30 ms at the rate.
bool validLength(int rate, size_t length)
{
    // Samples per millisecond: 16000 Hz gives 16, so lengths 160, 320 and 480 pass.
    const size_t perMs = static_cast<size_t>(rate / 1000);
    return length == 10 * perMs || length == 20 * perMs || length == 30 * perMs;
}
} // namespace

extern "C" {

Fvad* fvad_new(void)
{
    Fvad* inst = new (std::nothrow) Fvad;
    if (inst == nullptr) {
        return nullptr;
    }
    inst->core = WebRtcVad_Create();
    // The core refuses every call, set_mode included, until it is initialised.
    if (inst->core == nullptr || WebRtcVad_Init(inst->core) != 0) {
        // fvad_free copes with a null core, so one path serves both failures.
        fvad_free(inst);
        return nullptr;
    }
    return inst;
}

void fvad_free(Fvad* inst)
{
    if (inst == nullptr) {
        return;
    }
    if (inst->core != nullptr) {
        WebRtcVad_Free(inst->core);
    }
    delete inst;
}

void fvad_reset(Fvad* inst)
{
    if (inst == nullptr) {
        return;
    }
    // Initialising the core also puts it back in mode 0.
    WebRtcVad_Init(inst->core);
    inst->rate = 8000;
}

int fvad_set_mode(Fvad* inst, int mode)
{
    if (inst == nullptr || mode < 0 || mode > 3) {
        return -1;
    }
    return WebRtcVad_set_mode(inst->core, mode) == 0 ? 0 : -1;
}

int fvad_set_sample_rate(Fvad* inst, int sample_rate)
{
    if (inst == nullptr || !validRate(sample_rate)) {
        return -1;
    }
    inst->rate = sample_rate;
    return 0;
}

int fvad_process(Fvad* inst, const int16_t* frame, size_t length)
{
    if (inst == nullptr || frame == nullptr || !validLength(inst->rate, length)) {
        return -1;
    }
    const int result = WebRtcVad_Process(inst->core, inst->rate, frame, length);
    // Negative core results become -1 and positive ones 1.
    return result < 0 ? -1 : (result > 0 ? 1 : 0);
}

} // extern "C"
