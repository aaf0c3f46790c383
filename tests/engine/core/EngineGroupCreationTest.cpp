// Group creation: every refusal with its status and lines, what the policy
// fills in, the audio device and encoder resolution, the shared relay links,
// and ids treated as opaque text.

#include "tests/engine/core/GroupTestSupport.hpp"

#include "config/EngineResults.hpp"

namespace
{

using GroupTest::GroupEngineTest;

// Builds the third field of the expected `onGroupCreateFailed` event by serializing a detail
// object from the id and status. The tests compare the event text as a whole, so a wrong status or
// id inside the detail fails them as well.
std::string creationDetail(const std::string& id, int32_t status)
{
    return GroupTest::detailJson<ConfigurationObjects::GroupCreationDetail>(id, status);
}

// Runs the engine under a policy whose values are easy to tell apart, then reads back what reached
// the groups and relay links. Group creation is asynchronous for the caller, so a test calls
// `settle` before it looks at the journal, the subscriber or the links.
class EngineGroupCreationTest : public GroupEngineTest
{
protected:
    // The numbers here differ from the ones the definitions in the tests use, so an assertion
    // shows where a value came from: 111, 33, 44, 5500 and 12 can be traced to the policy, while
    // 250, 4, 3 or 700 belong to a definition.
    nlohmann::json policyExtra() override
    {
        return {
            {"networking", {{"defaultNic", "policy-nic"}, {"rtpProfile", {{"jitterMinMs", 111}}}}},
            {"internals",
             {{"stickyTidHangSecs", 33}, {"vnConnectionTimeoutSecs", 44}, {"vnTransactionTimeoutMs", 5500},
              {"vnClusterRolloverSecs", 12}}},
            {"security", {{"caCertificates", {"policy-ca-1", "policy-ca-2"}}}},
        };
    }

    // Gives the configuration the group object received, as a copy made while the journal's lock
    // is still held. `at` throws for an id that was not configured, so a group that was wrongly
    // refused fails the test here instead of yielding an empty configuration.
    ConfigurationObjects::Group configured(const std::string& id)
    {
        std::lock_guard<std::mutex> hold(_journal.lock);
        return _journal.configured.at(id);
    }

    // Takes the snapshot on the engine's main queue, so it doesn't run in the middle of a creation
    // or deletion handled there. The result is a copy: a test has to call this again after each
    // change it wants to see.
    std::vector<Engine::RelayLinkState> links()
    {
        return GroupTest::onMainQueue(*_engine, [&] { return _engine->relayLinkStates(); });
    }
};

// A definition that cannot be satisfied: its status, the line(s) it logs at
// error level, and proof that nothing of it stays behind.
struct RefusedCase
{
    const char* name;
    std::string json;
    // The id expected in the failure event. It is empty when the definition could not be
    // deserialized, even if the text holds an id: the "no type" row has id "t" and still reports
    // "".
    std::string reportedId;
    int32_t status;
    // The full list of new error lines, in order. Some refusals log a specific line first and then
    // a general one with nothing after its colon, and both must be listed.
    std::vector<std::string> errors;
};

// Sends one bad definition after another to the same engine and checks after every row that the
// state is back to the single group "taken". A leftover from one row would therefore show up at
// that row, under its trace name.
TEST_F(EngineGroupCreationTest, RefusedDefinitionsLeaveNothingBehind)
{
    // One input and one output with different hardware ids let the rows tell "unknown" from "wrong
    // direction". Asking for "spk-1" as an input gives -12 although it is registered; "MIC-1" as
    // an output gives -13, after the input "mic-1" has been found.
    const int inputDevice = _engine->audioDeviceRegister(
        R"({"direction":1,"samplingRate":8000,"channels":1,"hardwareId":"mic-1"})", nullptr);
    const int outputDevice = _engine->audioDeviceRegister(
        R"({"direction":2,"samplingRate":8000,"channels":1,"hardwareId":"spk-1"})", nullptr);
    ASSERT_GT(inputDevice, 0);
    ASSERT_GT(outputDevice, 0);
    create("taken");
    GroupTest::settle(*_engine);
    // Drops the events from creating "taken", which is there for the duplicate id rows.
    _subscriber.clear();

    const nlohmann::json relay = {{"host", {{"address", "relay.example"}, {"port", 7443}}}};
    auto json = [](nlohmann::json value) { return value.dump(); };
    // Every row breaks one rule, except where two are broken to pin the order of the checks.
    // Turning transmission off does not skip the encoder check: the row with `enabled` false and
    // encoder -1 is still refused with -9 because its codec name cannot be resolved.
    const std::vector<RefusedCase> cases = {
        {"empty", "", "", -1, {"createGroup/failed configuration: createGroup/empty configuration"}},
        {"not json", "{\"id\":", "", -5, {"createGroup/failed configuration: cannot deserialize group object"}},
        {"no type", json({{"id", "t"}}), "", -5, {"createGroup/failed configuration: cannot deserialize group object"}},
        {"both relay forms", json({{"id", "r"}, {"type", 3}, {"vantors", {relay}}, {"vantorCluster", {{"vantors", {relay}}}}}),
         "r", -2, {"createGroup/failed configuration: cannot have vantors and vantorCluster"}},
        // Both relay forms and a duplicate id: the earlier check wins.
        {"both relay forms on a taken id",
         json({{"id", "taken"}, {"type", 3}, {"vantors", {relay}}, {"vantorCluster", {{"vantors", {relay}}}}}),
         "taken", -2, {"createGroup/failed configuration: cannot have vantors and vantorCluster"}},
        {"duplicate id", json({{"id", "taken"}, {"type", 3}}), "taken", -3,
         {"createGroup/group 'taken' already exists", "createGroup/failed configuration: "}},
        {"input hardware id unknown", json({{"id", "a1"}, {"type", 1}, {"audio", {{"inputHardwareId", "nope"}}}}), "a1",
         -12, {"createGroup/failed configuration: audio input device not found in registry"}},
        // Registered, but only as an output.
        {"input hardware id of an output",
         json({{"id", "a2"}, {"type", 1}, {"audio", {{"inputHardwareId", "spk-1"}}}}), "a2", -12,
         {"createGroup/failed configuration: audio input device not found in registry"}},
        {"output hardware id unknown",
         json({{"id", "a3"}, {"type", 1}, {"audio", {{"inputHardwareId", "mic-1"}, {"outputHardwareId", "MIC-1"}}}}),
         "a3", -13, {"createGroup/failed configuration: audio output device not found in registry"}},
        {"encoder not in the codec table", json({{"id", "a4"}, {"type", 1}, {"txAudio", {{"encoder", 9999}}}}), "a4", -9,
         {"encoder 9999 is not supported on this platform", "createGroup/failed configuration: "}},
        {"encoder name unresolvable",
         json({{"id", "a5"}, {"type", 1}, {"txAudio", {{"enabled", false}, {"encoder", -1}, {"encoderName", "ctNoSuchCodec"}}}}),
         "a5", -9, {"unsupported audio encoder -1/ctNoSuchCodec", "createGroup/failed configuration: "}},
        // The RTP header carries seven bits of payload type: a larger number
        // would go out as another type instead of being refused.
        {"custom payload type above 127", json({{"id", "p1"}, {"type", 1}, {"txAudio", {{"customRtpPayloadType", 200}}}}),
         "p1", -5, {"createGroup/failed configuration: customRtpPayloadType 200 is not an RTP payload type (0-127)"}},
        {"custom payload type 128", json({{"id", "p2"}, {"type", 1}, {"txAudio", {{"customRtpPayloadType", 128}}}}), "p2",
         -5, {"createGroup/failed configuration: customRtpPayloadType 128 is not an RTP payload type (0-127)"}},
        {"negative custom payload type other than -1",
         json({{"id", "p3"}, {"type", 1}, {"txAudio", {{"customRtpPayloadType", -2}}}}), "p3", -5,
         {"createGroup/failed configuration: customRtpPayloadType -2 is not an RTP payload type (0-127)"}},
        {"blob payload type above 127", json({{"id", "p4"}, {"type", 1}, {"blobRtpPayloadType", 194}}), "p4", -5,
         {"createGroup/failed configuration: blobRtpPayloadType 194 is not an RTP payload type (0-127)"}},
        {"group refuses its configuration",
         json({{"id", "c1"}, {"type", 3}, {"cryptoPassword", GroupTest::kRefusedPassword}}), "c1",
         GroupTest::kRefusedCode, {"createGroup/failed configuration", "createGroup/failed configuration: "}},
        // A refused relay group takes no link use.
        {"refused relay group",
         json({{"id", "c2"}, {"type", 3}, {"cryptoPassword", GroupTest::kRefusedPassword}, {"vantors", {relay}}}), "c2",
         GroupTest::kRefusedCode, {"createGroup/failed configuration", "createGroup/failed configuration: "}},
    };

    for (const RefusedCase& row : cases) {
        SCOPED_TRACE(row.name);
        _subscriber.clear();
        // The log is not cleared between rows, so the number of error lines so far marks where
        // this row's own lines begin. With 5 lines before and 7 after, the comparison below covers
        // the last two.
        const size_t errorsBefore = _log.texts(ILogger::Level::error, "Engine").size();
        _engine->createGroup(row.json.c_str());
        GroupTest::settle(*_engine);

        // Comparing the whole list, not searching it, also proves that no second event, such as a
        // success, was sent for the refused definition.
        EXPECT_EQ(std::vector<std::string>{"onGroupCreateFailed|" + row.reportedId + "|" +
                                           creationDetail(row.reportedId, row.status)},
                  _subscriber.texts());
        const auto errors = _log.texts(ILogger::Level::error, "Engine");
        EXPECT_EQ(row.errors, std::vector<std::string>(errors.begin() + static_cast<long>(errorsBefore), errors.end()));
        // The duplicate id rows depend on this too: refusing a second "taken" must leave the first
        // one registered.
        EXPECT_EQ(std::vector<std::string>{"taken"},
                  GroupTest::onMainQueue(*_engine, [&] { return _engine->registeredGroupIds(); }));
        EXPECT_EQ(1, _journal.liveGroups()) << "the refused group object is gone";
        // "taken" uses no relay, so any link found here would have been left by a refused
        // definition.
        EXPECT_TRUE(links().empty());
    }
}

// Compares three ways of leaving a setting open: absent, present but empty, and zero. They are not
// treated alike, and a change to the policy merge must keep them apart.
TEST_F(EngineGroupCreationTest, ThePolicyFillsWhatTheDefinitionLeavesOpen)
{
    create("plain");
    create("own", {{"interfaceName", "eth7"}, {"stickyTidHangSecs", 4}, {"rtpProfile", nlohmann::json::object()}});
    create("zero", {{"stickyTidHangSecs", 0}, {"rtpProfile", {{"jitterMinMs", 250}}}});
    GroupTest::settle(*_engine);

    const auto plain = configured("plain");
    EXPECT_EQ("policy-nic", plain.interfaceName);
    // The value here is 10 although the policy says 33. The policy's number is used for a value of
    // 0, as "zero" shows further down.
    EXPECT_EQ(10, plain.stickyTidHangSecs) << "a definition's own positive value stays";
    EXPECT_EQ(111, plain.rtpProfile.jitterMinMs) << "no rtpProfile: the policy's";

    const auto own = configured("own");
    EXPECT_EQ("eth7", own.interfaceName);
    EXPECT_EQ(4, own.stickyTidHangSecs);
    // Reads an empty `rtpProfile` through the same deserializer to get the expected values, so the
    // test doesn't have to repeat the reader's defaults and follows them if they change.
    ConfigurationObjects::Group readerDefaults;
    ASSERT_TRUE(readerDefaults.deserialize(R"({"id":"r","type":3,"rtpProfile":{}})"));
    EXPECT_EQ(readerDefaults.rtpProfile, own.rtpProfile) << "an empty rtpProfile object keeps the reader's values";
    // Rules out that the policy's profile was merged into the empty object.
    EXPECT_NE(111, own.rtpProfile.jitterMinMs);

    const auto zero = configured("zero");
    EXPECT_EQ(33, zero.stickyTidHangSecs);
    // A definition with its own profile keeps its 250 over the policy's 111.
    EXPECT_EQ(250, zero.rtpProfile.jitterMinMs);

    // Creation numbers count from 1 in creation order.
    std::lock_guard<std::mutex> hold(_journal.lock);
    // The lock is taken this late because `configured` locks the same mutex, which is not
    // recursive; holding it during the calls above would deadlock.
    EXPECT_EQ((std::vector<uint64_t>{1, 2, 3}), _journal.sequences);
}

// Covers the accepted side of the audio checks: device lookup, codec lookup and the two ends of
// the payload type range. A group that was refused by mistake would have no journal entry, and
// `configured` would throw.
TEST_F(EngineGroupCreationTest, AudioGroupsResolveDevicesAndTheirEncoder)
{
    // Both devices share the hardware id "hw", so the lookup has to use the direction as well to
    // find the right one.
    const int16_t mic = static_cast<int16_t>(
        _engine->audioDeviceRegister(R"({"direction":1,"samplingRate":16000,"channels":2,"hardwareId":"hw"})", nullptr));
    const int16_t speaker = static_cast<int16_t>(
        _engine->audioDeviceRegister(R"({"direction":2,"samplingRate":16000,"channels":2,"hardwareId":"hw"})", nullptr));
    // The input id 99 contradicts the hardware id on purpose. The hardware id wins, and 99 is
    // replaced by the id from the registration above.
    create("voice", {{"type", 1},
                     {"txAudio", {{"encoder", 21}}},
                     {"audio", {{"inputId", 99}, {"inputHardwareId", "hw"}, {"outputHardwareId", "hw"}}}});
    create("silent", {{"type", 1}, {"txAudio", {{"enabled", false}, {"encoder", 0}}}, {"audio", {{"inputId", 5}}}});
    // The last payload types the RTP header can carry.
    create("edge", {{"type", 1}, {"txAudio", {{"customRtpPayloadType", 127}}}, {"blobRtpPayloadType", 127}});
    // Zero is a valid payload type and must not be taken for "not set". Together with "edge" it
    // marks the accepted range, whose neighbours 128 and -2 are refused in the test above.
    create("zero", {{"type", 1}, {"txAudio", {{"customRtpPayloadType", 0}}}, {"blobRtpPayloadType", 0}});
    // Presence and raw groups skip every audio check.
    create("beacon", {{"type", 2},
                      {"txAudio", {{"encoder", 9999}, {"customRtpPayloadType", 500}}},
                      {"audio", {{"inputHardwareId", "none"}}},
                      {"blobRtpPayloadType", 300}});
    GroupTest::settle(*_engine);

    const auto voice = configured("voice");
    EXPECT_EQ(mic, voice.audio.inputId);
    EXPECT_EQ(speaker, voice.audio.outputId);
    // Checks that a codec was found for encoder 21 without fixing its key, since 0 stands for
    // "nothing resolved" in the groups below.
    EXPECT_NE(0, voice.txAudio.resolvedCodecKey);

    const auto silent = configured("silent");
    EXPECT_EQ(5, silent.audio.inputId) << "no hardware id: the configured id stays";
    EXPECT_EQ(0, silent.txAudio.resolvedCodecKey) << "encoder 0 and no name: nothing to resolve";
    // "beacon" carries an encoder, a hardware id and payload types that an audio group would be
    // refused for. It was configured all the same, and its encoder was not looked up.
    EXPECT_EQ(0, configured("beacon").txAudio.resolvedCodecKey);
    EXPECT_EQ(127, configured("edge").txAudio.customRtpPayloadType);
    EXPECT_EQ(127, configured("edge").blobRtpPayloadType);
    EXPECT_EQ(0, configured("zero").txAudio.customRtpPayloadType);
    EXPECT_EQ(0, configured("zero").blobRtpPayloadType);
}

// Follows relay links through their life: created or shared by groups, filled in from the policy,
// started by a joined use and removed with their last group.
TEST_F(EngineGroupCreationTest, RelayGroupsShareOneLinkPerClusterConfiguration)
{
    const nlohmann::json first = {{"host", {{"address", "relay-a"}, {"port", 7443}}}};
    const nlohmann::json withOwnCertificate = {{"host", {{"address", "relay-b"}, {"port", 7443}}},
                                               {"certificate", "own-cert"},
                                               {"certificateKey", "own-key"},
                                               {"caCertificates", {"own-ca"}},
                                               {"connectionTimeoutSecs", 3},
                                               {"transactionTimeoutMs", 700}};
    // Half an identity: a certificate with no key, which cannot be used as it stands.
    const nlohmann::json certificateOnly = {{"host", {{"address", "relay-c"}, {"port", 7443}}},
                                            {"certificate", "half"}};
    // "r1" and "r2" list identical vantors, so the second group must find the first one's link
    // instead of making its own.
    create("r1", {{"vantors", {first, withOwnCertificate, certificateOnly}}});
    create("r2", {{"vantors", {first, withOwnCertificate, certificateOnly}}});
    // Another port: another link.
    nlohmann::json otherPort = first;
    // Changes nothing but the port, to show that it is part of what tells two links apart.
    otherPort["host"]["port"] = 7444;
    create("r3", {{"vantors", {otherPort}}});
    // A cluster of its own, with its timeouts to be filled from the policy.
    create("r4", {{"vantorCluster", {{"vantors", {first}}, {"connectionTimeoutSecs", 0}, {"transactionTimeoutMs", 0}}}});
    GroupTest::settle(*_engine);

    // Four groups make three links: "r1", "r3" and "r4" create one each, and "r2" adds a use to
    // the first.
    EXPECT_EQ(1u, _log.count(ILogger::Level::debug, "Engine", "createGroup/incrementing use count for unicast leaf"));
    EXPECT_EQ(3u, _log.count(ILogger::Level::debug, "Engine", "createGroup/creating unicast leaf"));
    auto state = links();
    ASSERT_EQ(3u, state.size());
    // The checks rely on the links being listed in creation order: index 0 is shared by "r1" and
    // "r2", 1 belongs to "r3" and 2 to "r4".
    EXPECT_EQ(2, state[0].groupUses);
    EXPECT_EQ(1, state[1].groupUses);
    EXPECT_FALSE(state[0].running) << "created, not started";

    const auto& cluster = state[0].cluster;
    // The rollover time comes from the policy, but the timeouts do not: left out of the
    // definition, they come out as 5 and 10000, not the policy's 44 and 5500. An explicit 0, as in
    // "r4", is what asks for the policy's numbers.
    EXPECT_EQ(12, cluster.rolloverSecs);
    EXPECT_EQ(5, cluster.connectionTimeoutSecs);
    EXPECT_EQ(10000, cluster.transactionTimeoutMs);
    ASSERT_EQ(3u, cluster.vantors.size());
    // The first vantor names no certificate, key or CA list and gets all three filled in, whereas
    // the second one below keeps everything it brought.
    EXPECT_EQ(sIdentity->certificate, cluster.vantors[0].certificate);
    EXPECT_EQ(sIdentity->key, cluster.vantors[0].certificateKey);
    EXPECT_EQ((std::vector<std::string>{"policy-ca-1", "policy-ca-2"}), cluster.vantors[0].caCertificates);
    EXPECT_EQ(5, cluster.vantors[0].connectionTimeoutSecs);
    EXPECT_EQ(10000, cluster.vantors[0].transactionTimeoutMs);
    EXPECT_EQ("own-cert", cluster.vantors[1].certificate);
    EXPECT_EQ("own-key", cluster.vantors[1].certificateKey);
    EXPECT_EQ(std::vector<std::string>{"own-ca"}, cluster.vantors[1].caCertificates);
    EXPECT_EQ(3, cluster.vantors[1].connectionTimeoutSecs);
    EXPECT_EQ(700, cluster.vantors[1].transactionTimeoutMs);
    // A certificate without its key takes both from the policy.
    EXPECT_EQ(sIdentity->certificate, cluster.vantors[2].certificate);
    // The pair is replaced as a unit. Keeping "half" and adding the policy's key would join a
    // certificate to a key that doesn't belong to it.
    EXPECT_EQ(sIdentity->key, cluster.vantors[2].certificateKey);
    EXPECT_EQ(1u, _log.count(ILogger::Level::debug, "Engine",
                             "assigning default certificate for r1 vantor connection to 'relay-c:7443'"));

    EXPECT_EQ(44, state[2].cluster.connectionTimeoutSecs) << "0 in the cluster: the policy's";
    EXPECT_EQ(5500, state[2].cluster.transactionTimeoutMs);
    // The vantor inside the cluster gives no timeout of its own, so 44 here shows that the
    // filled-in value reaches the vantors and not just the cluster.
    EXPECT_EQ(44, state[2].cluster.vantors[0].connectionTimeoutSecs);

    // Joined uses start and idle the link; the last group deleted deletes it.
    GroupTest::onMainQueue(*_engine, [&] {
        Leaf* leaf = nullptr;
        std::vector<Leaf*> leaves;
        // The group's first leaf is its relay link. `at` throws if the group has none, where an
        // index would read past the end.
        _engine->getGroup("r1")->getLeaves(leaves);
        leaf = leaves.at(0);
        // Two uses taken and one given back leave one, which separates counting from a plain
        // on/off flag: with a flag, the single release would already idle the link.
        _engine->acquireUnicastLeaf(leaf);
        _engine->acquireUnicastLeaf(leaf);
        _engine->releaseUnicastLeaf(leaf);
        return 0;
    });
    state = links();
    EXPECT_TRUE(state[0].running);
    EXPECT_EQ(1, state[0].joinedUses);
    // No idle deadline is set while a joined use remains.
    EXPECT_EQ(0u, state[0].idleDeadlineMs);

    _engine->deleteGroup("r1");
    GroupTest::settle(*_engine);
    // The size is asserted first because the next line indexes into the list. Deleting "r1" lowers
    // the group uses from 2 to 1, and the link stays for "r2".
    ASSERT_EQ(3u, links().size());
    EXPECT_EQ(1, links()[0].groupUses);
    _engine->deleteGroup("r2");
    GroupTest::settle(*_engine);
    EXPECT_EQ(2u, links().size());
    // Two groups were deleted but one link, so the line appears once.
    EXPECT_EQ(1u, _log.count(ILogger::Level::debug, "Engine", "deleteGroup/deleting unicast leaf"));
}

// Ids from the host and from discovered documents are opaque: no case
// folding, no trimming, no path or format handling.
TEST_F(EngineGroupCreationTest, IdsAreOpaqueText)
{
    // The first four differ only in letter case or in blanks at the ends, so folding or trimming
    // would make them collide and be refused as duplicates. The others hold path separators,
    // format specifiers, quotes, a tab and non-ASCII letters.
    const std::vector<std::string> ids = {"Alpha",  "alpha",         "ALPHA ",       " alpha", "../../etc/passwd",
                                          "a/b\\c", "{7E57-GUID}",   "group:1;drop", "ünïcødé", "%s%n",
                                          "tab\there", "\"quoted\""};
    for (const std::string& id : ids) {
        // Building the definition through the JSON library escapes the quotes, tab and backslash,
        // so the parser gives the engine back the exact id.
        _engine->createGroup(nlohmann::json({{"id", id}, {"type", 3}}).dump().c_str());
    }
    GroupTest::settle(*_engine);
    auto registered = GroupTest::onMainQueue(*_engine, [&] { return _engine->registeredGroupIds(); });
    // Both lists are sorted because the order of the registered ids is not what is being tested.
    std::sort(registered.begin(), registered.end());
    auto expected = ids;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(expected, registered);

    // Each id reaches exactly its own group.
    _engine->muteGroupRx("alpha");
    _engine->joinGroup("ALPHA");  // nobody has this id
    GroupTest::settle(*_engine);
    EXPECT_EQ((std::vector<std::string>{"alpha:configure", "alpha:muteRx"}),
              [&] {
                  std::vector<std::string> out;
                  for (const auto& call : _journal.snapshot()) {
                      // `rfind` with position 0 matches at the start alone, so this is a
                      // case-sensitive prefix test. Calls to "Alpha" or " alpha" are left out, and
                      // the list shows that the join for "ALPHA" did not reach "alpha".
                      if (call.rfind("alpha:", 0) == 0) {
                          out.push_back(call);
                      }
                  }
                  return out;
              }());
    EXPECT_EQ(1u, _log.count(ILogger::Level::warning, "Engine", "joinGroup/group 'ALPHA' not found"));

    // A second creation of any of them is refused with its code.
    _subscriber.clear();
    _engine->createGroup(nlohmann::json({{"id", "../../etc/passwd"}, {"type", 3}}).dump().c_str());
    GroupTest::settle(*_engine);
    EXPECT_EQ(std::vector<std::string>{"onGroupCreateFailed|../../etc/passwd|" + creationDetail("../../etc/passwd", -3)},
              _subscriber.texts());
}

// Checks that a refused descriptor uses up no device id, and that ids keep rising after a device
// is removed.
TEST_F(EngineGroupCreationTest, AudioDeviceRegistrationChecksItsDescriptor)
{
    struct Row
    {
        const char* json;
        const char* error;
    };
    // The last three rows show the order of the checks by mending one field at a time: with rate,
    // channels and direction all wrong the rate is reported, then the channel count, then the
    // direction.
    const std::vector<Row> rows = {
        {nullptr, "cannot parse audio device descriptor JSON configuration"},
        {"", "cannot parse audio device descriptor JSON configuration"},
        {"{nope", "cannot parse audio device descriptor JSON configuration"},
        {R"({"samplingRate":44100,"channels":3,"direction":3})", "audio device descriptor has an invalid sampling rate"},
        {R"({"samplingRate":8000,"channels":3,"direction":3})", "audio device descriptor has an invalid channel count"},
        {R"({"samplingRate":8000,"channels":1,"direction":3})", "audio device descriptor has an invalid direction"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.error);
        // The first three rows share one error text, so the count is compared with its value
        // before the call: the second row goes from 1 to 2.
        const size_t before = _log.count(ILogger::Level::error, "Engine", row.error);
        EXPECT_EQ(-2, _engine->audioDeviceRegister(row.json, nullptr));
        EXPECT_EQ(before + 1, _log.count(ILogger::Level::error, "Engine", row.error));
    }
    const int first =
        _engine->audioDeviceRegister(R"({"samplingRate":8000,"channels":1,"direction":1,"deviceId":7,"isAdad":false})", nullptr);
    // The machine's input and output and the virtual output hold 1 to 3.
    EXPECT_EQ(4, first) << "the counter did not move for refused descriptors";
    EXPECT_EQ(5, _engine->audioDeviceRegister(R"({"samplingRate":8000,"channels":1,"direction":2})", nullptr));
    EXPECT_EQ(0, _engine->audioDeviceUnregister(4));
    // Removing an id that is already gone also returns 0.
    EXPECT_EQ(0, _engine->audioDeviceUnregister(4));
    // The freed id 4 is not handed out again; the next device gets 6, so an old id cannot come to
    // mean another device.
    EXPECT_EQ(6, _engine->audioDeviceRegister(R"({"samplingRate":16000,"channels":2,"direction":2})", nullptr));
}

} // namespace
