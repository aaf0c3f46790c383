// The chunked body decoder: tables of well-formed and malformed bodies, the
// same answer wherever the body is split, and python3's http.client as the
// reference decoder.
#include "runtime/utils/Chunked.hpp"
#include "tests/support/Python3.hpp"
#include "tests/support/TestSupport.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

// What one run of the decoder produced. A result of -1 means a malformed body and -2 that more
// input is needed; 0 or more is the number of bytes left behind the body in the last piece fed.
struct Outcome
{
    int64_t result = 0;  // of the last call
    std::string data;    // every decoded byte
    std::string after;   // what followed the body, when complete
};

// Feeds body in pieces cut at `cuts` (ascending offsets), as a reader would:
// each call gets the new piece; the decoded bytes are taken out after every
// call.
Outcome decodeInPieces(const std::string& body, bool consumeTrailer, const std::vector<size_t>& cuts)
{
    Utils::ChunkedDecoder decoder;
    decoder.consumeTrailer = consumeTrailer ? 1 : 0;
    Outcome outcome;
    size_t start = 0;
    std::vector<size_t> ends = cuts;
    // The end of the body is always the last cut, so an empty list gives one call with everything.
    // A 5-byte body cut at 2 is fed as bytes 0-1 and then 2-4.
    ends.push_back(body.size());
    for (size_t end : ends) {
        // A fresh copy of the piece, because the decoder writes the decoded bytes over its input.
        std::vector<char> buffer(body.begin() + static_cast<std::ptrdiff_t>(start),
                                 body.begin() + static_cast<std::ptrdiff_t>(end));
        // Goes in as the size of the piece and comes back as the number of decoded bytes at the
        // front of the buffer.
        size_t length = buffer.size();
        outcome.result = Utils::decodeChunked(&decoder, buffer.data(), &length);
        start = end;
        // Output of the failing call is not taken, so data holds only what earlier pieces gave.
        if (outcome.result == -1) {
            return outcome;
        }
        outcome.data.append(buffer.data(), length);
        if (outcome.result >= 0) {
            // The leftover bytes sit right behind the decoded ones. For "5\r\nhello\r\n0\r\n\r\n"
            // with the trailer left, length is 5, result is 2 and the buffer starts with
            // "hello\r\n".
            outcome.after.assign(buffer.data() + length, static_cast<size_t>(outcome.result));
            // Adds the pieces that were never fed, so that after does not depend on the cuts.
            outcome.after += body.substr(end);
            return outcome;
        }
    }
    // Reached when the input ran out before the body was complete.
    return outcome;
}

// One body with the outcome expected when it is fed in one piece. For rows with result -1, data
// and after are not compared.
struct Row
{
    const char* name;
    std::string body;
    bool consumeTrailer;
    int64_t result;
    std::string data;
    std::string after;
};

const std::vector<Row>& rows()
{
    // A positive result counts the bytes left over: "NEXT" gives 4, and "X-Sum: 1\r\n\r\n" gives 8
    // + 2 + 2 = 12. A size may have sixteen hex digits, which fill 64 bits; a seventeenth is
    // refused even when leading zeros keep the value at 1.
    static const std::vector<Row> table = {
        {"one chunk and the trailer consumed", "5\r\nhello\r\n0\r\n\r\n", true, 0, "hello", ""},
        {"trailer left to the caller", "5\r\nhello\r\n0\r\n\r\n", false, 2, "hello", "\r\n"},
        {"two chunks, hex in both cases", "3\r\nabc\r\na\r\n0123456789\r\nA\r\nABCDEFGHIJ\r\n0\r\n\r\n", true, 0,
         "abc0123456789ABCDEFGHIJ", ""},
        {"extensions are skipped", "4;name=value;x\r\nwxyz\r\n0;last\r\n\r\n", true, 0, "wxyz", ""},
        {"trailer fields consumed", "2\r\nok\r\n0\r\nExpires: never\r\nX-Sum: 1\r\n\r\nNEXT", true, 4, "ok", "NEXT"},
        {"trailer fields left", "2\r\nok\r\n0\r\nX-Sum: 1\r\n\r\n", false, 12, "ok", "X-Sum: 1\r\n\r\n"},
        {"bare LF line ends", "2\nok\n0\n\n", true, 0, "ok", ""},
        {"zero-padded size", "0003\r\nabc\r\n0\r\n\r\n", true, 0, "abc", ""},
        {"sixteen hex digits", "000000000000000" "1\r\nx\r\n0\r\n\r\n", true, 0, "x", ""},
        {"seventeen hex digits", "0000000000000000" "1\r\nx\r\n0\r\n\r\n", true, -1, "", ""},
        {"no size digits", "\r\nabc\r\n", true, -1, "", ""},
        {"size line starting with a letter", "g\r\n", true, -1, "", ""},
        {"data longer than its size", "2\r\nabc\r\n0\r\n\r\n", true, -1, "ab", ""},
        {"incomplete data", "5\r\nhel", true, -2, "hel", ""},
        {"incomplete size", "5", true, -2, "", ""},
        {"empty text", "", true, -2, "", ""},
    };
    return table;
}

TEST(DecodeChunked, Table)
{
    for (const Row& row : rows()) {
        const Outcome outcome = decodeInPieces(row.body, row.consumeTrailer, {});
        EXPECT_EQ(outcome.result, row.result) << row.name;
        if (row.result != -1) {
            EXPECT_EQ(outcome.data, row.data) << row.name;
            EXPECT_EQ(outcome.after, row.after) << row.name;
        }
    }
}

// Complete (0), or the failure code.  How many bytes followed the body in
// the last piece depends on where the pieces were cut; `after` holds them all.
int64_t verdict(int64_t result)
{
    // With "NEXT" behind the body, one piece gives 4 while a cut after "NE" gives 2; both count as
    // complete.
    return result >= 0 ? 0 : result;
}

// Every split point, and one byte at a time, gives the one-piece answer.
TEST(DecodeChunked, SameAnswerSplitAtEveryByte)
{
    for (const Row& row : rows()) {
        const Outcome whole = decodeInPieces(row.body, row.consumeTrailer, {});
        // Both ends are included, so the decoder also gets an empty first piece and, for
        // unfinished bodies, an empty last one.
        for (size_t cut = 0; cut <= row.body.size(); ++cut) {
            const Outcome split = decodeInPieces(row.body, row.consumeTrailer, {cut});
            EXPECT_EQ(verdict(split.result), verdict(whole.result)) << row.name << " cut " << cut;
            // Data of a malformed body does depend on the cuts. For "2\r\nabc", a cut after "b"
            // has already delivered "ab" when the error appears, while the single piece delivers
            // nothing.
            if (whole.result >= 0) {
                EXPECT_EQ(split.data, whole.data) << row.name << " cut " << cut;
                EXPECT_EQ(split.after, whole.after) << row.name << " cut " << cut;
            }
        }
        std::vector<size_t> everyByte;
        // Cuts at 1 up to size - 1 make every piece one byte long; bodies of 0 or 1 bytes need no
        // cut.
        for (size_t cut = 1; cut < row.body.size(); ++cut) {
            everyByte.push_back(cut);
        }
        const Outcome bytes = decodeInPieces(row.body, row.consumeTrailer, everyByte);
        EXPECT_EQ(verdict(bytes.result), verdict(whole.result)) << row.name;
        if (whole.result >= 0) {
            EXPECT_EQ(bytes.data, whole.data) << row.name;
            EXPECT_EQ(bytes.after, whole.after) << row.name;
        }
    }
}

TEST(DecodeChunked, DecoderStateAndRefusals)
{
    Utils::ChunkedDecoder decoder;
    EXPECT_FALSE(decoder.isInData());
    char text[] = "8\r\nabc";
    // One size digit, two line-end bytes and three data bytes, without the NUL. Of the 8 bytes
    // announced 3 have arrived, so 5 are left, and "abc" has moved to the front of text.
    size_t length = 6;
    EXPECT_EQ(Utils::decodeChunked(&decoder, text, &length), -2);
    EXPECT_TRUE(decoder.isInData());
    EXPECT_EQ(decoder.bytesLeftInChunk, 5u);
    EXPECT_EQ(length, 3u);
    EXPECT_EQ(std::string(text, 3), "abc");

    EXPECT_EQ(Utils::decodeChunked(nullptr, text, &length), -1);
    EXPECT_EQ(Utils::decodeChunked(&decoder, text, nullptr), -1);
    // The length must not be 0 here: an empty piece in the tests above may also come with a null
    // pointer, and there the answer is -2.
    length = 4;
    EXPECT_EQ(Utils::decodeChunked(&decoder, nullptr, &length), -1);
}

// python3's http.client decodes the same bodies to the same data.  Each body
// carries extensions and trailer fields; ours is fed at every split point.
TEST(DecodeChunkedPeers, AgreesWithPythonHttpClient)
{
    CORVEL_REQUIRE_PROGRAM("python3");
    std::vector<std::string> bodies = {
        "5;ext=1\r\nhello\r\n6\r\n world\r\n0\r\nX-Trailer: yes\r\n\r\n",
        "1a\r\nabcdefghijklmnopqrstuvwxyz\r\n0;final\r\n\r\n",
        "3\r\n\r\n\n\r\n2;a;b=c\r\n\x00\xff\r\n0\r\nA: 1\r\nB: 2\r\n\r\n",
    };
    // Data bytes that look like line ends, a NUL and a high byte.
    static const char kBinary[] = "3\r\n\r\n\n\r\n2;a;b=c\r\n\x00\xff\r\n0\r\nA: 1\r\nB: 2\r\n\r\n";
    // A std::string made from a plain literal stops at the first NUL, so the entry in the list
    // lacks everything from that byte on. Here the length is given, less the array's own
    // terminator.
    bodies[2] = std::string(kBinary, sizeof(kBinary) - 1);
    std::string big;
    for (int i = 0; i < 12; ++i) {
        // Sizes run from 1 to 408, so the size lines have one to three hex digits ("1", "26",
        // "198"). The + 1 keeps the first chunk from being empty, which would end the body early.
        const std::string chunk(static_cast<size_t>(37 * i + 1), static_cast<char>('A' + i % 26));
        char size[32];
        std::snprintf(size, sizeof(size), "%x;i=%d\r\n", static_cast<unsigned>(chunk.size()), i);
        big += size + chunk + "\r\n";
    }
    bodies.push_back(big + "0\r\nDigest: x\r\n\r\n");

    TestSupport::TempDir folder;
    const std::string script =
        "import http.client, io, sys\n"
        "class Sock:\n"
        "    def __init__(self, data): self.data = data\n"
        "    def makefile(self, mode): return io.BytesIO(self.data)\n"
        "body = open(sys.argv[1], 'rb').read()\n"
        "r = http.client.HTTPResponse(Sock(b'HTTP/1.1 200 OK\\r\\nTransfer-Encoding: chunked\\r\\n\\r\\n' + body))\n"
        "r.begin()\n"
        "sys.stdout.write(r.read().hex())\n";
    TestSupport::writeFile(folder.file("decode.py"), script);
    for (size_t i = 0; i < bodies.size(); ++i) {
        const std::string& body = bodies[i];
        // The same file is rewritten for each body, so this must come before the command that
        // reads it.
        TestSupport::writeFile(folder.file("body"), body);
        std::string expectedHex;
        ASSERT_EQ(TestSupport::runCommand(TestSupport::python3() + " '" + folder.file("decode.py") + "' '" +
                                              folder.file("body") + "'",
                                          &expectedHex),
                  0);
        // The reference returns data without trailer fields, so one expected text serves both
        // modes.
        for (bool consumeTrailer : {false, true}) {
            for (size_t cut = 0; cut <= body.size(); ++cut) {
                const Outcome outcome = decodeInPieces(body, consumeTrailer, {cut});
                ASSERT_GE(outcome.result, 0) << "body " << i << " cut " << cut;
                std::string hex;
                // Unsigned, so that each byte is a value from 0 to 255 and prints as exactly two
                // digits.
                for (unsigned char c : outcome.data) {
                    char two[3];
                    std::snprintf(two, sizeof(two), "%02x", c);
                    hex += two;
                }
                ASSERT_EQ(hex, expectedHex) << "body " << i << " cut " << cut << " trailer " << consumeTrailer;
                // Without consumeTrailer the trailer section is left, whole.
                if (!consumeTrailer) {
                    // Finds the last line that starts with "0", then the end of that line; what
                    // follows is the trailer. For the second body that leaves just "\r\n". It
                    // works only while no trailer field starts with "0".
                    EXPECT_EQ(outcome.after, body.substr(body.find("\n", body.rfind("\n0") + 1) + 1))
                        << "body " << i;
                } else {
                    // The trailer is consumed and the bodies end with it, so nothing may remain.
                    EXPECT_TRUE(outcome.after.empty());
                }
            }
        }
    }
}

} // namespace
