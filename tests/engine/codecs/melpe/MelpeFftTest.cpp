// The fixed-point FFTs, scaled back by their reported halvings, against a
// direct DFT in double precision; the harmonic magnitudes against signals
// built here with known harmonic content.
#include "engine/codecs/melpe/MelpeFft.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace
{

const double kPi = std::acos(-1.0);

using Complex = std::complex<double>;

std::vector<Complex> dft(const std::vector<Complex>& x, int sign)
{
    const size_t n = x.size();
    std::vector<Complex> out(n);
    for (size_t k = 0; k < n; ++k) {
        Complex sum = 0;
        for (size_t i = 0; i < n; ++i) {
            const double angle = sign * 2.0 * kPi * static_cast<double>((k * i) % n) / static_cast<double>(n);
            sum += x[i] * Complex(std::cos(angle), std::sin(angle));
        }
        out[k] = sum;
    }
    return out;
}

struct Signal
{
    std::string name;
    std::vector<int16_t> values;  // 512 int16
};

std::vector<Signal> signals()
{
    std::vector<Signal> out;
    std::mt19937 random(99);
    std::uniform_int_distribution<int> any(-32768, 32767);
    for (int round = 0; round < 24; ++round) {
        std::vector<int16_t> v(512);
        for (auto& x : v) {
            x = static_cast<int16_t>(any(random) >> (round % 3 * 5));
        }
        out.push_back({"random " + std::to_string(round), v});
    }
    std::vector<int16_t> impulse(512, 0);
    impulse[0] = 32767;
    out.push_back({"impulse at 0", impulse});
    std::vector<int16_t> late(512, 0);
    late[2 * 37] = -32768;
    late[2 * 37 + 1] = 32767;
    out.push_back({"complex impulse at 37", late});
    out.push_back({"full-scale positive constant", std::vector<int16_t>(512, 32767)});
    out.push_back({"full-scale negative constant", std::vector<int16_t>(512, -32768)});
    std::vector<int16_t> alternating(512);
    for (int i = 0; i < 512; ++i) {
        alternating[i] = (i / 2) % 2 == 0 ? 32767 : -32768;
    }
    out.push_back({"full-scale alternating", alternating});
    std::vector<int16_t> tone(512);
    for (int i = 0; i < 512; ++i) {
        tone[i] = static_cast<int16_t>(std::lround(32767.0 * std::cos(2 * kPi * 13.0 * i / 512.0)));
    }
    out.push_back({"full-scale tone", tone});
    return out;
}

std::vector<Complex> asComplex(const std::vector<int16_t>& v)
{
    std::vector<Complex> z(v.size() / 2);
    for (size_t i = 0; i < z.size(); ++i) {
        z[i] = Complex(v[2 * i], v[2 * i + 1]);
    }
    return z;
}

// Largest distance of got * 2^h from want, in units of 2^h (the scale the
// fixed-point result is held at).
double errorInUnits(const std::vector<int16_t>& got, int h, const std::vector<Complex>& want)
{
    const double scale = std::ldexp(1.0, h);
    double largest = 0;
    for (size_t k = 0; k < want.size(); ++k) {
        const Complex g(got[2 * k] * scale, got[2 * k + 1] * scale);
        largest = std::max(largest, std::abs(g - want[k]) / scale);
    }
    return largest;
}

TEST(MelpeFftTest, ComplexTransformMatchesTheDft)
{
    double worst = 0;
    for (const Signal& s : signals()) {
        const auto want = dft(asComplex(s.values), -1);
        std::vector<int16_t> data = s.values;
        const int h = melpeComplexFft256(data.data());
        EXPECT_GE(h, 0) << s.name;
        EXPECT_LE(h, 17) << s.name;
        const double error = errorInUnits(data, h, want);
        worst = std::max(worst, error);
        // Eight stages, each rounding its products, and up to eight
        // truncating halvings whose half-unit bias adds up across a bin.
        EXPECT_LE(error, 20.0) << s.name << " h " << h;
    }
    std::printf("complex FFT: largest error %.2f units of 2^h\n", worst);
}

TEST(MelpeFftTest, InverseTransformMatchesTheInverseDft)
{
    for (const Signal& s : signals()) {
        // 256 * inverse DFT = DFT with the opposite sign.
        const auto want = dft(asComplex(s.values), +1);
        std::vector<int16_t> data = s.values;
        const int h = melpeFft256(data.data(), -1);
        EXPECT_LE(errorInUnits(data, h, want), 20.0) << s.name << " h " << h;

        std::vector<int16_t> forward = s.values;
        const int hf = melpeFft256(forward.data(), 1);
        EXPECT_LE(errorInUnits(forward, hf, dft(asComplex(s.values), -1)), 20.0) << s.name;
    }
}

TEST(MelpeFftTest, RealTransformMatchesTheDftOfTheRealSequence)
{
    double worst = 0;
    for (const Signal& s : signals()) {
        std::vector<Complex> real(512);
        for (int i = 0; i < 512; ++i) {
            real[i] = s.values[i];
        }
        const auto spectrum = dft(real, -1);
        const std::vector<Complex> want(spectrum.begin(), spectrum.begin() + 256);
        std::vector<int16_t> data = s.values;
        const int h = melpeRealFft512(data.data());
        const double error = errorInUnits(data, h, want);
        worst = std::max(worst, error);
        // The complex transform's error, plus one more halving and the
        // rounded products of the split.
        EXPECT_LE(error, 28.0) << s.name << " h " << h;
        EXPECT_EQ(data[1], 0) << s.name << ": bin 0 is real";
    }
    std::printf("real FFT: largest error %.2f units of 2^h\n", worst);
}

// x[n] = sum of amplitude[i] cos(2 pi (i+1) n / period + phase), Hamming
// windowed, scaled so its largest sample is near full scale / 4.
std::vector<int16_t> harmonicSignal(double period, const std::vector<double>& amplitude)
{
    std::vector<double> x(200);
    double largest = 0;
    for (int n = 0; n < 200; ++n) {
        double v = 0;
        for (size_t i = 0; i < amplitude.size(); ++i) {
            v += amplitude[i] * std::cos(2 * kPi * (i + 1) * n / period + 0.7 * i);
        }
        v *= 0.54 - 0.46 * std::cos(2 * kPi * n / 199.0);
        x[n] = v;
        largest = std::max(largest, std::fabs(v));
    }
    std::vector<int16_t> out(200);
    for (int n = 0; n < 200; ++n) {
        out[n] = static_cast<int16_t>(std::lround(x[n] / largest * 8000.0));
    }
    return out;
}

TEST(MelpeFftTest, HarmonicMagnitudesOfAPureHarmonicSignal)
{
    // Pitch 50 samples: ten harmonics fit (a quarter of the period is 12).
    const std::vector<double> amplitude = {0.5, 0.8, 1.6, 0.9, 0.6, 0.5, 0.4, 0.3, 0.3, 0.2};
    const auto x = harmonicSignal(50.0, amplitude);
    int16_t mag[10];
    melpeHarmonicMagnitudes(x.data(), mag, 50 * 128, 10);

    double meanSquare = 0;
    for (int16_t m : mag) {
        meanSquare += (m / 8192.0) * (m / 8192.0);
    }
    meanSquare /= 10;
    EXPECT_NEAR(meanSquare, 1.0, 0.02);
    EXPECT_EQ(std::max_element(mag, mag + 10) - mag, 2) << "the strongest harmonic is the third";

    // Each magnitude follows its amplitude relative to the mean square.
    double total = 0;
    for (double a : amplitude) {
        total += a * a;
    }
    for (int i = 0; i < 10; ++i) {
        const double want = 8192.0 * amplitude[i] / std::sqrt(total / 10);
        EXPECT_NEAR(mag[i], want, 0.12 * want + 200) << "harmonic " << i + 1;
    }
}

TEST(MelpeFftTest, HarmonicMagnitudesEdgeCases)
{
    // A 20-sample pitch measures five harmonics; the rest stay at 1.0.
    const auto x = harmonicSignal(20.0, {1.0, 0.5, 0.25, 0.5, 1.0});
    int16_t mag[10];
    melpeHarmonicMagnitudes(x.data(), mag, 2560, 10);
    double meanSquare = 0;
    for (int i = 0; i < 5; ++i) {
        meanSquare += (mag[i] / 8192.0) * (mag[i] / 8192.0);
    }
    EXPECT_NEAR(meanSquare / 5, 1.0, 0.03);
    for (int i = 5; i < 10; ++i) {
        EXPECT_EQ(mag[i], 8192) << i;
    }

    // A silent residual measures zero at every measured harmonic.
    const std::vector<int16_t> silence(200, 0);
    melpeHarmonicMagnitudes(silence.data(), mag, 2560, 10);
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(mag[i], i < 5 ? 0 : 8192) << i;
    }
    melpeHarmonicMagnitudes(silence.data(), mag, 160 * 128, 10);
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(mag[i], 0) << i;
    }

    // Full-scale input, -32768 included, saturates nothing it should not.
    std::vector<int16_t> loud(200);
    for (int n = 0; n < 200; ++n) {
        loud[n] = n % 40 < 20 ? 32767 : -32768;
    }
    melpeHarmonicMagnitudes(loud.data(), mag, 40 * 128, 10);
    double loudSquare = 0;
    for (int i = 0; i < 10; ++i) {
        loudSquare += (mag[i] / 8192.0) * (mag[i] / 8192.0);
    }
    EXPECT_NEAR(loudSquare / 10, 1.0, 0.03);
    // A square wave has only odd harmonics.
    EXPECT_GT(mag[0], mag[1]);
    EXPECT_GT(mag[2], mag[3]);
}

}  // namespace
