// Audio and network device descriptors: the written key set and value kinds,
// the text form that devices put into their log lines, and the readers the
// engine applies at registration.

#include "config/ConfigurationJson.hpp"
#include "config/DeviceDescriptors.hpp"

#include <gtest/gtest.h>

#include <string>

using nlohmann::json;
using namespace ConfigurationObjects;

namespace
{

// Every member except isPresent differs from its default, and no two texts are alike, so a member
// that is dropped or a text that lands under the wrong key shows up in the comparisons.
AudioDeviceDescriptor speakerSide()
{
    AudioDeviceDescriptor d;
    d.deviceId = 7;
    d.samplingRate = 8000;
    d.channels = 1;
    d.direction = AudioDeviceDescriptor::dirOutput;
    d.boostPercentage = -5;
    d.isAdad = true;
    d.name = "spk-g1";
    d.manufacturer = "m";
    d.model = "mo";
    d.hardwareId = "hw";
    d.serialNumber = "sn";
    d.isDefault = true;
    d.type = "t";
    d.extra = "x";
    d.isPresent = false;
    return d;
}

} // namespace

TEST(AudioDeviceDescriptor, DefaultWritesFifteenKeysInByteOrder)
{
    // Written by hand from the descriptor's key table.
    EXPECT_EQ(AudioDeviceDescriptor().serialize(-1),
              R"({"boostPercentage":0,"channels":0,"deviceId":0,"direction":0,"extra":"","hardwareId":"",)"
              R"("isAdad":false,"isDefault":false,"isPresent":false,"manufacturer":"","model":"","name":"",)"
              R"("samplingRate":0,"serialNumber":"","type":""})");
}

TEST(AudioDeviceDescriptor, WritesEachMemberByItsKind)
{
    const json j = json::parse(speakerSide().serialize(-1));
    EXPECT_EQ(j.size(), 15u);
    // In parsed JSON the kind follows from the digits: 2 is unsigned, -5 is signed, and 2.0 would
    // be a float.
    EXPECT_TRUE(j["direction"].is_number_unsigned());
    EXPECT_EQ(j["direction"], 2);
    // is_number_integer also holds for unsigned numbers, so the second test is what proves the
    // signed kind.
    EXPECT_TRUE(j["boostPercentage"].is_number_integer() && !j["boostPercentage"].is_number_unsigned());
    EXPECT_EQ(j["boostPercentage"], -5);
    EXPECT_EQ(j["samplingRate"], 8000);
    EXPECT_EQ(j["isAdad"], true);
    EXPECT_EQ(j["isDefault"], true);
    EXPECT_EQ(j["isPresent"], false);
    EXPECT_EQ(j["name"], "spk-g1");

    // An indent spreads the same keys over lines.
    EXPECT_EQ(json::parse(speakerSide().serialize(2)), j);
    // Parsing hides the layout, so the raw text is searched for the line break and the two-space
    // indent.
    EXPECT_NE(speakerSide().serialize(2).find("\n  \"boostPercentage\": -5,"), std::string::npos);
}

TEST(AudioDeviceDescriptor, InvalidUtf8FailsTheWholeText)
{
    AudioDeviceDescriptor d = speakerSide();
    // \xc3 opens a two-byte sequence that the end of the text leaves unfinished.
    d.extra = "bad \xc3";
    EXPECT_EQ(d.serialize(-1), "{}");
    ListOfAudioDeviceDescriptor list;
    list.list.push_back(d);
    // One unwritable device costs the whole list. The result has no "list" key, which tells it
    // from an empty list's {"list":[]}.
    EXPECT_EQ(list.serialize(-1), "{}");
}

TEST(AudioDeviceDescriptor, TextFormOrdersTheLastThreeFieldsTypePresentExtra)
{
    // Booleans print as 1 and 0 and texts without quotes; isPresent appears under the label
    // "present".
    EXPECT_EQ(speakerSide().toString(),
              "deviceId=7, samplingRate=8000, channels=1, direction=2, boostPercentage=-5, isAdad=1, name=spk-g1, "
              "manufacturer=m, model=mo, hardwareId=hw, serialNumber=sn, isDefault=1, type=t, present=0, extra=x");

    AudioDeviceDescriptor longName;
    // The name alone is longer than the whole text may be, so the text ends inside it and the
    // fields after it are lost. The limit of 2047 characters is what a 2048-byte buffer holds
    // beside its terminating zero.
    longName.name = std::string(3000, 'n');
    const std::string text = longName.toString();
    EXPECT_EQ(text.size(), 2047u);
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(text.rfind("deviceId=0, samplingRate=0, channels=0, direction=0, boostPercentage=0, isAdad=0, name=nnn", 0),
              0u);
}

TEST(AudioDeviceDescriptor, ReaderTakesNumbersBooleansAndTextsByTheirRules)
{
    struct Case
    {
        const char* doc;
        int32_t channels;
        uint32_t direction;
        bool isDefault;
    };
    // direction takes numbers only: true and "2" give 0, 2.7 is cut to 2, and 7 is stored as
    // given. channels also takes a boolean, as 1, while isDefault takes nothing else, so the
    // number 1 leaves it false. An array has no keys and reads as the defaults.
    const Case cases[] = {
        {R"({"direction":true})", 0, 0, false},
        {R"({"direction":2.7})", 0, 2, false},
        {R"({"direction":"2"})", 0, 0, false},
        {R"({"direction":7})", 0, 7, false},
        {R"({"channels":true})", 1, 0, false},
        {R"({"channels":2.9})", 2, 0, false},
        {R"({"isDefault":1})", 0, 0, false},
        {R"({"isDefault":true})", 0, 0, true},
        {R"([1,2])", 0, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.doc);
        AudioDeviceDescriptor d = speakerSide();
        from_json(json::parse(c.doc), d);
        EXPECT_EQ(d.channels, c.channels);
        EXPECT_EQ(static_cast<uint32_t>(d.direction), c.direction);
        EXPECT_EQ(d.isDefault, c.isDefault);
        // Every reading starts from the defaults, whatever the record held.
        EXPECT_EQ(d.name, "");
        EXPECT_EQ(d.samplingRate, 0);
        EXPECT_FALSE(d.isAdad);
    }
}

TEST(AudioDeviceDescriptor, RoundTripsThroughItsText)
{
    const AudioDeviceDescriptor original = speakerSide();
    AudioDeviceDescriptor back;
    from_json(json::parse(original.serialize(-1)), back);
    EXPECT_EQ(back, original);

    AudioDeviceDescriptor fresh;
    // The default record makes the trip as well: its zeros and empty texts must read back as
    // themselves.
    from_json(json::parse(AudioDeviceDescriptor().serialize(-1)), fresh);
    EXPECT_EQ(fresh, AudioDeviceDescriptor());
}

TEST(ListOfAudioDeviceDescriptor, WritesTheListInRegistryOrder)
{
    ListOfAudioDeviceDescriptor list;
    EXPECT_EQ(list.serialize(-1), R"({"list":[]})");

    AudioDeviceDescriptor second;
    second.deviceId = 2;
    AudioDeviceDescriptor first;
    first.deviceId = 9;
    // 9 stands before 2, so a writer that sorted by deviceId would fail the checks below.
    list.list = {first, second};
    const json j = json::parse(list.serialize(-1));
    ASSERT_EQ(j.size(), 1u);
    ASSERT_EQ(j["list"].size(), 2u);
    EXPECT_EQ(j["list"][0]["deviceId"], 9);
    EXPECT_EQ(j["list"][1]["deviceId"], 2);
    // Only deviceId was set, yet the element carries the full key set.
    EXPECT_EQ(j["list"][1].size(), 15u);
}

TEST(NetworkDeviceDescriptor, TextFormAndReader)
{
    NetworkDeviceDescriptor d;
    d.deviceId = 3;
    // An empty field keeps its label, so the number of fields in a log line does not depend on the
    // content.
    EXPECT_EQ(d.toString(),
              "deviceId=3, name=, manufacturer=, model=, hardwareId=, serialNumber=, type=, extra=");

    // 12.9 is cut to 12, the number 5 is no text and leaves manufacturer empty, and the unknown
    // key "other" is ignored.
    from_json(json::parse(R"({"deviceId":12.9,"name":"tun0","manufacturer":5,"model":"m","hardwareId":"h",
                              "serialNumber":"s","type":"t","extra":"e","other":1})"),
              d);
    EXPECT_EQ(d.deviceId, 12);
    EXPECT_EQ(d.name, "tun0");
    EXPECT_EQ(d.manufacturer, "");
    EXPECT_EQ(d.toString(), "deviceId=12, name=tun0, manufacturer=, model=m, hardwareId=h, serialNumber=s, type=t, extra=e");

    // A root that is not an object reads as one without keys: nothing is thrown, and the record
    // filled above returns to its defaults.
    from_json(json::parse(R"("tun0")"), d);
    EXPECT_EQ(d, NetworkDeviceDescriptor());
}
