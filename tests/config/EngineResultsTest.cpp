// The outcome documents of group creation, reconfiguration and bridge
// creation (wrapped in a member named after the record), and the readers of
// the bridge definition, the file recording request and the external codec
// descriptor.

#include "config/ConfigurationJson.hpp"
#include "config/EngineResults.hpp"

#include "tests/support/TestSupport.hpp"

#include <gtest/gtest.h>

#include <string>

using nlohmann::json;
using namespace ConfigurationObjects;

TEST(EngineResults, OutcomesAreWrappedInTheirRecordName)
{
    GroupCreationDetail created;
    created.id = "g1";
    created.status = GroupCreationDetail::csAlreadyExists;
    // The status goes out as its number, so the literals here and below pin the values a host
    // sees: -3 for csAlreadyExists, 1 for rsOk and -1 for bcsNoJson.
    EXPECT_EQ(created.serialize(-1), R"({"groupCreationDetail":{"id":"g1","status":-3}})");

    GroupReconfigurationDetail reconfigured;
    reconfigured.id = "g2";
    reconfigured.status = GroupReconfigurationDetail::rsOk;
    EXPECT_EQ(reconfigured.serialize(-1), R"({"groupReconfigurationDetail":{"id":"g2","status":1}})");

    BridgeCreationDetail bridge;
    bridge.status = BridgeCreationDetail::bcsNoJson;
    // The id was not set, and it is written as an empty text rather than left out.
    EXPECT_EQ(bridge.serialize(-1), R"({"bridgeCreationDetail":{"id":"","status":-1}})");
}

TEST(EngineResults, IndentShapesOnlyTheInnerObject)
{
    GroupCreationDetail created;
    created.id = "g1";
    created.status = -3;
    const std::string text = created.serialize(2);
    // The indented inner object is placed in the wrapper unchanged: its lines are not shifted one
    // level deeper, and both closing braces share the last line.
    EXPECT_EQ(text, "{\"groupCreationDetail\":{\n  \"id\": \"g1\",\n  \"status\": -3\n}}");

    // An independent parser must accept the joined text as one document.
    CORVEL_REQUIRE_PROGRAM("python3");
    TestSupport::TempDir dir;
    const std::string path = dir.file("detail.json");
    FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(text.c_str(), f);
    // Closing flushes what fputs buffered; without it the command below could find an empty file.
    std::fclose(f);
    std::string out;
    // list(d) prints the outer keys, so the output shows that the wrapper has exactly one member,
    // and then what that member holds.
    ASSERT_EQ(TestSupport::runCommand("python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); "
                                      "print(list(d), d[\"groupCreationDetail\"])' " + path,
                                      &out),
              0);
    EXPECT_EQ(out, "['groupCreationDetail'] {'id': 'g1', 'status': -3}\n");
}

TEST(EngineResults, InvalidUtf8GivesEmptyObjectNotAHalfWrapper)
{
    GroupCreationDetail created;
    created.id = "g\xff";
    created.status = 1;
    // The failure of the inner text has to reach the wrapper. Joined blindly, the result would be
    // {"groupCreationDetail":{}}, which looks like an outcome that lost its id and status.
    EXPECT_EQ(created.serialize(-1), "{}");
    EXPECT_EQ(created.serialize(2), "{}");
}

TEST(Bridge, MissingFlagsMeanEnabledAndActive)
{
    Bridge b;
    // Both flags start false and the list holds a stale id, so the values checked below can come
    // only from the reader.
    b.enabled = false;
    b.active = false;
    b.groups = {"stale"};
    from_json(json::parse(R"({"id":"b1","name":"north","groups":["g1","g2"]})"), b);
    EXPECT_EQ(b.id, "b1");
    EXPECT_EQ(b.name, "north");
    EXPECT_EQ(b.groups, (std::vector<std::string>{"g1", "g2"}));
    EXPECT_TRUE(b.enabled);
    EXPECT_TRUE(b.active);

    // A group list with one id that is not text is dropped whole; flags take
    // booleans only.
    from_json(json::parse(R"({"groups":["g1",2],"enabled":0,"active":false})"), b);
    EXPECT_TRUE(b.groups.empty());
    // 0 is a number, so enabled falls back to its default of true; only a literal false turns a
    // flag off.
    EXPECT_TRUE(b.enabled);
    EXPECT_FALSE(b.active);
}

TEST(FileRecordingRequest, IdAndFileNameAreRequiredInThatOrder)
{
    struct Case
    {
        const char* doc;
        const char* id;
        const char* fileName;
        uint32_t maxMs;
    };
    // The keys are read in the order id, fileName, maxMs, and a required key that is null or of
    // another type counts as missing. With id "r1", no fileName and maxMs 10, the id is kept, the
    // reading stops, and maxMs stays at its default of 60000. Nothing is thrown, so an empty id or
    // fileName is the sign of an incomplete request.
    const Case cases[] = {
        {R"({"id":"r1","fileName":"/tmp/a.wav"})", "r1", "/tmp/a.wav", 60000},
        {R"({"id":"r1","fileName":"/tmp/a.wav","maxMs":1500.7})", "r1", "/tmp/a.wav", 1500},
        // Reading ends at the first missing required key.
        {R"({"fileName":"/tmp/a.wav","maxMs":10})", "", "", 60000},
        {R"({"id":"r1","maxMs":10})", "r1", "", 60000},
        {R"({"id":7,"fileName":"/tmp/a.wav","maxMs":10})", "", "", 60000},
        {R"({"id":"r1","fileName":null,"maxMs":10})", "r1", "", 60000},
        {R"([])", "", "", 60000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.doc);
        FileRecordingRequest r;
        // The sample fill sets maxMs to 10000, so a result of 60000 proves that the reader
        // restored the default.
        r.initForExample();
        from_json(json::parse(c.doc), r);
        EXPECT_EQ(r.id, c.id);
        EXPECT_EQ(r.fileName, c.fileName);
        EXPECT_EQ(r.maxMs, c.maxMs);
    }
}

TEST(FileRecordingRequest, ExampleFillsSampleValuesWithoutMarking)
{
    FileRecordingRequest r;
    r.initForExample();
    EXPECT_EQ(r.id, "1-2-3-4-5-6-7-8-9");
    EXPECT_EQ(r.fileName, "/tmp/test.wav");
    EXPECT_EQ(r.maxMs, 10000u);
    EXPECT_FALSE(r.isExample());

    // The outcome documents keep the base's hook, which only marks.
    GroupCreationDetail d;
    d.initForExample();
    EXPECT_TRUE(d.isExample());
    // The example mark does not show in the text: id and status are written with their defaults.
    EXPECT_EQ(d.serialize(-1), R"({"groupCreationDetail":{"id":"","status":0}})");
}

TEST(ExternalCodecDescriptor, MissingOrUnreadableKeysAreMinusOne)
{
    ExternalCodecDescriptor d;
    // "8000" is text and not a number, so samplingRate becomes -1 just like the missing
    // rtpTsMultiplier, while 1.9 is cut to 1.
    from_json(json::parse(R"({"rtpPayloadType":101,"samplingRate":"8000","channels":1.9})"), d);
    EXPECT_EQ(d.rtpPayloadType, 101);
    EXPECT_EQ(d.samplingRate, -1);
    EXPECT_EQ(d.channels, 1);
    EXPECT_EQ(d.rtpTsMultiplier, -1);

    // d still holds 101 and 1 from the reading above, so the comparison shows that a null document
    // resets them.
    from_json(json::parse("null"), d);
    EXPECT_EQ(d, ExternalCodecDescriptor());
}
