/*
 * Trains the 2400 bit/s LSF stages and the Fourier codebook by k-means, then hands the same
 * codebook set to the 1200 and 600 bit/s trainers. Each file of the main corpus goes through the
 * encoder front ends once, and whole files are split into training and held-out samples before a
 * table changes. The LSF stages train strictly in order, because a stage's targets are what the
 * codec's search leaves after the stages before it. Training writes into the set, and the codec's
 * searches read the tables from there. The evaluations then fill the report with mean distortions
 * and unused rows.
 */
#include "tools/melpe-tables/MelpeTrainer.hpp"

#include "engine/codecs/melpe/MelpeAnalysis.hpp"
#include "engine/codecs/melpe/MelpeBitstream2400.hpp"
#include "engine/codecs/melpe/MelpeCodec.hpp"
#include "engine/codecs/melpe/MelpeFft.hpp"
#include "engine/codecs/melpe/MelpePreprocessor.hpp"
#include "engine/codecs/melpe/MelpeQuantise2400.hpp"
#include "engine/codecs/melpe/MelpeTables.hpp"
#include "tools/melpe-tables/MelpeTrainer1200.hpp"
#include "tools/melpe-tables/MelpeTrainer600.hpp"
#include "tools/melpe-tables/MelpeTrainerSupport.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <span>
#include <thread>

namespace
{

using namespace MelpeTraining;

constexpr int kDims = kMelpeLsfCount;
constexpr MelpeTable kStages[4] = {MelpeTable::lsf2400Stage1, MelpeTable::lsf2400Stage2, MelpeTable::lsf2400Stage3,
                                   MelpeTable::lsf2400Stage4};
// Must match the row counts the codec uses for these tables, since the code below strides, clears
// and sizes its usage flags by them. Together the stages address 128 * 64 * 64 * 64 = 2^25
// combinations.
constexpr int kStageRows[4] = {128, 64, 64, 64};
// The quoted value ranges of the stages and of the Fourier codebook.
constexpr int16_t kStageLow[4] = {-19704, -11261, -7108, -3701};
constexpr int16_t kStageHigh[4] = {24714, 11243, 7216, 4029};
constexpr int16_t kFourierLow = 1334;
constexpr int16_t kFourierHigh = 21187;
// Fewer frames than the largest codebook has rows cannot fill it.
constexpr size_t kMinimumFrames = 256;

// One frame whose second gain lies above kSilentGain, with its unquantised LSFs.
struct LsfSample
{
    int16_t lsf[kDims];
    int16_t weights[kDims];  // as melpeLsfWeights gives them
};

struct Vector10
{
    int16_t v[kDims];
};

// Each worker fills the entry of its own file, and the entries are joined later in file order, so
// the sample order does not depend on which thread finished first.
struct FileFeatures
{
    std::vector<LsfSample> lsf;
    std::vector<Vector10> fourier;  // weighted magnitudes of voiced frames
};

// The encoder's own front end over one file: what melpeEncode would
// analyse, frame by frame.
FileFeatures extract(const std::vector<int16_t>& pcm)
{
    // A new encoder state per file keeps filter memories and speech history from leaking from one
    // file into the next.
    FileFeatures out;
    auto state = std::make_unique<MelpeEncoderState>();
    melpeEncoderInitWith(state.get(), nullptr);
    MelpeEncoderState& s = *state;
    int16_t frameSamples[kMelpeFrameSamples];
    // A trailing piece shorter than one frame is dropped, so a file shorter than a frame yields no
    // samples.
    for (size_t start = 0; start + kMelpeFrameSamples <= pcm.size(); start += kMelpeFrameSamples) {
        std::copy_n(pcm.begin() + static_cast<std::ptrdiff_t>(start), kMelpeFrameSamples, frameSamples);
        std::span<int16_t> frame(frameSamples, kMelpeFrameSamples);
        // The steps run in the encoder's order and carry state from frame to frame. Silent frames
        // therefore go through them too and are left out only when samples are stored below.
        melpePreprocessFrame(s, frame, frame, kMelpeRate2400);
        melpeInputFilter(s, frameSamples, s.speechHistory + kMelpeInputOffset2400);
        MelpeFrameParameters p{};
        int16_t lpc[kDims];
        melpeAnalyzeFrame(s, s.speechHistory, p, 0, kMelpeRate2400, lpc);
        // The second of the frame's two gains decides; silent frames would spend codebook rows on
        // background noise.
        if (p.gain[1] > kSilentGain) {
            LsfSample sample{};
            std::copy_n(p.lsf, kDims, sample.lsf);
            melpeLsfWeights(lpc, p.lsf, sample.weights);
            out.lsf.push_back(sample);

            int16_t voicingIndex = 0;
            // The voicing decision comes from the quantiser, so a frame counts as voiced here
            // exactly when the quantiser returns 0 for it.
            const int16_t uv = melpeQuantizeVoicing(p.bpvc, voicingIndex, kMelpeBands);
            if (uv == 0) {
                int16_t pitchIndex = 0;
                // The index is not used. The call stands before melpeHarmonicMagnitudes because
                // that reads p.pitch, which has then been through the quantiser as in the encoder.
                melpeQuantizePitch2400(p.pitch, pitchIndex);
                int16_t sorted[kDims];
                int16_t a[kDims];
                // The conversion gets a scratch copy, so p.lsf itself is not handed to it.
                std::copy_n(p.lsf, kDims, sorted);
                melpeLsfToLpc(sorted, a);
                // The speech is filtered with the coefficients rebuilt from the LSFs, then
                // windowed in place; the harmonic magnitudes are measured on that windowed
                // residual and weighted last, because the codebook is trained on weighted
                // magnitudes.
                melpeFir10(s.speechHistory + 150, a, s.fourierResidual, kMelpeAnalysisWindowLength);
                melpeWindow(s.fourierResidual, melpeTables().analysisWindow.data(), s.fourierResidual,
                            kMelpeAnalysisWindowLength);
                Vector10 m{};
                melpeHarmonicMagnitudes(s.fourierResidual, m.v, p.pitch, kDims);
                melpeWeightFourier(m.v);
                out.fourier.push_back(m);
            }
        }
        // Moves the history on by one frame and keeps the last two. It has to come last, since
        // both the analysis and the Fourier step read the current frame from this buffer.
        melpeCopy(s.speechHistory, s.speechHistory + kMelpeFrameSamples, 2 * kMelpeFrameSamples);
    }
    return out;
}

// Shift of the search's weight scaling, as the codec applies it.
void scaledWeights(const int16_t* weights, int16_t* w)
{
    const int16_t wmax = std::max<int16_t>(0, *std::max_element(weights, weights + kDims));
    // Brings the largest weight down to 4096 or less: a maximum of 10000 gives shift 2 and becomes
    // 2500, and 32767 gives shift 3 and becomes 4095. All weights share one shift, so their ratios
    // survive apart from the bits shifted out.
    const int shift = wmax <= 4096 ? 0 : wmax <= 8192 ? 1 : wmax <= 16384 ? 2 : 3;
    for (int i = 0; i < kDims; ++i) {
        w[i] = static_cast<int16_t>(weights[i] >> shift);
    }
}

// What one training frame still has to have coded by the stage being trained, after the earlier
// stages are subtracted.
struct Residual
{
    int16_t target[kDims];  // Q17
    int16_t w[kDims];       // scaled weights
};

// Computes the weighted energy of the target, the part of the distortion that does not depend on
// the row. A coordinate of 8192 with weight 4096 gives 8192 * 4096 >> 15 = 1024, then 8192 * 1024
// >> 15 = 256. The sum saturates to 16 bits.
int16_t targetEnergy(const Residual& r)
{
    int64_t energy = 0;
    for (int i = 0; i < kDims; ++i) {
        energy += int64_t{r.target[i]} * ((int32_t{r.target[i]} * r.w[i]) >> 15);
    }
    return melpeSaturate(melpeSaturateLong(energy >> 15));
}

// The nearest row of a stage under the codec's own distortion.
int nearestRow(const int16_t* book, int rows, const Residual& r, int16_t& distortion)
{
    int16_t t15[kDims];
    for (int i = 0; i < kDims; ++i) {
        // The distortion function takes the target in Q15, while the residual is held in Q17,
        // hence the shift by two.
        t15[i] = static_cast<int16_t>(r.target[i] >> 2);
    }
    const int16_t energy = targetEnergy(r);
    int best = 0;
    distortion = kMelpeMax16;
    for (int row = 0; row < rows; ++row) {
        const int16_t d = melpeMsvqDistortion(book + row * kDims, t15, energy, r.w);
        // The strict comparison keeps the lowest row on equal distortions, which makes the choice
        // repeatable.
        if (row == 0 || d < distortion) {
            distortion = d;
            best = row;
        }
    }
    return best;
}

struct LsfEvaluation
{
    double meanDistortion = 0;
    std::vector<bool> used[4];
};

// The full four-stage search over samples: mean final distortion and the
// rows each stage used.
LsfEvaluation evaluateLsf(const MelpeCodebooks& set, const std::vector<LsfSample>& samples, int threads)
{
    // The parallel part writes only entry i of paths and cost. The usage flags are set afterwards
    // on one thread, because std::vector<bool> packs its elements into shared words that threads
    // may not write at the same time.
    std::vector<std::array<int16_t, 4>> paths(samples.size());
    std::vector<int64_t> cost(samples.size());
    parallelFor(samples.size(), threads, [&](size_t i) {
        int16_t indices[4];
        melpeMsvqEncode(set, samples[i].lsf, samples[i].weights, indices);
        std::copy_n(indices, 4, paths[i].begin());
        int16_t rebuilt[kDims];
        melpeMsvqDecode(set, indices, rebuilt);
        int16_t w[kDims];
        scaledWeights(samples[i].weights, w);
        int64_t sum = 0;
        for (int d = 0; d < kDims; ++d) {
            const int64_t e = int64_t{samples[i].lsf[d]} - rebuilt[d];
            // The error is in the LSFs' own Q15 scale, not the stages' Q17. A weight of 4096 and
            // an error of 100 add 4096 * 10000 >> 15 = 1250.
            sum += (w[d] * e * e) >> 15;
        }
        cost[i] = sum;
    });
    LsfEvaluation ev;
    for (int s = 0; s < 4; ++s) {
        ev.used[s].assign(static_cast<size_t>(kStageRows[s]), false);
    }
    int64_t total = 0;
    for (size_t i = 0; i < samples.size(); ++i) {
        total += cost[i];
        for (int s = 0; s < 4; ++s) {
            ev.used[s][static_cast<size_t>(paths[i][static_cast<size_t>(s)])] = true;
        }
    }
    // An empty set reports 0 instead of dividing by zero; with fewer than ten files no file is
    // held out, so this does happen.
    ev.meanDistortion = samples.empty() ? 0 : static_cast<double>(total) / static_cast<double>(samples.size());
    return ev;
}

// Quantises a copy of each sample and measures the squared distance to the original. When used is
// given it must already hold an element for each codebook row, since rows are marked by index.
double evaluateFourier(const MelpeCodebooks& set, const std::vector<Vector10>& samples, std::vector<bool>* used)
{
    int64_t total = 0;
    for (const Vector10& m : samples) {
        Vector10 q = m;
        int16_t index = 0;
        melpeFourierVq(set, q.v, index);
        total += squaredDistance(m.v, q.v, kDims);
        if (used != nullptr) {
            (*used)[static_cast<size_t>(index)] = true;
        }
    }
    return samples.empty() ? 0 : static_cast<double>(total) / static_cast<double>(samples.size());
}

// The corpus's *.raw files in name order, so that the held-out tenth and
// every sum are the same on any file system.
bool listCorpus(const std::string& dir, std::vector<std::filesystem::path>& files, std::string& error)
{
    std::error_code ec;
    // If the directory cannot be opened, ec is set and the iterator equals the end, so the loop
    // body is skipped and the check after it reports the error. Subdirectories are not entered,
    // and the extension must be lower-case. A directory without matching files is a success with
    // an empty list.
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
        if (entry.is_regular_file() && entry.path().extension() == ".raw") {
            files.push_back(entry.path());
        }
    }
    if (ec) {
        error = dir + ": " + ec.message();
        return false;
    }
    std::sort(files.begin(), files.end());
    return true;
}

// The 600 bit/s front end alone over a corpus, every tenth file held out.
bool superframes600Of(const std::string& dir, int threads, std::vector<Superframe600>& training,
                      std::vector<Superframe600>& held, size_t& fileCount, std::string& error)
{
    std::vector<std::filesystem::path> files;
    if (!listCorpus(dir, files, error)) {
        return false;
    }
    fileCount = files.size();
    std::vector<std::vector<Superframe600>> perFile(files.size());
    parallelFor(files.size(), threads, [&](size_t i) { perFile[i] = extractSuperframes600(readRaw(files[i])); });
    for (size_t i = 0; i < perFile.size(); ++i) {
        // Counting starts at zero, so files 9, 19, 29 and so on are held out: 25 files give 23 for
        // training and 2 held out. Splitting by file keeps neighbouring, nearly equal frames from
        // landing on both sides.
        auto& to = i % 10 == 9 ? held : training;
        to.insert(to.end(), perFile[i].begin(), perFile[i].end());
    }
    return true;
}

}  // namespace

// A file that cannot be opened gives an empty vector, not an error, and an odd last byte is
// ignored.
std::vector<int16_t> MelpeTraining::readRaw(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<int16_t> samples(bytes.size() / 2);
    for (size_t i = 0; i < samples.size(); ++i) {
        // The bytes are joined by hand, so the host's byte order does not matter. Going through
        // uint8_t stops a negative low byte from filling the high byte with ones: 0x34, 0xFF
        // becomes 0xFF34, which is -204.
        samples[i] = static_cast<int16_t>(static_cast<uint8_t>(bytes[2 * i]) | (static_cast<uint8_t>(bytes[2 * i + 1]) << 8));
    }
    return samples;
}

// Returns false before touching set if a corpus fails to list or the main one is too small. A
// false return from train1200 or train600 comes after the 2400 bit/s tables have been replaced, so
// set is then only partly trained.
bool melpeTrainTables(const MelpeTrainOptions& options, MelpeCodebooks& set, MelpeTrainReport& report,
                      std::string& error)
{
    std::vector<std::filesystem::path> files;
    if (!listCorpus(options.corpusDir, files, error)) {
        return false;
    }
    report.files = files.size();

    // The three front ends in one pass over the files.
    std::vector<FileFeatures> features(files.size());
    std::vector<std::vector<Superframe>> superframes(files.size());
    std::vector<std::vector<Superframe600>> superframes600(files.size());
    parallelFor(files.size(), options.threads, [&](size_t i) {
        const std::vector<int16_t> pcm = readRaw(files[i]);
        features[i] = extract(pcm);
        superframes[i] = extractSuperframes(pcm);
        superframes600[i] = extractSuperframes600(pcm);
    });
    SuperframeCorpus superframesTraining, superframesHeld;
    std::vector<Superframe600> training600, held600;
    for (size_t i = 0; i < superframes.size(); ++i) {
        (i % 10 == 9 ? superframesHeld : superframesTraining).add(superframes[i]);
        auto& to = i % 10 == 9 ? held600 : training600;
        to.insert(to.end(), superframes600[i].begin(), superframes600[i].end());
    }
    // Clearing frees the per-file copies, which have just been joined into the corpora, before the
    // long training starts.
    superframes.clear();
    superframes600.clear();
    // Read before the long training, so that a bad second corpus fails at once.
    const bool ownLsfCorpus = !options.lsf600CorpusDir.empty();
    std::vector<Superframe600> lsfTraining600, lsfHeld600;
    if (ownLsfCorpus) {
        if (!superframes600Of(options.lsf600CorpusDir, options.threads, lsfTraining600, lsfHeld600,
                              report.lsf600Files, error)) {
            return false;
        }
        report.lsf600TrainingSuperframes = lsfTraining600.size();
        report.lsf600HeldOutSuperframes = lsfHeld600.size();
    }

    std::vector<LsfSample> lsfAll, lsfHeld;
    std::vector<Vector10> fourierAll, fourierHeld;
    for (size_t i = 0; i < features.size(); ++i) {
        const bool held = i % 10 == 9;
        auto& lsf = held ? lsfHeld : lsfAll;
        auto& fourier = held ? fourierHeld : fourierAll;
        lsf.insert(lsf.end(), features[i].lsf.begin(), features[i].lsf.end());
        fourier.insert(fourier.end(), features[i].fourier.begin(), features[i].fourier.end());
    }
    features.clear();
    // Only the training samples are thinned to maxFrames; the held-out ones are evaluated in full.
    // The report counts what is left after thinning.
    const std::vector<LsfSample> lsf = stride(lsfAll, options.maxFrames);
    const std::vector<Vector10> fourier = stride(fourierAll, options.maxFrames);
    report.trainingFrames = lsf.size();
    report.heldOutFrames = lsfHeld.size();
    report.voicedTrainingFrames = fourier.size();
    if (lsf.size() < kMinimumFrames || fourier.size() < kMinimumFrames) {
        error = options.corpusDir + ": too little speech to train on (" + std::to_string(lsf.size()) + " frames, " +
                std::to_string(fourier.size()) + " voiced)";
        return false;
    }

    // LSF stages, one after the other: later stages are zero while an earlier
    // one trains, so the M-best search's residuals reflect the trained ones.
    for (int s = 0; s < 4; ++s) {
        int16_t* book = set.table(kStages[s]);
        for (int later = s; later < 4; ++later) {
            // The offset of kDims skips row 0, so the anchor row keeps its values while the other
            // rows of this stage and the later ones are cleared.
            std::fill_n(set.table(kStages[later]) + kDims, (kStageRows[later] - 1) * kDims, int16_t{0});
        }
        std::vector<Residual> residuals(lsf.size());
        // Row 0 of each later stage is an anchor and stays; it is not zero,
        // so it takes part in the search as it will in the codec.
        parallelFor(lsf.size(), options.threads, [&](size_t i) {
            Residual& r = residuals[i];
            scaledWeights(lsf[i].weights, r.w);
            int16_t indices[4] = {0, 0, 0, 0};
            if (s > 0) {
                // The set is only read inside this parallel loop. Stage 0 needs no search because
                // nothing has been coded before it.
                melpeMsvqEncode(set, lsf[i].lsf, lsf[i].weights, indices);
            }
            for (int d = 0; d < kDims; ++d) {
                // Removes the mean and goes from Q15 to Q17: an LSF of 5000 with mean 4000 gives a
                // target of 4000. Only the chosen rows of stages before s are then subtracted, in
                // the saturating arithmetic of the codec.
                int16_t t = melpeSaturate(4 * (int32_t{lsf[i].lsf[d]} - melpeLsfMean2400[d]));
                for (int k = 0; k < s; ++k) {
                    t = melpeSub(t, set.table(kStages[k])[indices[k] * kDims + d]);
                }
                r.target[d] = t;
            }
        });
        // Row 0 is passed as the fixed row, and the stage number is added to the seed so that each
        // stage starts from a different random sequence. The centroid weight gets 1 added, so a
        // coordinate with weight zero still pulls a little and a sum of weights cannot be zero for
        // a row that has members.
        kMeans(
            book, kStageRows[s], kDims, residuals.size(), {0}, kStageLow[s], kStageHigh[s], options.iterations,
            options.seed + static_cast<uint32_t>(s), eachSample(options.threads, [&](size_t i, const int16_t* b, int64_t& cost) {
                int16_t d = 0;
                const int row = nearestRow(b, kStageRows[s], residuals[i], d);
                cost = d;
                return row;
            }),
            [&](size_t i, int d) { return residuals[i].target[d]; },
            [&](size_t i, int d) { return int64_t{residuals[i].w[d]} + 1; });
        std::fprintf(stderr, "melpe-tables train: LSF stage %d trained\n", s + 1);
    }

    // The Fourier codebook on the weighted magnitudes of voiced frames; the
    // codec's own search assigns them.
    int16_t* fourierBook = set.table(MelpeTable::fourier);
    // The assignment ignores the row pointer it is given and searches through set, so it holds
    // only while the rows being trained are those stored in set. Rows 0 and 255 are the fixed
    // ones. The seed offset 4 follows the offsets 0 to 3 of the LSF stages.
    kMeans(
        fourierBook, 256, kDims, fourier.size(), {0, 255}, kFourierLow, kFourierHigh, options.iterations,
        options.seed + 4, eachSample(options.threads, [&](size_t i, const int16_t*, int64_t& cost) {
            Vector10 q = fourier[i];
            int16_t index = 0;
            melpeFourierVq(set, q.v, index);
            cost = squaredDistance(fourier[i].v, q.v, kDims);
            return static_cast<int>(index);
        }),
        [&](size_t i, int d) { return fourier[i].v[d]; }, [](size_t, int) { return int64_t{1}; });
    std::fprintf(stderr, "melpe-tables train: Fourier codebook trained\n");

    for (MelpeTable t : {kStages[0], kStages[1], kStages[2], kStages[3], MelpeTable::fourier}) {
        set.origins[static_cast<size_t>(t)] = "trained";
    }
    set.digestHex = melpeCodebooksDigest(set);

    // Usage and training distortion come from the thinned samples the stages were trained on, now
    // with all four stages in place.
    const LsfEvaluation training = evaluateLsf(set, lsf, options.threads);
    const LsfEvaluation heldOut = evaluateLsf(set, lsfHeld, options.threads);
    report.lsfTraining = training.meanDistortion;
    report.lsfHeldOut = heldOut.meanDistortion;
    std::vector<bool> fourierUsed(256, false);
    report.fourierTraining = evaluateFourier(set, fourier, &fourierUsed);
    report.fourierHeldOut = evaluateFourier(set, fourierHeld, nullptr);
    for (int s = 0; s < 4; ++s) {
        // Anchors are listed apart because an unused anchor is not a sign of poor training, while
        // an unused trained row is wasted code space.
        for (int row = 0; row < kStageRows[s]; ++row) {
            if (!training.used[s][static_cast<size_t>(row)]) {
                (row == 0 ? report.unusedAnchors : report.unusedRows).push_back(std::string(melpeTableSpec(kStages[s]).name) + " row " +
                                            std::to_string(row));
            }
        }
    }
    for (int row = 0; row < 256; ++row) {
        if (!fourierUsed[static_cast<size_t>(row)]) {
            (row == 0 || row == 255 ? report.unusedAnchors : report.unusedRows).push_back("melpeFourierCodebook row " + std::to_string(row));
        }
    }

    if (!train1200(options, superframesTraining, superframesHeld, set, report, error)) {
        return false;
    }
    const Corpus600 gains{training600, held600, options.corpusDir};
    // Without a second corpus, the LSF families train on the same superframes as the gains.
    const Corpus600 lsfs = ownLsfCorpus ? Corpus600{lsfTraining600, lsfHeld600, options.lsf600CorpusDir} : gains;
    if (!train600(options, lsfs, gains, set, report, error)) {
        return false;
    }
    // The digest is taken again because the 1200 and 600 bit/s trainers have changed tables since
    // the first one.
    set.digestHex = melpeCodebooksDigest(set);
    return true;
}
