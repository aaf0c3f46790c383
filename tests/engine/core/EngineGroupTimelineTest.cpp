// Talk spurts on the groups' timelines of two engines in one private network
// namespace, each engine keeping its timeline files and database in its own
// temporary folder: the talker's host writes PCM to its application
// microphone between beginGroupTxAdvanced and endGroupTx, and each side's
// timeline then holds one event of that transmission, outbound on the
// talker, inbound on the listener, stored as a WAVE file that sox reads and
// answered by the host's timeline query.
#include "tests/engine/core/TwoEngineTestSupport.hpp"

#include <chrono>
#include <thread>

namespace
{

class EngineGroupTimelineTest : public GroupTest::TwoEngineGroupTest
{
protected:
    void SetUp() override
    {
        GroupTest::TwoEngineGroupTest::SetUp();
        if (IsSkipped())
            return;
        CORVEL_REQUIRE_PROGRAM("soxi");
    }

    nlohmann::json recording(const std::string& side)
    {
        return {{"timelines", {{"enabled", true}, {"storageRoot", dir.file(side + "-timelines")}}},
                {"database", {{"type", 2}, {"fixedFileName", dir.file(side + ".sqlite")}}}};
    }

    // The event JSON of side's notifications of this name, waiting for at
    // least count of them.
    static std::vector<nlohmann::json> waitForEvents(Side& side, const std::string& name, size_t count)
    {
        std::vector<nlohmann::json> out;
        NetTest::eventually([&] {
            out.clear();
            for (const std::string& text : side.subscriber.texts()) {
                if (text.rfind(name + "|", 0) != 0)
                    continue;
                // "<name>|<group id>|<event or report JSON>|<extra>"
                const size_t begin = text.find('|', name.size() + 1) + 1;
                out.push_back(nlohmann::json::parse(text.substr(begin, text.rfind('|') - begin)));
            }
            return out.size() >= count;
        });
        return out;
    }

    // What the host's timeline query answers for the group.
    static nlohmann::json query(Side& side, const std::string& id)
    {
        // Rows are written on slowIo after an event ended.
        NetTest::eventually([&] { return side.engine->slowIoExecutor().isIdle(); });
        side.engine->requestGroupTimelineReport(id.c_str(), "{}");
        const auto reports = waitForEvents(side, "onGroupTimelineReport", 1);
        return reports.empty() ? nlohmann::json::object() : reports.back();
    }

    static std::string soxi(const std::string& option, const std::string& path)
    {
        std::string output;
        EXPECT_EQ(0, TestSupport::runCommand("soxi " + option + " '" + path + "' 2>&1", &output)) << output;
        return TestSupport::trim(output);
    }

    // The event's WAVE file as sox sees it: "<rate> <channels> <samples>".
    static std::string waveOf(const nlohmann::json& event)
    {
        const std::string uri = event.at("uri");
        const std::string path = uri.substr(std::string("file://").size());
        return soxi("-r", path) + " " + soxi("-c", path) + " " + soxi("-s", path);
    }
};

TEST_F(EngineGroupTimelineTest, ATransmissionIsOneEventOnEachSide)
{
    start(listener, 2, "{listener}", 7410, recording("listener"));
    start(talker, 1, "{talker}", 7410, recording("talker"));
    talker.engine->beginGroupTxAdvanced("{talker}", R"({"alias":"Kilo","includeNodeId":true,"txId":31,"priority":2})",
                                        false);
    ASSERT_TRUE(NetTest::eventually([&] { return talker.saw("onGroupTxStarted|{talker}"); }));
    const auto begun = waitForEvents(talker, "onGroupTimelineEventStarted", 1);
    ASSERT_EQ(begun.size(), 1u);
    EXPECT_EQ(begun[0].at("direction"), 2);
    EXPECT_EQ(begun[0].at("inProgress"), true);

    constexpr size_t kBlocks = 100;
    constexpr size_t kBlock = 160;
    auto next = std::chrono::steady_clock::now();
    for (size_t i = 0; i < kBlocks; ++i) {
        const int16_t* samples = speech.data() + (i * kBlock) % (speech.size() - kBlock);
        EXPECT_EQ(talker.engine->audioDeviceWriteBuffer(talker.device, kInstance, samples, kBlock), 0);
        next += std::chrono::milliseconds(20);
        std::this_thread::sleep_until(next);
    }
    talker.engine->endGroupTx("{talker}");

    // The talker: one outbound event holding what its microphone captured.
    const auto sent = waitForEvents(talker, "onGroupTimelineEventEnded", 1);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(talker.count("onGroupTimelineEventStarted"), 1u);
    EXPECT_EQ(sent[0].at("id"), begun[0].at("id"));
    EXPECT_EQ(sent[0].at("direction"), 2);
    EXPECT_EQ(sent[0].at("groupId"), "{talker}");
    EXPECT_EQ(sent[0].at("alias"), "Kilo");
    EXPECT_EQ(sent[0].at("nodeId"), talker.engine->identity().nodeId);
    EXPECT_EQ(sent[0].at("txId"), 31);
    EXPECT_EQ(sent[0].at("rxTxPriority"), 2);
    const uint64_t captured = sent[0].at("audio").at("samples");
    EXPECT_LE(captured, kBlocks * kBlock);
    EXPECT_GE(captured, (kBlocks - 1) * kBlock);

    // The query waits until the event's signed file is written.
    const nlohmann::json talkerReport = query(talker, "{talker}");
    ASSERT_EQ(talkerReport.value("count", 0), 1) << talkerReport.dump();
    const nlohmann::json& stored = talkerReport.at("events").at(0);
    EXPECT_EQ(stored.at("id"), sent[0].at("id"));
    EXPECT_EQ(stored.at("direction"), 2);
    EXPECT_EQ(stored.at("alias"), "Kilo");
    EXPECT_EQ(stored.at("txId"), 31);
    EXPECT_EQ(stored.at("audio").at("samples"), captured);
    EXPECT_EQ(waveOf(sent[0]), "8000 1 " + std::to_string(captured));

    // The listener: one inbound event named by the talker's extension,
    // ended by its trailer.
    const auto heard = waitForEvents(listener, "onGroupTimelineEventEnded", 1);
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(listener.count("onGroupTimelineEventStarted"), 1u);
    EXPECT_EQ(heard[0].at("direction"), 1);
    EXPECT_EQ(heard[0].at("groupId"), "{listener}");
    EXPECT_EQ(heard[0].at("alias"), "Kilo");
    EXPECT_EQ(heard[0].at("nodeId"), talker.engine->identity().nodeId);
    EXPECT_EQ(heard[0].at("txId"), 31);
    EXPECT_EQ(heard[0].at("rxTxPriority"), 2);
    const uint64_t received = heard[0].at("audio").at("samples");
    // Each received frame is recorded as it is decoded; a datagram lost on
    // a loaded machine takes its frame with it.
    EXPECT_LE(received, captured);
    EXPECT_GE(received, captured - 5 * kBlock);
    EXPECT_EQ(received % kBlock, 0u);

    const nlohmann::json listenerReport = query(listener, "{listener}");
    ASSERT_EQ(listenerReport.value("count", 0), 1) << listenerReport.dump();
    EXPECT_EQ(listenerReport.at("events").at(0).at("id"), heard[0].at("id"));
    EXPECT_EQ(listenerReport.at("events").at(0).at("alias"), "Kilo");
    EXPECT_EQ(waveOf(heard[0]), "8000 1 " + std::to_string(received));
}

} // namespace
