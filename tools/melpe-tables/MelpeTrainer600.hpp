#pragma once

// The 600 bit/s part of the codebook trainer: superframes taken through the
// encoder's 600 bit/s front end (pre-processor, input filter, four frame
// analyses, pitch refinement, the voicing search that fixes each pair's
// class and allocation and the mode's gain family), and the eleven LSF
// families and the three gain families trained on them with the encoder's
// own keys and M-best searches.

#include "tools/melpe-tables/MelpeTrainer.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace MelpeTraining
{

// One superframe as the 600 bit/s LSF and gain quantisers receive it.
struct Superframe600
{
    int16_t lsf[4][10];      // Q15, unquantised
    int16_t weights[4][10];  // the LSF search's weights (scaled down per frame)
    int16_t gain[8];         // dB Q8, frame 0 gain 1, frame 0 gain 2, frame 1 gain 1 ...
    int16_t pairClass[2];    // of frames 0-1 and 2-3, from the chosen voicing entry
    int16_t lsfReduced[2];
    int16_t gainFamily;
};

// The encoder's 600 bit/s front end over one file.
std::vector<Superframe600> extractSuperframes600(const std::vector<int16_t>& pcm);

// Superframes of one corpus, its held-out tenth apart; dir names it in errors.
struct Corpus600
{
    const std::vector<Superframe600>& training;
    const std::vector<Superframe600>& heldOut;
    const std::string& dir;
};

// Trains the eleven 600 bit/s LSF families on lsfs (each mean from its
// pairs, the class-0 first-frame mean kept; then the stages one after the
// other) and the gain families on gains, and marks them "trained".  False
// with error set when a corpus holds no speech for some family.
bool train600(const MelpeTrainOptions& options, const Corpus600& lsfs, const Corpus600& gains, MelpeCodebooks& set,
              MelpeTrainReport& report, std::string& error);

}  // namespace MelpeTraining
