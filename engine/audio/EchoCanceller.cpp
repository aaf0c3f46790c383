/*
 * Cancels speaker echo from microphone audio with a speexdsp echo state and a preprocessor chained
 * behind it. The playback side leaves its latest block in the far-end buffer, and the capture side
 * pairs its own samples with that buffer frame by frame and leaves the result in the processed
 * buffer. Without states, or without enough far-end audio, captured samples are copied through
 * unchanged. The speexdsp states exist only after a set-up with a positive rate, and each change
 * of the active state rebuilds them from the stored arguments.
 */
#include "engine/audio/EchoCanceller.hpp"

#include <cstring>

#include <speex/speex_echo.h>
#include <speex/speex_preprocess.h>

#include "runtime/Logger.hpp"

namespace AudioUtils
{

namespace
{
const char* const kTag = "AudioUtils";
}

SpeexAec::SpeexAec() = default;

SpeexAec::~SpeexAec()
{
    SpeexAec::releaseStates();
}

void SpeexAec::releaseStates()
{
    std::lock_guard<std::recursive_mutex> hold(_lock);
    if (_preprocess != nullptr) {
        // The preprocessor goes first because it was given a pointer to the echo state during
        // set-up.
        speex_preprocess_state_destroy(_preprocess);
        _preprocess = nullptr;
    }
    if (_echo != nullptr) {
        speex_echo_state_destroy(_echo);
        _echo = nullptr;
    }
}

void SpeexAec::init(int32_t sampleRate, int32_t second, bool flag, int32_t third)
{
    _sampleRate = sampleRate;
    _second = second;
    _flag = flag;
    _third = third;
    std::lock_guard<std::recursive_mutex> hold(_lock);
    // Takes the lock a second time on this thread, which works only because the mutex is
    // recursive.
    releaseStates();
    if (sampleRate <= 0) {
        // A canceller activated before anyone set it up: speexdsp divides by
        // the rate, so it stays without states and passes audio through.
        return;
    }
    _echo = speex_echo_state_init(kFrameSamples, kFilterSamples);
    _preprocess = speex_preprocess_state_init(kFrameSamples, sampleRate);
    // Both states exist or neither does: process tests only the echo state before it uses the two
    // together.
    if (_echo == nullptr || _preprocess == nullptr) {
        releaseStates();
        return;
    }
    spx_int32_t rate = sampleRate;
    speex_echo_ctl(_echo, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
    speex_preprocess_ctl(_preprocess, SPEEX_PREPROCESS_SET_ECHO_STATE, _echo);
}

void SpeexAec::bufferFarEnd(const int16_t* samples, size_t count)
{
    if (!_active || samples == nullptr) {
        return;
    }
    std::lock_guard<std::recursive_mutex> hold(_lock);
    if (_echo == nullptr) {
        LOGD(kTag, "no aec instance to use for bufferFarEnd()");
        return;
    }
    _farEnd.assign(samples, count);
}

void SpeexAec::process(const int16_t* samples, int /*ignored*/, size_t count)
{
    std::lock_guard<std::recursive_mutex> hold(_lock);
    if (samples == nullptr) {
        _processed.clear();
        return;
    }
    if (_echo == nullptr) {
        LOGD(kTag, "no aec instance to use for process()");
        _processed.assign(samples, count);
        return;
    }
    // Every captured frame needs a far-end frame at the same offset: 320 captured samples against
    // 160 queued ones are copied through, and so is a block shorter than one frame.
    if (count > _farEnd.length() || count < static_cast<size_t>(kFrameSamples)) {
        _processed.assign(samples, count);
        return;
    }
    // Whole frames only: 480 samples make 3 blocks, and 500 also make 3, with a processed count of
    // 480.
    const size_t blocks = count / kFrameSamples;
    const size_t total = blocks * kFrameSamples;
    if (_processed.capacity() < total) {
        _processed.reserve(total);
    }
    _processed.setLength(total);
    int16_t* out = _processed.data();
    for (size_t k = 0; k < blocks; ++k) {
        const size_t at = k * kFrameSamples;
        speex_echo_cancellation(_echo, samples + at, _farEnd.data() + at, out + at);
        speex_preprocess_run(_preprocess, out + at);
    }
    // Removes the far-end samples just paired, so a later call cannot match them with newer
    // captured audio.
    _farEnd.consume(total);
}

void SpeexAec::onActiveChanged(bool /*active*/)
{
    std::lock_guard<std::recursive_mutex> hold(_lock);
    releaseStates();
    // Before the first set-up the stored rate is 0, so this leaves the canceller without states.
    init(_sampleRate, _second, _flag, _third);
}

} // namespace AudioUtils
