// The codebook trainer (melpe-tables train) on a small synthetic corpus:
// the same bytes for one and eight threads, a file both checkers accept,
// every code vector used and held-out distortion near training distortion;
// and, in process, the 600 bit/s LSF stage refit on hand-made pairs.
#include "engine/codecs/melpe/MelpeCodebooks.hpp"
#include "tests/support/TestSupport.hpp"
#include "tools/melpe-tables/MelpeTrainer600.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <numbers>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace
{

std::string toolPath()
{
    std::error_code error;
    const std::string self = std::filesystem::read_symlink("/proc/self/exe", error).string();
    return self.substr(0, self.rfind("/tests/")) + "/tools/melpe-tables";
}

// Two seconds of speech-like sound: voiced segments (a gliding pitch through
// two resonances), noise segments through a high resonance, short pauses.
std::vector<uint8_t> syntheticUtterance(uint32_t seed)
{
    std::mt19937 random(seed);
    auto uniform = [&](double lo, double hi) { return lo + (hi - lo) * (random() / 4294967296.0); };
    std::normal_distribution<double> gauss(0.0, 1.0);
    std::vector<double> x;
    while (x.size() < 16000) {
        const int kind = static_cast<int>(random() % 5);
        const size_t length = static_cast<size_t>(uniform(1200, 3200));
        const double level = uniform(500, 6000);
        struct Resonance
        {
            double f, bw, y1 = 0, y2 = 0;
            double run(double in)
            {
                const double r = std::exp(-std::numbers::pi * bw / 8000);
                const double y = in + 2 * r * std::cos(2 * std::numbers::pi * f / 8000) * y1 - r * r * y2;
                y2 = y1;
                y1 = y;
                return y * (1 - r);
            }
        };
        Resonance a{uniform(300, 900), uniform(60, 150)}, b{uniform(900, 2600), uniform(80, 200)};
        const double f0 = uniform(80, 260), glide = uniform(-0.3, 0.3);
        double phase = 0;
        for (size_t i = 0; i < length; ++i) {
            const double t = static_cast<double>(i) / static_cast<double>(length);
            const double envelope = std::sin(std::numbers::pi * t);
            double v = 0;
            if (kind <= 2) {
                phase += f0 * (1 + glide * t) / 8000;
                const double pulse = phase - std::floor(phase) < 0.05 ? 1.0 : 0.0;
                v = a.run(pulse * 20) * 4 + b.run(pulse * 20) * 2 + 0.02 * gauss(random);
            } else if (kind == 3) {
                v = b.run(gauss(random)) * 3;
            }
            x.push_back(level * envelope * v);
        }
    }
    std::vector<uint8_t> bytes;
    for (double v : x) {
        const auto s = static_cast<int16_t>(std::lround(std::clamp(v, -32768.0, 32767.0)));
        bytes.push_back(static_cast<uint8_t>(s & 0xff));
        bytes.push_back(static_cast<uint8_t>((s >> 8) & 0xff));
    }
    return bytes;
}

double reported(const std::string& output, const std::string& key, int field)
{
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind(key, 0) == 0) {
            std::istringstream words(line.substr(key.size()));
            std::vector<std::string> w;
            std::string word;
            while (words >> word) {
                w.push_back(word);
            }
            return std::stod(w.at(static_cast<size_t>(field)));
        }
    }
    ADD_FAILURE() << "no '" << key << "' in " << output;
    return -1;
}

// A table file's tables by name, each with its size, origin and values.
std::map<std::string, std::string> tablesOf(const std::string& text)
{
    std::map<std::string, std::string> tables;
    std::istringstream lines(text);
    std::string line;
    std::string* current = nullptr;
    while (std::getline(lines, line)) {
        if (line.rfind("table ", 0) == 0) {
            std::istringstream words(line);
            std::string word, name;
            words >> word >> name;
            current = &tables[name];
        } else if (line.rfind("sha256 ", 0) == 0) {
            current = nullptr;
        }
        if (current != nullptr) {
            *current += line + "\n";
        }
    }
    return tables;
}

void writeCorpus(const TestSupport::TempDir& dir, uint32_t firstSeed, uint32_t files)
{
    for (uint32_t i = 0; i < files; ++i) {
        char name[32];
        std::snprintf(name, sizeof(name), "u%02u.raw", i);
        TestSupport::writeBytes(dir.file(name), syntheticUtterance(firstSeed + i));
    }
}

TEST(MelpeTrainer, SameBytesForAnyThreadCountAndAFileBothCheckersAccept)
{
    TestSupport::TempDir corpus;
    writeCorpus(corpus, 100, 40);
    TestSupport::TempDir out;
    // The two runs go side by side: each is minutes of sanitised work.
    std::string one, eight;
    int oneStatus = -1, eightStatus = -1;
    const std::string common = " --iterations 4 --max-frames 4000 --note synthetic 2>/dev/null";
    std::thread single([&] {
        oneStatus = TestSupport::runCommand(
            toolPath() + " train " + corpus.path() + " " + out.file("one") + " --threads 1" + common, &one);
    });
    eightStatus = TestSupport::runCommand(
        toolPath() + " train " + corpus.path() + " " + out.file("eight") + " --threads 8" + common, &eight);
    single.join();
    ASSERT_EQ(oneStatus, 0) << one;
    ASSERT_EQ(eightStatus, 0) << eight;
    EXPECT_EQ(TestSupport::readFile(out.file("one")), TestSupport::readFile(out.file("eight")));
    EXPECT_EQ(one, eight);

    std::string check;
    EXPECT_EQ(TestSupport::runCommand(toolPath() + " check " + out.file("one"), &check), 0) << check;
    EXPECT_NE(check.find("table melpeLsfCodebook2400.stage1 128 10 trained"), std::string::npos) << check;
    EXPECT_NE(check.find("table melpeFourierCodebook 256 10 trained"), std::string::npos) << check;
    for (const char* table :
         {"melpePitchCodebook1200.twoVoiced 512 3", "melpePitchCodebook1200.threeVoiced 2048 3",
          "melpeGainCodebook1200 1024 6", "melpeLsfCodebook512 512 10", "melpeLsfMsvqCodebook.stage4 32 10",
          "melpeLsfInterpolationCoefficients 16 20", "melpeLsfResidualCodebook.stage1 256 20",
          "melpeLsfResidualCodebook.stage4 64 20"}) {
        EXPECT_NE(check.find("table " + std::string(table) + " trained"), std::string::npos) << table << check;
    }
    for (const char* table :
         {"melpeLsfCodebooks600.class0.mean 1 20", "melpeLsfCodebooks600.class0.stage4 16 20",
          "melpeLsfCodebooks600.class3.reduced.stage1 64 20", "melpeLsfCodebooks600.class5.full.stage1 128 20",
          "melpeGainCodebooks600.family0.stage2 64 8", "melpeGainCodebooks600.family2 512 8"}) {
        EXPECT_NE(check.find("table " + std::string(table) + " trained"), std::string::npos) << table << check;
    }
    EXPECT_EQ(check.find(" placeholder"), std::string::npos) << check;
    EXPECT_NE(check.find("provenance every table trained"), std::string::npos) << check;
    std::string python;
    EXPECT_EQ(TestSupport::runCommand("python3 " + TestSupport::sourceDir() + "/tools/melpe-tables/check_tables.py " +
                                          out.file("one"),
                                      &python),
              0)
        << python;
    const std::string digestLine = one.substr(one.rfind("sha256 "), 7 + 64);
    EXPECT_NE(python.find(digestLine), std::string::npos) << python << " vs " << digestLine;

    // Every 2400 bit/s code vector but the fixed anchors is chosen by some
    // training frame.  (The corpus is far too small to fill the 1200 bit/s
    // codebooks, whose 2048 and 1024 rows need minutes of speech.)
    EXPECT_EQ(reported(one, "unused rows 2400", 0), 0) << one;
    EXPECT_GT(reported(one, "superframes training", 0), 500) << one;
    EXPECT_GT(reported(one, "lsf1200 distortion training", 0), 0) << one;
    EXPECT_GT(reported(one, "superframes600 training", 0), 500) << one;
    const double lsf600Training = reported(one, "lsf600 distortion training", 0);
    const double gain600Training = reported(one, "gain600 distortion training", 0);
    EXPECT_GT(lsf600Training, 0) << one;
    EXPECT_GT(gain600Training, 0) << one;
    EXPECT_LT(reported(one, "lsf600 distortion training", 2), 2.5 * lsf600Training) << one;
    EXPECT_LT(reported(one, "gain600 distortion training", 2), 2.5 * gain600Training) << one;
    const double lsfTraining = reported(one, "lsf distortion training", 0);
    const double lsfHeldOut = reported(one, "lsf distortion training", 2);
    const double fourierTraining = reported(one, "fourier distortion training", 0);
    const double fourierHeldOut = reported(one, "fourier distortion training", 2);
    EXPECT_GT(lsfTraining, 0);
    EXPECT_LT(lsfHeldOut, 2.5 * lsfTraining) << one;
    EXPECT_LT(fourierHeldOut, 2.5 * fourierTraining) << one;
}

// The 600 bit/s LSF families may train on a corpus of their own: they come
// out as a training on that corpus alone makes them, and every other table
// as a training on the main corpus alone makes it.
TEST(MelpeTrainer, TrainsThe600LsfFamiliesAloneOnASecondCorpus)
{
    TestSupport::TempDir main, second, out;
    writeCorpus(main, 300, 16);
    writeCorpus(second, 500, 16);
    const std::string common = " --threads 2 --iterations 3 --max-frames 3000 2>/dev/null";
    std::string mainOnly, secondOnly, both;
    int mainStatus = -1, secondStatus = -1, bothStatus = -1;
    std::thread a([&] {
        mainStatus = TestSupport::runCommand(
            toolPath() + " train " + main.path() + " " + out.file("main") + " --note main" + common, &mainOnly);
    });
    std::thread b([&] {
        secondStatus = TestSupport::runCommand(
            toolPath() + " train " + second.path() + " " + out.file("second") + common, &secondOnly);
    });
    bothStatus = TestSupport::runCommand(toolPath() + " train " + main.path() + " " + out.file("both") +
                                             " --note main --lsf600-corpus " + second.path() +
                                             " --lsf600-note second-corpus" + common,
                                         &both);
    a.join();
    b.join();
    ASSERT_EQ(mainStatus, 0) << mainOnly;
    ASSERT_EQ(secondStatus, 0) << secondOnly;
    ASSERT_EQ(bothStatus, 0) << both;

    const auto mainTables = tablesOf(TestSupport::readFile(out.file("main")));
    const auto secondTables = tablesOf(TestSupport::readFile(out.file("second")));
    const auto bothTables = tablesOf(TestSupport::readFile(out.file("both")));
    ASSERT_EQ(bothTables.size(), mainTables.size());
    size_t fromSecond = 0;
    for (const auto& [name, table] : bothTables) {
        const bool lsf600 = name.rfind("melpeLsfCodebooks600.", 0) == 0;
        fromSecond += lsf600 ? 1 : 0;
        EXPECT_EQ(table, (lsf600 ? secondTables : mainTables).at(name)) << name;
        // The two corpora differ, so each family really came from its own.
        if (name.find(".stage1") != std::string::npos) {
            EXPECT_NE(mainTables.at(name), secondTables.at(name)) << name;
        }
    }
    EXPECT_EQ(fromSecond, 45u);  // class 0: mean and four stages; ten more families: mean and three
    std::string check;
    EXPECT_EQ(TestSupport::runCommand(toolPath() + " check " + out.file("both"), &check), 0) << check;
    EXPECT_NE(check.find("on main ("), std::string::npos) << check;
    EXPECT_NE(check.find("but the 600 bit/s LSF families on second-corpus (16 files, "), std::string::npos) << check;
    EXPECT_EQ(reported(both, "lsf600 corpus files", 0), 16) << both;
    EXPECT_EQ(reported(both, "superframes600 training", 0), reported(mainOnly, "superframes600 training", 0));
    EXPECT_EQ(reported(both, "lsf600 distortion training", 0), reported(secondOnly, "lsf600 distortion training", 0));
    EXPECT_EQ(reported(both, "gain600 distortion training", 0), reported(mainOnly, "gain600 distortion training", 0));
}

TEST(MelpeTrainer, RefusesACorpusWithTooLittleSpeech)
{
    TestSupport::TempDir corpus;
    TestSupport::writeBytes(corpus.file("short.raw"), syntheticUtterance(1));
    TestSupport::TempDir out;
    std::string output;
    EXPECT_EQ(TestSupport::runCommand(toolPath() + " train " + corpus.path() + " " + out.file("t") + " 2>&1", &output),
              1);
    EXPECT_NE(output.find("too little speech"), std::string::npos) << output;
    EXPECT_FALSE(std::filesystem::exists(out.file("t")));
    EXPECT_EQ(TestSupport::runCommand(toolPath() + " train " + corpus.path() + " " + out.file("t") +
                                          " --threads 0 2>&1",
                                      &output),
              2);

    // A second corpus for the 600 bit/s LSF families is held to the same
    // rule, and named when it is the one that falls short; a note for it
    // without it is a usage error.
    TestSupport::TempDir enough;
    writeCorpus(enough, 700, 16);
    const std::string base =
        toolPath() + " train " + enough.path() + " " + out.file("t") + " --iterations 1 --max-frames 3000";
    struct Case
    {
        std::string options;
        int status;
        std::string message;
    };
    const Case cases[] = {
        {" --lsf600-corpus " + corpus.path(), 1, corpus.path() + ": too little speech to train the 600 bit/s"},
        {" --lsf600-corpus " + out.file("missing"), 1, out.file("missing") + ": "},
        {" --lsf600-note lonely", 2, "usage:"},
        {" --lsf600-corpus", 2, "usage:"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(TestSupport::runCommand(base + c.options + " 2>&1", &output), c.status) << c.options << output;
        EXPECT_NE(output.find(c.message), std::string::npos) << c.options << output;
        EXPECT_FALSE(std::filesystem::exists(out.file("t"))) << c.options;
    }
}

TEST(MelpeTrainer, RefitMovesEachStageToWhatTheOthersLeave)
{
    // Every stage's row 0 starts at 0 and every other row far off, so each
    // search path is row 0 throughout and the refit's outcome can be worked
    // by hand: stage 1's row 0 becomes a quarter of the weighted mean target
    // (Q17), each later row 0 the weighted mean of what the stages before
    // and after leave (Q19).  Far rows no pair chooses keep their values.
    struct Member
    {
        int offset;  // LSF j sits at mean + offset + 10 j (Q15)
        int weight;
        int reduced;
    };
    struct Case
    {
        const char* what;
        int pairClass;
        std::vector<Member> members;
        int stage1Offset;  // expected stage 1 row 0: 4 (stage1Offset + 10 j)
        int lastStage;     // expected row 0 of the family's last stage
    };
    const std::vector<Case> cases = {
        {"two pairs, even weights: the mean, nothing left over", 1, {{100, 4096, 0}, {300, 4096, 0}}, 200, 0},
        {"the heavier pair pulls the mean", 1, {{100, 4096, 0}, {300, 3 * 4096, 0}}, 250, 0},
        // Class 0's fourth stage codes only pairs of the full allocation:
        // the reduced pair must not pull it back to 0.
        {"a stage only one member reaches", 0, {{100, 4096, 1}, {300, 4096, 0}}, 200, 16 * 100},
    };
    constexpr int16_t kFar = 30000;
    constexpr int16_t kMean = 1000;
    for (const Case& c : cases) {
        auto set = std::make_unique<MelpeCodebooks>();
        set->values.fill(0);
        std::fill_n(set->table(melpeLsfTable600(c.pairClass, false, 0)), 20, kMean);
        const int stages = melpeLsfAllocation600(c.pairClass, 0).stages;
        for (int s = 1; s <= stages; ++s) {
            const MelpeTableSpec& spec = melpeTableSpec(melpeLsfTable600(c.pairClass, false, s));
            std::fill_n(set->table(melpeLsfTable600(c.pairClass, false, s)) + 20, (spec.rows - 1) * 20, kFar);
        }
        std::vector<MelpeTraining::LsfPair600> pairs(c.members.size());
        std::vector<const MelpeTraining::LsfPair600*> members;
        for (size_t m = 0; m < c.members.size(); ++m) {
            for (int j = 0; j < 20; ++j) {
                pairs[m].lsf[j] = static_cast<int16_t>(kMean + c.members[m].offset + 10 * j);
                pairs[m].weights[j] = static_cast<int16_t>(c.members[m].weight);
            }
            pairs[m].pairClass = static_cast<int16_t>(c.pairClass);
            pairs[m].reduced = static_cast<int16_t>(c.members[m].reduced);
            pairs[m].active = true;
            members.push_back(&pairs[m]);
        }

        MelpeTraining::refitLsfStages600(*set, c.pairClass, false, members, 1, 2);

        const int16_t* stage1 = set->table(melpeLsfTable600(c.pairClass, false, 1));
        const int16_t* last = set->table(melpeLsfTable600(c.pairClass, false, stages));
        for (int j = 0; j < 20; ++j) {
            EXPECT_EQ(stage1[j], 4 * (c.stage1Offset + 10 * j)) << c.what << ", value " << j;
            EXPECT_EQ(last[j], c.lastStage) << c.what << ", value " << j;
        }
        for (int s = 1; s <= stages; ++s) {
            const MelpeTableSpec& spec = melpeTableSpec(melpeLsfTable600(c.pairClass, false, s));
            const int16_t* book = set->table(melpeLsfTable600(c.pairClass, false, s));
            EXPECT_EQ(std::count(book + 20, book + spec.rows * 20, kFar), (spec.rows - 1) * 20)
                << c.what << ", stage " << s;
        }
    }
}

}  // namespace
