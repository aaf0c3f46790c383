// The noise suppressor behind RNNoise's six calls: its model files (what
// loads, what makes a state), its frame contract, and its voice probability
// on speech against noise.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "DenoiserTestSignals.hpp"
#include "engine/audio/rnnoise/RnnoiseModel.hpp"
#include "engine/audio/rnnoise/rnnoise.h"
#include "tests/support/TestSupport.hpp"

namespace
{

// Drives the noise suppressor through its C calls, from a text model file to processed frames of
// 480 samples. A model is loaded from a path, a state is created from it (or from null for the
// built-in model), frames go through the state one at a time, and then the state is destroyed
// before its model is freed. The first test checks which texts pass the parser and which of those
// give a state. The second checks exact sample values with fixed gains and bounds with the
// built-in model. The last compares average voice probability over labelled noise and speech.
constexpr size_t kFrame = 480;

// Each row goes through the parser directly and then, by way of a real file, through the C calls,
// so the two routes must agree on what loads.
TEST(RnnoiseStandInTest, ModelFilesLoadAndMakeStatesByTheirContent)
{
    const std::string magic = std::string(NoiseModel::kMagicLine) + "\n";
    std::string longest = magic + "suppression-db 30\n";
    // The padding leaves two bytes for the '#' and the final newline, so the comment line brings
    // the text to exactly kMaxModelBytes. The row that adds one more newline then tests the first
    // size that must be refused.
    longest += "#" + std::string(NoiseModel::kMaxModelBytes - longest.size() - 2, 'x') + "\n";
    ASSERT_EQ(longest.size(), NoiseModel::kMaxModelBytes);
    // Loading and making a state are separate stages. Bad syntax fails the load, while a
    // well-formed number outside its range loads and is refused only by rnnoise_create:
    // "suppression-db 60" gives a state, "suppression-db 60.5" gives a model but no state.
    // makesState is not looked at when loads is false.
    struct Row
    {
        const char* name;
        std::string text;
        bool loads;
        bool makesState;
    };
    const Row rows[] = {
        {"minimal", magic + "suppression-db 30\n", true, true},
        {"no final newline", magic + "suppression-db 30", true, true},
        {"every key, comments, blanks, tabs, CRLF",
         magic.substr(0, magic.size() - 1) + "\r\n\r\n# test model\r\n\tsuppression-db\t12.5 \r\ngain 0.5\r\n"
                                             "probability 0.25\r\n",
         true, true},
        {"bounds of every range", magic + "suppression-db 60\ngain 0\nprobability 1\n", true, true},
        {"other bounds", magic + "suppression-db 0\ngain 1\nprobability 0\n", true, true},
        {"largest file", longest, true, true},
        {"one byte over", longest + "\n", false, false},
        {"empty", "", false, false},
        {"magic only", magic, false, false},
        {"wrong magic", "corvel-noise-model 2\nsuppression-db 30\n", false, false},
        {"magic not first", "# model\n" + magic + "suppression-db 30\n", false, false},
        {"magic with trailing space", "corvel-noise-model 1 \nsuppression-db 30\n", false, false},
        {"unknown key", magic + "suppression-db 30\nmix 1\n", false, false},
        {"key twice", magic + "suppression-db 30\nsuppression-db 20\n", false, false},
        {"no value", magic + "suppression-db\n", false, false},
        {"two values", magic + "suppression-db 30 40\n", false, false},
        {"unit after value", magic + "suppression-db 30dB\n", false, false},
        {"not a number", magic + "suppression-db thirty\n", false, false},
        {"infinity", magic + "suppression-db inf\n", false, false},
        {"NaN", magic + "suppression-db 30\ngain nan\n", false, false},
        {"NUL byte", magic + "suppression-db 30\n" + std::string(1, '\0') + "\n", false, false},
        {"suppression above range", magic + "suppression-db 60.5\n", true, false},
        {"suppression below range", magic + "suppression-db -1\n", true, false},
        {"gain above range", magic + "suppression-db 30\ngain 1.5\n", true, false},
        {"probability below range", magic + "suppression-db 30\nprobability -0.1\n", true, false},
    };
    TestSupport::TempDir dir;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        NoiseModel::Values values;
        EXPECT_EQ(NoiseModel::parseModel(row.text, values), row.loads);
        if (row.text.find('\0') != std::string::npos) {
            continue;  // the file reader stops at a NUL: only the parser sees one
        }
        // The same file name is rewritten for each row, so a model must be loaded after its own
        // row's write.
        const std::string path = dir.file("model.txt");
        TestSupport::writeFile(path, row.text);
        RNNModel* model = rnnoise_model_from_filename(path.c_str());
        EXPECT_EQ(model != nullptr, row.loads);
        if (model != nullptr) {
            DenoiseState* state = rnnoise_create(model);
            EXPECT_EQ(state != nullptr, row.makesState);
            // For rows out of range the state is null here, and for rows that don't load the model
            // is null at the free below, so both release calls must accept null.
            rnnoise_destroy(state);
        }
        rnnoise_model_free(model);
    }
    // A missing file, a directory and a null path must each give a null model rather than crash.
    EXPECT_EQ(rnnoise_model_from_filename(dir.file("absent.txt").c_str()), nullptr);
    EXPECT_EQ(rnnoise_model_from_filename(dir.path().c_str()), nullptr);
    EXPECT_EQ(rnnoise_model_from_filename(nullptr), nullptr);
    rnnoise_model_free(nullptr);
    rnnoise_destroy(nullptr);
}

TEST(RnnoiseStandInTest, FrameContract)
{
    EXPECT_EQ(rnnoise_get_frame_size(), 480);
    std::vector<float> in(kFrame);
    for (size_t i = 0; i < kFrame; ++i) {
        // Rounding to whole numbers makes the later halving exact in float, so the test can
        // compare with equality: sample 31 is 8998 and must come back as 4499.
        in[i] = static_cast<float>(std::lround(9000.0 * std::sin(0.05 * static_cast<double>(i))));
    }

    // A fixed model scales and reports its probability, in place too.
    TestSupport::TempDir dir;
    TestSupport::writeFile(dir.file("fixed.txt"), std::string(NoiseModel::kMagicLine) +
                                                      "\nsuppression-db 30\ngain 0.5\nprobability 0.25\n");
    RNNModel* model = rnnoise_model_from_filename(dir.file("fixed.txt").c_str());
    ASSERT_NE(model, nullptr);
    DenoiseState* fixed = rnnoise_create(model);
    ASSERT_NE(fixed, nullptr);
    // The call below overwrites its input, so a copy is processed and the original stays as the
    // reference.
    std::vector<float> frame = in;
    // 0.25 has an exact float form, so the probability read from the model's text can be compared
    // without a tolerance.
    EXPECT_EQ(rnnoise_process_frame(fixed, frame.data(), frame.data()), 0.25f);
    for (size_t i = 0; i < kFrame; ++i) {
        ASSERT_EQ(frame[i], in[i] * 0.5f) << i;
    }
    rnnoise_destroy(fixed);
    rnnoise_model_free(model);

    // A fixed gain saturates at the 16-bit range, as the preprocessor does,
    // and turns NaN into silence.
    TestSupport::writeFile(dir.file("unity.txt"), std::string(NoiseModel::kMagicLine) + "\nsuppression-db 30\ngain 1\n");
    model = rnnoise_model_from_filename(dir.file("unity.txt").c_str());
    ASSERT_NE(model, nullptr);
    DenoiseState* unity = rnnoise_create(model);
    ASSERT_NE(unity, nullptr);
    // The values lie past each limit, just past it by half a step, and inside it. 32767.5 must
    // become 32767, while 1234.5 must pass unchanged, which shows that samples in range are not
    // rounded to integers.
    const std::vector<float> loud = {38400.0f, -38400.0f, 32767.5f, -32768.5f, std::nanf(""), 1e9f, -1e9f, 1234.5f};
    frame.assign(kFrame, 0.0f);
    std::copy(loud.begin(), loud.end(), frame.begin());
    // The output starts at 99, a value the zero input cannot produce at gain 1, so the check on
    // the last sample proves the call wrote to the end of the frame.
    std::vector<float> out(kFrame, 99.0f);
    rnnoise_process_frame(unity, out.data(), frame.data());
    const std::vector<float> expected = {32767.0f, -32768.0f, 32767.0f, -32768.0f, 0.0f, 32767.0f, -32768.0f, 1234.5f};
    EXPECT_EQ(expected, std::vector<float>(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(expected.size())));
    EXPECT_EQ(0.0f, out[kFrame - 1]);
    rnnoise_destroy(unity);
    rnnoise_model_free(model);

    // The built-in model keeps the 16-bit range and a probability in [0, 1],
    // for silence, a tone, and frames beyond the range or not numbers.
    DenoiseState* builtIn = rnnoise_create(nullptr);
    ASSERT_NE(builtIn, nullptr);
    std::vector<float> wild(kFrame, 1e9f);
    wild[1] = -1e9f;
    wild[2] = std::nanf("");
    // One state takes both sources in turn, so the wild frames arrive after it has already adapted
    // to the tone.
    for (const std::vector<float>* source : {&in, &wild}) {
        std::vector<float> out(kFrame, 0.0f);
        // Repeating the frame lets the state's running estimates build up. The probability is
        // checked on every pass, the samples only after the twentieth, because each pass
        // overwrites the output.
        for (int repeat = 0; repeat < 20; ++repeat) {
            const float p = rnnoise_process_frame(builtIn, out.data(), source->data());
            ASSERT_GE(p, 0.0f);
            ASSERT_LE(p, 1.0f);
        }
        for (float v : out) {
            // A NaN fails both comparisons, so this also proves that no NaN from the input reaches
            // the output.
            ASSERT_TRUE(v >= -32768.0f && v <= 32767.0f) << v;
        }
    }
    // A null state must report probability 0 instead of being dereferenced.
    EXPECT_EQ(rnnoise_process_frame(nullptr, in.data(), in.data()), 0.0f);
    rnnoise_destroy(builtIn);
}

// One state hears the whole mixture in order, and each frame's probability is added to the noise
// or the speech sum by the signal's own labels.
TEST(RnnoiseStandInTest, SpeechIsMoreLikelyVoiceThanNoise)
{
    CORVEL_REQUIRE_PROGRAM("ffmpeg");
    const DenoiserTestSignals::NoisySpeech noisy = DenoiserTestSignals::noisySpeech(48000);
    ASSERT_FALSE(noisy.clean.empty());
    DenoiseState* state = rnnoise_create(nullptr);
    ASSERT_NE(state, nullptr);
    std::vector<float> frame(kFrame);
    double noiseSum = 0;
    double speechSum = 0;
    size_t noiseFrames = 0;
    size_t speechFrames = 0;
    // A last piece shorter than 480 samples is dropped, since the suppressor takes whole frames
    // only.
    for (size_t at = 0; at + kFrame <= noisy.noisy.size(); at += kFrame) {
        for (size_t i = 0; i < kFrame; ++i) {
            frame[i] = noisy.noisy[at + i];
        }
        // This must run before the settling check below: the first 50 frames (24000 / 480) are not
        // counted, but the state still has to hear them to adapt.
        const float p = rnnoise_process_frame(state, frame.data(), frame.data());
        // Past the first half second, the estimator's settling time.
        if (at < static_cast<size_t>(48000 / 2)) {
            continue;
        }
        // Frames that are neither pure noise nor loud speech, such as quiet word endings, go into
        // neither mean, so they can't blur the comparison.
        if (noisy.isNoiseOnly(at, kFrame)) {
            noiseSum += p;
            noiseFrames += 1;
        } else if (noisy.isLoudSpeech(at, kFrame)) {
            speechSum += p;
            speechFrames += 1;
        }
    }
    rnnoise_destroy(state);
    // More than 50 frames, over half a second, are needed on each side. This also keeps the
    // divisions below from dividing by zero.
    ASSERT_GT(noiseFrames, 50u);
    ASSERT_GT(speechFrames, 50u);
    const double noiseMean = noiseSum / static_cast<double>(noiseFrames);
    const double speechMean = speechSum / static_cast<double>(speechFrames);
    std::printf("mean voice probability: %.2f in noise (%zu frames), %.2f in speech (%zu frames)\n", noiseMean,
                noiseFrames, speechMean, speechFrames);
    // The check is relative, so it holds no absolute probability fixed: a noise mean of 0.30 needs
    // a speech mean above 0.35.
    EXPECT_GT(speechMean, noiseMean + 0.05);
}

} // namespace
