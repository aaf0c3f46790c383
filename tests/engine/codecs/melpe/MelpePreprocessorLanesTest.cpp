// The pre-processor's four-lane pseudo-float arithmetic against the scalar
// operations, lane by lane and bit for bit, over operands the speech
// fixtures never reach: every exponent distance a sum can see, both ends of
// the exponent range (saturation, flushing to zero, the comparisons near
// the bottom that the scalar code settles through a sum), zero and the
// mantissa extremes of both signs.
#include "engine/codecs/melpe/MelpePreprocessorLanes.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#if defined(__SSE2__)

namespace
{

using Pf = MelpePseudoFloat;

// Normalised values (and zero) with exponents drawn around a centre: a
// narrow spread gives every alignment distance of a sum, the wide one and
// the edges the range limits.
std::vector<Pf> operands(uint32_t seed, int centre, int spread, size_t n)
{
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> mantissa(16384, 32767);
    std::uniform_int_distribution<int> offset(-spread, spread);
    const int edges[] = {16384, 16385, 32766, 32767};
    std::vector<Pf> v;
    for (size_t i = 0; i < n; ++i) {
        const uint32_t r = random();
        if (r % 23 == 0) {
            v.push_back(kMelpePfZero);
            continue;
        }
        int m = r % 5 == 0 ? edges[(r >> 8) % 4] : mantissa(random);
        if ((r >> 4) & 1) {
            m = -m;
        }
        int e = centre + offset(random);
        e = e < -32768 ? -32768 : (e > 32767 ? 32767 : e);
        v.push_back({static_cast<int16_t>(m), static_cast<int16_t>(e)});
    }
    return v;
}

struct Range
{
    const char* name;
    int centre;
    int spread;
};

constexpr Range kRanges[] = {
    {"near one", 0, 40},         // every distance up to 80, and past 47
    {"whole range", 0, 32767},   //
    {"top", 32760, 12},          // products and sums that saturate
    {"bottom", -32755, 20},      // products that flush, comparisons by sum
    {"near 2^-52", -52, 70},     // the estimator's own floor
};

bool same(Pf a, Pf b)
{
    return a.mantissa == b.mantissa && a.exponent == b.exponent;
}

template <typename Lanes, typename Scalar>
void expectSameAsScalar(const char* what, Lanes lanes, Scalar scalar)
{
    constexpr size_t kCount = 40000;
    uint32_t seed = 1;
    for (const Range& ra : kRanges) {
        for (const Range& rb : kRanges) {
            const std::vector<Pf> a = operands(seed++, ra.centre, ra.spread, kCount);
            const std::vector<Pf> b = operands(seed++, rb.centre, rb.spread, kCount);
            int mismatches = 0;
            for (size_t i = 0; i + kMelpePfLanes <= kCount && mismatches < 5; i += kMelpePfLanes) {
                Pf out[kMelpePfLanes];
                pfLanesStore(out, lanes(pfLanesLoad(&a[i]), pfLanesLoad(&b[i])));
                for (size_t j = 0; j < kMelpePfLanes; ++j) {
                    const Pf want = scalar(a[i + j], b[i + j]);
                    if (!same(out[j], want)) {
                        ADD_FAILURE() << what << " (" << ra.name << ", " << rb.name << ") of {" << a[i + j].mantissa
                                      << ", " << a[i + j].exponent << "} and {" << b[i + j].mantissa << ", "
                                      << b[i + j].exponent << "}: {" << out[j].mantissa << ", " << out[j].exponent
                                      << "}, scalar {" << want.mantissa << ", " << want.exponent << "}";
                        ++mismatches;
                    }
                }
            }
        }
    }
}

// Integer lanes as the mantissas of pseudo-floats with exponent 0, so that
// they compare through the same check.
MelpePfLanes asMantissas(const MelpeIntLanes& v)
{
    MelpePfLanes r;
    for (int g = 0; g < kMelpePfGroups; ++g) {
        r.group[g] = {v.group[g], _mm_setzero_si128()};
    }
    return r;
}

TEST(MelpePreprocessorLanes, ArithmeticMatchesScalarBitForBit)
{
    expectSameAsScalar("sum", pfLanesAdd, pfAdd);
    expectSameAsScalar("difference", pfLanesSub, pfSub);
    expectSameAsScalar("product", pfLanesMul, pfMul);
    expectSameAsScalar("quotient", pfLanesDiv, pfDiv);
    expectSameAsScalar(
        "doubling", [](MelpePfLanes a, MelpePfLanes) { return pfLanesScale2(a, 1); },
        [](Pf a, Pf) { return pfScale2(a, 1); });
}

TEST(MelpePreprocessorLanes, ComparisonsMatchScalar)
{
    expectSameAsScalar("minimum", pfLanesMin, pfMin);
    expectSameAsScalar("maximum", pfLanesMax, pfMax);
    // The mask itself, as 1 or 0 in a mantissa.
    expectSameAsScalar(
        "less",
        [](MelpePfLanes a, MelpePfLanes b) {
            MelpeIntLanes less = pfLanesLess(a, b);
            for (__m128i& group : less.group) {
                group = _mm_srli_epi32(group, 31);
            }
            return asMantissas(less);
        },
        [](Pf a, Pf b) { return Pf{static_cast<int16_t>(pfLess(a, b) ? 1 : 0), 0}; });
}

TEST(MelpePreprocessorLanes, Q15ConversionsMatchScalar)
{
    expectSameAsScalar(
        "to Q15", [](MelpePfLanes a, MelpePfLanes) { return asMantissas(pfLanesToQ15(a)); },
        [](Pf a, Pf) { return Pf{pfToQ15(a), 0}; });
    // Back from the Q15 values of the first operand's mantissas, both signs.
    expectSameAsScalar(
        "from Q15",
        [](MelpePfLanes a, MelpePfLanes) {
            MelpeIntLanes v;
            for (int g = 0; g < kMelpePfGroups; ++g) {
                v.group[g] = a.group[g].mantissa;
            }
            return pfLanesFromQ15(v);
        },
        [](Pf a, Pf) { return pfFromLong(a.mantissa, 15); });
}

}  // namespace

#endif
