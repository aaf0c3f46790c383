#pragma once

// Noise suppression with RNNoise's C interface.  RNNoise is not packaged for
// this system, so these six calls are our own stand-in with RNNoise's call
// surface, built over SpeexDSP's preprocessor (noise suppression on, its own
// voice detector, gain control and dereverberation off).  A real RNNoise can
// be linked in its place without touching the callers.
//  - A frame is rnnoise_get_frame_size() samples, 480, at 48000 Hz.
//  - Frames are floats in the 16-bit range (not scaled to [-1, 1]).
//  - rnnoise_process_frame returns the voice probability of the frame in
//    [0, 1]: the preprocessor's speech probability (percent) / 100.
//  - Models are files in our own small text format (see RnnoiseModel.hpp),
//    not RNNoise's weight files: a magic line, the suppression in dB and,
//    for tests, an optional fixed gain and fixed probability.  A file that
//    cannot be read or parsed gives null; a model whose values are out of
//    range parses, but rnnoise_create refuses it.
// A state is not thread safe: one thread at a time.  A model may be shared by
// any number of states and must outlive them, as RNNoise requires (this
// stand-in copies the values, but callers keep to RNNoise's contract).

#ifdef __cplusplus
extern "C" {
#endif

typedef struct DenoiseState DenoiseState;
typedef struct RNNModel RNNModel;

// Samples per frame: 480 (10 ms at 48000 Hz).
int rnnoise_get_frame_size(void);

// A model read from the file, or null when the file cannot be read or is not
// a model in our format.  Free it with rnnoise_model_free.
RNNModel* rnnoise_model_from_filename(const char* filename);
// Null is allowed.
void rnnoise_model_free(RNNModel* model);

// A state with the model (null: the built-in model); null when the model's
// values are out of range or the preprocessor cannot be made.
DenoiseState* rnnoise_create(RNNModel* model);
// Null is allowed.
void rnnoise_destroy(DenoiseState* st);

// Denoises one frame of rnnoise_get_frame_size() floats from in into out
// (they may be the same buffer) and returns the frame's voice probability.
float rnnoise_process_frame(DenoiseState* st, float* out, const float* in);

#ifdef __cplusplus
}
#endif
