#include "tests/support/SpeechMeasures.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace TestSupport
{

std::vector<int16_t> smoothed(const std::vector<int16_t>& x, size_t taps)
{
    std::vector<int16_t> out(x.size());
    int64_t sum = 0;
    for (size_t i = 0; i < x.size(); ++i) {
        sum += x[i];
        if (i >= taps) {
            sum -= x[i - taps];
        }
        out[i] = static_cast<int16_t>(sum / static_cast<int64_t>(taps));
    }
    return out;
}

double segmentalSnrDb(const std::vector<int16_t>& referenceIn, const std::vector<int16_t>& gotIn, size_t taps,
                      size_t segment, std::vector<long>* offsets)
{
    const std::vector<int16_t> reference = taps > 1 ? smoothed(referenceIn, taps) : referenceIn;
    const std::vector<int16_t> got = taps > 1 ? smoothed(gotIn, taps) : gotIn;
    if (got.size() < segment) {
        return -100;
    }
    double meanEnergy = 0;
    for (int16_t x : reference) {
        meanEnergy += double(x) * x;
    }
    meanEnergy /= std::max<size_t>(1, reference.size());
    // Residual energy after the best gain: rr - dot^2 / gg, as an SNR.  The
    // search below calls this for every offset of every segment: plain
    // pointers keep it from a function call per sample in unoptimised builds.
    const int16_t* const referenceData = reference.data();
    const int16_t* const gotData = got.data();
    auto snrAt = [&](size_t start, size_t at, size_t step, double& rr) {
        const int16_t* const r = referenceData + start;
        const int16_t* const g = gotData + at;
        double dot = 0;
        double gg = 0;
        rr = 0;
        for (size_t i = 0; i < segment; i += step) {
            dot += double(r[i]) * g[i];
            gg += double(g[i]) * g[i];
            rr += double(r[i]) * r[i];
        }
        return gg == 0 ? -100.0 : 10 * std::log10(rr / std::max(rr - dot * dot / gg, 1e-9));
    };
    std::vector<double> snrs;
    for (size_t start = 0; start + segment <= reference.size(); start += segment) {
        double rr = 0;
        snrAt(start, 0, 1, rr);
        if (rr / segment < meanEnergy / 100) {
            continue;
        }
        size_t coarse = 0;
        double best = -1e9;
        for (size_t at = 0; at + segment <= got.size(); ++at) {
            const double snr = snrAt(start, at, 4, rr);
            if (snr > best) {
                best = snr;
                coarse = at;
            }
        }
        best = -1e9;
        size_t found = coarse;
        for (size_t at = coarse >= 8 ? coarse - 8 : 0; at <= coarse + 8 && at + segment <= got.size(); ++at) {
            const double snr = snrAt(start, at, 1, rr);
            if (snr > best) {
                best = snr;
                found = at;
            }
        }
        snrs.push_back(best);
        if (offsets != nullptr) {
            offsets->push_back(static_cast<long>(found) - static_cast<long>(start));
        }
    }
    if (snrs.empty()) {
        return -100;
    }
    std::sort(snrs.begin(), snrs.end());
    return snrs[snrs.size() / 2];
}

double alignedSnrDb(const std::vector<int16_t>& reference, const std::vector<int16_t>& decoded, size_t maxLag,
                    size_t* bestLagOut)
{
    double best = -1e9;
    size_t bestLag = 0;
    for (size_t lag = 0; lag <= maxLag && lag < decoded.size(); ++lag) {
        const size_t n = std::min(reference.size(), decoded.size() - lag);
        double signal = 0, noise = 0;
        for (size_t i = 0; i < n; ++i) {
            const double r = reference[i];
            const double d = decoded[i + lag];
            signal += r * r;
            noise += (r - d) * (r - d);
        }
        const double snr = 10.0 * std::log10(signal / (noise > 0 ? noise : 1e-9));
        if (snr > best) {
            best = snr;
            bestLag = lag;
        }
    }
    if (bestLagOut != nullptr) {
        *bestLagOut = bestLag;
    }
    return best;
}

size_t toneExtent(const std::vector<int16_t>& pcm, int threshold)
{
    size_t from = pcm.size();
    size_t to = 0;
    for (size_t i = 0; i < pcm.size(); ++i) {
        if (std::abs(pcm[i]) > threshold) {
            from = std::min(from, i);
            to = i;
        }
    }
    return from <= to ? to - from + 1 : 0;
}

} // namespace TestSupport
