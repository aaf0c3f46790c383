/*
 * Binds the MELPe core's functions into one constant table, so that callers can run the codec
 * through untyped state pointers; the adapters cast each pointer back to the record the core
 * expects.
 */
#include "engine/media/MelpeWrapperCore.hpp"

#include "engine/codecs/melpe/MelpeCodebooks.hpp"
#include "engine/codecs/melpe/MelpeCodec.hpp"

namespace
{

void encoderInit(void* state)
{
    melpeEncoderInit(static_cast<MelpeEncoderState*>(state));
}

void decoderInit(void* state)
{
    melpeDecoderInit(static_cast<MelpeDecoderState*>(state));
}

void encode(void* state, int16_t* samples, int skipPreprocessing, int16_t rate, uint8_t* bits)
{
    melpeEncode(static_cast<MelpeEncoderState*>(state), samples, skipPreprocessing, rate, bits);
}

void decode(void* state, int16_t* pcm, int skipPostfilter, int samplesPerFrame, int16_t rate, const uint8_t* bits)
{
    melpeDecode(static_cast<MelpeDecoderState*>(state), pcm, skipPostfilter, samplesPerFrame, rate, bits);
}

bool ready(std::string* error)
{
    return melpeCodebooksReady(error);
}

// Filled by position, so the order must follow the fields of MelpeCoreCalls: encoderInit and
// decoderInit share a signature, and swapping them would still compile.
const MelpeCoreCalls kCore = {
    &melpeEncoderStateSize,
    &melpeDecoderStateSize,
    &encoderInit,
    &decoderInit,
    &encode,
    &decode,
    &ready,
};

} // namespace

const MelpeCoreCalls& melpeCore()
{
    return kCore;
}
