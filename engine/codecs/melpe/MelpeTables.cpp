#include "engine/codecs/melpe/MelpeTables.hpp"

#include <cmath>

namespace
{

int16_t nearest(double value)
{
    return static_cast<int16_t>(std::lround(value));
}

// The logarithm, power and window tables take the floor of their formula:
// every value the codec was tuned with (3908, 5725, 2066, the window's 2628
// and 32766) is a floor, and the nearest integer would move them by one.
int16_t floorOf(double value)
{
    return static_cast<int16_t>(std::floor(value));
}

MelpeTables build()
{
    const double pi = std::acos(-1.0);
    MelpeTables t{};
    for (int i = 0; i < 256; ++i) {
        t.log10Table[i] = floorOf(8192.0 * std::log10(static_cast<double>(i + 1)));
    }
    for (int i = 0; i <= 256; ++i) {
        t.pow10Table[i] = floorOf(2048.0 * std::pow(10.0, i / 256.0));
    }
    for (int i = 0; i <= 128; ++i) {
        t.sineTable[i] = nearest(32767.0 * std::sin(pi * i / 256.0));
        t.cosineTable[i] = nearest(32767.0 * std::cos(pi * i / 256.0));
    }
    for (int i = 0; i < 200; ++i) {
        t.analysisWindow[i] = floorOf(32768.0 * (0.54 - 0.46 * std::cos(2.0 * pi * i / 199.0)));
    }
    for (int k = 0; k < 256; ++k) {
        const double theta = 2.0 * pi * k / 512.0;
        t.twiddles[2 * k] = nearest(32767.0 * std::cos(theta));
        t.twiddles[2 * k + 1] = nearest(32767.0 * std::sin(theta));
    }
    int swaps = 0;
    for (int i = 0; i < 256; ++i) {
        int reversed = 0;
        for (int bit = 0; bit < 8; ++bit) {
            reversed |= ((i >> bit) & 1) << (7 - bit);
        }
        if (i < reversed) {
            t.bitReversalSwaps[swaps++] = {static_cast<uint8_t>(i), static_cast<uint8_t>(reversed)};
        }
    }
    return t;
}

}  // namespace

const MelpeTables& melpeTables()
{
    static const MelpeTables tables = build();
    return tables;
}
