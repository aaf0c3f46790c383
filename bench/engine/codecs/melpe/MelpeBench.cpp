// Per-call cost of the MELPe core's fixed-point FFTs and its harmonic
// measurement, beside a plain single-precision radix-2 FFT of the same size
// (precomputed twiddles, in place) as the reference a float build would pay.
// The encoder runs one 512-point real FFT per voiced frame and the noise
// pre-processor two 256-point FFTs per 180 samples, so these bound its
// spectral work per 22.5 ms frame.  Run pinned (taskset -c 2) with
// --benchmark_repetitions=5 --benchmark_report_aggregates_only=true for the
// best of several runs; the load average is printed first.
#include "bench/common/RatioReporter.hpp"
#include "engine/codecs/melpe/MelpeArithmetic.hpp"
#include "engine/codecs/melpe/MelpeFft.hpp"

#include <benchmark/benchmark.h>

#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

namespace
{

std::vector<int16_t> speechLike(int n)
{
    std::mt19937 random(42);
    std::normal_distribution<double> noise(0.0, 3000.0);
    std::vector<int16_t> v(n);
    for (int i = 0; i < n; ++i) {
        const double tone = 6000.0 * std::sin(0.13 * i) + 3000.0 * std::sin(0.41 * i);
        v[i] = static_cast<int16_t>(std::lround(std::clamp(tone + noise(random), -32768.0, 32767.0)));
    }
    return v;
}

// Iterative radix-2 decimation-in-time FFT over 256 complex floats.
class FloatFft256
{
public:
    FloatFft256()
    {
        const float pi = std::acos(-1.0f);
        for (int k = 0; k < 128; ++k) {
            _twiddles[k] = std::polar(1.0f, -2.0f * pi * k / 256.0f);
        }
        for (int i = 0; i < 256; ++i) {
            int r = 0;
            for (int b = 0; b < 8; ++b) {
                r |= ((i >> b) & 1) << (7 - b);
            }
            _reverse[i] = r;
        }
    }

    void run(std::complex<float>* x) const
    {
        for (int i = 0; i < 256; ++i) {
            if (i < _reverse[i]) {
                std::swap(x[i], x[_reverse[i]]);
            }
        }
        for (int half = 1; half < 256; half <<= 1) {
            const int stride = 128 / half;
            for (int group = 0; group < 256; group += 2 * half) {
                for (int k = 0; k < half; ++k) {
                    const std::complex<float> t = _twiddles[k * stride] * x[group + k + half];
                    x[group + k + half] = x[group + k] - t;
                    x[group + k] += t;
                }
            }
        }
    }

private:
    std::complex<float> _twiddles[128];
    int _reverse[256];
};

void BM_MelpeComplexFft256(benchmark::State& state)
{
    const std::vector<int16_t> input = speechLike(512);
    std::vector<int16_t> data(512);
    for (auto _ : state) {
        data = input;
        benchmark::DoNotOptimize(melpeComplexFft256(data.data()));
        benchmark::ClobberMemory();
    }
}

void BM_FloatFft256(benchmark::State& state)
{
    const std::vector<int16_t> input = speechLike(512);
    const FloatFft256 fft;
    std::vector<std::complex<float>> data(256);
    for (auto _ : state) {
        for (int i = 0; i < 256; ++i) {
            data[i] = {static_cast<float>(input[2 * i]), static_cast<float>(input[2 * i + 1])};
        }
        fft.run(data.data());
        benchmark::DoNotOptimize(data.data());
        benchmark::ClobberMemory();
    }
}

void BM_MelpeRealFft512(benchmark::State& state)
{
    const std::vector<int16_t> input = speechLike(512);
    std::vector<int16_t> data(512);
    for (auto _ : state) {
        data = input;
        benchmark::DoNotOptimize(melpeRealFft512(data.data()));
        benchmark::ClobberMemory();
    }
}

void BM_MelpeHarmonicMagnitudes(benchmark::State& state)
{
    const std::vector<int16_t> input = speechLike(200);
    int16_t mag[10];
    for (auto _ : state) {
        melpeHarmonicMagnitudes(input.data(), mag, 50 * 128, 10);
        benchmark::DoNotOptimize(mag);
        benchmark::ClobberMemory();
    }
}

BENCHMARK(BM_MelpeComplexFft256);
BENCHMARK(BM_FloatFft256);
BENCHMARK(BM_MelpeRealFft512);
BENCHMARK(BM_MelpeHarmonicMagnitudes);

}  // namespace

int main(int argc, char** argv)
{
    double load[3] = {0, 0, 0};
    if (getloadavg(load, 3) == 3) {
        std::printf("load average: %.2f %.2f %.2f\n", load[0], load[1], load[2]);
    }
    return runWithRatios(argc, argv,
                         {{"BM_MelpeComplexFft256", "BM_FloatFft256"},
                          {"BM_MelpeRealFft512", "BM_FloatFft256"},
                          {"BM_MelpeHarmonicMagnitudes", "BM_FloatFft256"}});
}
