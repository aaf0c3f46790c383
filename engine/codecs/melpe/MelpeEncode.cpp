// The encoder's frame driver: pre-processor, input filter, analysis, the
// rate's quantisers, the Fourier-magnitude step and the packer.
#include "engine/codecs/melpe/MelpeAnalysis.hpp"
#include "engine/codecs/melpe/MelpeBitstream1200.hpp"
#include "engine/codecs/melpe/MelpeBitstream2400.hpp"
#include "engine/codecs/melpe/MelpeBitstream600.hpp"
#include "engine/codecs/melpe/MelpeCodec.hpp"
#include "engine/codecs/melpe/MelpeFft.hpp"
#include "engine/codecs/melpe/MelpeLsf1200.hpp"
#include "engine/codecs/melpe/MelpePreprocessor.hpp"
#include "engine/codecs/melpe/MelpeQuantise1200.hpp"
#include "engine/codecs/melpe/MelpeQuantise2400.hpp"
#include "engine/codecs/melpe/MelpeQuantise600.hpp"
#include "engine/codecs/melpe/MelpeRefine1200.hpp"
#include "engine/codecs/melpe/MelpeRefine600.hpp"
#include "engine/codecs/melpe/MelpeTables.hpp"

#include <span>

namespace
{

// Covers samples 150..349 of a frame's analysis span, so the midpoint lies at about sample 250.
constexpr int kFourierWindowStart = 150;  // the 200 samples centred on the analysis point

// Each step leaves its index in s.quantIndices for the packer. The frame's LSFs and voicing flag
// are replaced by what was quantised, and fourierMagnitudes later works from those, so this has to
// run before it.
void quantise2400(MelpeEncoderState& s, MelpeFrameParameters& frame, const int16_t* lpc)
{
    const MelpeCodebooks& books = *s.codebooks;
    MelpeQuantIndices& q = s.quantIndices;
    int16_t weights[kMelpeLsfCount];
    // The weights come from the unquantised LSFs, so they must be computed before the
    // reconstruction below overwrites frame.lsf.
    melpeLsfWeights(lpc, frame.lsf, weights);
    melpeMsvqEncode(books, frame.lsf, weights, q.msvqIndex);
    melpeMsvqReconstruct(books, q.msvqIndex, frame.lsf);
    melpeQuantizePitch2400(frame.pitch, q.pitchIndex);
    melpeQuantizeGain2400(s, frame.gain, q.gainIndex);
    melpeQuantizeJitter(frame.jitter, q.jitIndex[0]);
    frame.uvFlag = melpeQuantizeVoicing(frame.bpvc, q.bpvcIndex[0], kMelpeBands);
}

// The harmonic magnitudes of the prediction residual under the quantised
// envelope, so they describe what the decoder's synthesis filter will miss.
void fourierMagnitudes(MelpeEncoderState& s, MelpeFrameParameters& frame, const int16_t* span)
{
    // The flat default comes first, so an unvoiced frame returns with all magnitudes equal instead
    // of values left by an earlier frame.
    melpeFill(frame.fsMag, 8192, kMelpeFourierCount);
    if (frame.uvFlag != 0) {
        return;
    }
    int16_t lsf[kMelpeLsfCount];
    int16_t lpc[kMelpeLsfCount];
    // The conversion works on a copy, so frame.lsf keeps the quantised values whatever happens to
    // its input.
    melpeCopy(lsf, frame.lsf, kMelpeLsfCount);
    melpeLsfToLpc(lsf, lpc);
    melpeFir10(span + kFourierWindowStart, lpc, s.fourierResidual, kMelpeAnalysisWindowLength);
    // Windowed in place: s.fourierResidual is scratch that each voiced frame rewrites, and nothing
    // in it is carried to the next frame here.
    melpeWindow(s.fourierResidual, melpeTables().analysisWindow.data(), s.fourierResidual,
                kMelpeAnalysisWindowLength);
    melpeHarmonicMagnitudes(s.fourierResidual, frame.fsMag, frame.pitch, kMelpeFourierCount);
}

// Superframe positions: each new frame lands after 360 samples of history.
constexpr int kInputOffsetSuperframe = 2 * kMelpeFrameSamples;

// Refinement goes first because it may still change the frames the quantisers read. The aperiodic
// flag comes last, once every frame has its jitter index, voicing code and uvFlag.
void quantise1200(MelpeEncoderState& s, MelpeFrameParameters* frames)
{
    MelpeQuantIndices& q = s.quantIndices;
    melpeRefineSuperframe1200(s, frames);
    melpeQuantizeLsf1200(s, frames);
    melpeQuantizePitch1200(s, frames);
    melpeQuantizeGain1200(s, frames);
    for (int k = 0; k < kMelpeFrames1200; ++k) {
        melpeQuantizeJitter(frames[k].jitter, q.jitIndex[k]);
        frames[k].uvFlag = melpeQuantizeVoicing(frames[k].bpvc, q.bpvcIndex[k], kMelpeBands);
        // Replaces the voicing index by its 1200 bit/s code in the same field, so this must happen
        // exactly once per frame. The mask keeps the lookup within entries 0..15.
        q.bpvcIndex[k] = melpeBpvcCode1200[q.bpvcIndex[k] & 15];
    }
    melpeAperiodicFlag1200(s, frames);
}

// Pre-processes, filters and analyses the superframe's frames in order;
// lpc (when not null) keeps each frame's coefficients.
void analyseSuperframe(MelpeEncoderState& s, int16_t* pcm, int skipPreprocess, int16_t rate, int frameCount,
                       int16_t (*lpc)[kMelpeLsfCount])
{
    // Frame i is filtered into history at 360 + 180 * i and analysed from 180 * i, so its new
    // samples are always 360..539 of its own span. For i = 1 they land at 540..719 and the span
    // starts at 180. The frames must run in order, since the filters and the analysis carry state
    // in s from one to the next.
    for (int i = 0; i < frameCount; ++i) {
        int16_t* input = pcm + kMelpeFrameSamples * i;
        if (skipPreprocess == 0) {
            std::span<int16_t> frame(input, kMelpeFrameSamples);
            // Input and output are the same span, so the caller's pcm is overwritten with the
            // pre-processed speech that the input filter then reads.
            melpePreprocessFrame(s, frame, frame, rate);
        }
        melpeInputFilter(s, input, s.speechHistory + kInputOffsetSuperframe + kMelpeFrameSamples * i);
        int16_t scratch[kMelpeLsfCount];
        melpeAnalyzeFrame(s, s.speechHistory + kMelpeFrameSamples * i, s.frames[i], i, rate,
                          lpc != nullptr ? lpc[i] : scratch);
    }
}

void encode1200(MelpeEncoderState& s, int16_t* pcm, int skipPreprocess, uint8_t* bits)
{
    MelpeFrameParameters* frames = s.frames;
    analyseSuperframe(s, pcm, skipPreprocess, kMelpeRate1200, kMelpeFrames1200, nullptr);
    quantise1200(s, frames);
    // A separate pass, because the residual needs the quantised LSFs and uvFlag that quantise1200
    // settles for the whole superframe. It also needs the speech history before the shift below.
    for (int i = 0; i < kMelpeFrames1200; ++i) {
        fourierMagnitudes(s, frames[i], s.speechHistory + kMelpeFrameSamples * i);
    }
    melpeQuantizeFourier1200(s, frames);
    for (int i = 0; i < kMelpeFrames1200; ++i) {
        s.quantIndices.uvFlag[i] = frames[i].uvFlag;
    }
    melpePack1200(s, s.quantIndices, bits);
    // Keeps the newest 360 of 900 samples: 540..899 move to 0..359 as history for the next
    // superframe.
    melpeCopy(s.speechHistory, s.speechHistory + kMelpeSamples1200, kInputOffsetSuperframe);
}

// No Fourier magnitudes and no jitter travel at 600 bit/s: the analysis
// leads straight to the superframe quantisers and the packer.
void encode600(MelpeEncoderState& s, int16_t* pcm, int skipPreprocess, uint8_t* bits)
{
    MelpeFrameParameters* frames = s.frames;
    Melpe600Indices& q = s.indices600;
    // Every frame's coefficients are kept, since the voicing and LSF quantiser takes the four
    // frames together.
    int16_t lpc[kMelpeFrames600][kMelpeLsfCount];
    analyseSuperframe(s, pcm, skipPreprocess, kMelpeRate600, kMelpeFrames600, lpc);
    melpeRefinePitch600(s, frames);
    melpeQuantizeVoicingLsf600(s, *s.codebooks, frames, q, lpc);
    melpeQuantizePitch600(s, frames, q);
    melpeQuantizeGains600(*s.codebooks, frames, q);
    for (int k = 0; k < kMelpeFrames600; ++k) {
        frames[k].jitter = 0;
        // Only the first three of the four flags are copied. The packer below takes q alone, so
        // these copies do not affect the bits sent.
        if (k < 3) {
            s.quantIndices.uvFlag[k] = frames[k].uvFlag;
        }
    }
    melpePack600(q, bits);
    // Samples 720..1079 become 0..359, the history the next superframe starts from.
    melpeCopy(s.speechHistory, s.speechHistory + kMelpeSamples600, kInputOffsetSuperframe);
}

}  // namespace

void melpeEncode(MelpeEncoderState* state, int16_t* pcm, int skipPreprocess, int16_t rate, uint8_t* bits)
{
    // Checked before anything runs: the analysis would otherwise shift the
    // history and advance every filter for a call that sends nothing.
    if ((rate != kMelpeRate2400 && rate != kMelpeRate1200 && rate != kMelpeRate600) || state->codebooks == nullptr) {
        return;
    }
    MelpeEncoderState& s = *state;
    if (rate == kMelpeRate1200) {
        encode1200(s, pcm, skipPreprocess, bits);
        return;
    }
    if (rate == kMelpeRate600) {
        encode600(s, pcm, skipPreprocess, bits);
        return;
    }
    if (skipPreprocess == 0) {
        std::span<int16_t> frame(pcm, kMelpeFrameSamples);
        melpePreprocessFrame(s, frame, frame, rate);
    }
    melpeInputFilter(s, pcm, s.speechHistory + kMelpeInputOffset2400);

    MelpeFrameParameters& frame = s.frames[0];
    int16_t lpc[kMelpeLsfCount];
    melpeAnalyzeFrame(s, s.speechHistory, frame, 0, rate, lpc);
    quantise2400(s, frame, lpc);
    fourierMagnitudes(s, frame, s.speechHistory);
    // Weighting changes frame.fsMag in place, so the codebook search below matches weighted
    // magnitudes.
    melpeWeightFourier(frame.fsMag);
    melpeFourierVq(*s.codebooks, frame.fsMag, s.quantIndices.fsvqIndex);
    s.quantIndices.uvFlag[0] = frame.uvFlag;
    melpePack2400(s, s.quantIndices, bits);

    // Moves samples 180..539 down to 0..359. Unlike the superframe shifts, source and destination
    // overlap here, so the copy must not overwrite samples it has yet to read. It comes last
    // because the analysis and the Fourier step read the unshifted history.
    melpeCopy(s.speechHistory, s.speechHistory + kMelpeFrameSamples, 2 * kMelpeFrameSamples);
}
