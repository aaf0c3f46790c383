#pragma once

// The 1200 bit/s part of the codebook trainer: superframes taken through the
// encoder's 1200 bit/s front end (pre-processor, input filter, three frame
// analyses, superframe refinement), and the 1200 bit/s codebooks trained on
// them with the encoder's own searches.

#include "tools/melpe-tables/MelpeTrainer.hpp"

#include <cstdint>
#include <vector>

namespace MelpeTraining
{

// One superframe as the 1200 bit/s quantisers receive it.
struct Superframe
{
    int16_t lsf[3][10];      // Q15, unquantised
    int16_t weights[3][10];  // the LSF quantiser's weights (unvoiced frames 0 and 1 scaled down)
    int16_t pitch[3];        // Q7, refined
    int16_t logPitch[3];     // log10 of pitch, Q12
    int16_t uvFlag[3];
    int16_t gain[6];         // dB Q8, in gain codebook order
};

// The superframes of a corpus's files, one file after the other;
// fileStart[f] .. fileStart[f + 1] are file f's, in time order.
struct SuperframeCorpus
{
    std::vector<Superframe> superframes;
    std::vector<size_t> fileStart{0};

    size_t files() const { return fileStart.size() - 1; }
    void add(const std::vector<Superframe>& file);
};

// The encoder's 1200 bit/s front end over one file.
std::vector<Superframe> extractSuperframes(const std::vector<int16_t>& pcm);

// Trains the 1200 bit/s pitch, gain and LSF codebooks of set (anchors kept)
// and marks them "trained": pitch, then gains, then frame 2's LSF codebooks,
// then the interpolation rows, then the residual stages.  False with error
// set when the corpus holds too few superframes of some kind.
bool train1200(const MelpeTrainOptions& options, const SuperframeCorpus& training, const SuperframeCorpus& heldOut,
               MelpeCodebooks& set, MelpeTrainReport& report, std::string& error);

}  // namespace MelpeTraining
