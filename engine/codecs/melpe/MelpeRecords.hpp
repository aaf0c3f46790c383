#pragma once

// The records every stage of the MELPe codec works on and the two
// caller-allocated states that carry each memory from one call to the next.
//
// Signal conventions: 8000 samples per second, 180-sample frames (22.5 ms),
// signed 16-bit linear samples; frequencies in Q15 normalised so that 32768
// stands for 4000 Hz.  Rates (the rate argument is an int16; no other value
// is accepted):
//
//   rate   frames per call   samples per call   bits   bytes
//   2400   1                 180                54     7
//   1200   3 (superframe)    540                81     11
//    600   4 (superframe)    720                54     7
//
// Bit buffers: at 2400 and 1200 bit/s the first bit of a call goes into bit 0
// of byte 0 (least significant first) and writing the first bit of a byte
// clears the rest of it; at 600 bit/s the order within each byte is reversed
// (the first bit into bit 7).
//
// Every type here is plain data (trivially copyable, no pointer into itself),
// so storage of the size the size operations report holds a state directly.
// Fields marked "not set" are written before they are read in every call.

#include "engine/codecs/melpe/MelpeArithmetic.hpp"

#include <cstdint>

struct MelpeCodebooks;

constexpr int kMelpeRate2400 = 2400;
constexpr int kMelpeRate1200 = 1200;
constexpr int kMelpeRate600 = 600;

constexpr int kMelpeLsfCount = 10;
constexpr int kMelpeBands = 5;
constexpr int kMelpeFourierCount = 10;
constexpr int kMelpeMaxFramesPerCall = 4;
constexpr int kMelpeChannelBits = 81;
constexpr int kMelpeErrorScratchWords = 28;

// Pitch of an unvoiced frame, Q7 (50.0 samples).
constexpr int16_t kMelpeUnvoicedPitch = 6400;

// One 180-sample frame's parameters: 30 int16 in this order.
struct MelpeFrameParameters
{
    // Pitch period in samples, Q7 (2560 = 20.0 ... 20480 = 160.0); 6400 for
    // an unvoiced frame.
    int16_t pitch;
    // Line spectral frequencies, Q15, ascending.
    int16_t lsf[kMelpeLsfCount];
    // Gain in dB, Q8: first and second half of the frame.
    int16_t gain[2];
    // Pitch jitter, Q15 (quantised: 0 or 8192 = 0.25).
    int16_t jitter;
    // Voicing strength of the bands 0-500, 500-1000, 1000-2000, 2000-3000
    // and 3000-4000 Hz, Q14 (quantised: 0 or 16384).
    int16_t bpvc[kMelpeBands];
    // 1 = unvoiced frame, 0 = voiced.
    int16_t uvFlag;
    // Amplitudes of the first ten pitch harmonics of the residual, Q13.
    int16_t fsMag[kMelpeFourierCount];
};

// One call's quantiser indices (int16 unless stated).
struct MelpeQuantIndices
{
    // 2400: the 7-bit pitch and voicing code; 1200: the pitch index.
    int16_t pitchIndex;
    // 1200 only: the LSF index words.
    int16_t lsfIndex[12];
    // 2400: 3-bit and 5-bit gain indices; 1200: [0] holds the 10-bit index.
    int16_t gainIndex[2];
    // Per frame: 1-bit jitter index (2400 uses [0]).
    int16_t jitIndex[3];
    // Per frame: 4-bit bandpass-voicing index (2400 uses [0]).
    int16_t bpvcIndex[3];
    // 1200 only: the superframe's 8-bit Fourier-magnitude index.
    int16_t superframeFsIndex;
    // Per frame: unvoiced flag, copied from the parameter records before
    // packing.
    int16_t uvFlag[3];
    // 2400: LSF stage indices of 7, 6, 6 and 6 bits.
    int16_t msvqIndex[4];
    // 2400: 8-bit Fourier-magnitude index.
    int16_t fsvqIndex;
    // Cursor into the caller's bit buffer while one call packs or unpacks;
    // it points into the caller's buffer only during that call.
    uint8_t* channelByte;
    // Bit position 0..7 inside that byte.
    int16_t channelBit;
};

// The 600 bit/s coder's indices (one in each state), all int16.
struct Melpe600Indices
{
    int16_t mode;                 // superframe mode 0..5 (derived)
    int16_t voicingIndex;         // 0..31, 5 bits
    int16_t pairClass[2];         // voicing class 0..5 of frames 0-1 and 2-3 (derived)
    int16_t lsfReduced[2];        // per pair, 1 = reduced LSF allocation (derived)
    int16_t lsfStages[2];         // per pair, 3 or 4 (derived)
    int16_t lsfStageBits[2][4];   // per pair, bits of stages 1..4 (derived)
    int16_t lsfStageIndex[2][4];  // per pair, index of stages 1..4 (sent)
    int16_t pitchIndex600;        // mode 1: 6 bits; modes 2-5: 5 bits
    int16_t pitchStep;            // modes 2-5: 2 bits
    int16_t pitchDelayed;         // modes 2-5: 1 bit
    int16_t gainFamily;           // 0, 1 or 2 (derived)
    int16_t gainStages;           // 2 or 1 (derived)
    int16_t gainStageBits[4];     // bits of gain stages 1 and 2 (derived)
    int16_t gainStageIndex[4];    // index of gain stages 1 and 2 (sent)
};

// The half-frame classification of the 1200 and 600 bit/s analyses.
struct MelpeHalfFrameClass
{
    int16_t voicingClass;          // 0 voiced, 1 unvoiced, 3 silence
    int16_t logEnergy;             // log10 of the half-frame energy, Q11
    int16_t zeroCrossingRate;      // sign changes per sample, Q15
    int16_t halfFramePeakiness;    // Q11
    int16_t candidateCorrelation;  // correlation of the strongest candidate, Q15
    int16_t candidateLag;          // its lag, samples 20..147
};

// A half-frame's pitch candidates: K lags (ascending, samples), their
// correlations (Q15) and K values owned by the superframe pitch tracker.
template <int K>
struct MelpePitchCandidates
{
    int16_t candidateLags[K];
    int16_t candidateCorrelations[K];
    int16_t trackerCosts[K];
};

using MelpePitchCandidates1200 = MelpePitchCandidates<8>;
using MelpePitchCandidates600 = MelpePitchCandidates<10>;

constexpr int kMelpeHalfFrames1200 = 9;
constexpr int kMelpeHalfFrames600 = 11;

// The noise pre-processor's pseudo-float: value = mantissa / 32768 *
// 2^exponent, the mantissa normalised to 16384..32767 (or 0).
struct MelpePseudoFloat
{
    int16_t mantissa;
    int16_t exponent;
};

constexpr int kMelpePreprocessorBins = 129;
constexpr int kMelpePreprocessorFrame = 256;
constexpr int kMelpePreprocessorOverlap = 76;

// The noise pre-processor's work area, a plain part of the encoder state.
// Apart from the first-call flag and the frame count, every field is set by
// the pre-processor's first call.
struct MelpePreprocessorState
{
    int16_t preprocessorFirstCall;
    int16_t preprocessorFrameCount;  // frames processed, counting stops at 50
    int16_t preprocessorFrame[kMelpePreprocessorFrame];
    int16_t overlapTail[kMelpePreprocessorOverlap];
    MelpePseudoFloat noisePsd[kMelpePreprocessorBins];
    MelpePseudoFloat noiseTotal;
    MelpePseudoFloat smoothedPsd[kMelpePreprocessorBins];
    int16_t alphaCorrection;  // Q15
    MelpePseudoFloat psdMean[kMelpePreprocessorBins];
    MelpePseudoFloat psdMeanSquare[kMelpePreprocessorBins];
    int16_t inverseDof[kMelpePreprocessorBins];  // Q15
    int16_t inverseDofMean;                      // Q15
    MelpePseudoFloat actMin[kMelpePreprocessorBins];
    MelpePseudoFloat actMinSub[kMelpePreprocessorBins];
    int16_t localMinimum[kMelpePreprocessorBins];
    MelpePseudoFloat subwindowMinima[8][kMelpePreprocessorBins];
    MelpePseudoFloat minNoise[kMelpePreprocessorBins];
    int16_t subwindowFrameCount;  // 0..8
    int16_t subwindowIndex;       // 0..7
    MelpePseudoFloat previousAmplitude[kMelpePreprocessorBins];
    int16_t absenceProbability[kMelpePreprocessorBins];  // Q15
    int16_t xiMin;                                       // Q15
    MelpePseudoFloat longTermSpeechPower;
    MelpePseudoFloat longTermSnr;
};

constexpr int kMelpeSpeechHistory = 1080;
constexpr int kMelpeBandHistory = 141;
constexpr int kMelpeCandidateBuffer = 220;
constexpr int kMelpeClassifierHistory = 130;

// The encoder's state.  The caller allocates melpeEncoderStateSize bytes
// (aligned for this type) and calls melpeEncoderInit once; one stream owns
// it for its whole life.
struct MelpeEncoderState
{
    // Frame driver.
    int16_t speechHistory[kMelpeSpeechHistory];       // filtered speech, 0
    MelpeBiquadMemory inputFilterMemory[3];          // input high-pass, 0
    MelpeQuantIndices quantIndices;                   // not set
    MelpeFrameParameters frames[kMelpeMaxFramesPerCall];  // not set
    uint8_t channelBits[kMelpeChannelBits];           // one bit per slot, not set
    int16_t syncBit;                                  // 0
    int16_t errorScratch[kMelpeErrorScratchWords];    // not set
    int16_t prevGain;                                 // 2400 previous second gain, dB Q8: 0
    int16_t fourierResidual[200];                     // not set

    // Frame analysis.
    int16_t pitchLowpassState[3][4];     // 0
    int16_t pitchAverage;                // Q7: 6400
    int16_t openLoopPitch[2];            // Q7, previous and current: 6400, 6400
    int16_t pitchAverageHistory[3];      // Q7: 6400 each
    int16_t residualLowpassState[3][4];  // 0

    // Bandpass voicing.
    int16_t bandHistory[kMelpeBands][kMelpeBandHistory];  // 0
    int16_t bandFilterState[kMelpeBands][3][4];           // 0
    int16_t envelopeState[4][2];                          // bands 1..4: 0
    int16_t envelopeInput[4];                             // bands 1..4: 0

    // Half-frame classification and pitch candidates ([0] 1200, [1] 600).
    int16_t classifierFirstCall;                                // 1
    int16_t classifierFilterState[4][2];                        // 0
    int16_t classifierHistory[kMelpeClassifierHistory];         // written by the first call
    int16_t candidateInput[2][kMelpeCandidateBuffer];           // 0
    int16_t candidateWhitened[2][kMelpeCandidateBuffer];        // 0
    MelpeHalfFrameClass halfFrames1200[kMelpeHalfFrames1200];    // class 1, 5734, 16384, 2048, 6554
    MelpePitchCandidates1200 candidates1200[kMelpeHalfFrames1200];  // lags 50, correlations 32767
    MelpeHalfFrameClass halfFrames600[kMelpeHalfFrames600];
    MelpePitchCandidates600 candidates600[kMelpeHalfFrames600];

    // Superframe pitch tracking.
    int16_t speechLevel;           // log10 Q11: 10240
    int16_t noiseLevel;            // log10 Q11: 6144
    int32_t voicedRun;             // 0
    int16_t previousUnvoiced1200;  // 1
    int16_t anchorPitch1200;       // Q7: 6400
    int16_t previousPattern1200;   // -1 (an unvoiced frame)
    int16_t previousUnvoiced600;   // 1
    int16_t anchorPitch600;        // Q7: 6400

    // 1200 bit/s quantisers.
    int16_t prevUv;                                 // 1
    int16_t prevLogPitch;                           // Q12: 6963
    int16_t prevQuantLogPitch;                      // Q12: 6963
    int16_t previousUv1200;                         // 1
    int16_t previousFsMag1200[kMelpeFourierCount];  // not set
    int16_t previousLsf[kMelpeLsfCount];            // Q15: 2620 ... 26208

    // 600 bit/s quantisers.
    int16_t previousF0600;             // Hz Q6: 8903
    int16_t chosenVoicing600[4][kMelpeBands];  // 0
    int16_t coder600Words[20];         // 0 (a second array of the 600 coder)
    Melpe600Indices indices600;

    // Noise pre-processor: first-call flag 1, frame count 0.
    MelpePreprocessorState preprocessor;

    // The trained codebooks this state quantises with, bound by init; they
    // outlive every state.
    const MelpeCodebooks* codebooks;
};

constexpr int kMelpeCarryBuffer = 160;
constexpr int kMelpeDispersionMemory = 64;

// The decoder's state.  The caller allocates melpeDecoderStateSize bytes and
// calls melpeDecoderInit once; every field not named with a value starts at 0.
struct MelpeDecoderState
{
    // Synthesis.
    int16_t noiseFirstFrame;                            // 1
    int16_t noiseGain;                                  // dB Q8: 2560
    int16_t lpcGain;                                    // previous frame's, Q15: 32767
    int16_t synthesisMemory[kMelpeLsfCount];            // 0
    int16_t previousTilt;                               // Q15: 0
    int16_t dispersionMemory[kMelpeDispersionMemory];   // 0
    int16_t enhancementMemory[kMelpeLsfCount];          // 0
    int16_t tiltMemory;                                 // 0
    int16_t previousGainScale;                          // Q13: 0
    uint32_t seed;                                      // noise generator: 1
    MelpeFrameParameters previousFrame;                 // see melpeDecoderInit
    MelpeFrameParameters frames[kMelpeMaxFramesPerCall];  // written before read
    MelpeQuantIndices quantIndices;                     // written before read
    int16_t carryBuffer[kMelpeCarryBuffer];             // 0
    int16_t carryCount;                                 // 0
    int16_t frameErased;                                // 0

    // Post-filter.
    MelpeBiquadMemory postfilterOutputMemory[2];    // 0
    int16_t postfilterNumerator[kMelpeLsfCount];     // 0
    int16_t postfilterDenominator[kMelpeLsfCount];   // 0
    int16_t postfilterTiltMemory;                    // 0
    int16_t postfilterGain;                          // Q14: 16384
    int16_t postfilterInitialised;                   // 0
    int16_t postfilterAlpha;                         // set on first use
    int16_t postfilterBeta;
    int16_t postfilterMu;

    // 2400 bit/s gain decoder.
    int16_t prevGain;      // dB Q8: 0
    int16_t gainReplaced;  // 0

    // Bit stream.
    uint8_t channelBits[kMelpeChannelBits];         // not set
    int16_t errorScratch[kMelpeErrorScratchWords];  // not set

    // 1200 bit/s reconstruction.
    int16_t decoder1200Word;                 // 0
    int16_t lastFrameUnvoiced;               // 1
    int16_t fsMemory[kMelpeFourierCount];    // Q13: 8192 each
    int16_t previousLsf[kMelpeLsfCount];     // Q15: 2620 ... 26208
    int16_t gainHistory[12];                 // dB Q8: 2560 each

    // 600 bit/s reconstruction.
    Melpe600Indices indices600;
    int32_t decoder600Longs[2];    // 0 and 1
    int16_t previousPitch600;      // Q7: 7361
    int16_t previousF0600;         // Hz Q6: 8903
    int16_t decoder600Words[20];   // 0
    int32_t decoder600Long;        // 0
    int16_t decoder600Word;        // 31129

    // The trained codebooks this state decodes with, bound by init.
    const MelpeCodebooks* codebooks;
};
