// The presence descriptor: which keys the writer leaves null or out, the
// example fill, the reader's section rules and the text reader that takes
// descriptors straight off the network.

#include "config/ConfigurationJson.hpp"
#include "config/Presence.hpp"

#include "tests/config/ConfigTestSupport.hpp"
#include "tests/support/TestSupport.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

using nlohmann::json;
using namespace ConfigurationObjects;

namespace
{

// Starts from the example, whose fields are mostly set, so a reader that only overwrote the keys
// it found would leave example values behind and fail the callers. json::parse throws on malformed
// text, so callers pass well-formed JSON; refusal of bad text is tested through deserialize
// instead.
PresenceDescriptor read(const char* text)
{
    PresenceDescriptor p;
    p.initForExample();
    from_json(json::parse(text), p);
    return p;
}

} // namespace

// Unset connectivity, location and power stay as null keys, while identity and groupAliases are
// written in their empty form. The self key is absent altogether, which is why the count is
// eleven. Keys are in alphabetical order, because nlohmann::json keeps object members sorted.
TEST(PresenceDescriptor, DefaultWritesElevenKeysWithNullSections)
{
    // Written by hand from the descriptor's key table.
    EXPECT_EQ(serialize(PresenceDescriptor(), -1),
              R"({"announceOnReceive":false,"comment":"","connectivity":null,"custom":"","disposition":0,)"
              R"("groupAliases":[],"identity":{"avatar":"","displayName":"","nodeId":"","userId":""},)"
              R"("location":null,"nextUpdate":0,"power":null,"ts":0})");
}

// The example sets self, which adds a twelfth key, but it leaves power unset, so power is still
// null here. Filling a record does not make isExample() true.
TEST(PresenceDescriptor, ExampleFillWritesEveryPart)
{
    PresenceDescriptor p;
    p.initForExample();
    EXPECT_FALSE(p.isExample());
    EXPECT_EQ(serialize(p, -1),
              R"({"announceOnReceive":true,"comment":"This is a comment","connectivity":{"rating":3,"strength":2,)"
              R"("type":1},"custom":"{}","disposition":123,"groupAliases":[{"alias":"MYALIAS","groupId":"{123-456}",)"
              R"("status":0}],"identity":{"avatar":"","displayName":"","nodeId":"","userId":""},"location":)"
              R"({"altitude":123.0,"direction":1.0,"latitude":123.456,"longitude":456.789,"speed":1234.0,)"
              R"("ts":123456},"nextUpdate":0,"power":null,"self":true,"ts":123})");

    // The fill starts from the defaults, whatever the record held.
    PresenceDescriptor used;
    // Dirties parts that the fill does not give values of its own, plus the alias list. A fill
    // that merely appended its alias would end with four entries instead of one.
    used.power.source = used.power.state = used.power.level = 1;
    used.identity.userId = "u";
    used.groupAliases.resize(3);
    used.initForExample();
    EXPECT_EQ(used, p);
}

TEST(PresenceDescriptor, LocationConnectivityPowerAndSelfAreConditional)
{
    struct Case
    {
        const char* what;
        void (*fill)(PresenceDescriptor&);
        const char* key;
        const char* expected;  // the key's text, or nullptr when absent
    };
    // Location needs both coordinates, and 0.0 counts as set. Connectivity hangs on its type
    // alone: strength 5 with type 0 is still null, while type -1 is written. Power turns null when
    // source or level is 0, whatever the other values are; a negative state does not suppress it.
    const Case cases[] = {
        {"latitude only", [](PresenceDescriptor& p) { p.location.latitude = 1.5; }, "location", "null"},
        {"longitude only", [](PresenceDescriptor& p) { p.location.longitude = 1.5; }, "location", "null"},
        {"both, ts 0", [](PresenceDescriptor& p) { p.location.latitude = 0.0; p.location.longitude = -2.25; },
         "location", R"({"latitude":0.0,"longitude":-2.25})"},
        {"both with speed", [](PresenceDescriptor& p) {
             // Speed 0.0 is a real value and is written, whereas the row above, with ts 0, has no
             // ts key inside its location.
             p.location.latitude = 1.0; p.location.longitude = 2.0; p.location.ts = 9; p.location.speed = 0.0; },
         "location", R"({"latitude":1.0,"longitude":2.0,"speed":0.0,"ts":9})"},
        {"connectivity type 0", [](PresenceDescriptor& p) { p.connectivity.strength = 5; }, "connectivity", "null"},
        {"connectivity type -1", [](PresenceDescriptor& p) { p.connectivity.type = -1; }, "connectivity",
         R"({"rating":0,"strength":0,"type":-1})"},
        {"power level 0", [](PresenceDescriptor& p) { p.power.source = 1; p.power.state = 2; }, "power", "null"},
        {"power source 0", [](PresenceDescriptor& p) { p.power.state = 2; p.power.level = 3; }, "power", "null"},
        {"power all set", [](PresenceDescriptor& p) { p.power.source = 1; p.power.state = -2; p.power.level = 3; },
         "power", R"({"level":3,"source":1,"state":-2})"},
        {"self false", [](PresenceDescriptor& p) { p.self = false; }, "self", nullptr},
        {"self true", [](PresenceDescriptor& p) { p.self = true; }, "self", "true"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PresenceDescriptor p;
        c.fill(p);
        const json j = ConfigTestSupport::writtenJson(p);
        if (c.expected == nullptr) {
            EXPECT_FALSE(j.contains(c.key));
            // With self dropped, exactly the eleven default keys remain, so nothing else came or
            // went with it.
            EXPECT_EQ(j.size(), 11u);
        } else {
            ASSERT_TRUE(j.contains(c.key));
            EXPECT_EQ(j[c.key].dump(), c.expected);
        }
    }
}

TEST(PresenceDescriptor, ReaderRestartsFromDefaultsAndReadsSections)
{
    // Mixes good values with values of the wrong kind. Numbers convert to the member's type, so
    // 160.9 becomes 160 and status true becomes 1, but a number is not taken for a string or a
    // boolean: userId 7 stays empty and announceOnReceive 1 stays false.
    const PresenceDescriptor p = read(R"({"ts":100,"nextUpdate":160.9,"identity":{"nodeId":"{n}","userId":7},
        "comment":"c","disposition":-1,"groupAliases":[1,{"groupId":"a","alias":"AL","status":5.9},{"status":true}],
        "custom":"k","announceOnReceive":1,"connectivity":{"type":2},"power":{"source":1,"state":1,"level":1}})");
    EXPECT_FALSE(p.self);
    EXPECT_EQ(p.ts, 100u);
    EXPECT_EQ(p.nextUpdate, 160u);
    EXPECT_EQ(p.identity.nodeId, "{n}");
    EXPECT_EQ(p.identity.userId, "");
    EXPECT_EQ(p.comment, "c");
    // -1 wraps into the unsigned 32-bit member as 2^32 - 1.
    EXPECT_EQ(p.disposition, 4294967295u);
    // The bare number 1 still takes a slot, as a default item, so the later entries keep their
    // positions.
    ASSERT_EQ(p.groupAliases.size(), 3u);
    EXPECT_EQ(p.groupAliases[0], PresenceDescriptorGroupItem());
    EXPECT_EQ(p.groupAliases[1].groupId, "a");
    EXPECT_EQ(p.groupAliases[1].alias, "AL");
    EXPECT_EQ(p.groupAliases[1].status, 5);
    EXPECT_EQ(p.groupAliases[2].status, 1);
    // The example's location is gone: the reader starts from the defaults.
    EXPECT_EQ(p.location, Location());
    EXPECT_EQ(p.custom, "k");
    EXPECT_FALSE(p.announceOnReceive);
    EXPECT_EQ(p.connectivity.type, 2);
    EXPECT_EQ(p.connectivity.strength, 0);
    EXPECT_EQ(p.power.level, 1);
}

TEST(PresenceDescriptor, GroupAliasesMustBeAnArray)
{
    // A lone object is not taken as a list of one. The example holds one alias, so an empty list
    // also shows that the old entry was cleared.
    EXPECT_TRUE(read(R"({"groupAliases":{"groupId":"a"}})").groupAliases.empty());
    EXPECT_TRUE(read(R"({"groupAliases":"a"})").groupAliases.empty());
    EXPECT_TRUE(read(R"({"groupAliases":[]})").groupAliases.empty());
}

TEST(PresenceDescriptor, LocationNeedsLatitudeThenLongitude)
{
    struct Case
    {
        const char* location;
        uint32_t ts;
        double latitude, longitude, altitude, speed;
    };
    // The checks below use exact equality, so this marker must not be a NaN, which never equals
    // itself.
    const double unset = kPresenceValueNotSet;
    // The reader takes ts first, then latitude, then longitude, and stops at the first coordinate
    // that is missing or not a number. In the first row latitude 1.5 is kept but altitude 3 is
    // never reached; in the second, longitude 1.5 is dropped because latitude is missing. Once
    // both coordinates are in, a bad optional value is skipped alone: altitude false stays unset
    // and speed 7 is still read.
    const Case cases[] = {
        {R"({"ts":5,"latitude":1.5,"altitude":3})", 5, 1.5, unset, unset, unset},
        {R"({"ts":5,"longitude":1.5,"altitude":3})", 5, unset, unset, unset, unset},
        {R"({"latitude":true,"longitude":2})", 0, unset, unset, unset, unset},
        {R"({"latitude":"1","longitude":2})", 0, unset, unset, unset, unset},
        {R"({"latitude":-1,"longitude":2,"altitude":false,"speed":7})", 0, -1, 2, unset, 7},
        {R"({"latitude":10,"longitude":20,"altitude":30.5,"direction":1,"speed":null})", 0, 10, 20, 30.5, unset},
        {R"("north")", 0, unset, unset, unset, unset},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.location);
        // The row's text is spliced in as the value of the location key, so a row can be something
        // other than an object. The temporary string lives until read returns.
        const PresenceDescriptor p = read((std::string(R"({"location":)") + c.location + "}").c_str());
        EXPECT_EQ(p.location.ts, c.ts);
        EXPECT_EQ(p.location.latitude, c.latitude);
        EXPECT_EQ(p.location.longitude, c.longitude);
        EXPECT_EQ(p.location.altitude, c.altitude);
        EXPECT_EQ(p.location.speed, c.speed);
    }
}

TEST(PresenceDescriptor, RoundTripsThroughItsText)
{
    PresenceDescriptor original;
    original.initForExample();
    original.identity.nodeId = "{8c2f1d5e-4b7a-4e0b-9a51-3f2d6c1b0e77}";
    original.identity.displayName = "Zo\xc3\xab";
    // All three power values must be nonzero, or the section would be written as null and come
    // back as defaults.
    original.power.source = 2;
    original.power.state = 1;
    original.power.level = 80;
    original.groupAliases.push_back(PresenceDescriptorGroupItem());
    original.groupAliases.back().status = PresenceDescriptorGroupItem::stJoined | PresenceDescriptorGroupItem::stMuted;

    PresenceDescriptor back;
    ASSERT_TRUE(back.deserialize(serialize(original, -1)));
    EXPECT_EQ(back, original);

    // A location without the optional parts and a connectivity of type 0
    // come back as they went.
    original.location = Location();
    original.location.latitude = 1.0;
    original.location.longitude = 2.0;
    // Type 0 writes null, so this round trip holds only because strength and rating are at their
    // defaults too.
    original.connectivity = Connectivity();
    ASSERT_TRUE(back.deserialize(serialize(original, -1)));
    EXPECT_EQ(back, original);
}

TEST(PresenceDescriptor, DeserializeRefusesTextThatIsNotJson)
{
    PresenceDescriptor p;
    // Starting from the example makes a failed read visible whether it resets the record or fills
    // it halfway.
    p.initForExample();
    const PresenceDescriptor example = p;

    EXPECT_FALSE(p.deserialize(static_cast<const char*>(nullptr)));
    EXPECT_FALSE(p.deserialize(""));
    EXPECT_FALSE(p.deserialize("{\"ts\":1"));
    EXPECT_FALSE(p.deserialize("{\"ts\":1} trailing"));
    EXPECT_FALSE(p.deserialize("{\"ts\":1 /* no comments */}"));
    EXPECT_FALSE(p.deserialize("{\"comment\":\"\xff\"}"));
    // A failed read leaves the record as it was.
    EXPECT_EQ(p, example);

    // JSON that is not an object reads as a descriptor of defaults.
    EXPECT_TRUE(p.deserialize("[]"));
    // Unlike the refused texts, this read succeeds, and so it does replace the example.
    EXPECT_EQ(p, PresenceDescriptor());

    // Only the given bytes are read, and a NUL ends the text as it ends a
    // descriptor on the wire: nothing after it is looked at.
    const char wire[] = "{\"ts\":42}\0{\"ts\":43}";
    // The first object is 9 bytes long, so 8 cuts off its closing brace. Below, 9 ends exactly on
    // the brace, 10 takes in the NUL, and sizeof(wire) covers the second object as well.
    EXPECT_FALSE(p.deserialize(std::string_view(wire, 8)));
    for (size_t length : {size_t(9), size_t(10), sizeof(wire)}) {
        // Cleared on each pass so that the 42 from the previous length cannot satisfy the check.
        p.ts = 0;
        EXPECT_TRUE(p.deserialize(std::string_view(wire, length)));
        EXPECT_EQ(p.ts, 42u);
    }
    // A leading NUL leaves no text at all, which is refused just like the empty string.
    EXPECT_FALSE(p.deserialize(std::string_view("\0{\"ts\":1}", 9)));
}

// Power and Identity have nothing to show as an example, so their fill leaves them at defaults;
// this is why the whole example is written with a null power and empty identity strings.
TEST(PresenceDescriptor, ExampleHooksOfTheParts)
{
    Location l;
    l.initForExample();
    EXPECT_EQ(l.ts, 123456u);
    EXPECT_EQ(l.latitude, 123.456);
    EXPECT_EQ(l.speed, 1234.0);
    Power w;
    w.initForExample();
    EXPECT_EQ(w, Power());
    EXPECT_FALSE(w.isExample());
    Identity i;
    i.initForExample();
    EXPECT_EQ(i, Identity());
    PresenceDescriptorGroupItem g;
    g.initForExample();
    EXPECT_EQ(g.groupId, "{123-456}");
    EXPECT_EQ(g.alias, "MYALIAS");
}

TEST(PresenceDescriptor, PythonReadsTheWrittenText)
{
    // An independent JSON reader sees the same document, with the non-ASCII
    // text unescaped and the doubles intact.
    CORVEL_REQUIRE_PROGRAM("python3");
    PresenceDescriptor p;
    p.initForExample();
    p.identity.displayName = "\xe6\x9d\xb1\xe4\xba\xac";
    TestSupport::TempDir dir;
    const std::string path = dir.file("presence.json");
    const std::string text = serialize(p, -1);
    ASSERT_EQ(text.find("\\u"), std::string::npos);
    FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(text.c_str(), f);
    // Closing flushes the buffered text, which must be on disk before the other process opens the
    // file.
    std::fclose(f);
    std::string out;
    // A Python dict keeps the order of the document, so comparing sorted(d) with list(d) checks
    // the key order as written. The null power arrives as None.
    ASSERT_EQ(TestSupport::runCommand(
                  "python3 -c 'import json,sys; d=json.load(open(sys.argv[1],encoding=\"utf-8\")); "
                  "print(sorted(d)==list(d), d[\"identity\"][\"displayName\"]==\"\\u6771\\u4eac\", "
                  "d[\"location\"][\"latitude\"], d[\"self\"], d[\"power\"])' " + path,
                  &out),
              0);
    EXPECT_EQ(out, "True True 123.456 True None\n");
}

TEST(PresenceDescriptor, DeeplyNestedTextReadsWithoutExhaustingTheStack)
{
    // A hostile peer's descriptor nested far deeper than any real one: the
    // reader must neither recurse per level nor keep the nested value.
    constexpr size_t kDepth = 200000;
    // The outermost bracket is the alias list itself and holds a single element, another array.
    // That element is not an object, so it reads as one default item. The ts key comes last, so
    // reading 9 shows that the text after both nested values was still processed.
    const std::string deep = std::string(R"({"groupAliases":)") + std::string(kDepth, '[') + std::string(kDepth, ']') +
                             R"(,"identity":)" + std::string(kDepth, '[') + std::string(kDepth, ']') + R"(,"ts":9})";
    PresenceDescriptor p;
    ASSERT_TRUE(p.deserialize(deep));
    ASSERT_EQ(p.groupAliases.size(), 1u);
    EXPECT_EQ(p.groupAliases[0], PresenceDescriptorGroupItem());
    EXPECT_EQ(p.identity, Identity());
    EXPECT_EQ(p.ts, 9u);
}
