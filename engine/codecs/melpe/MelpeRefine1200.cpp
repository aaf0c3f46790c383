/*
 * Refines the pitch and band voicing of three consecutive frames together, using half-frame
 * energies and pitch candidates on both sides of each frame. Control enters through
 * melpeRefineSuperframe1200, which runs one Refinement over the encoder state and edits the frames
 * in place. Pitch is settled in frame order, because each result becomes the anchor for the next
 * frame, and band patterns follow. The free functions supply the measures: relative pitch
 * distance, energy rise and fall, level smoothing and a tracker over candidate records. The last
 * three records, the anchor, the voiced run, the last pattern and the levels carry over, so
 * superframes must be processed in order.
 */
#include "engine/codecs/melpe/MelpeRefine1200.hpp"

#include "engine/codecs/melpe/MelpeBitstream1200.hpp"
#include "engine/codecs/melpe/MelpeQuantise2400.hpp"

#include <algorithm>

namespace
{

// Ratios are scaled so that 32768 stands for 1.0; 0.2 * 32768 is 6553.6, cut to 6553.
constexpr int16_t kNear = 6553;       // 0.2: a candidate matches a pitch
constexpr int16_t kClose = 4915;      // 0.15
// One below kClose, so "<= kCloseBelow" is a strict "< kClose" and "> kCloseBelow" includes kClose
// itself.
constexpr int16_t kCloseBelow = 4914;
constexpr int16_t kMultiple = 2620;   // 0.08
constexpr int16_t kTrackClose = 3276; // 0.1
constexpr int16_t kLevelBeta = 29491; // 0.9

int16_t whole(int16_t pitch)
{
    return static_cast<int16_t>(pitch & ~127);
}

int16_t midpoint(int16_t a, int16_t b)
{
    // Each half is shifted before the sum, so two large pitches cannot overflow 16 bits.
    return static_cast<int16_t>((a >> 1) + (b >> 1));
}

int16_t lagPitch(const MelpePitchCandidates1200& record, int j)
{
    // The product must fit 16 bits, which holds for lags up to 255 (255 * 128 = 32640).
    return static_cast<int16_t>(record.candidateLags[j] * 128);
}

// A jump of more than 5 samples away from the anchor and back.
bool spike(int16_t before, int16_t at, int16_t after)
{
    // The shift rounds down, so the two directions differ slightly: a rise of 5.5 samples gives 5
    // and does not count, while a fall of 5.5 gives -6 and does. For 50, 60, 51 samples the steps
    // are 10 and -9, which is a spike.
    const int l = static_cast<int16_t>(at - before) >> 7;
    const int m = static_cast<int16_t>(after - at) >> 7;
    return std::abs(l) > 5 && std::abs(m) > 5 && l * m < 0;
}

// The move to candidate c with correlation advantage dc, under the rule
// that a near multiple of the target needs a clear advantage to win.
bool candidateWins(int16_t target, int16_t c, int32_t dc)
{
    // A longer or equal lag must lead by more than about 0.2 in correlation, while a shorter one
    // wins even when it trails by as much as 0.2. This biases the choice towards the shorter of
    // two related lags.
    return (c >= target && dc > 6554) || (c < target && dc >= -6553);
}

// One pass over a superframe. It holds references and pointers only, so the state and frames must
// outlive it. Frames 0, 1 and 2 sit at records 2, 4 and 6; records 0 and 1 are history, and 7 and
// 8 look ahead of the last frame.
class Refinement
{
public:
    Refinement(MelpeEncoderState& state, MelpeFrameParameters* frames)
        : _s(state), _h(state.halfFrames1200), _c(state.candidates1200), _frames(frames)
    {
    }

    // Runs the steps in a fixed order. The pitches are references, so a correction to frame 0 is
    // already visible when frame 1 is judged, and likewise for frame 2.
    void run()
    {
        int16_t& p0 = _frames[0].pitch;
        int16_t& p1 = _frames[1].pitch;
        int16_t& p2 = _frames[2].pitch;
        const int16_t u0 = _frames[0].uvFlag;
        const int16_t u1 = _frames[1].uvFlag;
        const int16_t u2 = _frames[2].uvFlag;
        int16_t& anchor = _s.anchorPitch1200;
        int32_t& run = _s.voicedRun;

        // 1. The noise level follows pairs of silent half-frames.
        for (int k = 1; k <= 5; k += 2) {
            // The pairs are records 1-2, 3-4 and 5-6. Records 7 and 8 become 1 and 2 at the end of
            // the pass, so that pair is counted in the next superframe and not twice.
            if (_h[k].voicingClass == 3 && _h[k + 1].voicingClass == 3) {
                _s.noiseLevel = melpeSmoothLevel(_s.noiseLevel, kLevelBeta, _h[k + 1].logEnergy);
            }
        }

        // 2. Frames 0 and 1.
        if (u0 != 0) {
            anchor = whole(p0);
            run = 0;
            if (u1 == 0) {
                run = 1;
                if (melpeEnergyTransition(_h, 4) == 0) {
                    trackerCheckFrame1(p1, p2);
                }
            }
        } else {
            melpeCountVoicedFrame(run);
            if (u1 != 0) {
                // A lone voiced frame 0 before an unvoiced frame 1 keeps its analysis pitch, and
                // the run starts again from zero.
                run = 0;
            } else {
                // The run already counts frame 0 but not yet frame 1, and the anchor is still the
                // final pitch of the previous superframe.
                refineFrame0(p0, p1, p2, u2, run, anchor);
                melpeCountVoicedFrame(run);
                anchor = whole(p0);
                if (melpeEnergyTransition(_h, 4) == 1) {
                    // the end of a sound: the analysis pitch stands
                } else if (run <= 1 || melpeEnergyOnset(_h, 4) == 1) {
                    // With a run this short, or at an onset, the earlier pitch says little, so
                    // frame 1 is judged by the records that follow it.
                    trackerCheckFrame1(p1, p2);
                } else {
                    historyCheckFrame1(p1, p2, anchor);
                }
            }
        }
        // Set on every path, voiced or not, so frame 2 is compared with the refined pitch of frame
        // 1.
        anchor = whole(p1);

        // 7. Frame 2.
        if (u2 != 0) {
            run = 0;
        } else {
            melpeCountVoicedFrame(run);
            // Both look-ahead half-frames must be of class 0 and the energy must not be falling,
            // because the tracker for frame 2 relies on records 7 and 8.
            if (_h[7].voicingClass == 0 && _h[8].voicingClass == 0 && melpeEnergyTransition(_h, 6) == 0) {
                refineFrame2(p2, u1, run, anchor);
            }
        }

        // 8-10. Band patterns.
        int16_t pattern[3];
        for (int f = 0; f < 3; ++f) {
            int16_t bands[kMelpeBands];
            // The quantiser works on a copy, so the measured strengths stay in the frame for
            // smoothPatterns to read.
            melpeCopy(bands, _frames[f].bpvc, kMelpeBands);
            int16_t index = 0;
            const int16_t uv = melpeQuantizeVoicing(bands, index, kMelpeBands);
            // An unvoiced frame gets -1, which compares below each four-bit pattern.
            pattern[f] = uv != 0 ? int16_t{-1} : int16_t{melpeBpvcPattern1200[melpeBpvcCode1200[index & 15]]};
        }
        // Must run before the strengths are overwritten below and before the speech level is
        // updated, since it reads both.
        smoothPatterns(pattern);
        for (int f = 0; f < 3; ++f) {
            for (int b = 1; b < kMelpeBands; ++b) {
                // Band 1 is bit 3 and band 4 is bit 0, so pattern 12 turns on bands 1 and 2 only.
                // Band 0 is left as it was.
                _frames[f].bpvc[b] = (pattern[f] & (1 << (4 - b))) != 0 ? int16_t{16384} : int16_t{0};
            }
        }
        _s.previousPattern1200 = pattern[2];

        // 11. The speech level rises at once and falls slowly in voiced runs.
        for (int k = 2; k <= 6; k += 2) {
            const int16_t x = _h[k].logEnergy;
            // By now the run includes frame 2, and that final count decides the decay for all
            // three frames.
            if (run > 2) {
                _s.speechLevel = melpeSmoothLevel(_s.speechLevel, kLevelBeta, x);
            }
            _s.speechLevel = std::max(_s.speechLevel, x);
        }

        // 12. The last three records start the next superframe.
        for (int k = 0; k < 3; ++k) {
            // Record 6, the last frame's own, becomes record 0, and the two look-ahead records
            // become 1 and 2. Source and target do not overlap, so the copy order is free.
            _h[k] = _h[k + 6];
            _c[k] = _c[k + 6];
        }
        _s.previousUnvoiced1200 = u2;
        anchor = whole(p2);
    }

private:
    // Records s to s + n are read and their tracker costs overwritten; s + n must not pass 8.
    int16_t track(int s, int n) { return melpeTrackPitch1200(_c, s, n); }
    int near(int16_t pitch, int s) const { return melpeNearestCandidate1200(pitch, _c[s]); }
    int16_t corr(int s, int j) const { return _c[s].candidateCorrelations[j]; }

    // Changes p0 only when frames 1 and 2 are voiced too and the energy is not falling. A short
    // run or an onset is settled from the following frames; a longer run is compared with the
    // anchor.
    void refineFrame0(int16_t& p0, int16_t p1, int16_t p2, int16_t u2, int32_t run, int16_t anchor)
    {
        if (u2 != 0 || melpeEnergyTransition(_h, 2) == 1) {
            return;
        }
        if (run <= 1 || melpeEnergyOnset(_h, 2) == 1) {
            const int16_t c = track(2, 3);
            if (melpePitchRatio(p0, c) <= kClose) {
                return;
            }
            // The tracked pitch wins if frame 1 supports it. Failing that, frame 1's pitch is used
            // if frame 2 confirms it, and the tracked pitch is the last resort. A p0 that already
            // agrees with p1 survives the last two tests.
            if (melpePitchRatio(c, p1) <= kCloseBelow) {
                p0 = c;
            } else if (melpePitchRatio(p1, p2) <= kCloseBelow && melpePitchRatio(p0, p1) > kClose) {
                p0 = p1;
            } else if (melpePitchRatio(p0, p1) > kClose) {
                p0 = c;
            }
            return;
        }
        if (_s.previousUnvoiced1200 != 0) {
            return;
        }
        const int16_t a = anchor;
        if (spike(a, p0, p1)) {
            const int16_t c = track(2, 3);
            // If the tracked pitch fits neither neighbour, the midpoint of the two neighbours
            // replaces the spike.
            p0 = (melpePitchRatio(a, c) > kCloseBelow && melpePitchRatio(c, p1) > kNear) ? midpoint(a, p1) : c;
            return;
        }
        // When p1 and p2 have both left the anchor, the pitch is taken to have really moved, so p0
        // is only tested for being a double or triple of the anchor. Otherwise p0 is the odd one
        // out and a candidate near the anchor may replace it.
        if (melpePitchRatio(p0, a) <= kClose ||
            (melpePitchRatio(p1, a) > kCloseBelow && melpePitchRatio(p2, a) > kCloseBelow)) {
            doubleCheck(p0, a, 2);
            return;
        }
        candidateCheck(2, p0, a);
    }

    // A pitch near two or three times the anchor is taken back to the
    // longer track when that track agrees with the anchor.
    void doubleCheck(int16_t& p, int16_t a, int s)
    {
        // The multiples need 32 bits: an anchor of 100 samples is 12800, and three times that is
        // 38400. With an anchor of 40 samples, a pitch of 82 is 2/82 or 0.024 from the double, so
        // the tracker is consulted.
        if (melpePitchRatio32(p, 2 * int32_t{a}) <= kMultiple || melpePitchRatio32(p, 3 * int32_t{a}) <= kMultiple) {
            const int16_t c = track(s, 4);
            if (melpePitchRatio(c, a) <= kTrackClose) {
                p = c;
            }
        }
    }

    // Weighs the candidate that best matches the anchor against the one that best matches x.
    // Related lags go through candidateWins; for unrelated lags the anchor's candidate may be up
    // to 0.1 weaker and still win.
    void candidateCheck(int s, int16_t& x, int16_t a)
    {
        const int j = near(a, s);
        const int16_t c = lagPitch(_c[s], j);
        const int32_t dc = int32_t{corr(s, j)} - corr(s, near(x, s));
        if (melpePitchMultipleDistance(x, c) <= kMultiple) {
            if (candidateWins(x, c, dc)) {
                x = c;
            }
        } else if (dc >= -3276) {
            x = c;
        }
    }

    // Uses two tracks, g starting at frame 1 and h half a frame later. p1 stays if it agrees with
    // g; otherwise g is taken when p2 or h supports it, and h only when it agrees with p2 while p1
    // does not agree with h.
    void trackerCheckFrame1(int16_t& p1, int16_t p2)
    {
        const int16_t g = track(4, 3);
        if (melpePitchRatio(p1, g) <= kClose) {
            return;
        }
        if (melpePitchRatio(g, p2) <= kCloseBelow) {
            p1 = g;
            return;
        }
        const int16_t h = track(5, 3);
        if (melpePitchRatio(h, p2) > kCloseBelow) {
            if (melpePitchRatio(g, h) <= kCloseBelow) {
                p1 = g;
            }
            return;
        }
        if (melpePitchRatio(g, h) <= kCloseBelow) {
            p1 = g;
        } else if (melpePitchRatio(p1, h) > kClose) {
            p1 = h;
        }
    }

    // Used in an established run, where the anchor is a voiced pitch. A spike is replaced first;
    // then a p1 that strays while p2 or the tracked pitch stays near the anchor is pulled back;
    // anything else gets the double and triple test.
    void historyCheckFrame1(int16_t& p1, int16_t p2, int16_t a)
    {
        const int16_t m = track(4, 3);
        if (spike(a, p1, p2)) {
            p1 = (melpePitchRatio(a, m) > kCloseBelow && melpePitchRatio(m, p2) > kNear) ? midpoint(a, p2) : m;
            return;
        }
        if (melpePitchRatio(p1, a) > kClose &&
            (melpePitchRatio(p2, a) <= kCloseBelow || melpePitchRatio(m, a) <= kCloseBelow)) {
            if (melpePitchRatio(m, a) <= kCloseBelow) {
                p1 = m;
            } else {
                candidateCheck(4, p1, a);
            }
            return;
        }
        doubleCheck(p1, a, 4);
    }

    // No later frame exists in this superframe, so tracks from records 6 and 7 through the
    // look-ahead stand in for one.
    void refineFrame2(int16_t& p2, int16_t u1, int32_t run, int16_t a)
    {
        if (run <= 1 || melpeEnergyOnset(_h, 6) == 1) {
            const int16_t f = track(6, 2);
            if (melpePitchRatio(p2, f) > kClose) {
                const int16_t g = track(7, 1);
                if (melpePitchRatio(g, f) <= kCloseBelow) {
                    p2 = f;
                } else if (melpePitchRatio(p2, g) > kCloseBelow) {
                    p2 = g;
                }
            }
            return;
        }
        if (u1 != 0) {
            return;
        }
        const int16_t m = track(6, 2);
        // The tracked pitch plays the part of the following frame. Without a jump away and back,
        // p2 stands.
        if (!spike(a, p2, m)) {
            return;
        }
        if (melpePitchRatio(a, m) <= kCloseBelow) {
            p2 = m;
            return;
        }
        // The correlation behind the present p2 is the yardstick for both replacements below.
        const int16_t own = corr(6, near(p2, 6));
        if (melpePitchMultipleDistance(p2, m) <= kMultiple) {
            if (candidateWins(p2, m, int32_t{corr(6, near(m, 6))} - own)) {
                p2 = m;
            }
            return;
        }
        const int j = near(a, 6);
        const int16_t c = lagPitch(_c[6], j);
        if (melpePitchMultipleDistance(p2, c) <= kMultiple) {
            if (candidateWins(p2, c, int32_t{corr(6, j)} - own)) {
                p2 = c;
            }
        } else {
            // The anchor's candidate is unrelated to p2, so the result is placed halfway between
            // that candidate and the anchor.
            p2 = midpoint(a, c);
        }
    }

    // Evens out patterns between neighbouring frames, weighing energy against the speech level and
    // the measured strengths of bands 2 and 3. Patterns compare as numbers because lower bands
    // hold higher bits: 8 is band 1 alone, 12 adds band 2, and 13 or more adds higher ones.
    void smoothPatterns(int16_t* p)
    {
        const int16_t q = _s.previousPattern1200;
        const int32_t s = _s.speechLevel;
        const int32_t e2 = _h[2].logEnergy;
        const int32_t e4 = _h[4].logEnergy;
        const int32_t e6 = _h[6].logEnergy;
        const int16_t f0b2 = _frames[0].bpvc[2];
        const int16_t f0b3 = _frames[0].bpvc[3];
        const int16_t f1b2 = _frames[1].bpvc[2];
        const int16_t f1b3 = _frames[1].bpvc[3];

        enum class Step { entry, l1, l2, l3, l4, l5, l6 };
        Step step = Step::entry;
        // The steps only lead forward, in the order entry, l1, l5, l4, l2, l3, l6, with some
        // skipped, so the loop ends. A new transition must not lead back.
        while (step != Step::l6) {
            switch (step) {
            case Step::entry:
                if (q <= 8) {
                    if (q == 8 || p[1] > 7 || e2 >= s - 1024 || f0b3 > 11468) {
                        step = Step::l4;
                    } else if (p[0] > 12) {
                        // Frame 0 is quiet and both neighbours have low patterns, so its upper
                        // bands are dropped.
                        p[0] = 12;
                        step = Step::l3;
                    } else {
                        step = Step::l2;
                    }
                } else if (q <= 12) {
                    step = Step::l1;
                } else if (p[1] > 12) {
                    if (e2 < s - 1023 && (f0b2 <= 8192 || f0b3 <= 8192)) {
                        step = Step::l5;
                    } else if (p[0] > 11) {
                        step = Step::l4;
                    } else {
                        // Fills a gap between two full patterns: with q = 15, p[0] = 0, p[1] = 15
                        // and enough energy, p[0] becomes 12.
                        p[0] = 12;
                        step = Step::l3;
                    }
                } else {
                    step = Step::l1;
                }
                break;
            case Step::l1:
                step = (p[1] > 8 && (e2 >= s - 2047 || (f0b2 > 6554 && f0b3 > 6554))) ? Step::l5 : Step::l4;
                break;
            case Step::l5:
                if (p[0] < 8) {
                    p[0] = 8;
                    step = Step::l6;
                } else {
                    step = Step::l4;
                }
                break;
            case Step::l4:
                if (p[0] < 13) {
                    step = Step::l2;
                } else if (p[2] < 13) {
                    step = Step::l3;
                } else {
                    const bool strong = e4 >= s - 1023 || (f1b2 > 8192 && f1b3 > 8192);
                    // Frames 0 and 2 are both high, so frame 1 is raised between them, to 12 if it
                    // is loud or strongly voiced and to 8 if not. The maximum keeps it from being
                    // lowered.
                    p[1] = std::max<int16_t>(p[1], strong ? 12 : 8);
                    step = Step::l6;
                }
                break;
            case Step::l2:
                if (p[0] < 9) {
                    if (p[0] != 8 && p[2] < 8 && e4 < s - 1024 && f1b3 <= 11468 && p[1] > 12) {
                        p[1] = 12;
                    }
                    step = Step::l6;
                } else {
                    step = Step::l3;
                }
                break;
            case Step::l3:
                if (p[2] >= 9 && (e4 >= s - 2047 || (f1b2 >= 6555 && f1b3 >= 6555))) {
                    p[1] = std::max<int16_t>(p[1], 8);
                }
                step = Step::l6;
                break;
            case Step::l6:
                break;
            }
        }
        // Frame 2 has no later pattern to compare with, so it can only be raised, judged by the
        // already smoothed p[1] and the strengths of frame 1.
        if (e6 >= s - 613 && p[1] >= 13 && f1b2 > 8192 && f1b3 > 8192) {
            p[2] = std::max<int16_t>(p[2], 12);
        } else if (e6 >= s - 1023 && p[1] >= 9 && f1b2 >= 7274 && f1b3 >= 7274) {
            p[2] = std::max<int16_t>(p[2], 8);
        }
    }

    MelpeEncoderState& _s;
    MelpeHalfFrameClass* _h;
    MelpePitchCandidates1200* _c;
    MelpeFrameParameters* _frames;
};

}  // namespace

// The difference as a share of the larger pitch, so the argument order does not matter. Lags of 40
// and 50 samples give 1280 / 6400, or 0.2.
int16_t melpePitchRatio(int16_t a, int16_t b)
{
    const int16_t larger = std::max(a, b);
    return melpeDivide(melpeAbs(melpeSub(a, b)), larger);
}

int16_t melpePitchRatio32(int16_t a, int32_t b)
{
    int32_t larger = std::max<int32_t>(a, b);
    int32_t difference = b > a ? b - a : a - b;
    // Halving both terms together keeps their ratio while bringing them into 16 bits: 38400
    // becomes 19200.
    while (larger > kMelpeMax16) {
        larger >>= 1;
        difference >>= 1;
    }
    return melpeDivide(static_cast<int16_t>(difference), static_cast<int16_t>(larger));
}

// Distance from the longer pitch to the nearest whole multiple of the shorter, one times included,
// so nearly equal pitches also score low. A shorter pitch of zero or less gives the largest
// distance and avoids a division by zero.
int16_t melpePitchMultipleDistance(int16_t a, int16_t b)
{
    const int32_t s = std::min(a, b);
    const int32_t l = std::max(a, b);
    if (s <= 0) {
        return kMelpeMax16;
    }
    // Starts at the multiple above l and steps back if the one below is nearer. For 40 and 82
    // samples, m starts at 120; 82 is under 120 - 20, so m becomes 80 and the distance is 2/82.
    int32_t m = std::min<int32_t>((l / s + 1) * s, kMelpeMax16);
    if (l < m - (s >> 1)) {
        m -= s;
    }
    const int32_t distance = l > m ? l - m : m - l;
    return melpeDivide(static_cast<int16_t>(distance), static_cast<int16_t>(std::max(l, m)));
}

// Returns 1 when the energy around record k is falling as a sound ends, otherwise 0. It reads
// records k - 2 to k + 2, so with nine records k must lie between 2 and 6.
int16_t melpeEnergyTransition(const MelpeHalfFrameClass* records, int k)
{
    const int32_t a = records[k - 2].logEnergy, b = records[k - 1].logEnergy, c = records[k].logEnergy;
    const int32_t d = records[k + 1].logEnergy, e = records[k + 2].logEnergy;
    if (b - a <= 1023) {
        if (c - b >= 1024) {
            return 0;
        }
        if (d - c <= 1023) {
            // No step so far rises by 1024 or more, so a single drop of at least 2459 decides, and
            // e is not consulted.
            return (a - b < 2459 && b - c < 2459 && c - d < 2459) ? 0 : 1;
        }
    }
    if (c - b >= 614 || d - c >= 614) {
        return 0;
    }
    if (b - a <= 613 && (a - c >= 1639 || b - d >= 1639)) {
        return 1;
    }
    if (e - d >= 614) {
        return 0;
    }
    if (b - d >= 1639) {
        return 1;
    }
    return c - e > 1638 ? 1 : 0;
}

// The counterpart for rising energy, with the same limits on k. When the middle steps do not fall
// by 614 or more, a rise above 1638 across two steps is enough; otherwise one step must rise by
// more than 2458.
int16_t melpeEnergyOnset(const MelpeHalfFrameClass* records, int k)
{
    const int32_t a = records[k - 2].logEnergy, b = records[k - 1].logEnergy, c = records[k].logEnergy;
    const int32_t d = records[k + 1].logEnergy, e = records[k + 2].logEnergy;
    if (b - c < 614 && c - d < 614) {
        const bool early = a - b < 614 && (c - a > 1638 || d - b > 1638);
        const bool late = d - e < 614 && (d - b > 1638 || e - c > 1638);
        return (early || late) ? 1 : 0;
    }
    if (a - b >= 1024 || b - c >= 1024 || c - d >= 1024) {
        return 0;
    }
    return (b - a > 2458 || c - b > 2458 || d - c > 2458) ? 1 : 0;
}

// Averages energies rather than their logarithms: the result is level + log10(beta + (1 - beta) *
// 10^(x - level)). When one term dwarfs the other, the small one is dropped.
int16_t melpeSmoothLevel(int16_t level, int16_t beta, int16_t x)
{
    const int32_t d = (x >> 1) - (level >> 1);
    if (d < -1024) {
        return melpeSaturate(level + (melpeLog10(beta, 15) >> 1));
    }
    if (d > 3072) {
        return melpeSaturate(x + (melpeLog10(static_cast<int16_t>(kMelpeMax16 - beta), 15) >> 1));
    }
    // The early returns keep d between -1024 and 3072, so 4 * d fits 16 bits. The sum below has 5
    // fractional bits, with 32 standing for 1.
    const int32_t p = melpePow10(static_cast<int16_t>(4 * d), 5);
    const int32_t q = (((kMelpeMax16 - beta) * p) >> 15) + ((32 * int32_t{beta}) >> 15);
    return melpeSaturate(level + (melpeLog10(melpeSaturate(q), 5) >> 1));
}

// Works backwards from record s + n so that each cost already includes the path after it. A
// candidate is linked only to its nearest match in the next record, not to each candidate there.
// The cheapest start at record s gives the pitch, and the lower index wins a tie.
template <int K>
int16_t melpeTrackPitch(MelpePitchCandidates<K>* records, int s, int n)
{
    MelpePitchCandidates<K>& last = records[s + n];
    for (int j = 0; j < K; ++j) {
        last.trackerCosts[j] = static_cast<int16_t>(((kMelpeMax16 - last.candidateCorrelations[j]) * 3200) >> 15);
    }
    for (int t = s + n - 1; t >= s; --t) {
        MelpePitchCandidates<K>& here = records[t];
        const MelpePitchCandidates<K>& next = records[t + 1];
        for (int j = 0; j < K; ++j) {
            const auto g = static_cast<int16_t>(here.candidateLags[j] * 128);
            const int l = melpeNearestCandidate(g, next);
            // The terms share a scale of 2^15. After the shift, one sample of lag change costs 32,
            // as much as 0.01 of correlation, so a jump of 10 samples must gain 0.1 to pay off.
            const int64_t cost = (int64_t{std::abs(here.candidateLags[j] - next.candidateLags[l])} << 20) +
                                 int64_t{kMelpeMax16 - here.candidateCorrelations[j]} * 3200 +
                                 (int64_t{next.trackerCosts[l]} << 15);
            here.trackerCosts[j] = melpeSaturate(static_cast<int32_t>(std::min<int64_t>(cost >> 15, kMelpeMax16)));
        }
    }
    int best = 0;
    for (int j = 1; j < K; ++j) {
        if (records[s].trackerCosts[j] < records[s].trackerCosts[best]) {
            best = j;
        }
    }
    return static_cast<int16_t>(records[s].candidateLags[best] * 128);
}

// Takes the strongest candidate within 0.2 of the pitch, not the closest: for 50 samples, a lag of
// 55 beats 49 if its correlation is higher. If none is that near, the smallest absolute distance
// decides, so the index is valid in either case.
template <int K>
int melpeNearestCandidate(int16_t pitch, const MelpePitchCandidates<K>& record)
{
    auto lagPitchOf = [&](int j) { return static_cast<int16_t>(record.candidateLags[j] * 128); };
    int best = -1;
    for (int j = 0; j < K; ++j) {
        if (melpePitchRatio(lagPitchOf(j), pitch) <= kNear &&
            (best < 0 || record.candidateCorrelations[j] > record.candidateCorrelations[best])) {
            best = j;
        }
    }
    if (best >= 0) {
        return best;
    }
    best = 0;
    for (int j = 1; j < K; ++j) {
        if (std::abs(lagPitchOf(j) - pitch) < std::abs(lagPitchOf(best) - pitch)) {
            best = j;
        }
    }
    return best;
}

// The template bodies live in this source file, so each record size used elsewhere needs its
// instantiation here.
template int16_t melpeTrackPitch<8>(MelpePitchCandidates<8>* records, int s, int n);
template int16_t melpeTrackPitch<10>(MelpePitchCandidates<10>* records, int s, int n);
template int melpeNearestCandidate<8>(int16_t pitch, const MelpePitchCandidates<8>& record);
template int melpeNearestCandidate<10>(int16_t pitch, const MelpePitchCandidates<10>& record);

int16_t melpeTrackPitch1200(MelpePitchCandidates1200* records, int s, int n)
{
    return melpeTrackPitch(records, s, n);
}

int melpeNearestCandidate1200(int16_t pitch, const MelpePitchCandidates1200& record)
{
    return melpeNearestCandidate(pitch, record);
}

// Expects three frames and nine filled records. Call it once per superframe: it moves records 6 to
// 8 to the front, and a second call on the same data would treat them as history.
void melpeRefineSuperframe1200(MelpeEncoderState& state, MelpeFrameParameters* frames)
{
    Refinement(state, frames).run();
}
