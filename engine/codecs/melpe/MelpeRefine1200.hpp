#pragma once

// The 1200 bit/s superframe refinement: once the three frames of a
// superframe are analysed, isolated pitch errors (spikes, doubled or tripled
// pitches, the wrong candidate) are replaced from a dynamic-programming
// track over the half-frame candidates and from the neighbouring frames; the
// band voicing is reduced to the four 1200 bit/s patterns and smoothed over
// the frames; and the speech and noise levels the half-frame classifier
// compares with are kept.  The small shared operations serve the 600 bit/s
// refinement too.  All run on the caller's thread and allocate nothing.
//
// Pitches are Q7 samples, ratios Q15, levels and energies log10 in Q11.

#include "engine/codecs/melpe/MelpeRecords.hpp"

#include <climits>
#include <cstdint>

// |a - b| / max(a, b), the difference taken in 16 bits.
int16_t melpePitchRatio(int16_t a, int16_t b);
// The same for a b beyond 16 bits (two or three times a pitch).
int16_t melpePitchRatio32(int16_t a, int32_t b);
// The distance of the longer pitch from the nearest multiple of the shorter,
// relative to the larger of the two.
int16_t melpePitchMultipleDistance(int16_t a, int16_t b);
// 1 when the energies E(k-2)..E(k+2) of the records show the end of a
// sound (a fall, or a level that is about to drop), else 0.
int16_t melpeEnergyTransition(const MelpeHalfFrameClass* records, int k);
// 1 when the energies around record k show a sound starting, else 0.
int16_t melpeEnergyOnset(const MelpeHalfFrameClass* records, int k);
// Counts one more voiced frame in a run.  The count stops at its top: a
// tone held for years keeps every frame voiced, and a wrapped count would
// read as a run that has only just begun.
inline void melpeCountVoicedFrame(int32_t& run)
{
    run = run < INT32_MAX ? run + 1 : run;
}
// level + log10(beta + (1 - beta) 10^(x - level)): the linear-domain
// average of the old level and x (beta Q15, levels log10 Q11).
int16_t melpeSmoothLevel(int16_t level, int16_t beta, int16_t x);

// The pitch (candidate lag x 128) of record s that starts the cheapest track
// through records s..s+n; leaves each record's costs in its trackerCosts.
// K is the rate's candidate count (8 at 1200 bit/s, 10 at 600).
template <int K>
int16_t melpeTrackPitch(MelpePitchCandidates<K>* records, int s, int n);
// The candidate (0..K-1) of record that best matches pitch: the strongest of
// those within 0.2 of it, or else the nearest.
template <int K>
int melpeNearestCandidate(int16_t pitch, const MelpePitchCandidates<K>& record);

// The 1200 bit/s forms of the two above.
int16_t melpeTrackPitch1200(MelpePitchCandidates1200* records, int s, int n);
int melpeNearestCandidate1200(int16_t pitch, const MelpePitchCandidates1200& record);

// Refines the three frames' pitch and band voicing in place and advances the
// state's tracker memories; frames[k].uvFlag is read only.
void melpeRefineSuperframe1200(MelpeEncoderState& state, MelpeFrameParameters* frames);
