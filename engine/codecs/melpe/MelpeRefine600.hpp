#pragma once

// The 600 bit/s superframe pitch refinement: once the four frames of a
// superframe are analysed, isolated pitch errors (spikes, doubled or tripled
// pitches, the wrong candidate) are replaced from a dynamic-programming
// track over the half-frame candidates, from a neighbouring frame or by a
// midpoint; the speech and noise levels the half-frame classifier compares
// with are kept; and the last three half-frame records are carried into the
// next superframe.  Runs on the encoder state, on the caller's thread, and
// allocates nothing.
//
// Pitches are Q7 samples, ratios Q15, levels and energies log10 in Q11.

#include "engine/codecs/melpe/MelpeRecords.hpp"

#include <cstdint>

// The pitch (candidate lag x 128) of record s that starts the cheapest track
// through records s..s+n (1 <= n <= 4); leaves the costs in the records.
int16_t melpeTrackPitch600(MelpePitchCandidates600* records, int s, int n);
// The candidate (0..9) of record that best matches pitch: the strongest of
// those within 0.2 of it, or else the nearest.
int melpeNearestCandidate600(int16_t pitch, const MelpePitchCandidates600& record);

// Refines the four frames' pitch in place and advances the state's tracker
// memories (voicedRun, anchorPitch600, previousUnvoiced600, the levels and
// the carried records); frames[k].uvFlag is read only.
void melpeRefinePitch600(MelpeEncoderState& state, MelpeFrameParameters* frames);
