#include "engine/codecs/melpe/MelpeCodec.hpp"

#include "engine/codecs/melpe/MelpeBitstream2400.hpp"
#include "engine/codecs/melpe/MelpeCodebooks.hpp"
#include "engine/codecs/melpe/MelpeReconstruct1200.hpp"
#include "engine/codecs/melpe/MelpeReconstruct600.hpp"
#include "engine/codecs/melpe/MelpeSynthesis.hpp"

#include <cstring>
#include <type_traits>

// Storage of the reported size holds a state directly, and zero-filling is a
// valid first step, only while the states stay plain data.
static_assert(std::is_trivially_copyable_v<MelpeEncoderState> && std::is_standard_layout_v<MelpeEncoderState>);
static_assert(std::is_trivially_copyable_v<MelpeDecoderState> && std::is_standard_layout_v<MelpeDecoderState>);
static_assert(sizeof(MelpeFrameParameters) == 30 * sizeof(int16_t));

namespace
{

// Initial LSFs of the 1200 bit/s quantiser and reconstruction, about k x 320 Hz.
constexpr int16_t kInitialLsf1200[kMelpeLsfCount] = {2620,  5241,  7862,  10483, 13104,
                                                     15724, 18345, 20966, 23587, 26208};

template <typename T, int N>
void fill(T (&array)[N], T value)
{
    for (T& element : array) {
        element = value;
    }
}

template <int K>
void initHalfFrames(MelpeHalfFrameClass* classes, MelpePitchCandidates<K>* candidates, int count)
{
    for (int i = 0; i < count; ++i) {
        classes[i].voicingClass = 1;
        classes[i].logEnergy = 5734;
        classes[i].zeroCrossingRate = 16384;
        classes[i].halfFramePeakiness = 2048;
        classes[i].candidateCorrelation = 6554;
        // The first superframe's refinement may read the lag of a record no
        // analysis wrote yet: the candidate records' own initial lag.
        classes[i].candidateLag = 50;
        fill(candidates[i].candidateLags, int16_t{50});
        fill(candidates[i].candidateCorrelations, int16_t{32767});
    }
}

}  // namespace

void melpeEncoderStateSize(int32_t* out)
{
    *out = static_cast<int32_t>(sizeof(MelpeEncoderState));
}

void melpeDecoderStateSize(int32_t* out)
{
    *out = static_cast<int32_t>(sizeof(MelpeDecoderState));
}

void melpeEncoderInit(MelpeEncoderState* state)
{
    melpeEncoderInitWith(state, melpeCodebooks());
}

void melpeDecoderInit(MelpeDecoderState* state)
{
    melpeDecoderInitWith(state, melpeCodebooks());
}

void melpeEncoderInitWith(MelpeEncoderState* state, const MelpeCodebooks* codebooks)
{
    // Zero first: some fields are read in the first superframe before any
    // stage writes them, and the whole state must start defined.
    std::memset(static_cast<void*>(state), 0, sizeof(*state));
    MelpeEncoderState& s = *state;

    s.pitchAverage = kMelpeUnvoicedPitch;
    fill(s.openLoopPitch, kMelpeUnvoicedPitch);
    fill(s.pitchAverageHistory, kMelpeUnvoicedPitch);

    s.classifierFirstCall = 1;
    initHalfFrames(s.halfFrames1200, s.candidates1200, kMelpeHalfFrames1200);
    initHalfFrames(s.halfFrames600, s.candidates600, kMelpeHalfFrames600);

    s.speechLevel = 10240;
    s.noiseLevel = 6144;
    s.previousUnvoiced1200 = 1;
    s.anchorPitch1200 = kMelpeUnvoicedPitch;
    // Read by the first superframe's voicing smoothing: the pattern of an
    // unvoiced frame, as previousUnvoiced1200 says the frame before was.
    s.previousPattern1200 = -1;
    s.previousUnvoiced600 = 1;
    s.anchorPitch600 = kMelpeUnvoicedPitch;

    s.prevUv = 1;
    s.prevLogPitch = 6963;  // about log10(50) in Q12
    s.prevQuantLogPitch = 6963;
    s.previousUv1200 = 1;
    std::memcpy(s.previousLsf, kInitialLsf1200, sizeof(s.previousLsf));

    s.previousF0600 = 8903;

    s.preprocessor.preprocessorFirstCall = 1;
    s.codebooks = codebooks;
}

void melpeDecoderInitWith(MelpeDecoderState* state, const MelpeCodebooks* codebooks)
{
    std::memset(static_cast<void*>(state), 0, sizeof(*state));
    MelpeDecoderState& s = *state;

    s.noiseFirstFrame = 1;
    s.noiseGain = 2560;  // 10 dB
    s.lpcGain = 32767;
    s.seed = 1;

    s.previousFrame.pitch = kMelpeUnvoicedPitch;
    for (int k = 0; k < kMelpeLsfCount; ++k) {
        s.previousFrame.lsf[k] = static_cast<int16_t>(2979 * (k + 1));
    }
    fill(s.previousFrame.fsMag, int16_t{8192});

    s.postfilterGain = 16384;  // 1.0 in Q14

    s.lastFrameUnvoiced = 1;
    fill(s.fsMemory, int16_t{8192});
    std::memcpy(s.previousLsf, kInitialLsf1200, sizeof(s.previousLsf));
    fill(s.gainHistory, int16_t{2560});

    s.decoder600Longs[1] = 1;
    s.previousPitch600 = 7361;
    s.previousF0600 = 8903;
    s.decoder600Word = 31129;
    s.codebooks = codebooks;
}

void melpeDecode(MelpeDecoderState* state, int16_t* pcm, int skipPostfilter, int samplesPerCall, int16_t rate,
                 const uint8_t* bits)
{
    // Checked before anything is touched: a call the decoder cannot serve
    // must not disturb the stream it belongs to.
    const bool rate2400 = rate == kMelpeRate2400 && samplesPerCall == kMelpeFrameSamples;
    const bool rate1200 = rate == kMelpeRate1200 && samplesPerCall == kMelpeSamples1200;
    const bool rate600 = rate == kMelpeRate600 && samplesPerCall == kMelpeSamples600;
    // A state bound to no set (init while the tables were not ready) has
    // nothing to decode with, as the encoder's has nothing to quantise with.
    if ((!rate2400 && !rate1200 && !rate600) || state->codebooks == nullptr) {
        return;
    }
    MelpeDecoderState& s = *state;
    if (s.carryCount > 0) {
        melpeCopy(pcm, s.carryBuffer, s.carryCount < samplesPerCall ? s.carryCount : samplesPerCall);
    }
    s.frameErased = 0;
    if (rate1200 || rate600) {
        int frames = kMelpeFrames1200;
        if (rate1200) {
            s.frameErased = static_cast<int16_t>(melpeUnpack1200(s, s.quantIndices, s.frames, s.previousFrame, bits));
        } else {
            // Every 600 bit/s frame is valid: nothing is ever erased.
            melpeUnpack600(s, bits, s.indices600);
            frames = kMelpeFrames600;
        }
        for (int i = 0; i < frames; ++i) {
            int16_t* out = pcm + kMelpeFrameSamples * i;
            melpeSynthesizeFrame(s, s.frames[i], out, skipPostfilter, rate);
            // The next frame's synthesis writes after the tail this one left.
            if (i + 1 < frames && s.carryCount > 0) {
                melpeCopy(out + kMelpeFrameSamples, s.carryBuffer, s.carryCount);
            }
        }
        return;
    }
    MelpeFrameParameters& frame = s.frames[0];
    s.frameErased = static_cast<int16_t>(melpeUnpack2400(s, s.quantIndices, frame, s.previousFrame, bits));
    frame.uvFlag = s.quantIndices.uvFlag[0];
    melpeSynthesizeFrame(s, frame, pcm, skipPostfilter, rate);
}
