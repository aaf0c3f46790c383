#pragma once

// The 600 bit/s part of the codebook trainer: superframes taken through the
// encoder's 600 bit/s front end (pre-processor, input filter, four frame
// analyses, pitch refinement, the voicing search that fixes each pair's
// class and allocation and the mode's gain family), and the eleven LSF
// families and the three gain families trained on them with the encoder's
// own M-best searches and their distances, every stage of an LSF family then
// refitted a few rounds to what the others leave.

#include "engine/codecs/melpe/MelpeTables600.hpp"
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

// One frame pair as the LSF search receives it.
struct LsfPair600
{
    int16_t lsf[kMelpeLsfPairValues600];      // Q15, the first frame's ten then the second's
    int16_t weights[kMelpeLsfPairValues600];  // the search's weights
    int16_t pairClass;
    int16_t reduced;
    bool active;  // some frame of the pair above 10 dB
};

// Fits every stage of the LSF family of pairClass and reduced again, rounds
// times over, to what the family's other stages leave: each member's path is
// the encoder's search through the current stages, its sample for stage s
// the target less the other stages' rows on that path, and two Lloyd passes
// (from the rows as they are, assigned by the search's distance, centroids
// weighted by the search's weights + 1) move the rows some member chooses.
// Members whose allocation stops short of stage s leave that stage alone.
void refitLsfStages600(MelpeCodebooks& set, int pairClass, bool reduced, const std::vector<const LsfPair600*>& members,
                       int rounds, int threads);

// Superframes of one corpus, its held-out tenth apart; dir names it in errors.
struct Corpus600
{
    const std::vector<Superframe600>& training;
    const std::vector<Superframe600>& heldOut;
    const std::string& dir;
};

// Trains the eleven 600 bit/s LSF families on lsfs (each mean from its
// pairs, the class-0 first-frame mean kept; then the stages one after the
// other; then every stage refitted to what the others leave) and the gain
// families on gains, and marks them "trained".  False
// with error set when a corpus holds no speech for some family.
bool train600(const MelpeTrainOptions& options, const Corpus600& lsfs, const Corpus600& gains, MelpeCodebooks& set,
              MelpeTrainReport& report, std::string& error);

}  // namespace MelpeTraining
