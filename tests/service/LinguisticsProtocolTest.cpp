// The framing core of the back-end link: the byte examples of the protocol
// checked literally, the reader fed in every split, and the payload helpers
// at their edges.  The simulator tests check the same bytes against a peer
// written apart from this code.
#include "service/LinguisticsProtocol.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace LinguisticsProtocol;

namespace
{

using Bytes = std::vector<uint8_t>;

Bytes bytesOf(const SmartBuffer<uint8_t>& buffer)
{
    // Copies the bytes out, so the result can be compared with == and stays valid after the buffer
    // is cleared, as the split test does right after taking a frame.
    return Bytes(buffer.data(), buffer.data() + buffer.length());
}

// A view, not a copy: text must outlive the span. The length comes from size(), so NULs inside the
// text count as bytes.
std::span<const uint8_t> spanOf(const std::string& text)
{
    return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

Bytes frame(uint16_t op, const Bytes& payload, uint16_t targetIndex = 0)
{
    SmartBuffer<uint8_t> out;
    // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that returns a
    // value. A refused frame is reported and the test runs on with whatever out holds.
    EXPECT_TRUE(appendFrame(out, op, payload, targetIndex));
    return bytesOf(out);
}

} // namespace

TEST(LinguisticsFraming, ByteExamplesAreExact)
{
    // The header is 9 bytes, big-endian: version (03), two reserved bytes, op (00 07), target
    // index (00 00) and payload length (00 00).
    EXPECT_EQ(frame(OP_END_OF_BURST, {}), (Bytes{0x03, 0x00, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00, 0x00}));
    EXPECT_EQ(frame(OP_TEXT, {'a', 'b', 'c'}),
              (Bytes{0x03, 0x00, 0x00, 0x00, 0x0A, 0x00, 0x00, 0x00, 0x03, 0x61, 0x62, 0x63}));
    // Frames without payload are exactly the header.
    EXPECT_EQ(frame(OP_START_OF_BURST, {}).size(), 9u);
    EXPECT_EQ(frame(OP_HEARTBEAT, {}).size(), 9u);

    SmartBuffer<uint8_t> pcm;
    const Bytes speech(1600, 0x55);
    // The payload is the id, a NUL and the speech: 4 + 1 + 1600 = 1605 bytes, which is the 06 45
    // in the length field. The speech therefore starts at offset 9 + 5 = 14.
    ASSERT_TRUE(appendPrefixedFrame(pcm, OP_PCM, "p-g1", speech));
    const Bytes written = bytesOf(pcm);
    ASSERT_EQ(written.size(), 9u + 1605u);
    EXPECT_EQ(Bytes(written.begin(), written.begin() + 14),
              (Bytes{0x03, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x06, 0x45, 0x70, 0x2D, 0x67, 0x31, 0x00}));
    EXPECT_EQ(Bytes(written.begin() + 14, written.end()), speech);
}

TEST(LinguisticsFraming, PayloadsTheLengthCannotDescribeAreRefused)
{
    SmartBuffer<uint8_t> out;
    // 65535 is the largest value the 16-bit length field can hold. With the 9 header bytes the
    // whole frame is 65544 bytes.
    EXPECT_TRUE(appendFrame(out, OP_TEXT, Bytes(65535, 'x')));
    EXPECT_EQ(out.length(), kMaxFrameBytes);

    SmartBuffer<uint8_t> refused;
    EXPECT_FALSE(appendFrame(refused, OP_TEXT, Bytes(65536, 'x')));
    // A prefix, its NUL and data one byte over the limit.
    EXPECT_FALSE(appendPrefixedFrame(refused, OP_PCM, std::string(100, 'i'), Bytes(65435, 0)));
    // Both refusals must leave the buffer as it was, since a partly written frame would put the
    // stream out of step. The last append then fits exactly: 100 + 1 + 65434 = 65535.
    EXPECT_EQ(refused.length(), 0u);
    EXPECT_TRUE(appendPrefixedFrame(refused, OP_PCM, std::string(100, 'i'), Bytes(65434, 0)));
}

TEST(LinguisticsFraming, PcmRoomPerFrame)
{
    struct Row
    {
        size_t idLength;
        size_t room;
    };
    // Room is what the id and its NUL leave of 65535, capped at 32768 and rounded down to an even
    // count. For 65531 that is 65535 - 65532 = 3, so 2. Ids of 65535 bytes and more leave less
    // than nothing, and must give 0 instead of an unsigned wrap-around.
    const Row rows[] = {
        {0, 32768},      {4, 32768},      {255, 32768},
        {32766, 32768},  // 32766 + NUL + 32768 = 65535 exactly
        {32767, 32766},  // one byte less room: rounded down to whole samples
        {65531, 2},      {65532, 2},      {65533, 0},  {65535, 0},  {70000, 0},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(maxPcmBytesPerFrame(row.idLength), row.room) << "id of " << row.idLength << " bytes";
    }
}

TEST(LinguisticsFraming, HeaderDecodesInHostOrder)
{
    // Every field that spans two bytes has two different ones, so a swapped byte order shows. The
    // nonzero reserved field is reported, not refused.
    const Bytes bytes = {0x03, 0xAB, 0xCD, 0x00, 0x09, 0xFF, 0xFE, 0x01, 0x02};
    FrameHeader header;
    ASSERT_TRUE(decodeHeader(bytes, header));
    EXPECT_EQ(header.version, 3);
    EXPECT_EQ(header.reserved, 0xABCD);
    EXPECT_EQ(header.op, OP_CONSUME_TARGET_JSON);
    EXPECT_EQ(header.targetIndex, 0xFFFE);
    EXPECT_EQ(header.payloadLength, 0x0102);
    // One byte short of a header cannot be decoded.
    EXPECT_FALSE(decodeHeader(std::span<const uint8_t>(bytes.data(), 8), header));
}

TEST(LinguisticsFrameReader, ProgressThroughOneFrame)
{
    const Bytes heartbeatWithPayload = frame(OP_HEARTBEAT, {1, 2, 3});
    struct Row
    {
        size_t gathered;
        FrameStatus status;
        size_t wanted;
    };
    // wanted counts to the end of the header first, because the payload length is unknown until
    // then: 9 - 4 = 5. From byte 9 on it counts to the end of the payload: 12 - 11 = 1.
    const Row rows[] = {
        {0, FrameStatus::needMore, 9},  {4, FrameStatus::needMore, 5}, {8, FrameStatus::needMore, 1},
        {9, FrameStatus::needMore, 3},  {11, FrameStatus::needMore, 1}, {12, FrameStatus::complete, 0},
    };
    for (const Row& row : rows) {
        const FrameProgress progress = examineFrame(std::span<const uint8_t>(heartbeatWithPayload.data(), row.gathered));
        EXPECT_EQ(progress.status, row.status) << row.gathered << " bytes";
        EXPECT_EQ(progress.wanted, row.wanted) << row.gathered << " bytes";
        EXPECT_EQ(progress.headerComplete, row.gathered >= 9);
    }

    Bytes version2 = frame(OP_HEARTBEAT, {});
    version2[0] = 2;
    const FrameProgress bad = examineFrame(version2);
    EXPECT_EQ(bad.status, FrameStatus::badVersion);
    EXPECT_EQ(bad.header.version, 2);
    // No further byte is asked for: the header is still decoded, so the caller can report the
    // version it found.
    EXPECT_EQ(bad.wanted, 0u);
}

// A stream of frames cut at every possible size gives the same frames: the
// reader never takes a byte of the next frame and never loses one.
TEST(LinguisticsFrameReader, EverySplitOfAStreamGivesTheSameFrames)
{
    std::vector<Bytes> frames = {
        frame(OP_HEARTBEAT, {}),
        frame(OP_HEARTBEAT, {1, 2, 3}),  // a payload where none is expected is still read whole
        frame(OP_CONSUME_TARGET_PCM, {'f', 'r', 0, 0x10, 0x20, 0x30}, 5),
        frame(OP_CONSUME_TARGET_JSON, {'d', 'e', 0, '{', '}'}, 7),
        frame(8, {0xDE, 0xAD, 0xBE, 0xEF}),
        frame(OP_CONSUME_TARGET_PCM, Bytes(65535, 0x7F), 65535),
    };
    Bytes stream;
    for (const Bytes& one : frames) {
        stream.insert(stream.end(), one.begin(), one.end());
    }
    // The sizes cut inside the header, exactly at its end (9) and one byte past it (10); the last
    // hands over all the frames in one piece.
    for (size_t piece : {size_t{1}, size_t{2}, size_t{4}, size_t{5}, size_t{9}, size_t{10}, size_t{4096},
                         stream.size()}) {
        std::vector<Bytes> got;
        SmartBuffer<uint8_t> current;
        for (size_t offset = 0; offset < stream.size();) {
            const size_t n = std::min(piece, stream.size() - offset);
            std::span<const uint8_t> input(stream.data() + offset, n);
            // One call may take less than it is offered, so the rest is fed again. A finished
            // frame has to be cleared before the next call: the reader takes nothing past a
            // frame's end, and the loop would never empty the input.
            while (!input.empty()) {
                const size_t taken = feedFrame(current, input);
                input = input.subspan(taken);
                if (examineFrame(std::span<const uint8_t>(current.data(), current.length())).status ==
                    FrameStatus::complete) {
                    got.push_back(bytesOf(current));
                    current.clear();
                }
            }
            offset += n;
        }
        EXPECT_EQ(got, frames) << "pieces of " << piece;
        // A leftover here would mean that bytes were taken without completing a frame.
        EXPECT_EQ(current.length(), 0u);
    }
}

TEST(LinguisticsFrameReader, NothingIsTakenAfterABadVersion)
{
    Bytes stream = frame(OP_HEARTBEAT, {});
    stream[0] = 2;
    const Bytes next = frame(OP_HEARTBEAT, {});
    stream.insert(stream.end(), next.begin(), next.end());
    SmartBuffer<uint8_t> current;
    // 18 bytes are offered and only the bad header's 9 are taken. They stay in the buffer, so the
    // second call takes nothing and the status remains badVersion.
    EXPECT_EQ(feedFrame(current, stream), 9u);
    EXPECT_EQ(feedFrame(current, next), 0u);
    EXPECT_EQ(examineFrame(std::span<const uint8_t>(current.data(), current.length())).status,
              FrameStatus::badVersion);
}

TEST(LinguisticsPayload, IdAndDataSplitAtTheFirstNul)
{
    struct Row
    {
        std::string payload;
        bool ok;
        std::string id;
        size_t dataBytes;
    };
    // The explicit lengths keep the embedded NULs, at which a plain literal would end. In the row
    // of three NULs the first ends an empty id and the other two are data.
    const Row rows[] = {
        {std::string("fr\0\x01\x02", 5), true, "fr", 2},
        {std::string("fr\0\x01", 4), true, "fr", 1},
        {std::string("fr\0", 3), true, "fr", 0},
        {std::string("\0", 1), true, "", 0},
        {std::string("\0\0\0", 3), true, "", 2},  // data may hold NULs itself
        {std::string("en\0{\"a\":1}", 10), true, "en", 7},
        {"fr", false, "", 0},  // no NUL: the id would run past the payload
        {"", false, "", 0},
    };
    for (const Row& row : rows) {
        PrefixedPayload parts;
        const bool ok = splitPrefixedPayload(spanOf(row.payload), parts);
        ASSERT_EQ(ok, row.ok) << row.payload;
        if (ok) {
            EXPECT_EQ(std::string(parts.id), row.id);
            EXPECT_EQ(parts.idLength, row.id.size());
            EXPECT_EQ(parts.data.size(), row.dataBytes);
        }
    }
}

TEST(LinguisticsPayload, TextIsCutBetweenCharacters)
{
    const std::string e = "\xC3\xA9";          // é, 2 bytes
    const std::string euro = "\xE2\x82\xAC";   // €, 3 bytes
    const std::string clef = "\xF0\x9D\x84\x9E";  // 𝄞, 4 bytes
    struct Row
    {
        std::string text;
        size_t limit;
        size_t cut;
    };
    // A limit inside a character moves back to that character's start: for two euro signs and
    // limit 5, byte 5 belongs to the second, so the cut is 3. The result can be 0 for a text that
    // is not empty.
    const Row rows[] = {
        {"abc", 3, 3},
        {"abcd", 3, 3},
        {"", 0, 0},
        {"a" + e, 2, 1},          // the cut would split é
        {"a" + e, 3, 3},
        {e + e, 3, 2},
        {euro + euro, 4, 3},
        {euro + euro, 5, 3},
        {"ab" + clef, 5, 2},
        {"ab" + clef, 3, 2},
        {clef, 3, 0},             // not even one character fits
        {"ab" + clef + "c", 6, 6},
        // Not UTF-8 at all: continuation bytes only.  Cut where asked.
        {"\x80\x80\x80\x80\x80\x80", 5, 5},
        {"\x80\x80", 1, 1},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(utf8PrefixLength(row.text, row.limit), row.cut) << "limit " << row.limit;
    }

    // The largest text a frame carries, made of 2-byte characters.
    std::string big;
    for (int i = 0; i < 40000; ++i) {
        big += e;
    }
    // The text is 80000 bytes and the limit of 65535 is odd, so it falls inside a character; 65534
    // bytes are 32767 whole ones.
    EXPECT_EQ(utf8PrefixLength(big, kMaxPayloadBytes), 65534u);
}

TEST(LinguisticsPayload, PipelineIdFromTheDescription)
{
    struct Row
    {
        std::string description;
        std::string id;
    };
    // Valid JSON without an "id" member, arrays and plain strings included, gives the asterisks.
    // An "id" that is not a string, or text that does not parse, gives an empty id. The last two
    // rows are ordinary literals because a raw string would not translate the \x escapes.
    const Row rows[] = {
        {R"({"id":"p-group-1","type":0})", "p-group-1"},
        {R"({"type":0})", "******"},
        {R"([1,2])", "******"},
        {R"("text")", "******"},
        {R"({"id":5})", ""},
        {R"({"id":null})", ""},
        {"not json", ""},
        {"", ""},
        {std::string("{\"id\":\"p-\xC3\xA9\"}"), "p-\xC3\xA9"},
        {std::string("{\"id\":\"p-\xC3\"}"), ""},  // invalid UTF-8 is not JSON
    };
    for (const Row& row : rows) {
        EXPECT_EQ(derivePipelineId(row.description), row.id) << row.description;
    }
}

TEST(LinguisticsPayload, OpNames)
{
    EXPECT_STREQ(opName(OP_PCM), "OP_PCM");
    EXPECT_STREQ(opName(OP_CONSUME_TARGET_JSON), "OP_CONSUME_TARGET_JSON");
    // A code without a name still yields a printable string, not null.
    EXPECT_STREQ(opName(8), "OP_UNDEFINED");
    EXPECT_STREQ(opName(0), "OP_UNDEFINED");
}
