/*
 * Refines the pitch of a four-frame superframe in time order, judging a frame against the already
 * refined frame before it (the anchor) and the still unrefined ones after it. The half-frame
 * records supply the evidence: energies hold a change back or mark an onset, and candidates give a
 * track pitch or a single replacement. Fewer following frames are left towards the end, hence
 * separate rules for frames 0 and 1, frame 2 and frame 3. The speech level and the carry come last
 * because they need the final run count and overwrite records the rules read.
 */
#include "engine/codecs/melpe/MelpeRefine600.hpp"

#include "engine/codecs/melpe/MelpeRefine1200.hpp"

#include <algorithm>
#include <cstdlib>

namespace
{

// The thresholds deliberately put equal ratios on different sides in
// different tests (a pitch 0.15 from the track is kept, but a track 0.15
// from the next frame is not taken); each test names the bound it uses.
constexpr int16_t kNear = 6553;        // 0.2
constexpr int16_t kClose = 4915;       // 0.15
// Ratios are integers, so <= 4914 means strictly under kClose and >= 4916 strictly over it. A
// ratio of exactly 4915 fails both, but passes <= kClose and >= kClose.
constexpr int16_t kCloseBelow = 4914;
constexpr int16_t kCloseAbove = 4916;
constexpr int16_t kMultiple = 2620;    // 0.08
constexpr int16_t kTrackClose = 3276;  // 0.1
constexpr int16_t kLevelBeta = 29491;  // 0.9
constexpr int kFrames = 4;

// Clears the seven fraction bits of a Q7 pitch: 6450 (50.4 samples) becomes 6400 (50 samples).
int16_t whole(int16_t pitch)
{
    return static_cast<int16_t>(pitch & ~127);
}

int16_t midpoint(int16_t a, int16_t b)
{
    // Halving before the addition keeps the sum within 16 bits.
    return static_cast<int16_t>((a >> 1) + (b >> 1));
}

int16_t rel(int16_t a, int16_t b)
{
    return melpePitchRatio(a, b);
}

// More than 5 whole samples away from before, then more than 5 back.
bool spike(int16_t before, int16_t at, int16_t after)
{
    // The shift rounds down, so a rise counts from 6 full samples (768) and a fall from just over
    // 5 (-641 >> 7 is -6). Going from 50 to 56 samples and back gives 6 and -6, a spike.
    const int g = static_cast<int16_t>(at - before) >> 7;
    const int h = static_cast<int16_t>(after - at) >> 7;
    return std::abs(g) > 5 && std::abs(h) > 5 && ((g > 0) != (h > 0));
}

// A move to candidate d with correlation advantage c: a near multiple of
// the pitch needs a clear advantage to replace a shorter pitch.
bool candidateWins(int16_t pitch, int16_t d, int32_t c)
{
    // A shorter candidate may be up to 6553 weaker and still win; an equal or longer one must be
    // at least 6555 stronger. With c = 0, a pitch of 100 samples gives way to 50, but 50 does not
    // give way to 100.
    return (d < pitch && c >= -6553) || (d >= pitch && c >= 6555);
}

// Works on one superframe through references into the caller's state and owns nothing. Frame k is
// refined from record 2k + 2, and the records end at index 10, so a track from s over n steps must
// keep s + n <= 10.
class Refinement
{
public:
    Refinement(MelpeEncoderState& state, MelpeFrameParameters* frames)
        : _s(state), _h(state.halfFrames600), _c(state.candidates600), _frames(frames)
    {
    }

    void run()
    {
        // 1. The noise level follows pairs of silent half-frames.
        for (int k = 0; k < kFrames; ++k) {
            // Records 9 and 10 are left out here. Step 7 makes them records 1 and 2, so they count
            // as the first pair of the next superframe.
            if (_h[2 * k + 1].voicingClass == 3 && _h[2 * k + 2].voicingClass == 3) {
                _s.noiseLevel = melpeSmoothLevel(_s.noiseLevel, kLevelBeta, _h[2 * k + 2].logEnergy);
            }
        }

        // 2. Frame by frame, each against the refined frame before it.
        for (int k = 0; k < kFrames; ++k) {
            if (voiced(k)) {
                // Counted before the rules run: the first voiced frame after an unvoiced one sees
                // a run of 1 and takes the < 2 branch, which does not use the anchor.
                melpeCountVoicedFrame(_s.voicedRun);
                const int16_t a = _s.anchorPitch600;
                if (k < 2) {
                    if (voiced(k + 1)) {
                        refineEarly(k, a);
                    }
                } else if (k == 2) {
                    refineFrame2(a);
                } else {
                    refineFrame3(a);
                }
            } else {
                _s.voicedRun = 0;
            }
            _s.anchorPitch600 = whole(pitch(k));
        }

        // 6. The speech level rises at once and falls slowly in voiced runs.
        for (int k = 0; k < kFrames; ++k) {
            const int16_t x = _h[2 * k + 2].logEnergy;
            // The count left after frame 3 decides for all four frames. If that frame is unvoiced
            // the count is 0, and the level can only rise.
            if (_s.voicedRun > 2) {
                _s.speechLevel = melpeSmoothLevel(_s.speechLevel, kLevelBeta, x);
            }
            _s.speechLevel = std::max(_s.speechLevel, x);
        }

        // 7. The last three records start the next superframe.
        for (int k = 0; k < 3; ++k) {
            _h[k] = _h[k + 8];
            _c[k] = _c[k + 8];
        }
        _s.previousUnvoiced600 = _frames[3].uvFlag;
        _s.anchorPitch600 = whole(pitch(3));
    }

private:
    bool voiced(int k) const { return _frames[k].uvFlag == 0; }
    int16_t& pitch(int k) { return _frames[k].pitch; }
    int16_t track(int s, int n) { return melpeTrackPitch600(_c, s, n); }
    int near(int16_t p, int s) const { return melpeNearestCandidate600(p, _c[s]); }
    int16_t corr(int s, int j) const { return _c[s].candidateCorrelations[j]; }
    int16_t lagPitch(int s, int j) const { return static_cast<int16_t>(_c[s].candidateLags[j] * 128); }
    bool transition(int s) const { return melpeEnergyTransition(_h, s) != 0; }
    bool onset(int s) const { return melpeEnergyOnset(_h, s) != 0; }

    // A pitch near two or three times the anchor goes back to the longer
    // track when that track agrees with the anchor.
    void multipleRule(int16_t& p, int16_t a, int s)
    {
        // Twice an anchor of 128 samples or more no longer fits 16 bits, hence the 32-bit ratio.
        // With an anchor of 6400 and a pitch of 12800 the first ratio is 0, and a track within 0.1
        // of 6400 replaces the doubled pitch.
        if (melpePitchRatio32(p, 2 * int32_t{a}) <= kMultiple || melpePitchRatio32(p, 3 * int32_t{a}) <= kMultiple) {
            const int16_t t = track(s, 4);
            if (rel(t, a) <= kTrackClose) {
                p = t;
            }
        }
    }

    // The candidate nearest the anchor replaces the pitch unless the
    // pitch's own candidate correlates clearly better.
    void candidateRule(int16_t& p, int16_t a, int s)
    {
        const int i1 = near(a, s);
        const int16_t d = lagPitch(s, i1);
        // When both searches find the same candidate, c is 0.
        const int32_t c = int32_t{corr(s, i1)} - corr(s, near(p, s));
        if (melpePitchMultipleDistance(p, d) <= kMultiple) {
            if (candidateWins(p, d, c)) {
                p = d;
            }
        } else if (c >= -3276) {
            p = d;
        }
    }

    // Frames 0 and 1, refined against the two frames after them.
    void refineEarly(int k, int16_t a)
    {
        int16_t& p = pitch(k);
        const int16_t n1 = pitch(k + 1);
        const int16_t n2 = pitch(k + 2);
        const int s = 2 * k + 2;
        if (!voiced(k + 2) || transition(s)) {
            return;
        }
        // At the start of a run or at an onset the anchor belongs to an earlier sound, so the
        // track and the following frames decide.
        if (_s.voicedRun < 2 || onset(s)) {
            const int16_t t = track(s, 3);
            if (rel(p, t) <= kClose) {
                return;
            }
            if (rel(t, n1) <= kCloseBelow) {
                p = t;
            } else if (rel(n1, n2) <= kCloseBelow && rel(p, n1) >= kCloseAbove) {
                p = n1;
            } else if (rel(p, n1) >= kCloseAbove) {
                p = t;
            }
            return;
        }
        if (k == 0 && _s.previousUnvoiced600 != 0) {
            return;
        }
        if (spike(a, p, n1)) {
            const int16_t t = track(s, 3);
            p = (rel(a, t) <= kCloseBelow || rel(t, n1) <= kNear) ? t : midpoint(a, n1);
            return;
        }
        // Either the pitch agrees with the anchor, or both following frames have left it too and
        // the change is taken as real. Then only a doubled or tripled pitch is corrected.
        if (rel(p, a) <= kClose || (rel(n1, a) >= kClose && rel(n2, a) >= kClose)) {
            multipleRule(p, a, s);
            return;
        }
        candidateRule(p, a, s);
    }

    void refineFrame2(int16_t a)
    {
        int16_t& p = pitch(2);
        const int16_t n1 = pitch(3);
        if (transition(6)) {
            return;
        }
        if (_s.voicedRun < 2 || onset(6)) {
            const int16_t t = track(6, 3);
            if (rel(p, t) <= kClose) {
                return;
            }
            if (rel(t, n1) <= kCloseBelow) {
                p = t;
                return;
            }
            // With one following frame left, a second track started a half-frame later gives
            // another opinion.
            const int16_t u = track(7, 3);
            if (rel(t, u) <= kCloseBelow) {
                p = t;
            } else if (rel(u, n1) <= kCloseBelow && rel(p, u) >= kCloseAbove) {
                p = u;
            }
            return;
        }
        const int16_t t = track(6, 3);
        if (spike(a, p, n1)) {
            // The same choice as in refineEarly with the tests negated: the midpoint is used when
            // the track is near neither neighbour.
            p = (rel(a, t) >= kClose && rel(t, n1) >= kNear + 1) ? midpoint(a, n1) : t;
            return;
        }
        if (rel(p, a) >= kCloseAbove && (rel(n1, a) <= kCloseBelow || rel(t, a) <= kCloseBelow)) {
            if (rel(t, a) <= kCloseBelow) {
                p = t;
            } else {
                candidateRule(p, a, 6);
            }
            return;
        }
        multipleRule(p, a, 6);
    }

    void refineFrame3(int16_t a)
    {
        int16_t& p = pitch(3);
        // No frame follows, so both look-ahead records must have class 0. The track through them
        // then stands in for the next pitch in the spike test.
        if (_h[9].voicingClass != 0 || _h[10].voicingClass != 0 || transition(8)) {
            return;
        }
        if (_s.voicedRun < 2 || onset(8)) {
            const int16_t t = track(8, 2);
            if (rel(p, t) >= kCloseAbove) {
                const int16_t u = track(9, 1);
                if (rel(u, t) <= kCloseBelow) {
                    p = t;
                } else if (rel(p, u) >= kClose) {
                    p = u;
                }
            }
            return;
        }
        const int16_t t = track(8, 2);
        if (!spike(a, p, t)) {
            return;
        }
        if (rel(a, t) <= kCloseBelow) {
            p = t;
            return;
        }
        const int i2 = near(p, 8);
        if (melpePitchMultipleDistance(p, t) <= kMultiple) {
            if (candidateWins(p, t, int32_t{corr(8, near(t, 8))} - corr(8, i2))) {
                p = t;
            }
            return;
        }
        // The track agrees with neither the anchor nor a multiple of the pitch, so the candidate
        // nearest the anchor is tried. If that is no near multiple of the pitch either, the result
        // is halfway between anchor and candidate.
        const int i3 = near(a, 8);
        const int16_t d = lagPitch(8, i3);
        if (melpePitchMultipleDistance(p, d) > kMultiple) {
            p = midpoint(a, d);
        } else if (candidateWins(p, d, int32_t{corr(8, i3)} - corr(8, i2))) {
            p = d;
        }
    }

    MelpeEncoderState& _s;
    MelpeHalfFrameClass* _h;
    MelpePitchCandidates600* _c;
    MelpeFrameParameters* _frames;
};

}  // namespace

int16_t melpeTrackPitch600(MelpePitchCandidates600* records, int s, int n)
{
    return melpeTrackPitch(records, s, n);
}

int melpeNearestCandidate600(int16_t pitch, const MelpePitchCandidates600& record)
{
    return melpeNearestCandidate(pitch, record);
}

void melpeRefinePitch600(MelpeEncoderState& state, MelpeFrameParameters* frames)
{
    Refinement(state, frames).run();
}
