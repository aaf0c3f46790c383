// The items a node's presence groups announce for its other groups, heard on
// the wire by an independent python3 receiver in a private network namespace:
// joining, connecting and muting change each group's status bits (1 joined,
// 2 connected, 4 muted, audio groups only) and audio groups carry their
// alias, in every presence group the group has affinity to and in no other.
#include "tests/engine/core/GroupTestSupport.hpp"
#include "tests/engine/net/NetTestSupport.hpp"

#include <filesystem>
#include <map>
#include <sstream>
#include <thread>

namespace
{

// Stands in for a host's speaker: it answers a create request with 3 and any other operation with
// 0, and moves no audio.
int32_t speakerHostControl(int16_t, int16_t, CorvelAudioDeviceCtlOp_t op, uintptr_t)
{
    return op == CorvelAudioDeviceCtlOpCreateInstance ? 3 : 0;
}

// What a presence group and its receiver must agree on.
struct PresenceGroup
{
    const char* id;
    const char* address;
    int port;
};

// The two differ in address and port, so a receiver hears the beacon of one group and not of the
// other.
constexpr PresenceGroup kFirst{"{presence-one}", "239.1.2.20", 7620};
constexpr PresenceGroup kSecond{"{presence-two}", "239.1.2.21", 7630};

// groupId -> "status alias" as the receiver printed them.
using Items = std::map<std::string, std::string>;

// Runs real groups on the loopback interface and compares what they send with what a separate
// process reads.
class PresenceItemsPeerTest : public NetTest::PrivateNetworkTest
{
protected:
    void SetUp() override
    {
        NetTest::PrivateNetworkTest::SetUp();
        // A skip in the base SetUp returns from that function only, so it has to be asked for here
        // before the engine is built.
        if (IsSkipped())
            return;
        CORVEL_REQUIRE_PROGRAM("openssl");
        identity = EngineTest::makeIdentity(dir);
        engine = std::make_unique<Engine>();
        engine->performInitialization();
        ASSERT_TRUE(engine->setPolicy(EngineTest::basePolicy(dir, identity).dump().c_str()));
        engine->setGroupNotificationSubscriber(&subscriber);
        ASSERT_TRUE(engine->start());
        const std::string speaker = nlohmann::json{{"samplingRate", 8000}, {"channels", 1}, {"direction", 2}}.dump();
        speakerId = static_cast<int16_t>(engine->audioDeviceRegister(speaker.c_str(), &speakerHostControl));
        // Audio groups name this device as their output, so the test cannot go on without a
        // positive id.
        ASSERT_GT(speakerId, 0);
    }

    // Also runs after a skip, when there is no engine. The engine has to go here: the subscriber
    // is declared after it and would otherwise be destroyed while the engine still refers to it.
    void TearDown() override
    {
        if (engine != nullptr) {
            engine->stop();
            engine->performCleanup();
            engine.reset();
        }
    }

    // Matches the start of the text, so "onGroupCreated|{alpha}" finds the event whatever JSON
    // follows. Events are kept for the whole test, so this answers whether one has ever arrived,
    // which suits groups that are created and joined once.
    bool saw(const std::string& text)
    {
        for (const std::string& each : subscriber.texts()) {
            if (each.rfind(text, 0) == 0)
                return true;
        }
        return false;
    }

    // Fills in the id and the interface, then waits for the created event, so the caller can use
    // the group straight away.
    void create(const std::string& id, nlohmann::json definition)
    {
        definition["id"] = id;
        definition["interfaceName"] = "lo";
        engine->createGroup(definition.dump().c_str());
        ASSERT_TRUE(NetTest::eventually([&] { return saw("onGroupCreated|" + id); })) << id;
    }

    // Waits for the connected event and not just the joined one, since the expected status needs
    // both bits.
    void join(const std::string& id)
    {
        engine->joinGroup(id.c_str());
        ASSERT_TRUE(NetTest::eventually([&] { return saw("onGroupConnected|" + id); })) << id;
    }

    // Every presence group beacons the host's descriptor marked with the
    // step's name; the receivers report the items of that beacon.
    std::map<std::string, Items> beacon(const std::string& step)
    {
        // Muting and leaving are not waited for by the steps, so their queued work must be done
        // before the beacon is sent.
        GroupTest::settle(*engine);
        std::map<std::string, Items> heard;
        std::vector<std::thread> receivers;
        std::map<std::string, std::string> outputs;
        std::map<std::string, int> statuses;
        std::vector<std::string> ready;
        for (const PresenceGroup& group : {kFirst, kSecond}) {
            // Step and port make the name unique, as in "created-7620", so a file left by an
            // earlier step is not taken for this one's.
            const std::string readyFile = dir.file(step + "-" + std::to_string(group.port));
            ready.push_back(readyFile);
            outputs[group.id];
            statuses[group.id] = -1;
            // The group and the file name are captured by value because the loop's variables are
            // gone before the thread ends.
            receivers.emplace_back([&, group, readyFile] {
                const std::string command = "python3 " + TestSupport::sourceDir() +
                                            "/tests/engine/core/presence_items_receiver.py --address " +
                                            group.address + " --port " + std::to_string(group.port) + " --until '" +
                                            step + "' --ready " + readyFile + " 2>&1";
                // Error output is merged into the captured text, so a failing receiver explains
                // itself in the test's message.
                statuses[group.id] = TestSupport::runCommand(command, &outputs[group.id]);
            });
        }
        // A datagram sent before a receiver listens is lost, so the beacon waits for both ready
        // files. This is an expectation and not an assertion: the threads must still be joined,
        // and destroying one unjoined ends the process.
        EXPECT_TRUE(NetTest::eventually([&] {
            for (const std::string& file : ready) {
                if (!std::filesystem::exists(file))
                    return false;
            }
            return true;
        }));
        // The step's name travels as the descriptor's comment, and it is the same text the
        // receivers were given with --until.
        engine->updatePresenceDescriptor("", nlohmann::json{{"comment", step}}.dump().c_str(), true);
        // After the joins the outputs are complete and no thread refers to this function's locals
        // any more.
        for (std::thread& receiver : receivers)
            receiver.join();
        for (const PresenceGroup& group : {kFirst, kSecond}) {
            EXPECT_EQ(statuses[group.id], 0) << group.id << ": " << outputs[group.id];
            std::istringstream lines(outputs[group.id]);
            std::string groupId, status, alias;
            // Reads three words a line: "{alpha} 3 Alpha" is stored as "3 Alpha" under "{alpha}".
            // An alias must therefore be a single word, with "-" where there is none. A group that
            // printed nothing gets no entry.
            while (lines >> groupId >> status >> alias)
                heard[group.id][groupId] = status + " " + alias;
        }
        return heard;
    }

    TestSupport::TempDir dir;
    EngineTest::Identity identity;
    std::unique_ptr<Engine> engine;
    GroupTest::RecordingSubscriber subscriber;
    int16_t speakerId = 0;
};

TEST_F(PresenceItemsPeerTest, ItemsFollowJoiningConnectingAndMuting)
{
    // The presence groups come up first, so they are joined and connected (1 + 2 = 3) in every
    // step below.
    for (const PresenceGroup& group : {kFirst, kSecond}) {
        const nlohmann::json address = {{"address", group.address}, {"port", group.port}};
        create(group.id, {{"type", 2}, {"rx", address}, {"tx", address}});
        join(group.id);
    }
    const nlohmann::json audioAddress = {{"address", "239.1.2.22"}, {"port", 7640}};
    const nlohmann::json audioDevices = {{"inputId", -1}, {"outputId", speakerId}};
    // Affinity to the first presence group only, named in another case.
    create("{alpha}", {{"type", 1},
                       {"alias", "Alpha"},
                       {"presenceGroupAffinities", {"{PRESENCE-ONE}"}},
                       {"rx", audioAddress},
                       {"tx", audioAddress},
                       {"audio", audioDevices},
                       {"txAudio", {{"encoder", 1}, {"framingMs", 20}}}});
    // No affinity list: every presence group.
    create("{bravo}", {{"type", 1},
                       {"alias", "Bravo"},
                       {"rx", audioAddress},
                       {"tx", audioAddress},
                       {"audio", audioDevices},
                       {"txAudio", {{"encoder", 1}, {"framingMs", 20}}}});
    const nlohmann::json rawAddress = {{"address", "239.1.2.23"}, {"port", 7650}};
    create("{raw}", {{"type", 3}, {"alias", "Raw"}, {"rx", rawAddress}, {"tx", rawAddress}});

    // The presence groups carry their own items too: they have no affinity
    // list, so each belongs to both.
    const std::string presenceUp = "3 -";
    // The steps run in order on the same engine, each starting from the state the last one left.
    // The name ends up in a file name and a shell command, so keep it a plain word.
    struct Step
    {
        const char* name;
        std::function<void()> change;
        Items first;
        Items second;
    } steps[] = {
        {"created", [] {},
         {{kFirst.id, presenceUp}, {kSecond.id, presenceUp}, {"{alpha}", "0 Alpha"}, {"{bravo}", "0 Bravo"},
          {"{raw}", "0 -"}},
         {{kFirst.id, presenceUp}, {kSecond.id, presenceUp}, {"{bravo}", "0 Bravo"}, {"{raw}", "0 -"}}},
        {"joined",
         [&] {
             // Each join returns once the group is connected, which takes its status from 0 to 3.
             join("{alpha}");
             join("{bravo}");
             join("{raw}");
         },
         {{kFirst.id, presenceUp}, {kSecond.id, presenceUp}, {"{alpha}", "3 Alpha"}, {"{bravo}", "3 Bravo"},
          {"{raw}", "3 -"}},
         {{kFirst.id, presenceUp}, {kSecond.id, presenceUp}, {"{bravo}", "3 Bravo"}, {"{raw}", "3 -"}}},
        {"muted",
         [&] {
             // One group is muted for receiving and the other for transmitting; either sets the
             // same bit, so both go from 3 to 3 + 4 = 7.
             engine->muteGroupRx("{alpha}");
             engine->muteGroupTx("{bravo}");
             // Muting means nothing to a raw group.
             engine->muteGroupRx("{raw}");
         },
         {{kFirst.id, presenceUp}, {kSecond.id, presenceUp}, {"{alpha}", "7 Alpha"}, {"{bravo}", "7 Bravo"},
          {"{raw}", "3 -"}},
         {{kFirst.id, presenceUp}, {kSecond.id, presenceUp}, {"{bravo}", "7 Bravo"}, {"{raw}", "3 -"}}},
        {"left",
         [&] {
             // Unmuting takes alpha from 7 back to 3. Leaving clears only the joined and connected
             // bits, so bravo keeps its mute and goes from 7 to 4, while raw falls from 3 to 0.
             // Groups that have left are still listed.
             engine->unmuteGroupRx("{alpha}");
             engine->leaveGroup("{bravo}");
             engine->leaveGroup("{raw}");
         },
         {{kFirst.id, presenceUp}, {kSecond.id, presenceUp}, {"{alpha}", "3 Alpha"}, {"{bravo}", "4 Bravo"},
          {"{raw}", "0 -"}},
         {{kFirst.id, presenceUp}, {kSecond.id, presenceUp}, {"{bravo}", "4 Bravo"}, {"{raw}", "0 -"}}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        step.change();
        const auto heard = beacon(step.name);
        // A presence group that was not heard counts as an empty list. Whole maps are compared, so
        // an item that should not be there, such as alpha in the second group, fails as surely as
        // a missing one.
        EXPECT_EQ(heard.count(kFirst.id) ? heard.at(kFirst.id) : Items{}, step.first);
        EXPECT_EQ(heard.count(kSecond.id) ? heard.at(kSecond.id) : Items{}, step.second);
    }
}

} // namespace
