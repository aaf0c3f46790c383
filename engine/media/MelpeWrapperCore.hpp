#pragma once

// The six calls of the MELPe codec core (engine/codecs/melpe) that the MELPe
// encoder and decoder make, as a table the wrappers are given, and the one
// switch that says which bit rates the core serves.
//
// The core's states are opaque here (the wrappers only size, allocate and
// hand them back), so this header stays light and the codec classes never
// see the core's records.  Tests hand the wrappers a table of their own;
// the daemon only ever uses melpeCore().

#include <cstdint>
#include <string>

struct MelpeCoreCalls
{
    // Stores the size in bytes of an encoder or decoder state.
    void (*encoderStateSize)(int32_t* bytes);
    void (*decoderStateSize)(int32_t* bytes);
    // Initialise caller-allocated storage of the reported size, aligned for
    // any type.
    void (*encoderInit)(void* state);
    void (*decoderInit)(void* state);
    // Codes one core frame of the rate (180, 540 or 720 samples) into its
    // bytes (7, 11 or 7).  With skipPreprocessing 0 the core first runs its
    // input pre-processing over samples in place: they must be the caller's
    // own working copy.  Null: the table cannot encode, and an encoder on it
    // refuses to start.
    void (*encode)(void* state, int16_t* samples, int skipPreprocessing, int16_t rate, uint8_t* bits);
    // Decodes one core frame's bytes into samplesPerFrame samples at pcm.
    void (*decode)(void* state, int16_t* pcm, int skipPostfilter, int samplesPerFrame, int16_t rate,
                   const uint8_t* bits);
    // False (with the reason in error when not null) while the core cannot
    // run, e.g. its codebooks failed to load.  Null: always ready.
    bool (*ready)(std::string* error);
};

// The real core.  Any thread; the table is constant.
const MelpeCoreCalls& melpeCore();
