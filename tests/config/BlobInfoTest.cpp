// Blob descriptions and RTP header descriptions: the header written only
// when there is one, the example fills, the reading rules of the send paths
// (payloadType takes numbers only) and the text readers' failure results.

#include "config/BlobInfo.hpp"
#include "config/ConfigurationJson.hpp"

#include <gtest/gtest.h>

#include <string>

using nlohmann::json;
using namespace ConfigurationObjects;

// With pt at its default of -1 the header counts as absent: null stands under "rtpHeader", and a
// header written alone is null too.
TEST(BlobInfo, DefaultWritesANullHeader)
{
    // Written by hand from the description's key table.
    EXPECT_EQ(BlobInfo().serialize(-1),
              R"({"payloadType":0,"rtpHeader":null,"size":0,"source":"","target":"","txnId":"","txnTimeoutSecs":0})");
    EXPECT_EQ(serialize(RtpHeader(), -1), "null");
}

TEST(BlobInfo, HeaderIsWrittenForEveryPayloadTypeButMinusOne)
{
    // -2 shows that the exact value -1 means no header, not negative numbers in general; 127 is
    // the largest payload type RTP's seven bits hold.
    for (int32_t pt : {0, 127, -2}) {
        SCOPED_TRACE(pt);
        BlobInfo b;
        b.rtpHeader.pt = pt;
        b.rtpHeader.marker = true;
        b.rtpHeader.seq = 65535;
        b.rtpHeader.ssrc = 4294967295u;
        b.rtpHeader.ts = 1;
        const json j = json::parse(b.serialize(-1));
        // Compared as text, so 65535 and 4294967295, the largest values of their unsigned fields,
        // would show up if they were written as signed numbers.
        EXPECT_EQ(j["rtpHeader"].dump(),
                  R"({"marker":true,"pt":)" + std::to_string(pt) + R"(,"seq":65535,"ssrc":4294967295,"ts":1})");
    }

    // A header with nothing to write leaves the target as it was.
    json target = json{{"kept", 1}};
    to_json(target, RtpHeader());
    EXPECT_EQ(target, (json{{"kept", 1}}));
}

TEST(BlobInfo, ExampleFillsCarryTheHeaderExample)
{
    BlobInfo b;
    b.size = 9;
    b.target = "{t}";
    // The size and target set above come out as 0 and empty, so the example fill starts from the
    // defaults. It sets pt to 0, since -1 would have the header written as null.
    b.initForExample();
    EXPECT_FALSE(b.isExample());
    EXPECT_EQ(b.serialize(-1), R"({"payloadType":0,"rtpHeader":{"marker":false,"pt":0,"seq":123,"ssrc":12345678,)"
                               R"("ts":87654321},"size":0,"source":"","target":"","txnId":"","txnTimeoutSecs":0})");
}

TEST(BlobInfo, ReadingRulesOfTheSendPath)
{
    struct Case
    {
        const char* doc;
        uint32_t payloadType;
        int32_t pt;
        uint16_t seq;
        uint64_t size;
    };
    // Numbers are converted, not range-checked: 7.9 loses its fraction, -1 wraps to 4294967295 in
    // payloadType, and 70000 in the sixteen-bit seq leaves 70000 - 65536 = 4464. A boolean counts
    // as 1 for pt and seq but leaves payloadType and size at 0. The largest size must not pass
    // through a double, which would round it.
    const Case cases[] = {
        {R"({"payloadType":300})", 300, -1, 0, 0},
        {R"({"payloadType":true})", 0, -1, 0, 0},
        {R"({"payloadType":7.9})", 7, -1, 0, 0},
        {R"({"payloadType":-1})", 4294967295u, -1, 0, 0},
        {R"({"payloadType":"6"})", 0, -1, 0, 0},
        {R"({"rtpHeader":"x"})", 0, -1, 0, 0},
        {R"({"rtpHeader":{"pt":true,"seq":70000}})", 0, 1, 4464, 0},
        {R"({"rtpHeader":{"pt":96.5,"seq":true}})", 0, 96, 1, 0},
        {R"({"size":true})", 0, -1, 0, 0},
        {R"({"size":18446744073709551615})", 0, -1, 0, 18446744073709551615ull},
        {R"({"size":1e3})", 0, -1, 0, 1000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.doc);
        BlobInfo b;
        // The record starts with a sample header and an old txnId, so a document that names
        // neither also shows that reading resets both.
        b.initForExample();
        b.txnId = "old";
        ASSERT_TRUE(b.deserialize(c.doc));
        EXPECT_EQ(b.payloadType, c.payloadType);
        EXPECT_EQ(b.rtpHeader.pt, c.pt);
        EXPECT_EQ(b.rtpHeader.seq, c.seq);
        EXPECT_EQ(b.size, c.size);
        EXPECT_EQ(b.txnId, "");
    }
}

TEST(BlobInfo, DeserializeLeavesDefaultsOnBadText)
{
    // In the text with "source", \xc3 opens a two-byte UTF-8 sequence that the closing quote cuts
    // short, so the parser refuses the whole document.
    for (const char* text : {static_cast<const char*>(nullptr), "", "{", "{\"size\":1}}", "{\"size\":1,}",
                             "{\"source\":\"\xc3\"}", "// c\n{}"}) {
        SCOPED_TRACE(text != nullptr ? text : "(null)");
        BlobInfo b;
        b.initForExample();
        b.source = "s";
        EXPECT_FALSE(b.deserialize(text));
        EXPECT_EQ(b, BlobInfo());
    }
    BlobInfo b;
    // A bare number is valid JSON without keys, so reading succeeds and finds nothing to set.
    EXPECT_TRUE(b.deserialize("7"));
    EXPECT_EQ(b, BlobInfo());
}

TEST(BlobInfo, RoundTripsThroughItsText)
{
    BlobInfo original;
    original.size = 1234;
    original.source = "{0f7d3a4e-1c2b-4a5d-8e9f-a0b1c2d3e4f5}";
    original.target = "{00000000-0000-0000-0000-000000000002}";
    original.rtpHeader.pt = 96;
    original.rtpHeader.marker = true;
    original.rtpHeader.seq = 65535;
    // Has only the top bit set, which a signed 32-bit step on the way would turn negative.
    original.rtpHeader.ssrc = 0x80000000u;
    original.rtpHeader.ts = 4294967295u;
    original.payloadType = BlobInfo::bptRfc4733Events;
    original.txnId = "txn-1";
    original.txnTimeoutSecs = 30;

    BlobInfo back;
    ASSERT_TRUE(back.deserialize(original.serialize(-1)));
    EXPECT_EQ(back, original);

    // Without a header: null goes out, the header's defaults come back.
    original.rtpHeader = RtpHeader();
    // back still holds the header of the first round, so equality also proves that a null header
    // clears an earlier one.
    ASSERT_TRUE(back.deserialize(original.serialize(-1)));
    EXPECT_EQ(back, original);
}

TEST(RtpHeader, LoneDescriptionReader)
{
    RtpHeader h;
    // -1 wraps to the largest value of each unsigned field, and 2.9 is cut to 2.
    ASSERT_TRUE(h.deserialize(R"({"pt":8,"marker":true,"seq":-1,"ssrc":-1,"ts":2.9})"));
    EXPECT_EQ(h.pt, 8);
    EXPECT_TRUE(h.marker);
    EXPECT_EQ(h.seq, 65535);
    EXPECT_EQ(h.ssrc, 4294967295u);
    EXPECT_EQ(h.ts, 2u);
    RtpHeader back;
    ASSERT_TRUE(back.deserialize(serialize(h, -1)));
    EXPECT_EQ(back, h);

    // No "pt" means no header: the send path refuses it.
    ASSERT_TRUE(h.deserialize(R"({"marker":1,"seq":4})"));
    EXPECT_EQ(h.pt, -1);
    // marker takes booleans only, so 1 gives false; seq is still read although the header counts
    // as absent.
    EXPECT_FALSE(h.marker);
    EXPECT_EQ(h.seq, 4);

    h.initForExample();
    EXPECT_FALSE(h.deserialize("{\"pt\":"));
    EXPECT_EQ(h, RtpHeader());
}

TEST(BlobInfo, DeeplyNestedTextReadsWithoutExhaustingTheStack)
{
    // Nested far deeper than any real description, as arrays and as objects.
    constexpr size_t kDepth = 200000;
    // Each object is the value of "a" in the one around it, and the loop leaves them open for the
    // closing braces below.
    std::string objects;
    for (size_t i = 0; i < kDepth; ++i) {
        objects += R"({"a":)";
    }
    objects += "1" + std::string(kDepth, '}');
    // The arrays stand where a header object belongs and the objects where a text belongs, so both
    // members keep their defaults while size is read. Code that recursed once per level, in
    // parsing or in freeing the values, would go 200000 calls deep.
    const std::string deep = std::string(R"({"size":3,"rtpHeader":)") + std::string(kDepth, '[') +
                             std::string(kDepth, ']') + R"(,"txnId":)" + objects + "}";
    BlobInfo b;
    ASSERT_TRUE(b.deserialize(deep));
    EXPECT_EQ(b.size, 3u);
    EXPECT_EQ(b.rtpHeader, RtpHeader());
    EXPECT_EQ(b.txnId, "");
}
