#pragma once

// The codebook trainer of melpe-tables: trains the 2400 bit/s LSF stages and
// the Fourier-magnitude codebook, the 1200 bit/s pitch, gain and LSF
// codebooks and the 600 bit/s LSF and gain families on a speech corpus run
// through the codec's own front ends (pre-processor, input filter, analysis,
// and at 1200 and 600 bit/s the superframe refinement), so the codebooks fit
// what the encoder sends.
//
// Determinism: the corpus files are read in name order, every random choice
// comes from a generator seeded with the given seed, and every sum the
// training reduces over threads is an exact integer, so the result is the
// same bytes for any thread count.

#include "engine/codecs/melpe/MelpeCodebooks.hpp"

#include <cstdint>
#include <string>
#include <vector>

struct MelpeTrainOptions
{
    std::string corpusDir;     // raw 8000 Hz 16-bit little-endian mono files (*.raw)
    // When set, a second corpus of the same kind on which the 600 bit/s LSF
    // families alone train (every other table trains on corpusDir): those
    // families quantise breathy high voices poorly unless they see more of
    // them than the other codebooks are best trained on.
    std::string lsf600CorpusDir;
    int threads = 1;           // worker threads; the result does not depend on it
    uint32_t seed = 2400;      // seeds the initial code vectors
    int iterations = 12;       // k-means passes per codebook
    size_t maxFrames = 80000;  // training frames (and superframes per table) kept, evenly strided
};

struct MelpeTrainReport
{
    size_t files = 0;
    size_t trainingFrames = 0;
    size_t heldOutFrames = 0;  // every tenth file is held out of training
    size_t voicedTrainingFrames = 0;
    // Mean weighted LSF distortion of the full four-stage search (the
    // codec's units) and mean squared Fourier error, on training and held-out
    // frames.
    double lsfTraining = 0;
    double lsfHeldOut = 0;
    double fourierTraining = 0;
    double fourierHeldOut = 0;
    // 1200 bit/s: superframes, and mean distortions of the whole superframe
    // quantisation in the codec's units: the LSF search's weighted distance
    // summed over the three frames, the pitch preselection's masked
    // distortion (superframes with two or three voiced frames), the gain
    // search's distortion.
    size_t trainingSuperframes = 0;
    size_t heldOutSuperframes = 0;
    double lsf1200Training = 0;
    double lsf1200HeldOut = 0;
    double pitch1200Training = 0;
    double pitch1200HeldOut = 0;
    double gain1200Training = 0;
    double gain1200HeldOut = 0;
    // 600 bit/s: superframes, the mean weighted error of a frame pair's
    // decoded LSFs and the mean squared error of a superframe's decoded gains.
    size_t trainingSuperframes600 = 0;
    size_t heldOutSuperframes600 = 0;
    // The corpus the 600 bit/s LSF families trained on, when it is not the
    // main one (lsf600CorpusDir): its files and superframes.
    size_t lsf600Files = 0;
    size_t lsf600TrainingSuperframes = 0;
    size_t lsf600HeldOutSuperframes = 0;
    double lsf600Training = 0;
    double lsf600HeldOut = 0;
    double gain600Training = 0;
    double gain600HeldOut = 0;
    // Rows no training frame chose in the final evaluation, per trained
    // table; the anchors (fixed rows) are listed apart, since training
    // cannot move them toward the data.
    std::vector<std::string> unusedRows;
    std::vector<std::string> unusedRows1200;
    std::vector<std::string> unusedRows600;
    std::vector<std::string> unusedAnchors;
};

// Replaces every table of set (anchors kept) with a trained one and marks it
// "trained": the five 2400 bit/s tables, the thirteen 1200 bit/s tables and
// the 600 bit/s LSF and gain families (the LSF families on
// options.lsf600CorpusDir when it is set).  Returns false with error set when
// the corpus cannot be read or holds too little speech.
bool melpeTrainTables(const MelpeTrainOptions& options, MelpeCodebooks& set, MelpeTrainReport& report,
                      std::string& error);
