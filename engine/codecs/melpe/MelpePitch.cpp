#include "engine/codecs/melpe/MelpePitch.hpp"

#include "engine/codecs/melpe/MelpeSimd.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>

const MelpeIirRow melpeIirRows[19] = {
    {285, 567, 283, 13772, -6715},     {245, 491, 245, 11913, -4703},    {227, 455, 228, 11051, -3770},
    {5001, -10001, 5001, 14036, -7108}, {429, 857, 429, 10624, -6408},    {1359, 0, -1359, 11585, -5474},
    {4470, -8941, 4470, 9687, -6002},   {1624, 3248, 1624, 645, -5339},   {2399, 0, -2399, 4799, -3393},
    {4470, 8941, 4470, -9687, -6002},   {1624, -3248, 1624, -645, -5339}, {2399, 0, -2399, -4799, -3393},
    {1020, -2028, 1008, -9793, -5657},  {795, -1599, 805, -7723, -2731},  {713, -1426, 713, -6883, -1543},
    {0, 0, 0, 0, 0},                    {713, 1426, 713, 6884, -1543},    {798, 1600, 801, 7723, -2731},
    {1016, 2028, 1012, 9793, -5657},
};

namespace
{

constexpr int kSearchLength = 160;

int64_t isqrt(int64_t v)
{
    return v <= 0 ? 0 : static_cast<int64_t>(melpeFloorSqrt(static_cast<uint64_t>(v)));
}

// ab / sqrt(ea eb) as the square ratio in Q28.  The searches compare these
// squares, so no square root is needed until a correlation is reported; the
// 128-bit intermediate keeps full precision whatever the window's level.
int64_t squaredCorrelationQ28(int64_t ab, int64_t ea, int64_t eb)
{
    if (ab <= 0 || ea <= 0 || eb <= 0) {
        return 0;
    }
    const __int128 num = static_cast<__int128>(ab) * ab;
    const __int128 q = (num << 28) / (static_cast<__int128>(ea) * eb);
    return q > (__int128{1} << 28) ? (int64_t{1} << 28) : static_cast<int64_t>(q);
}

int16_t correlationQ14(int64_t squareQ28)
{
    return static_cast<int16_t>(std::min<int64_t>(16384, isqrt(squareQ28)));
}

int windowStart(int lag, int length)
{
    return -((lag + length) / 2);
}

// Energies of any stretch of the window c[-160..160] from running sums of
// squares: exact, and one pass instead of two per lag of a search.
class WindowEnergies
{
public:
    explicit WindowEnergies(const int16_t* c) : _first(c - kMelpePitchCentre)
    {
        _squares[0] = 0;
        for (int i = 0; i < kMelpePitchWindow; ++i) {
            _squares[i + 1] = _squares[i] + int32_t{_first[i]} * _first[i];
        }
    }

    int64_t of(const int16_t* start, int length) const
    {
        const long offset = start - _first;
        return _squares[offset + length] - _squares[offset];
    }

private:
    const int16_t* _first;
    int64_t _squares[kMelpePitchWindow + 1];
};

// Shift that brings the largest magnitude below 2^15.
int reduceShift(std::initializer_list<int64_t> values)
{
    int64_t largest = 0;
    for (int64_t v : values) {
        largest = std::max(largest, v < 0 ? -v : v);
    }
    int shift = 0;
    while ((largest >> shift) >= 32768) {
        ++shift;
    }
    return shift;
}

}  // namespace

namespace
{

// One section's step on one sample, the arithmetic of melpeIirSection.
struct IirStage
{
    int32_t b0, b1, b2, a1, a2;
    int16_t x2, x1, y2, y1;

    IirStage(const MelpeIirRow& row, const int16_t* delays)
        : b0(row.b0), b1(row.b1), b2(row.b2), a1(row.a1), a2(row.a2), x2(delays[0]), x1(delays[1]),
          y2(delays[2]), y1(delays[3])
    {
    }

    [[gnu::always_inline]] int16_t step(int16_t in)
    {
        const int64_t acc = int64_t{b0} * in + int64_t{b1} * x1 + int64_t{b2} * x2 + int64_t{a1} * y1 +
                            int64_t{a2} * y2 + 4096;
        const int16_t out = melpeSaturate(melpeSaturateLong(acc >> 13));
        x2 = x1;
        x1 = in;
        y2 = y1;
        y1 = out;
        return out;
    }

    void store(int16_t* delays) const
    {
        delays[0] = x2;
        delays[1] = x1;
        delays[2] = y2;
        delays[3] = y1;
    }
};

}  // namespace

void melpeIirSection(int16_t* x, int n, const MelpeIirRow& row, int16_t* delays)
{
    IirStage stage(row, delays);
    for (int i = 0; i < n; ++i) {
        x[i] = stage.step(x[i]);
    }
    stage.store(delays);
}

void melpeIirCascade(int16_t* x, int n, int firstRow, int16_t (*delays)[4])
{
    // All three sections advance sample by sample in one loop: each
    // section's feedback is a chain of dependent multiplies, and running
    // the three chains side by side lets them overlap instead of paying
    // each chain's latency in turn.  Per section the arithmetic and its
    // order are those of melpeIirSection.
    IirStage first(melpeIirRows[firstRow], delays[0]);
    IirStage second(melpeIirRows[firstRow + 1], delays[1]);
    IirStage third(melpeIirRows[firstRow + 2], delays[2]);
    for (int i = 0; i < n; ++i) {
        x[i] = third.step(second.step(first.step(x[i])));
    }
    first.store(delays[0]);
    second.store(delays[1]);
    third.store(delays[2]);
}

#if defined(__SSE2__)

namespace
{

// One section of several filters at once, one filter per 16-bit lane
// (unused lanes have zero coefficients and stay silent).  The products pair up for the
// multiply-add instruction: (x[n], x[n-1]) with (b0, b1), (x[n-2], y[n-1])
// with (b2, a1) and (y[n-2], 1) with (a2, 4096).  The sum is exact in 32
// bits: the largest row's coefficient magnitudes add up to 41147, so no
// input of 16 bits brings it near 2^31; the saturating pack is then the
// clamp of melpeIirSection.
class SectionLanes
{
public:
    // Lane l runs section rows[l] from delays[l] = (x[n-2], x[n-1], y[n-2],
    // y[n-1]); lanes 0..lanes-1 of at most eight.
    SectionLanes(int lanes, const MelpeIirRow* const* rows, const int16_t* const* delays)
    {
        alignas(16) int16_t pairs[3][16] = {};
        alignas(16) int16_t state[4][8] = {};
        for (int lane = 0; lane < lanes; ++lane) {
            const MelpeIirRow& row = *rows[lane];
            const int16_t take[3][2] = {{row.b0, row.b1}, {row.b2, row.a1}, {row.a2, 4096}};
            for (int k = 0; k < 3; ++k) {
                pairs[k][2 * lane] = take[k][0];
                pairs[k][2 * lane + 1] = take[k][1];
            }
            for (int d = 0; d < 4; ++d) {
                state[d][lane] = delays[lane][d];
            }
        }
        for (int k = 0; k < 3; ++k) {
            _lowPairs[k] = _mm_load_si128(reinterpret_cast<const __m128i*>(pairs[k]));
            _highPairs[k] = _mm_load_si128(reinterpret_cast<const __m128i*>(pairs[k] + 8));
        }
        _x2 = _mm_load_si128(reinterpret_cast<const __m128i*>(state[0]));
        _x1 = _mm_load_si128(reinterpret_cast<const __m128i*>(state[1]));
        _y2 = _mm_load_si128(reinterpret_cast<const __m128i*>(state[2]));
        _y1 = _mm_load_si128(reinterpret_cast<const __m128i*>(state[3]));
    }

    [[gnu::always_inline]] __m128i step(__m128i in)
    {
        const __m128i ones = _mm_set1_epi16(1);
        const __m128i low = _mm_add_epi32(
            _mm_add_epi32(_mm_madd_epi16(_mm_unpacklo_epi16(in, _x1), _lowPairs[0]),
                          _mm_madd_epi16(_mm_unpacklo_epi16(_x2, _y1), _lowPairs[1])),
            _mm_madd_epi16(_mm_unpacklo_epi16(_y2, ones), _lowPairs[2]));
        const __m128i high = _mm_add_epi32(
            _mm_add_epi32(_mm_madd_epi16(_mm_unpackhi_epi16(in, _x1), _highPairs[0]),
                          _mm_madd_epi16(_mm_unpackhi_epi16(_x2, _y1), _highPairs[1])),
            _mm_madd_epi16(_mm_unpackhi_epi16(_y2, ones), _highPairs[2]));
        const __m128i out = _mm_packs_epi32(_mm_srai_epi32(low, 13), _mm_srai_epi32(high, 13));
        _x2 = _x1;
        _x1 = in;
        _y2 = _y1;
        _y1 = out;
        return out;
    }

    void store(int lanes, int16_t* const* delays) const
    {
        alignas(16) int16_t state[4][8];
        _mm_store_si128(reinterpret_cast<__m128i*>(state[0]), _x2);
        _mm_store_si128(reinterpret_cast<__m128i*>(state[1]), _x1);
        _mm_store_si128(reinterpret_cast<__m128i*>(state[2]), _y2);
        _mm_store_si128(reinterpret_cast<__m128i*>(state[3]), _y1);
        for (int lane = 0; lane < lanes; ++lane) {
            for (int d = 0; d < 4; ++d) {
                delays[lane][d] = state[d][lane];
            }
        }
    }

private:
    __m128i _lowPairs[3];
    __m128i _highPairs[3];
    __m128i _x2, _x1, _y2, _y1;
};

// The three sections of a cascade, one filter per lane: lane l's section
// k runs rows[l] + k from delays[l][k].
class CascadeLanes
{
public:
    CascadeLanes(int lanes, const MelpeIirRow* const* rows, int16_t (*const* delays)[4])
        : _first(lanes, sectionRows(lanes, rows, 0).data(), sectionDelays(lanes, delays, 0).data()),
          _second(lanes, sectionRows(lanes, rows, 1).data(), sectionDelays(lanes, delays, 1).data()),
          _third(lanes, sectionRows(lanes, rows, 2).data(), sectionDelays(lanes, delays, 2).data())
    {
    }

    [[gnu::always_inline]] __m128i step(__m128i in) { return _third.step(_second.step(_first.step(in))); }

    void store(int lanes, int16_t (*const* delays)[4]) const
    {
        _first.store(lanes, sectionDelays(lanes, delays, 0).data());
        _second.store(lanes, sectionDelays(lanes, delays, 1).data());
        _third.store(lanes, sectionDelays(lanes, delays, 2).data());
    }

private:
    static std::array<const MelpeIirRow*, 8> sectionRows(int lanes, const MelpeIirRow* const* rows, int k)
    {
        std::array<const MelpeIirRow*, 8> out{};
        for (int lane = 0; lane < lanes; ++lane) {
            out[static_cast<size_t>(lane)] = rows[lane] + k;
        }
        return out;
    }

    static std::array<int16_t*, 8> sectionDelays(int lanes, int16_t (*const* delays)[4], int k)
    {
        std::array<int16_t*, 8> out{};
        for (int lane = 0; lane < lanes; ++lane) {
            out[static_cast<size_t>(lane)] = delays[lane][k];
        }
        return out;
    }

    SectionLanes _first;
    SectionLanes _second;
    SectionLanes _third;
};

}  // namespace

void melpeBandFilters(const int16_t* input, int n, int16_t* const* out, int16_t (*delays)[3][4])
{
    // Each band's cascade is a chain of dependent multiplies from sample to
    // sample; the five chains run side by side in the lanes, so one pass
    // costs about what one band cost alone.
    const MelpeIirRow* rows[kMelpeBands];
    int16_t(*bandDelays[kMelpeBands])[4];
    for (int band = 0; band < kMelpeBands; ++band) {
        rows[band] = &melpeIirRows[3 * band];
        bandDelays[band] = delays[band];
    }
    CascadeLanes bands(kMelpeBands, rows, bandDelays);
    for (int i = 0; i < n; ++i) {
        const __m128i y = bands.step(_mm_set1_epi16(input[i]));
        out[0][i] = static_cast<int16_t>(_mm_extract_epi16(y, 0));
        out[1][i] = static_cast<int16_t>(_mm_extract_epi16(y, 1));
        out[2][i] = static_cast<int16_t>(_mm_extract_epi16(y, 2));
        out[3][i] = static_cast<int16_t>(_mm_extract_epi16(y, 3));
        out[4][i] = static_cast<int16_t>(_mm_extract_epi16(y, 4));
    }
    bands.store(kMelpeBands, bandDelays);
}

void melpeIirWindowPair(int16_t* first, int16_t (*firstDelays)[4], int16_t* second, int16_t (*secondDelays)[4],
                        int firstRow)
{
    // The two windows' cascades side by side, as the voicing bands run.
    const MelpeIirRow* rows[2] = {&melpeIirRows[firstRow], &melpeIirRows[firstRow]};
    int16_t(*delays[2])[4] = {firstDelays, secondDelays};
    CascadeLanes pair(2, rows, delays);
    auto step = [&](int i) {
        const __m128i in = _mm_insert_epi16(_mm_cvtsi32_si128(static_cast<uint16_t>(first[i])), second[i], 1);
        const __m128i y = pair.step(in);
        first[i] = static_cast<int16_t>(_mm_extract_epi16(y, 0));
        second[i] = static_cast<int16_t>(_mm_extract_epi16(y, 1));
    };
    int i = 0;
    for (; i < kMelpeFrameSamples; ++i) {
        step(i);
    }
    // The look-ahead goes on from the delays of the frame without changing them.
    pair.store(2, delays);
    for (; i < kMelpePitchWindow; ++i) {
        step(i);
    }
}

#else

void melpeBandFilters(const int16_t* input, int n, int16_t* const* out, int16_t (*delays)[3][4])
{
    for (int band = 0; band < kMelpeBands; ++band) {
        melpeCopy(out[band], input, n);
        melpeIirCascade(out[band], n, 3 * band, delays[band]);
    }
}

void melpeIirWindowPair(int16_t* first, int16_t (*firstDelays)[4], int16_t* second, int16_t (*secondDelays)[4],
                        int firstRow)
{
    melpeIirWindow(first, firstRow, firstDelays);
    melpeIirWindow(second, firstRow, secondDelays);
}

#endif

void melpeIirWindow(int16_t* x, int firstRow, int16_t (*delays)[4])
{
    melpeIirCascade(x, kMelpeFrameSamples, firstRow, delays);
    int16_t lookAhead[3][4];
    for (int k = 0; k < 3; ++k) {
        melpeCopy(lookAhead[k], delays[k], 4);
    }
    melpeIirCascade(x + kMelpeFrameSamples, kMelpePitchWindow - kMelpeFrameSamples, firstRow, lookAhead);
}

int melpeScalePitchWindow(int16_t* x)
{
    const int64_t energy = melpeEnergy64(x, kMelpePitchWindow);
    int base = 0;
    int32_t reduced = 0;
    if (energy > (int64_t{1} << 30) - 1) {
        base = 5;
        int64_t sum = 0;
        for (int i = 0; i < kMelpePitchWindow; ++i) {
            const int32_t v = x[i] >> 5;
            sum += v * v;
        }
        reduced = melpeSaturateLong(sum);
    } else {
        reduced = static_cast<int32_t>(energy);
    }
    const int shift = base - melpeNormLong(melpeShlLong(reduced, 1)) / 2;
    melpeShiftSat(x, x, shift, kMelpePitchWindow);
    return shift;
}

uint32_t melpeFloorSqrt(uint64_t v)
{
    // The double root of an integer below 2^52 is within one of the floor
    // (its conversion is exact and the root correctly rounded); the exact
    // squares settle which, with no branch on each bit of the root.
    auto root = static_cast<uint64_t>(std::sqrt(static_cast<double>(v)));
    if (root * root > v) {
        --root;
    } else if ((root + 1) * (root + 1) <= v) {
        ++root;
    }
    return static_cast<uint32_t>(root);
}

int64_t melpeDot64(const int16_t* x, const int16_t* y, int n)
{
    int64_t sum = 0;
    int i = 0;
#if defined(__SSE2__)
    MelpeSum64 sums;
    for (; i + 16 <= n; i += 16) {
        sums.add(melpeLoad8(x + i), melpeLoad8(y + i));
        sums.add(melpeLoad8(x + i + 8), melpeLoad8(y + i + 8));
    }
    if (i + 8 <= n) {
        sums.add(melpeLoad8(x + i), melpeLoad8(y + i));
        i += 8;
    }
    sum = sums.total();
#endif
    for (; i < n; ++i) {
        sum += int32_t{x[i]} * y[i];
    }
    return sum;
}

int32_t melpeCorrelation(const int16_t* x, const int16_t* y, int n)
{
    return melpeSaturateLong(2 * melpeDot64(x, y, n));
}

int64_t melpeEnergy64(const int16_t* x, int n)
{
    return melpeDot64(x, x, n);
}

int32_t melpeDotProduct(const int16_t* x, const int16_t* y, int n)
{
    uint32_t sum = 0;  // wraps as the 32-bit accumulator it stands for
    for (int i = 0; i < n; ++i) {
        sum += static_cast<uint32_t>(int32_t{x[i]} * y[i]);
    }
    return static_cast<int32_t>(sum);
}

void melpeCopyWords32(int32_t* dst, const int32_t* src, int n)
{
    for (int i = 0; i < n; ++i) {
        dst[i] = src[i];
    }
}

void melpeOpenLoopCorrelations(const int16_t* c, int32_t* out)
{
    for (int lag = 160; lag >= 40; --lag) {
        const int16_t* a = c + windowStart(lag, kSearchLength);
        out[160 - lag] = melpeSaturateLong(melpeDot64(a, a + lag, kSearchLength));
    }
}

int16_t melpeSqrt32(int32_t v)
{
    return static_cast<int16_t>(std::min<int64_t>(32767, isqrt(v)));
}

int melpeIntegerPitchSearch(const int16_t* c, int16_t& correlation, int lower, int upper, int length)
{
    const WindowEnergies energies(c);
    auto energy = [&](const int16_t* start) { return energies.of(start, length); };
    int best = lower;
    int64_t bestSquare = 0;
    for (int lag = upper; lag >= lower; --lag) {
        const int16_t* a = c + windowStart(lag, length);
        const int16_t* b = a + lag;
        const int64_t square = squaredCorrelationQ28(melpeDot64(a, b, length), energy(a), energy(b));
        // Strictly better only: on equal values the longer lag, seen first, stays.
        if (square > bestSquare) {
            bestSquare = square;
            best = lag;
        }
    }
    correlation = correlationQ14(bestSquare);
    return best;
}

int melpeOpenLoopPitch(const int16_t* c)
{
    int32_t cross[121];
    melpeOpenLoopCorrelations(c, cross);
    const WindowEnergies energies(c);
    auto energy = [&](const int16_t* start) { return energies.of(start, kSearchLength); };
    int best = 40;
    int64_t bestSquare = 0;
    for (int lag = 160; lag >= 40; --lag) {
        const int16_t* a = c + windowStart(lag, kSearchLength);
        const int64_t square = squaredCorrelationQ28(cross[160 - lag], energy(a), energy(a + lag));
        if (square > bestSquare) {  // ties keep the longer lag
            bestSquare = square;
            best = lag;
        }
    }
    return best;
}

int16_t melpeFractionalPitch(const int16_t* c, int16_t& correlation, int16_t pitch, int range)
{
    if (range > 0) {
        const int p = (pitch + 64) >> 7;
        const int lower = std::max({p - range, 20, p / 2 + p / 4});
        const int upper = std::min(p + range, 160);
        int16_t unused = 0;
        pitch = static_cast<int16_t>(128 * melpeIntegerPitchSearch(c, unused, lower, upper, std::max(160, p)));
    }
    int lag = std::min((pitch + 64) >> 7, 159);
    const int16_t* a = c + windowStart(lag, kSearchLength);
    // Every product the interpolation may need, for the lag and for the
    // one below it (integer sums, so how they are formed changes nothing):
    // the energies of the three shifted windows differ by one sample at
    // each end.
    const int16_t* below = a + lag - 1;
    auto square = [](int16_t v) { return int64_t{int32_t{v} * v}; };
    const int64_t c00 = melpeDot64(a, a, kSearchLength);
    int64_t c0Tm1 = melpeDot64(a, below, kSearchLength);
    int64_t c0T = melpeDot64(a, below + 1, kSearchLength);
    int64_t c0T1 = melpeDot64(a, below + 2, kSearchLength);
    const int64_t eBelow = melpeDot64(below, below, kSearchLength);
    const int64_t eAt = eBelow - square(below[0]) + square(below[kSearchLength]);
    const int64_t eAbove = eAt - square(below[1]) + square(below[kSearchLength + 1]);
    const int64_t xBelow = melpeDot64(below, below + 1, kSearchLength);
    const int64_t xAbove = melpeDot64(below + 1, below + 2, kSearchLength);
    int64_t cTT = eAt;
    int64_t cTT1 = xAbove;
    int64_t cT1T1 = eAbove;
    if (c0Tm1 > c0T1) {
        --lag;
        c0T1 = c0T;
        c0T = c0Tm1;
        cTT = eBelow;
        cTT1 = xBelow;
        cT1T1 = eAt;
    }

    // Terms cut to 16 bits with one shift, so their products stay exact in 64.
    const int s = reduceShift({c00, c0T, c0T1, cTT, cTT1, cT1T1});
    const int64_t r00 = c00 >> s, r0T = c0T >> s, r0T1 = c0T1 >> s, rTT = cTT >> s, rTT1 = cTT1 >> s,
                  rT1T1 = cT1T1 >> s;

    const int64_t num = r0T1 * rTT - r0T * rTT1;
    const int64_t den = r0T1 * (rTT - rTT1) + r0T * (rT1T1 - rTT1);
    int64_t frac = 0;  // Q13
    if (den == 0) {
        frac = 4096;
    } else if (std::llabs(num) > 4 * std::llabs(den)) {
        frac = ((num < 0) != (den < 0)) ? -8192 : 16384;
    } else {
        frac = std::clamp<int64_t>(num * 8192 / den, -8192, 16384);
    }
    int32_t refined = 128 * lag + static_cast<int32_t>(frac >> 6);
    if (refined < kMelpeMinPitchQ7 || refined > kMelpeMaxPitchQ7) {
        refined = std::clamp<int32_t>(refined, kMelpeMinPitchQ7, kMelpeMaxPitchQ7);
        frac = int64_t{refined - 128 * lag} << 6;
    }

    // (f1 c0T + frac c0T1) / sqrt(c00 (f1^2 cTT + 2 frac f1 cTT1 + frac^2 cT1T1)),
    // f1 = 1 - frac: both sides carry the same Q13 factor, which cancels.
    const int64_t f1 = 8192 - frac;
    const int64_t numC = f1 * r0T + frac * r0T1;
    const int64_t interpolatedEnergy = f1 * f1 * rTT + 2 * frac * f1 * rTT1 + frac * frac * rT1T1;
    correlation = correlationQ14(squaredCorrelationQ28(numC, r00, interpolatedEnergy));
    return static_cast<int16_t>(refined);
}

namespace
{

// The envelope filter over several bands' windows, sample by sample across
// the bands: each band's recursion waits on its last output, so the bands
// fill each other's waits.  The sum is exact in 32 bits (at most about
// 1.6 10^9 for 16-bit operands).
template <int Bands>
void envelopes(int16_t* const* x, const int16_t* previousInputs, int16_t (*delays)[2])
{
    int32_t y2[Bands], y1[Bands], previous[Bands];
    for (int b = 0; b < Bands; ++b) {
        y2[b] = delays[b][0];
        y1[b] = delays[b][1];
        previous[b] = melpeAbs(previousInputs[b]);
    }
    for (int n = 0; n < kMelpePitchWindow; ++n) {
        for (int b = 0; b < Bands; ++b) {
            const int32_t current = melpeAbs(x[b][n]);
            const int32_t acc = 1024 * (current - previous[b]) + 31565 * y1[b] - 15415 * y2[b] + 8192;
            const int16_t y = melpeSaturate(acc >> 14);
            previous[b] = current;
            y2[b] = y1[b];
            y1[b] = y;
            x[b][n] = y;
        }
    }
    for (int b = 0; b < Bands; ++b) {
        delays[b][0] = static_cast<int16_t>(y2[b]);
        delays[b][1] = static_cast<int16_t>(y1[b]);
    }
}

}  // namespace

void melpeEnvelope(int16_t* x, int16_t previousInput, int16_t* delays)
{
    int16_t pair[1][2] = {{delays[0], delays[1]}};
    envelopes<1>(&x, &previousInput, pair);
    delays[0] = pair[0][0];
    delays[1] = pair[0][1];
}

void melpeBandpassVoicing(MelpeEncoderState& state, const int16_t* frameEnd, int16_t* bpvc, int16_t& subframePitch)
{
    int16_t buffers[kMelpeBands][kMelpePitchWindow];
    int16_t* windows[kMelpeBands];
    int16_t* filtered[kMelpeBands];
    for (int band = 0; band < kMelpeBands; ++band) {
        windows[band] = buffers[band];
        filtered[band] = buffers[band] + kMelpeBandHistory;
        melpeCopy(buffers[band], state.bandHistory[band], kMelpeBandHistory);
    }
    melpeBandFilters(frameEnd - 19, kMelpeFrameSamples, filtered, state.bandFilterState);
    int scales[kMelpeBands];
    for (int band = 0; band < kMelpeBands; ++band) {
        melpeCopy(state.bandHistory[band], buffers[band] + kMelpeFrameSamples, kMelpeBandHistory);
        scales[band] = melpeScalePitchWindow(buffers[band]);
    }

    int16_t* centre = buffers[0] + kMelpePitchCentre;
    subframePitch = melpeFractionalPitch(centre, bpvc[0], state.openLoopPitch[0], 5);
    int16_t r = 0;
    const int16_t t = melpeFractionalPitch(centre, r, state.openLoopPitch[1], 5);
    if (r > bpvc[0]) {
        subframePitch = t;
        bpvc[0] = r;
    }

    // Bands 1..4 also correlate their envelopes.  The envelope memories are
    // kept unscaled, so each frame's scale may differ.
    constexpr int kEnvelopeBands = kMelpeBands - 1;
    int16_t previousInputs[kEnvelopeBands];
    int16_t delays[kEnvelopeBands][2];
    for (int band = 1; band < kMelpeBands; ++band) {
        int16_t* buffer = buffers[band];
        const auto s = static_cast<int16_t>(scales[band]);
        melpeFractionalPitch(buffer + kMelpePitchCentre, bpvc[band], subframePitch, 0);
        const int16_t* envelope = state.envelopeState[band - 1];
        delays[band - 1][0] = melpeShr(envelope[0], s);
        delays[band - 1][1] = melpeShr(envelope[1], s);
        previousInputs[band - 1] = melpeShr(state.envelopeInput[band - 1], s);
        state.envelopeInput[band - 1] = melpeShl(buffer[kMelpeFrameSamples - 1], s);
    }
    envelopes<kEnvelopeBands>(windows + 1, previousInputs, delays);
    for (int band = 1; band < kMelpeBands; ++band) {
        int16_t* buffer = buffers[band];
        const auto s = static_cast<int16_t>(scales[band]);
        int16_t* envelope = state.envelopeState[band - 1];
        envelope[0] = melpeShl(buffer[kMelpeFrameSamples - 2], s);
        envelope[1] = melpeShl(buffer[kMelpeFrameSamples - 1], s);

        melpeScalePitchWindow(buffer);
        int16_t correlation = 0;
        melpeFractionalPitch(buffer + kMelpePitchCentre, correlation, subframePitch, 0);
        correlation = melpeSub(correlation, 1638);
        if (correlation > bpvc[band]) {
            bpvc[band] = correlation;
        }
    }
}

namespace
{

// Lowers correlation to that of the smallest multiple of a pitch under 30
// samples that reaches 30, which exposes a short lag that only fits by chance.
void verifyShortPitch(const int16_t* c, int16_t pitch, int16_t& correlation)
{
    if (pitch > 3839) {
        return;
    }
    int k = 2;
    while (k * pitch < 3840) {
        ++k;
    }
    int16_t rk = 0;
    melpeFractionalPitch(c, rk, static_cast<int16_t>(k * pitch), 0);
    correlation = std::min(correlation, rk);
}

}  // namespace

int16_t melpePitchDoublingCheck(const int16_t* c, int16_t& correlation, int16_t pitch, int16_t doublingThreshold)
{
    pitch = melpeFractionalPitch(c, correlation, pitch, 0);
    const int32_t threshold = (int32_t{correlation} * doublingThreshold) >> 7;
    for (int m = 8; m >= 2; --m) {
        int16_t q = static_cast<int16_t>(pitch / m);
        if (q < kMelpeMinPitchQ7) {
            continue;
        }
        int16_t rq = 0;
        q = melpeFractionalPitch(c, rq, q, 0);
        verifyShortPitch(c, q, rq);
        if (rq > threshold) {
            pitch = melpeFractionalPitch(c, correlation, q, 0);
            break;
        }
    }
    verifyShortPitch(c, pitch, correlation);
    return pitch;
}

int16_t melpeFinalPitch(int16_t* window, const int16_t* speechCentre, int16_t pitchEstimate, int16_t pitchAverage,
                        int16_t& correlation)
{
    int16_t* centre = window + kMelpePitchCentre;
    melpeScalePitchWindow(window);

    int16_t r = 0;
    int16_t t = melpeFractionalPitch(centre, r, pitchEstimate, 5);
    int16_t pitch = 0;
    if (r > 9830) {
        pitch = melpePitchDoublingCheck(centre, r, t, static_cast<int16_t>(t < 12801 ? 96 : 64));
    } else {
        melpeCopy(window, speechCentre - kMelpePitchCentre, kMelpePitchWindow);
        melpeScalePitchWindow(window);
        t = melpeFractionalPitch(centre, r, pitchEstimate, 0);
        if (r < 9012) {
            correlation = r;
            return pitchAverage;
        }
        pitch = melpePitchDoublingCheck(centre, r, t, static_cast<int16_t>(t < 12801 ? 115 : 89));
    }
    correlation = r;
    return r < 9012 ? pitchAverage : pitch;
}
