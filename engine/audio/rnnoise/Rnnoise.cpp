#include "engine/audio/rnnoise/rnnoise.h"

#include <cmath>
#include <new>
#include <string>

#include <speex/speex_preprocess.h>

#include "engine/audio/rnnoise/RnnoiseModel.hpp"
#include "runtime/utils/Files.hpp"

namespace
{

constexpr int kFrameSize = 480;  // 10 ms at 48000 Hz
constexpr int kModelRate = 48000;

int16_t toSample(float value)
{
    // Rounded and clamped: the frame arrives as floats in the 16-bit range,
    // and the preprocessor works on 16-bit samples.  NaN becomes silence.
    if (std::isnan(value)) {
        return 0;
    }
    if (value <= -32768.0f) {
        return -32768;
    }
    if (value >= 32767.0f) {
        return 32767;
    }
    return static_cast<int16_t>(std::nearbyint(value));
}

// A fixed gain keeps the 16-bit range the preprocessor's output keeps: a loud
// frame saturates instead of leaving the range, and NaN becomes silence.
float saturated(float value)
{
    if (std::isnan(value)) {
        return 0.0f;
    }
    return value < -32768.0f ? -32768.0f : (value > 32767.0f ? 32767.0f : value);
}

} // namespace

struct RNNModel
{
    NoiseModel::Values values;
};

struct DenoiseState
{
    NoiseModel::Values values;
    SpeexPreprocessState* preprocessor = nullptr;
    spx_int16_t frame[kFrameSize] = {};
};

extern "C" {

int rnnoise_get_frame_size(void)
{
    return kFrameSize;
}

RNNModel* rnnoise_model_from_filename(const char* filename)
{
    if (filename == nullptr) {
        return nullptr;
    }
    std::string text;
    if (!Utils::readTextFile(filename, text, nullptr)) {
        return nullptr;
    }
    NoiseModel::Values values;
    if (!NoiseModel::parseModel(text, values)) {
        return nullptr;
    }
    RNNModel* model = new (std::nothrow) RNNModel;
    if (model != nullptr) {
        model->values = values;
    }
    return model;
}

void rnnoise_model_free(RNNModel* model)
{
    delete model;
}

DenoiseState* rnnoise_create(RNNModel* model)
{
    const NoiseModel::Values values = model != nullptr ? model->values : NoiseModel::builtInModel();
    if (!NoiseModel::modelInRange(values)) {
        return nullptr;
    }
    DenoiseState* st = new (std::nothrow) DenoiseState;
    if (st == nullptr) {
        return nullptr;
    }
    st->values = values;
    st->preprocessor = speex_preprocess_state_init(kFrameSize, kModelRate);
    if (st->preprocessor == nullptr) {
        delete st;
        return nullptr;
    }
    // Denoising only.  The preprocessor's own voice detector stays off: it
    // warns on stderr, and the speech probability is computed without it.
    spx_int32_t on = 1;
    spx_int32_t off = 0;
    spx_int32_t suppressDb = -static_cast<spx_int32_t>(std::lround(values.suppressionDb));
    speex_preprocess_ctl(st->preprocessor, SPEEX_PREPROCESS_SET_DENOISE, &on);
    speex_preprocess_ctl(st->preprocessor, SPEEX_PREPROCESS_SET_NOISE_SUPPRESS, &suppressDb);
    speex_preprocess_ctl(st->preprocessor, SPEEX_PREPROCESS_SET_AGC, &off);
    speex_preprocess_ctl(st->preprocessor, SPEEX_PREPROCESS_SET_DEREVERB, &off);
    return st;
}

void rnnoise_destroy(DenoiseState* st)
{
    if (st == nullptr) {
        return;
    }
    speex_preprocess_state_destroy(st->preprocessor);
    delete st;
}

float rnnoise_process_frame(DenoiseState* st, float* out, const float* in)
{
    if (st == nullptr || out == nullptr || in == nullptr) {
        return 0.0f;
    }
    const NoiseModel::Values& values = st->values;
    float probability = values.probability;
    // A model that fixes both needs nothing from the preprocessor.
    if (!values.fixedGain || !values.fixedProbability) {
        for (int i = 0; i < kFrameSize; ++i) {
            st->frame[i] = toSample(in[i]);
        }
        speex_preprocess_run(st->preprocessor, st->frame);
        if (!values.fixedProbability) {
            spx_int32_t percent = 0;
            speex_preprocess_ctl(st->preprocessor, SPEEX_PREPROCESS_GET_PROB, &percent);
            probability = static_cast<float>(percent) / 100.0f;
            probability = probability < 0.0f ? 0.0f : (probability > 1.0f ? 1.0f : probability);
        }
    }
    if (values.fixedGain) {
        for (int i = 0; i < kFrameSize; ++i) {
            out[i] = saturated(in[i] * values.gain);
        }
    } else {
        for (int i = 0; i < kFrameSize; ++i) {
            out[i] = static_cast<float>(st->frame[i]);
        }
    }
    return probability;
}

} // extern "C"
