// The first translated talk spurt, end to end with the real daemon, engine,
// back-end simulator, ffmpeg as sender and receiver, and an independent
// multicast listener: the demo of service/demo/talk_spurt.py, which runs in a
// network namespace of its own.  The driver records what it saw; this test
// judges it against what was sent: the speech the back end got, the
// translated speech decoded from group B (length and energy), the translated
// text blob, and the daemon's status report counters.

#include "tests/service/ServiceTestSupport.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <map>
#include <sstream>

namespace
{

using Json = nlohmann::json;

constexpr const char* kGroupA = "{demo-group-a}";
constexpr const char* kGroupB = "{demo-group-b}";
// The silence the daemon puts in front of translated speech on an idle
// microphone side, and the block it writes per tick.
constexpr uint64_t kLeadingSilenceSamples = 2080;
constexpr uint64_t kBlock = 80;
// The silence that keeps a transmission open for a short gap after its
// speech, before the daemon ends it.
constexpr uint64_t kGapSamples = 30 * kBlock;

std::vector<Json> jsonLines(const std::string& path)
{
    std::vector<Json> lines;
    std::istringstream in(TestSupport::readFile(path));
    for (std::string line; std::getline(in, line);) {
        lines.push_back(Json::parse(line));
    }
    return lines;
}

const Json* findById(const Json& list, const std::string& id)
{
    for (const Json& item : list) {
        if (item.value("id", "") == id) {
            return &item;
        }
    }
    return nullptr;
}

// Runs the demo driver in a network namespace of its own with the extra
// arguments; its result document, or null when it could not run.
Json runDemo(const TestSupport::TempDir& dir, const std::string& arguments, std::string& output)
{
    const std::string run = dir.file("run");
    const int status = TestSupport::runCommand("unshare -n python3 " + TestSupport::sourceDir() +
                                                   "/service/demo/talk_spurt.py --daemon " +
                                                   TestSupport::binaryDir() + "/service/corvelquendd --run-dir " +
                                                   run + " " + arguments + " 2>&1",
                                               &output);
    // The driver stops the daemon with SIGTERM: a clean stop exits 0.
    EXPECT_EQ(status, 0) << output << TestSupport::readFile(run + "/daemon.log").substr(0, 20000);
    if (status != 0) {
        return Json();
    }
    return Json::parse(TestSupport::readFile(run + "/talk-spurt.json"));
}

bool demoCanRun()
{
    return TestSupport::runCommand("unshare -n true 2>/dev/null") == 0;
}

TEST(TalkSpurt, TranslatedSpeechAndTextArriveInTheOtherGroupAndTheReportCountsThem)
{
    CORVEL_REQUIRE_PROGRAM("ffmpeg");
    CORVEL_REQUIRE_PROGRAM("python3");
    CORVEL_REQUIRE_PROGRAM("openssl");
    if (!demoCanRun()) {
        GTEST_SKIP() << "needs a private network namespace (root)";
    }
    TestSupport::TempDir dir;
    const std::string run = dir.file("run");
    std::string output;
    const Json result = runDemo(dir, "", output);
    ASSERT_FALSE(result.is_null());
    SCOPED_TRACE(output);

    // What the back end received: group A's pipeline got one burst of
    // speech; group B's pipeline heard nothing, so the daemon did not take
    // its own translated speech for a talker in group B.
    uint64_t speechBytesA = 0;
    std::map<std::string, int> burstEnds;
    int conversationA = 0;
    for (const Json& event : jsonLines(run + "/backend-events.jsonl")) {
        const std::string kind = event["event"];
        EXPECT_NE(kind, "protocol-error") << event.dump();
        if (kind == "pipeline" && event["pipelineId"] == std::string("p-") + kGroupA) {
            conversationA = event["conn"];
        }
        if (kind == "pcm") {
            EXPECT_EQ(event["pipelineId"], std::string("p-") + kGroupA) << event.dump();
            speechBytesA += event["bytes"].get<uint64_t>();
        }
        if (kind == "burst-end" && event["inBurst"] == true) {
            burstEnds[event["conn"] == conversationA ? "A" : "other"] += 1;
        }
    }
    EXPECT_EQ(burstEnds["A"], 1);
    EXPECT_EQ(burstEnds["other"], 0);
    const uint64_t speechSamplesA = speechBytesA / 2;
    // At least the whole played speech (3 s) went to the back end.
    const uint64_t sourceSamples = result["sourceWav"]["samples"];
    EXPECT_GE(speechSamplesA, sourceSamples);
    EXPECT_GT(result["groupA"]["packetsSent"].get<uint64_t>(), 0u);

    // The translated speech as ffmpeg decoded it from group B: the echoed
    // burst behind the leading silence, every sample of it (the last block
    // padded), then the gap's silence, give or take the codec's edges; and
    // the source's energy (the simulator echoes, PCMU and Opus keep the level).
    const uint64_t written = kLeadingSilenceSamples + speechSamplesA;
    const uint64_t onAir = (written + kBlock - 1) / kBlock * kBlock + kGapSamples;
    const Json& wav = result["translatedWav"];
    EXPECT_NEAR(static_cast<double>(wav["samples"].get<uint64_t>()), static_cast<double>(onAir), 800.0)
        << wav.dump();
    const auto energy = [](const Json& w) {
        return w["rms"].get<double>() * w["rms"].get<double>() * w["samples"].get<double>();
    };
    const double energyRatio = energy(wav) / energy(result["sourceWav"]);
    EXPECT_GT(energyRatio, 0.5) << wav.dump();
    EXPECT_LT(energyRatio, 1.5) << wav.dump();
    EXPECT_GT(result["groupB"]["audioPackets"].get<uint64_t>(), written / 160 / 2);

    // The translated text as one blob of payload type 2: the back end's
    // object with the daemon's "originator".
    std::vector<Json> texts;
    for (const Json& blob : result["groupB"]["blobs"]) {
        if (blob["payloadType"] == 2) {
            texts.push_back(Json::parse(blob["text"].get<std::string>()));
        }
    }
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0], Json::parse(R"({"language":"fr","originator":{"alias":"","nodeId":"","txId":0},)"
                                    R"("source":"en","text":"Unité quatre au central. Demande d'une )"
                                    R"(deuxième équipe à la porte nord, terminé."})"));

    // The status report written after the spurt counts exactly that: the
    // health checks the driver made, the samples handed to the back end for
    // A, the samples written into B.
    const Json& report = result["status"];
    EXPECT_EQ(report["healthChecks"]["count"], result["healthChecksSent"]);
    EXPECT_EQ(report["groups"]["count"], 2);
    for (const char* id : {kGroupA, kGroupB}) {
        const Json* group = findById(report["groups"]["detail"], id);
        ASSERT_NE(group, nullptr) << id;
        EXPECT_TRUE((*group)["state"] == 1 || (*group)["state"] == 5) << group->dump();
    }
    ASSERT_EQ(report["sessions"].size(), 1u);
    EXPECT_EQ(report["sessions"][0]["id"], "demo");
    const Json* a = findById(report["sessions"][0]["groups"], kGroupA);
    const Json* b = findById(report["sessions"][0]["groups"], kGroupB);
    ASSERT_TRUE(a != nullptr && b != nullptr) << report.dump();
    EXPECT_EQ((*a)["rxSamples"]["transferred"].get<uint64_t>(), speechSamplesA);
    EXPECT_EQ((*a)["txSamples"]["transferred"].get<uint64_t>(), 0u);
    EXPECT_EQ((*b)["rxSamples"]["transferred"].get<uint64_t>(), 0u);
    EXPECT_EQ((*b)["txSamples"]["transferred"].get<uint64_t>(), written);
    EXPECT_EQ((*b)["txSamples"]["discarded"].get<uint64_t>(), 0u);
}

// Two spurts with 8 s of silence between them, as a dispatcher talks: the
// group's speaker sits idle long enough to be stopped in between, and the
// second spurt still reaches the back end whole and comes back translated.
TEST(TalkSpurt, ASecondSpurtAfterEightSecondsOfSilenceIsTranslatedToo)
{
    CORVEL_REQUIRE_PROGRAM("ffmpeg");
    CORVEL_REQUIRE_PROGRAM("python3");
    CORVEL_REQUIRE_PROGRAM("openssl");
    if (!demoCanRun()) {
        GTEST_SKIP() << "needs a private network namespace (root)";
    }
    TestSupport::TempDir dir;
    const std::string run = dir.file("run");
    std::string output;
    const Json result = runDemo(dir, "--second-spurt-after 8 --reports 0", output);
    ASSERT_FALSE(result.is_null());
    SCOPED_TRACE(output);

    // The back end heard two bursts from group A, each holding at least the
    // whole played speech.
    std::vector<uint64_t> burstSamples;
    uint64_t current = 0;
    for (const Json& event : jsonLines(run + "/backend-events.jsonl")) {
        const std::string kind = event["event"];
        EXPECT_NE(kind, "protocol-error") << event.dump();
        if (kind == "pcm") {
            EXPECT_EQ(event["pipelineId"], std::string("p-") + kGroupA) << event.dump();
            current += event["bytes"].get<uint64_t>() / 2;
        }
        if (kind == "burst-end" && event["inBurst"] == true) {
            burstSamples.push_back(current);
            current = 0;
        }
    }
    const uint64_t sourceSamples = result["sourceWav"]["samples"];
    ASSERT_EQ(burstSamples.size(), 2u);
    for (uint64_t samples : burstSamples) {
        EXPECT_GE(samples, sourceSamples);
    }

    // Both translations came back into group B: speech and one text each.
    const Json& second = result["secondSpurt"];
    ASSERT_TRUE(second.is_object()) << result.dump();
    EXPECT_GT(second["packetsSent"].get<uint64_t>(), 0u);
    const uint64_t secondPackets = second["translatedPackets"];
    const uint64_t firstPackets = result["groupB"]["audioPackets"].get<uint64_t>() - secondPackets;
    EXPECT_EQ(second["texts"], 1);
    // Each translation is the echo of its own burst behind the lead-in
    // silence: at least as many 20 ms packets as the burst held samples.
    // (The bursts differ in length with the receive hold, so the two
    // translations are compared with their bursts, not with each other.)
    EXPECT_GE(firstPackets * 160, burstSamples[0]) << "the first spurt came back whole";
    EXPECT_GE(secondPackets * 160, burstSamples[1]) << "the second spurt came back whole";
    size_t texts = 0;
    for (const Json& blob : result["groupB"]["blobs"]) {
        texts += blob["payloadType"] == 2 ? 1 : 0;
    }
    EXPECT_EQ(texts, 2u);

    // The silence was long enough for the speaker to stop in between.
    EXPECT_NE(TestSupport::readFile(run + "/daemon.log").find("due to inactivity"), std::string::npos);
}

} // namespace
