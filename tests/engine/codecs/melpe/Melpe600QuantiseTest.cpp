// The 600 bit/s quantisers: the heap sort the M-best searches share, the
// band-voicing decisions and codebook search, the LSF and gain keys, the
// pitch contour search and the gain search.
#include "engine/codecs/melpe/MelpeQuantise600.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <random>
#include <vector>

namespace
{

TEST(Melpe600QuantiseTest, HeapSortOfFiveKeysWithTiesInBothForms)
{
    // Worked by hand through the sort's steps: keys 3 1 3 2 1 carrying
    // 0 1 2 3 4 end as 1 1 2 3 3 carrying 1 4 3 2 0 (the two 3s swap,
    // the two 1s do not).
    const std::array<int16_t, 5> keys = {3, 1, 3, 2, 1};
    const std::array<int16_t, 5> sortedKeys = {1, 1, 2, 3, 3};
    const std::array<int16_t, 5> carried = {1, 4, 3, 2, 0};
    for (int base : {0, 1}) {
        std::array<int16_t, 6> k{};
        std::array<int16_t, 6> first{};
        std::array<int16_t, 6> second{};
        k[0] = first[0] = second[0] = -99;  // untouched by the 1-based form
        for (int i = 0; i < 5; ++i) {
            k[static_cast<size_t>(i + base)] = keys[static_cast<size_t>(i)];
            first[static_cast<size_t>(i + base)] = static_cast<int16_t>(i);
            second[static_cast<size_t>(i + base)] = static_cast<int16_t>(100 + i);
        }
        melpeHeapSort(k.data(), first.data(), second.data(), 5, base);
        for (int i = 0; i < 5; ++i) {
            const auto at = static_cast<size_t>(i + base);
            EXPECT_EQ(k[at], sortedKeys[static_cast<size_t>(i)]) << "base " << base << " position " << i;
            EXPECT_EQ(first[at], carried[static_cast<size_t>(i)]) << "base " << base << " position " << i;
            EXPECT_EQ(second[at], 100 + carried[static_cast<size_t>(i)]) << "base " << base << " position " << i;
        }
        if (base == 1) {
            EXPECT_EQ(k[0], -99);
            EXPECT_EQ(first[0], -99);
        }
    }
}

TEST(Melpe600QuantiseTest, HeapSortSortsAndCarriesCompanions)
{
    std::mt19937 random(600);
    for (int n : {1, 2, 3, 8, 64, 257}) {
        std::vector<int16_t> keys(static_cast<size_t>(n));
        std::vector<int16_t> index(static_cast<size_t>(n));
        for (int i = 0; i < n; ++i) {
            keys[static_cast<size_t>(i)] = static_cast<int16_t>(random() % 40 - 20);  // many ties
            index[static_cast<size_t>(i)] = static_cast<int16_t>(i);
        }
        std::vector<int16_t> sorted = keys;
        std::vector<int16_t> carried = index;
        melpeHeapSort(sorted.data(), carried.data(), nullptr, n, 0);
        EXPECT_TRUE(std::is_sorted(sorted.begin(), sorted.end())) << n;
        std::vector<bool> seen(static_cast<size_t>(n), false);
        for (int i = 0; i < n; ++i) {
            const auto from = static_cast<size_t>(carried[static_cast<size_t>(i)]);
            EXPECT_EQ(keys[from], sorted[static_cast<size_t>(i)]) << n;
            EXPECT_FALSE(seen[from]);
            seen[from] = true;
        }
    }
}

TEST(Melpe600QuantiseTest, VoicingDecisionsTakeTheNearestLevel)
{
    constexpr int16_t on = 16384;
    struct Case
    {
        std::array<int16_t, 5> bpvc;
        std::array<int16_t, 5> decisions;
        const char* what;
    };
    const Case cases[] = {
        {{9830, on, on, on, on}, {0, 0, 0, 0, 0}, "band 0 at 9830 is unvoiced in every band"},
        {{9831, 0, 0, 0, 0}, {1, 0, 0, 0, 0}, "band 0 at 9831 is voiced"},
        {{on, on, 0, on, on}, {1, 1, 1, 1, 1}, "11011 has distances 4, 3, 3, 1: all voiced"},
        {{on, 0, on, 0, 0}, {1, 1, 1, 0, 0}, "10100 has distances 2, 1, 1, 3: 11100, not 10000"},
        {{on, 0, 0, 0, on}, {1, 0, 0, 0, 0}, "the top band alone is dropped"},
        {{on, on, 9830, 9831, 0}, {1, 1, 1, 1, 1}, "11010: distances 3, 2, 2, 2: a tie goes to the highest level"},
        {{on, on, on, 0, 0}, {1, 1, 1, 0, 0}, "a level stays"},
        {{on, on, on, on, 0}, {1, 1, 1, 1, 1}, "11110: 11111 and 11100 both at 1, the higher wins"},
    };
    for (const Case& c : cases) {
        std::array<int16_t, 5> d{};
        melpeVoicingDecisions600(c.bpvc.data(), d.data());
        EXPECT_EQ(d, c.decisions) << c.what;
    }
}

}  // namespace
