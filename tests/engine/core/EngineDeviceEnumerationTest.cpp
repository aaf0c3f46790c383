// The registry entries the engine enumerates itself (hardware, named and the
// virtual output), the device list the host reads, checked with jq, and the
// refresh that marks entries present or absent.

#include "tests/engine/core/GroupTestSupport.hpp"

#include "tests/engine/devices/AlsaTestDevice.hpp"

#include "engine/devices/AudioInput.hpp"
#include "runtime/Platform.hpp"

#include <algorithm>

#include <condition_variable>

namespace
{

using GroupTest::GroupEngineTest;

// Checks how the engine fills its list of audio devices and what the host reads from it. The
// fixture builds an engine from a patched policy, takes the list directly or from a refresh
// notification, and has jq reduce it to compact rows that are compared as text. Enumerated and
// host devices draw their ids from one counter, so the expected ids depend on the order in which
// entries were added. Host devices show up with isAdad true, and a refresh sets their isPresent by
// comparing them with the enumerated records.
constexpr const char* kVirtualOutput = "76964560-4910-4523-9F06-0CA9ADCB7490";

// Hands out instance 1 and accepts every other operation.
int32_t hostControl(int16_t, int16_t, CorvelAudioDeviceCtlOp_t op, uintptr_t)
{
    return op == CorvelAudioDeviceCtlOpCreateInstance ? 1 : 0;
}

// Collects the refreshed device lists in arrival order.
class RefreshSubscriber : public IEngineNotifications
{
public:
    // These tests look at refreshed lists alone, so the other callbacks do nothing.
    void onEngineStarted(const char*) override {}
    void onEngineStopped(const char*) override {}
    void onEngineGroupByGroupPcmPowerLevels(const char*) override {}
    void onEngineAudioDeviceEvent(const char*) override {}
    void onEngineAudioDevicesRefreshed(const char* json) override
    {
        std::lock_guard<std::mutex> hold(_lock);
        _lists.emplace_back(json != nullptr ? json : "(null)");
        // The list is stored before the wake-up and under the same lock, so a waiter that wakes
        // finds it.
        _arrived.notify_all();
    }

    // The lists once count have arrived; fewer after a generous wait.
    std::vector<std::string> waitFor(size_t count)
    {
        std::unique_lock<std::mutex> hold(_lock);
        // The predicate covers lists that arrived before the wait began as well as spurious
        // wake-ups. A timeout is not reported here, so callers assert the size before they index
        // the result.
        _arrived.wait_for(hold, std::chrono::seconds(60), [&] { return _lists.size() >= count; });
        return _lists;
    }

private:
    std::mutex _lock;
    std::condition_variable _arrived;
    std::vector<std::string> _lists;
};

// Tests choose their own policy, so the engine is made by useEngine() and not by SetUp. A test has
// to call useEngine() before it touches _engine.
class EngineDeviceEnumerationTest : public GroupEngineTest
{
protected:
    // Does not run the base SetUp; it just checks for the two programs the tests depend on.
    void SetUp() override
    {
        CORVEL_REQUIRE_PROGRAM("openssl");
        CORVEL_REQUIRE_PROGRAM("jq");
    }

    // An engine at 8 kHz mono with the audio section patched by `audio` and
    // the rest of the policy by `extra`.
    void useEngine(const nlohmann::json& audio, const nlohmann::json& extra = nlohmann::json::object())
    {
        makeEngine(policy(audio, extra));
        // Subscribed and settled before the test asks for a refresh, so the first list is not
        // missed.
        _engine->setEngineNotificationSubscriber(&_refreshes);
        GroupTest::settle(*_engine);
    }

    // Layers three patches, later ones winning: the 8 kHz mono format, then audio inside its
    // section, then extra over the whole. merge_patch merges objects key by key, so
    // {"hardwareEnabled": false} leaves internalRate and internalChannels in place.
    static nlohmann::json policy(const nlohmann::json& audio, const nlohmann::json& extra = nlohmann::json::object())
    {
        nlohmann::json patch = {{"audio", {{"internalRate", 8000}, {"internalChannels", 1}}}};
        patch["audio"].merge_patch(audio);
        patch.merge_patch(extra);
        return patch;
    }

    std::string deviceList()
    {
        std::string text;
        _engine->getAudioDevicesJson(&text);
        return text;
    }

    // jq's compact output of the filter over the text.
    std::string jq(const std::string& text, const std::string& filter)
    {
        // Each call overwrites the same file, and the first test reads it again with a command of
        // its own, so the file must still hold the text of the latest call at that point.
        const std::string file = sDir->file("devices.json");
        TestSupport::writeFile(file, text);
        std::string output;
        // The filter stands in single quotes for the shell, so it may contain double quotes but no
        // single ones. A failing command is recorded and the test goes on with whatever was
        // printed.
        EXPECT_EQ(0, TestSupport::runCommand("jq -c '" + filter + "' '" + file + "'", &output)) << text;
        return TestSupport::trim(output);
    }

    // One row per entry: id, direction, isAdad, isDefault, isPresent, name,
    // hardwareId.
    std::string rows(const std::string& text)
    {
        // The column order has to match the parameters of row(), since the two are compared as
        // plain text.
        return jq(text, "[.list[] | [.deviceId, .direction, .isAdad, .isDefault, .isPresent, .name, .hardwareId]]");
    }

    int16_t registerHostDevice(nlohmann::json descriptor)
    {
        // Overwrites any rate or channel count the caller put in the descriptor, so host devices
        // run at the same format as the engine.
        descriptor.merge_patch({{"samplingRate", 8000}, {"channels", 1}});
        const int id = _engine->audioDeviceRegister(descriptor.dump().c_str(), &hostControl);
        // Checked as an int, before the value is narrowed to int16_t for the caller.
        EXPECT_GT(id, 0);
        return static_cast<int16_t>(id);
    }

    RefreshSubscriber _refreshes;
};

// The braces hold values and no key pairs, so nlohmann::json builds an array, and dump() writes it
// without spaces as jq -c does: row(4, 2, true, false, false, "host speaker", "") is
// [4,2,true,false,false,"host speaker",""].
std::string row(int id, int direction, bool isAdad, bool isDefault, bool isPresent, const std::string& name,
                const std::string& hardwareId)
{
    return nlohmann::json{id, direction, isAdad, isDefault, isPresent, name, hardwareId}.dump();
}

// Joins rows that are already JSON text, so they are not quoted a second time; no entries give [].
std::string table(const std::vector<std::string>& entries)
{
    std::string text = "[";
    for (size_t i = 0; i < entries.size(); ++i) {
        text += (i == 0 ? "" : ",") + entries[i];
    }
    return text + "]";
}

TEST_F(EngineDeviceEnumerationTest, DeviceListIsCompactSortedAndCarriesFifteenKeysPerEntry)
{
    // Asked from the platform rather than written out, because the ALSA names can be set through
    // the environment.
    const std::string input = PlatformGetAlsaInputDeviceName();
    const std::string output = PlatformGetAlsaOutputDeviceName();
    struct Case
    {
        bool hardwareEnabled;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {true,
         {row(1, 1, false, true, true, "linux_default_input", input),
          row(2, 2, false, true, true, "linux_default_output", output),
          row(3, 2, false, false, true, kVirtualOutput, kVirtualOutput)}},
        // Without hardware only the virtual output is left, and no output
        // is the default one.
        {false, {row(1, 2, false, false, true, kVirtualOutput, kVirtualOutput)}},
    };
    // Every case builds a new engine, whose ids start at 1 again: the virtual output is 3 with
    // hardware and 1 without.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hardwareEnabled ? "hardware on" : "hardware off");
        useEngine({{"hardwareEnabled", c.hardwareEnabled}});
        const std::string text = deviceList();

        EXPECT_EQ(jq(text, "keys"), "[\"list\"]");
        std::string sorted;
        // Sorts the file left by the jq call just above. If the engine's own text already equals
        // the result, it was compact and its keys were in order.
        ASSERT_EQ(0, TestSupport::runCommand("jq -S -c . '" + sDir->file("devices.json") + "'", &sorted));
        EXPECT_EQ(text, TestSupport::trim(sorted)) << "compact, keys in sorted order";
        // One 15 for each expected entry: [15,15,15] with hardware, [15] without. The parentheses
        // matter, since braces would make a vector of two numbers.
        const std::string fifteen = nlohmann::json(std::vector<int>(c.expected.size(), 15)).dump();
        EXPECT_EQ(jq(text, "[.list[] | keys | length]"), fifteen);
        // unique folds equal key lists into one, so a single list in the output means that all
        // entries carry the same keys.
        EXPECT_EQ(jq(text, "[.list[] | keys] | unique"),
                  "[[\"boostPercentage\",\"channels\",\"deviceId\",\"direction\",\"extra\",\"hardwareId\","
                  "\"isAdad\",\"isDefault\",\"isPresent\",\"manufacturer\",\"model\",\"name\",\"samplingRate\","
                  "\"serialNumber\",\"type\"]]");
        EXPECT_EQ(rows(text), table(c.expected));
        // Enumerated entries run at the engine's own format, unboosted.
        EXPECT_EQ(jq(text, "[.list[] | [.samplingRate, .channels, .boostPercentage]] | unique"), "[[8000,1,0]]");
        EXPECT_EQ(jq(text, "[.list[] | select(.name == \"" + std::string(kVirtualOutput) + "\") | .manufacturer]"),
                  "[\"Halcyx\"]");

        // The engine is stopped, cleaned up and destroyed before the next case makes its own.
        _engine->stop();
        _engine->performCleanup();
        _engine.reset();
    }
}

TEST_F(EngineDeviceEnumerationTest, PolicyListsReplaceTheMachineAndNamedDevicesJoinInOrder)
{
    const nlohmann::json deskMic = {{"hardwareId", "hw:1,0"}, {"name", "Desk mic"}, {"manufacturer", "Acme"},
                                    {"model", "M1"},         {"serialNumber", "42"}, {"type", "usb"},
                                    {"extra", "x"},          {"isDefault", true}};
    const nlohmann::json headset = {{"hardwareId", "hw:2,0"}, {"name", "Headset"}};
    // The same device as the desk microphone, named by its id: no second entry.
    const nlohmann::json namedDeskMic = {{"id", "hw:1,0"}, {"name", "Desk mic"}, {"manufacturer", "Acme"},
                                         {"model", "M1"},  {"serialNumber", "42"}, {"type", "usb"},
                                         {"extra", "x"},   {"isDefault", false}};
    // Named devices give their hardware id under "id"; the rows below show it as hardwareId.
    const nlohmann::json radio = {{"id", "radio-7"}, {"name", "Radio"}, {"isDefault", true}};
    const nlohmann::json named = {{"namedAudioDevices", {{"inputs", {namedDeskMic}}, {"outputs", {radio}}}}};

    useEngine({{"registry", {{"inputs", {deskMic}}, {"outputs", {headset}}}}}, named);
    const std::string on = deviceList();
    // Ids follow the order of intake: the policy's inputs, its outputs, the virtual output, then
    // the named devices. The desk microphone appears once and stays the default, although its
    // named record says otherwise, so the entry that came first keeps its flag.
    EXPECT_EQ(rows(on), table({row(1, 1, false, true, true, "Desk mic", "hw:1,0"),
                               row(2, 2, false, false, true, "Headset", "hw:2,0"),
                               row(3, 2, false, false, true, kVirtualOutput, kVirtualOutput),
                               row(4, 2, false, true, true, "Radio", "radio-7")}));
    EXPECT_EQ(jq(on, ".list[0] | [.manufacturer, .model, .serialNumber, .type, .extra]"),
              "[\"Acme\",\"M1\",\"42\",\"usb\",\"x\"]");

    // Named devices and the virtual output stay without hardware; the
    // policy's registry lists go with it.
    _engine->stop();
    _engine->performCleanup();
    _engine.reset();
    useEngine({{"hardwareEnabled", false}, {"registry", {{"inputs", {deskMic}}, {"outputs", {headset}}}}}, named);
    // The desk microphone now comes from the named list alone, so it takes isDefault false from
    // that record. The headset was in the registry list only and is gone.
    EXPECT_EQ(rows(deviceList()), table({row(1, 1, false, false, true, "Desk mic", "hw:1,0"),
                                         row(2, 2, false, false, true, kVirtualOutput, kVirtualOutput),
                                         row(3, 2, false, true, true, "Radio", "radio-7")}));
}

TEST_F(EngineDeviceEnumerationTest, RefreshKeepsIdsMarksHostDevicesAbsentAndReportsTheList)
{
    useEngine({{"hardwareEnabled", true}});
    // Comes after the default input, the default output and the virtual output, which hold ids 1
    // to 3.
    const int16_t host = registerHostDevice({{"direction", 2}, {"name", "host speaker"}});
    EXPECT_EQ(host, 4) << "the host's ids follow the enumerated ones";

    _engine->refreshAudioDevices();
    _engine->refreshAudioDevices();
    const std::vector<std::string> lists = _refreshes.waitFor(2);
    ASSERT_EQ(lists.size(), 2u);
    EXPECT_EQ(lists[0], lists[1]) << "a second refresh with nothing changed adds nothing";
    // The list handed to the subscriber is the same text the host gets by asking for it.
    EXPECT_EQ(lists[1], deviceList());
    // The host speaker matches no enumerated record, so the refresh marks it absent but leaves it
    // in the list under its id.
    EXPECT_EQ(rows(lists[1]),
              table({row(1, 1, false, true, true, "linux_default_input", PlatformGetAlsaInputDeviceName()),
                     row(2, 2, false, true, true, "linux_default_output", PlatformGetAlsaOutputDeviceName()),
                     row(3, 2, false, false, true, kVirtualOutput, kVirtualOutput),
                     row(4, 2, true, false, false, "host speaker", "")}));
    // An input this time, yet it takes the next number after the speaker. Getting 5 also shows
    // that the two refreshes used up no ids.
    EXPECT_EQ(registerHostDevice({{"direction", 1}}), 5) << "one counter for both kinds";
}

// A record matches an entry when all seven texts and the direction agree;
// isDefault does not count.  An entry of either kind can match, so a host
// device identical to a named one is the one marked present.
TEST_F(EngineDeviceEnumerationTest, PresenceFollowsTheSevenTextMatch)
{
    useEngine({{"hardwareEnabled", false}});
    const nlohmann::json texts = {{"name", "Desk"},        {"manufacturer", "Acme"}, {"model", "M1"},
                                  {"hardwareId", "hw-7"}, {"serialNumber", "42"},   {"type", "usb"},
                                  {"extra", "x"}};
    struct Case
    {
        const char* what;
        nlohmann::json patch;
        bool present;
    };
    // The first row differs from the named record in isDefault alone, the others in one compared
    // field each. A change of case, a trailing space or an emptied text is enough to break the
    // match, so the comparison is exact.
    const Case cases[] = {
        {"identical but for isDefault", {{"isDefault", true}}, true},
        {"name", {{"name", "desk"}}, false},
        {"manufacturer", {{"manufacturer", "Acme "}}, false},
        {"model", {{"model", "M2"}}, false},
        {"hardwareId", {{"hardwareId", "hw-8"}}, false},
        {"serialNumber", {{"serialNumber", ""}}, false},
        {"type", {{"type", "USB"}}, false},
        {"extra", {{"extra", "y"}}, false},
        {"direction", {{"direction", 2}}, false},
    };
    std::vector<int16_t> ids;
    for (const Case& c : cases) {
        nlohmann::json descriptor = texts;
        // Set before the patch is merged, so that the "direction" row can replace it with 2.
        descriptor["direction"] = 1;
        descriptor.merge_patch(c.patch);
        ids.push_back(registerHostDevice(descriptor));
    }

    // The same seven texts once more, with the hardware id given as "id", the key that named
    // devices use.
    nlohmann::json named = {{"id", "hw-7"}, {"name", "Desk"}, {"manufacturer", "Acme"}, {"model", "M1"},
                            {"serialNumber", "42"}, {"type", "usb"}, {"extra", "x"}};
    // The named record arrives after the host devices are registered, so the refresh has to look
    // for a match among entries that already exist.
    ASSERT_TRUE(_engine->setPolicy(EngineTest::basePolicy(*sDir, *sIdentity,
                                                          policy({{"hardwareEnabled", false}},
                                                                 {{"namedAudioDevices", {{"inputs", {named}}}}}))
                                       .dump()
                                       .c_str()));
    _engine->refreshAudioDevices();
    const std::vector<std::string> lists = _refreshes.waitFor(1);
    ASSERT_EQ(lists.size(), 1u);
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].what);
        // Picks the entry by the id its registration returned, so the check does not depend on its
        // place in the list.
        const std::string entry = jq(lists[0], ".list[] | select(.deviceId == " + std::to_string(ids[i]) +
                                                   ") | [.isAdad, .isPresent]");
        const std::string expected = nlohmann::json{true, cases[i].present}.dump();
        EXPECT_EQ(entry, expected);
    }
    // Had the named input been added as an entry of its own, its name would appear here beside the
    // virtual output.
    EXPECT_EQ(jq(lists[0], "[.list[] | select(.isAdad == false) | .name]"), "[\"" + std::string(kVirtualOutput) + "\"]")
        << "the named input found its host twin and added no entry";
}

// A new policy replaces what the engine enumerated, under new ids from the
// same counter, but the host's own devices keep their ids: the host goes on
// feeding and reading them.
TEST_F(EngineDeviceEnumerationTest, PolicyIntakeKeepsHostDevices)
{
    useEngine({{"hardwareEnabled", true}});
    const int16_t microphone = registerHostDevice({{"direction", 1}, {"name", "host mic"}});
    ASSERT_EQ(microphone, 4);

    ASSERT_TRUE(_engine->setPolicy(
        EngineTest::basePolicy(*sDir, *sIdentity, policy({{"hardwareEnabled", false}})).dump().c_str()));
    // The counter goes on across policies: the old entries 1 to 3 are gone, the microphone keeps
    // 4, and the virtual output comes back as 5 instead of taking a free number.
    EXPECT_EQ(rows(deviceList()), table({row(4, 1, true, false, false, "host mic", ""),
                                         row(5, 2, false, false, true, kVirtualOutput, kVirtualOutput)}));

    // The microphone is listed as absent, so this also shows that isPresent false does not stop an
    // entry from being opened.
    AudioInput* input = GroupTest::onMainQueue(*_engine, [&] { return _engine->createAudioInput(microphone); });
    ASSERT_NE(input, nullptr) << "the kept entry still opens";
    EXPECT_EQ(input->getDeviceId(), microphone);
    // Released on the main executor, as the input was created on the main queue.
    _engine->mainExecutor().submitAndWait("release", [&] { _engine->releaseAudioInput(input); });
}

// With audio off the registry is left alone, yet a refresh still reports it.
TEST_F(EngineDeviceEnumerationTest, DisabledAudioLeavesTheRegistryButStillReports)
{
    useEngine({{"enabled", false}});
    // Not even the virtual output is listed, unlike with hardwareEnabled false, where it remains.
    EXPECT_EQ(deviceList(), "{\"list\":[]}");
    const int16_t host = registerHostDevice({{"direction", 2}});
    _engine->refreshAudioDevices();
    const std::vector<std::string> lists = _refreshes.waitFor(1);
    ASSERT_EQ(lists.size(), 1u);
    // The host can still register a device with audio off. Nothing was enumerated that could match
    // it, so it is reported as absent.
    EXPECT_EQ(rows(lists[0]), table({row(host, 2, true, false, false, "", "")}));
}

// The machine's default input is opened through the ALSA name the platform
// was given, here the paced test device.  (Each test runs in a process of
// its own, so this PlatformInitialize is the process's first.)
TEST_F(EngineDeviceEnumerationTest, TheMachinesDefaultInputOpensThroughItsEnumeratedName)
{
    AlsaTest::installPacedDevice();
    const std::string report = sDir->file("alsa-report");
    // The device name carries the path of the report file, which ties the lines read further down
    // to this test.
    const std::string device = "paced:REPORT=" + report;
    ::setenv("CORVEL_ALSA_AUDIO_INPUT_DEVICE_NAME", device.c_str(), 1);
    // The variable has to be set before this call. It is removed right after, and the list below
    // still shows the name, so the platform keeps what it read here.
    PlatformInitialize();
    ::unsetenv("CORVEL_ALSA_AUDIO_INPUT_DEVICE_NAME");

    useEngine({{"hardwareEnabled", true}});
    EXPECT_EQ(jq(deviceList(), ".list[0] | [.name, .hardwareId]"), "[\"linux_default_input\",\"" + device + "\"]");
    // Id 0 is no entry of the list, whose ids start at 1; it asks for the default input.
    AudioInput* microphone = GroupTest::onMainQueue(*_engine, [&] { return _engine->createAudioInput(0); });
    ASSERT_NE(microphone, nullptr);
    EXPECT_EQ(microphone->getDeviceId(), 0) << "asked for the default, kept under the id asked for";
    EXPECT_TRUE(GroupTest::onMainQueue(*_engine, [&] { return microphone->start(); }));
    const std::vector<std::string> lines = AlsaTest::reportLines(report);
    // Counts the times the device was configured at 8000 Hz mono. The space at the end of the
    // prefix keeps channels=1 from also matching a count such as 16.
    const auto opened = std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
        return line.rfind("hw_params rate=8000 channels=1 ", 0) == 0;
    });
    EXPECT_EQ(opened, 1) << "at the engine's format";
    // The input is given back before the platform is shut down on the next line.
    _engine->mainExecutor().submitAndWait("release", [&] { _engine->releaseAudioInput(microphone); });
    PlatformDeinitialize();
}

} // namespace
