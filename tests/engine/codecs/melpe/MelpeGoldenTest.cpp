// Bit-exactness of the codec at 2400, 1200 and 600 bit/s: the SHA-256 of every
// held-out fixture's bit stream (pre-processor on) and of its decoded PCM,
// recorded in data/golden-<rate>.txt together with the digest of the table
// set they were made with.  Any build (the sanitizer one included) and any thread
// must reproduce them.  CORVEL_MELPE_WRITE_GOLDEN=1 rewrites the file after
// a deliberate change.
#include "crypto/Digests.hpp"
#include "engine/codecs/melpe/MelpeCodebooks.hpp"
#include "engine/codecs/melpe/MelpeCodec.hpp"
#include "tests/engine/codecs/melpe/MelpeSpeechFixtures.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <utility>

namespace
{

// Runs every fixture through encoder and decoder at one rate, digests the bits and the decoded
// samples, and compares both with the lines recorded for that rate. The recorded table digest is
// compared first, because other tables would change every result. In write mode the same computed
// digests are stored instead and the test ends as skipped. After a comparison, two fixtures are
// coded again on two threads and must give the digests of the first pass.
std::string goldenPath(int rate)
{
    return TestSupport::sourceDir() + "/tests/engine/codecs/melpe/data/golden-" + std::to_string(rate) + ".txt";
}

std::string hexOf(const void* data, size_t length)
{
    Crypto::Digester digester;
    // A failed step yields a text with a space in it, which cannot equal a digest read as one word
    // from the golden file.
    if (!digester.initialize() || !digester.update(data, length) || !digester.finalize()) {
        return "digest failed";
    }
    return digester.getHexDigest();
}

// (bits digest, PCM digest) of one fixture through encoder and decoder.
std::pair<std::string, std::string> digests(const std::vector<int16_t>& input, int16_t rate)
{
    // A packet covers 180 samples at 2400, three times that at 1200 and four times at 600.
    const size_t samples = rate == 1200 ? 540 : rate == 600 ? 720 : 180;
    const size_t bytes = rate == 1200 ? 11 : 7;
    // Each call has its own pair of states, carried from frame to frame, so fixtures do not
    // influence each other and two threads share no state through them.
    auto encoder = std::make_unique<MelpeEncoderState>();
    auto decoder = std::make_unique<MelpeDecoderState>();
    melpeEncoderInit(encoder.get());
    melpeDecoderInit(decoder.get());
    std::vector<uint8_t> bits;
    std::vector<uint8_t> pcmBytes;
    // A tail shorter than one packet is dropped: 1000 samples at 1200 give one packet of 540.
    for (size_t start = 0; start + samples <= input.size(); start += samples) {
        // The buffer holds the largest packet. It is a copy because the decoder writes its output
        // over it.
        int16_t pcm[720];
        std::copy_n(input.begin() + static_cast<std::ptrdiff_t>(start), samples, pcm);
        uint8_t frame[11];
        melpeEncode(encoder.get(), pcm, 0, rate, frame);
        bits.insert(bits.end(), frame, frame + bytes);
        melpeDecode(decoder.get(), pcm, 0, static_cast<int>(samples), rate, frame);
        for (size_t i = 0; i < samples; ++i) {
            const int16_t v = pcm[i];
            // The low byte goes first on every machine, so the digest does not depend on the
            // host's byte order.
            pcmBytes.push_back(static_cast<uint8_t>(v & 0xff));
            pcmBytes.push_back(static_cast<uint8_t>((v >> 8) & 0xff));
        }
    }
    return {hexOf(bits.data(), bits.size()), hexOf(pcmBytes.data(), pcmBytes.size())};
}

void checkGolden(int16_t rate)
{
    ASSERT_TRUE(melpeCodebooksReady());
    const std::string tables = melpeCodebooks()->digestHex;
    std::map<std::string, std::pair<std::string, std::string>> computed;
    for (const std::string& name : MelpeSpeechFixtures::names()) {
        const auto input = MelpeSpeechFixtures::load(name);
        ASSERT_FALSE(input.empty()) << name;
        computed[name] = digests(input, rate);
    }

    // Only the first character is tested, and the digests are already computed, so both modes use
    // the same values.
    if (const char* write = std::getenv("CORVEL_MELPE_WRITE_GOLDEN"); write != nullptr && *write == '1') {
        std::string text = "tables " + tables + "\n";
        // The map is ordered by name, so the lines come out in the same order on each rewrite.
        for (const auto& [name, d] : computed) {
            text += name + " " + d.first + " " + d.second + "\n";
        }
        TestSupport::writeFile(goldenPath(rate), text);
        // The skip also leaves the function, so the thread check below does not run in write mode.
        GTEST_SKIP() << "rewrote " << goldenPath(rate);
    }

    std::istringstream golden(TestSupport::readFile(goldenPath(rate)));
    std::string word, recordedTables;
    golden >> word >> recordedTables;
    // An empty or absent text leaves word empty and stops here.
    ASSERT_EQ(word, "tables");
    ASSERT_EQ(recordedTables, tables) << "the digests were recorded with another table set; rerun with "
                                         "CORVEL_MELPE_WRITE_GOLDEN=1 after checking the change";
    std::string name, bits, pcm;
    size_t count = 0;
    while (golden >> name >> bits >> pcm) {
        ++count;
        // This must come before the lookups, because indexing the map with an unknown name would
        // insert an empty entry and change the size compared below.
        ASSERT_TRUE(computed.count(name)) << name;
        EXPECT_EQ(computed[name].first, bits) << name;
        EXPECT_EQ(computed[name].second, pcm) << name;
    }
    // Catches a fixture that has no recorded line.
    EXPECT_EQ(count, computed.size());

    // Two streams at once on two threads give the same digests.
    std::pair<std::string, std::string> a, b;
    const auto inputA = MelpeSpeechFixtures::load("en-male");
    const auto inputB = MelpeSpeechFixtures::load("cmn-female");
    std::thread first([&] { a = digests(inputA, rate); });
    std::thread second([&] { b = digests(inputB, rate); });
    // Both threads must be joined before a and b are read, and before the inputs they refer to go
    // away.
    first.join();
    second.join();
    EXPECT_EQ(a, computed["en-male"]);
    EXPECT_EQ(b, computed["cmn-female"]);
}

TEST(MelpeGolden2400, FixturesReproduceTheirRecordedDigestsOnAnyThread)
{
    checkGolden(2400);
}

TEST(MelpeGolden1200, FixturesReproduceTheirRecordedDigestsOnAnyThread)
{
    checkGolden(1200);
}

TEST(Melpe600RoundTripGolden, FixturesReproduceTheirRecordedDigestsOnAnyThread)
{
    checkGolden(600);
}

}  // namespace
