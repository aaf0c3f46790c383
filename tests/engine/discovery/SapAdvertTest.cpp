// The SAP/SDP advert codec on its own: the packets the writer makes (checked
// by the python3 peer, which shares no code with it), the header faults and
// body rules of the reader, the token table of a group line, and the spread
// of many groups over complete packets.
#include "tests/engine/discovery/SapTestSupport.hpp"

#include "engine/discovery/DiscoveryManager.hpp"

#include <gtest/gtest.h>

#include <set>

namespace
{

using Sap::BodyVerdict;
using SapTest::advert;
using SapTest::bodyLines;

// The short form is used when the receive and transmit sides agree in both address and port. If
// either differs, the line carries both sides and a comma follows the type: g3 differs by port
// alone (5000 against 5002) and still gets six fields.
TEST(SapAdvert, GroupLinesTakeFourOrSixFieldsAndAreNeverCut)
{
    // An id this long shows that the writer passes it through whole.
    const std::string longId(300, 'q');
    struct Case
    {
        Sap::GroupAdvert group;
        std::string line;
    };
    const Case cases[] = {
        {{"g1", 1, "239.1.1.1", 5000, "239.1.1.1", 5000}, "a=corvelgroup:g1 1 239.1.1.1 5000"},
        {{"g2", 2, "239.1.1.1", 5000, "239.1.1.2", 5002}, "a=corvelgroup:g2 2, 239.1.1.1 5000 239.1.1.2 5002"},
        {{"g3", 3, "239.1.1.1", 5000, "239.1.1.1", 5002}, "a=corvelgroup:g3 3, 239.1.1.1 5000 239.1.1.1 5002"},
        // Equal means equal text: a different spelling of one address is six fields.
        {{"g4", 1, "ff02::a", 7000, "FF02::A", 7000}, "a=corvelgroup:g4 1, ff02::a 7000 FF02::A 7000"},
        {{longId, 1, "239.255.255.250", 65535, "239.255.255.251", 65534},
         "a=corvelgroup:" + longId + " 1, 239.255.255.250 65535 239.255.255.251 65534"},
    };
    for (const Case& c : cases) {
        // The trace is shortened because the last case has a line of more than 300 characters.
        SCOPED_TRACE(c.line.substr(0, 40));
        EXPECT_EQ(Sap::groupLine(c.group), c.line);
    }
}

TEST(SapAdvert, PacketsCheckOutWithThePythonPeer)
{
    CORVEL_REQUIRE_PROGRAM("python3");
    const std::vector<std::string> lines = {"a=corvelgroup:a 1 239.1.1.1 5000",
                                            "a=corvelgroup:b 2, 239.1.1.1 5000 239.1.1.2 5002"};
    const std::vector<uint8_t> packet = advert(lines, "{0f1e2d3c-node}", "Corvel Engine 9.9");
    const nlohmann::json seen = SapTest::peerCheck(packet);
    // The object is const, and operator[] on a const json must not be given a missing key, so the
    // test stops here if the peer sent back no lines.
    ASSERT_TRUE(seen.contains("lines")) << seen;
    EXPECT_EQ(seen["version"], 1);
    EXPECT_EQ(seen["addressType"], 0);
    EXPECT_EQ(seen["messageType"], 0);
    EXPECT_EQ(seen["encrypted"], 0);
    EXPECT_EQ(seen["compressed"], 0);
    EXPECT_EQ(seen["authLen"], 0);
    EXPECT_EQ(seen["hashOk"], true);
    EXPECT_EQ(seen["origin"], "224.2.127.254");
    EXPECT_EQ(seen["payloadType"], "application/vnd.corvel.group");
    EXPECT_EQ(seen["payloadTypeEnds"], true);
    EXPECT_EQ(seen["bodyEndsWithLine"], true);
    EXPECT_EQ(seen["digestOk"], true);
    // The last entry is copied from the answer itself, because the digest text is not known in
    // advance. The comparison therefore fixes the number and order of the lines and the text of
    // all but the last; the digest value is covered by digestOk.
    const std::vector<std::string> expected = {lines[0],
                                               lines[1],
                                               "t=0 0",
                                               "a=corvelnode:{0f1e2d3c-node}",
                                               "a=tool:Corvel Engine 9.9",
                                               seen["lines"].back().get<std::string>()};
    EXPECT_EQ(seen["lines"].get<std::vector<std::string>>(), expected);

    // Another constant, and the digest no longer checks out for that reader.
    EXPECT_EQ(SapTest::peerCheck(packet, "{00000000-0000-0000-0000-000000000000}").value("digestOk", true), false);
}

TEST(SapAdvert, TrailerLinesAreLeftOutWhenEmptyAndOriginFallsBackToZero)
{
    // One digester serves all the cases that want a digest, so buildAdvert must start it afresh on
    // each call. A null pointer instead of it leaves the digest line out.
    Crypto::Digester digester;
    struct Case
    {
        const char* node;
        const char* tool;
        const char* origin;
        bool digest;
        std::vector<std::string> lines;  // after the group line; "D" stands for the digest line
        std::vector<uint8_t> originBytes;
    };
    const Case cases[] = {
        {"n", "t", "10.1.2.3", true, {"t=0 0", "a=corvelnode:n", "a=tool:t", "D"}, {10, 1, 2, 3}},
        {"", "t", "224.2.127.254", true, {"t=0 0", "a=tool:t", "D"}, {224, 2, 127, 254}},
        {"n", "", "host.example", true, {"t=0 0", "a=corvelnode:n", "D"}, {0, 0, 0, 0}},
        {"", "", "ff02::1", false, {"t=0 0"}, {0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.node) + "/" + c.tool + "/" + c.origin);
        const std::vector<std::string> groups = {"a=corvelgroup:g 1 a 1"};
        const std::vector<uint8_t> packet = Sap::buildAdvert(
            groups, {c.node, c.tool, c.origin, Sap::kDefaultAdvertConstant}, c.digest ? &digester : nullptr);
        std::vector<std::string> lines = bodyLines(packet);
        // The group line must come first; it is then removed so that the rest can be compared with
        // the trailer lines of the case.
        ASSERT_EQ(lines.front(), groups[0]);
        lines.erase(lines.begin());
        if (c.digest) {
            ASSERT_EQ(lines.back().rfind("a=corveldigest:", 0), 0u);
            // The prefix "a=corveldigest:" has 15 characters and 64 hex digits follow it. The
            // value differs from case to case, so once its length is checked the line is replaced
            // by the placeholder.
            EXPECT_EQ(lines.back().size(), 15u + 64u);
            lines.back() = "D";
        }
        EXPECT_EQ(lines, c.lines);
        // Bytes 4 to 7 of the packet hold the origin address.
        EXPECT_EQ(std::vector<uint8_t>(packet.begin() + 4, packet.begin() + 8), c.originBytes);
    }
}

TEST(SapAdvert, ABodyWhoseCrcIsZeroGoesOutWithHashOne)
{
    // Group ids are tried until the whole body, digest line included, has a
    // CRC of 0 (one in 65536 on average).
    Crypto::Digester digester;
    std::vector<uint8_t> packet;
    // The limit is 4194304 tries, about 64 times the average needed, so the loop ends even if the
    // writer never yields such a body, and a miss by chance is very unlikely.
    for (uint32_t i = 0; i < (1u << 22); ++i) {
        const std::vector<std::string> groups = {"a=corvelgroup:g" + std::to_string(i) + " 1 239.1.1.1 5000"};
        packet = Sap::buildAdvert(groups, {"n", "", "224.2.127.254", Sap::kDefaultAdvertConstant}, &digester);
        if (Utils::crc16Ccitt(packet.data() + Sap::kBodyOffset, packet.size() - Sap::kBodyOffset) == 0) {
            break;
        }
        // Clearing after each miss means that a packet left over after the loop is one that
        // matched; the assertion below relies on that.
        packet.clear();
    }
    ASSERT_FALSE(packet.empty());
    // Bytes 2 and 3 are the hash field, high byte first. A CRC of 0 is sent as 1, so the field
    // reads 0, 1.
    EXPECT_EQ(packet[2], 0);
    EXPECT_EQ(packet[3], 1);
    // The replaced hash must not harm reading: the header is accepted, the digest still matches
    // and the one group comes out.
    EXPECT_EQ(Sap::checkHeader(packet), Sap::HeaderVerdict::accepted);
    Sap::Advert read;
    EXPECT_EQ(Sap::readBody(packet, Sap::kDefaultAdvertConstant, &digester, read), BodyVerdict::accepted);
    EXPECT_EQ(read.groups.size(), 1u);
}

TEST(SapAdvert, ManyGroupsSpreadOverCompletePacketsInOrder)
{
    // The two sides of these groups differ, so each line takes the six-field form and is 100 to
    // 102 characters long. Sixty of them come to 6100 characters before line ends and trailers.
    std::vector<std::string> lines;
    for (int i = 0; i < 60; ++i) {
        lines.push_back(Sap::groupLine({"{" + std::to_string(100000 + i) + "-9a8b7c6d-5e4f-3a2b-1c0d-e9f8a7b6c5d4}", 1,
                                        "239.192.10." + std::to_string(i), 40000 + i, "239.192.11." + std::to_string(i),
                                        41000 + i}));
    }
    // This line alone is over the packet bound. The short line after it shows that packing carries
    // on in a new packet instead of stopping or joining the oversized one.
    lines.push_back("a=corvelgroup:" + std::string(2000, 'L') + " 1 239.1.1.1 5000");
    lines.push_back("a=corvelgroup:last 1 239.1.1.1 5000");
    Crypto::Digester digester;
    const Sap::AdvertTrailer trailer{"node-7", "Corvel Engine 1.0", "224.2.127.254", Sap::kDefaultAdvertConstant};
    const auto packets = Sap::buildAdverts(lines, trailer, Sap::kMaxAdvertBytes, &digester);
    // At least two packets are needed for the sixty groups, one for the oversized line and one for
    // the line behind it.
    ASSERT_GE(packets.size(), 4u);

    // Group lines are gathered in packet order, so comparing them with the input at the end
    // detects a lost, repeated, cut or reordered line.
    std::vector<std::string> carried;
    size_t oversized = 0;
    for (const std::vector<uint8_t>& packet : packets) {
        oversized += packet.size() > Sap::kMaxAdvertBytes ? 1 : 0;
        ASSERT_EQ(Sap::checkHeader(packet), Sap::HeaderVerdict::accepted);
        Sap::Advert read;
        // Each packet has to pass on its own, with its own node and digest lines, since a receiver
        // may get any one of them without the others.
        ASSERT_EQ(Sap::readBody(packet, Sap::kDefaultAdvertConstant, &digester, read), BodyVerdict::accepted);
        EXPECT_EQ(read.nodeId, "NODE-7");
        for (const std::string& line : bodyLines(packet)) {
            if (line.rfind("a=corvelgroup:", 0) == 0) {
                carried.push_back(line);
            }
        }
    }
    EXPECT_EQ(carried, lines);
    // Only the line that cannot fit with its trailer goes over the bound,
    // alone and whole.
    EXPECT_EQ(oversized, 1u);
    // No groups means no packets at all, rather than one that holds only a trailer.
    EXPECT_TRUE(Sap::buildAdverts({}, trailer, Sap::kMaxAdvertBytes, &digester).empty());
}

TEST(SapAdvert, HeaderFaultsInTheirOrder)
{
    const std::vector<uint8_t> valid = advert({"a=corvelgroup:g 1 a 1"});
    ASSERT_EQ(Sap::checkHeader(valid), Sap::HeaderVerdict::accepted);
    for (const SapTest::HeaderCase& c : SapTest::headerCases()) {
        SCOPED_TRACE(c.name);
        // Each edit works on a fresh copy, so faults do not pile up and the verdict belongs to one
        // case alone.
        std::vector<uint8_t> packet = valid;
        c.edit(packet);
        EXPECT_EQ(Sap::checkHeader(packet), c.verdict);
        EXPECT_STREQ(Sap::headerMessage(c.verdict), c.warning);
    }
    // 38 bytes: a whole header and an empty body pass the header checks.
    std::vector<uint8_t> bare(valid.begin(), valid.begin() + 38);
    // The hash bytes are still those of the longer packet, so this verdict does not depend on the
    // hash matching the shortened body.
    EXPECT_EQ(Sap::checkHeader(bare), Sap::HeaderVerdict::accepted);
    Sap::Advert read;
    Crypto::Digester digester;
    // The body lacks a digest line as well as a node line. The expected verdict is noNode although
    // a digester is given, so a missing node takes precedence over a missing digest.
    EXPECT_EQ(Sap::readBody(bare, Sap::kDefaultAdvertConstant, &digester, read), BodyVerdict::noNode);
}

// Covers the text after "a=corvelgroup:". Fields are split at single spaces, the id is upper-cased
// and addresses keep their spelling. A bad number becomes 0 and does not refuse the line, so
// callers have to deal with zero ports and types themselves.
TEST(SapAdvert, GroupLineTokens)
{
    struct Case
    {
        const char* text;
        Sap::GroupLine expected;
    };
    // One comma after the type is dropped, so "2," gives 2, but "7,," leaves "7,", which is not a
    // number and gives 0. Types outside the int range also give 0: 2147483647 is kept and
    // 2147483648 is not. Ports go up to 65535, and 70000 or "50x" reads as 0. With "a 70000 b
    // 5002" the transmit side is still kept, because its own port is good. The last case has six
    // fields and then "c d", hence two extra tokens.
    const Case cases[] = {
        {"g1 1 239.1.1.1 5000", {"G1", 1, "239.1.1.1", 5000, "239.1.1.1", 5000, 0}},
        {"g2 2, 239.1.1.1 5000 239.1.1.2 5002", {"G2", 2, "239.1.1.1", 5000, "239.1.1.2", 5002, 0}},
        {"{ab-cd} -3 a 1", {"{AB-CD}", -3, "a", 1, "a", 1, 0}},
        {"g 1 a 70000 b 5002", {"G", 1, "a", 0, "b", 5002, 0}},
        {"g 1 a 50x", {"G", 1, "a", 0, "a", 0, 0}},
        {"g 1 a 65535", {"G", 1, "a", 65535, "a", 65535, 0}},
        {"g 1 a 65536", {"G", 1, "a", 0, "a", 0, 0}},
        {"g 1 a -1", {"G", 1, "a", 0, "a", 0, 0}},
        // A transmit port of 0 (or none) takes the whole receive side.
        {"g 1 a 5000 b 0", {"G", 1, "a", 5000, "a", 5000, 0}},
        {"g 1 a 5000 b", {"G", 1, "a", 5000, "a", 5000, 0}},
        {"g x a 1", {"G", 0, "a", 1, "a", 1, 0}},
        {"g 7,, a 1", {"G", 0, "a", 1, "a", 1, 0}},
        {"g ,7 a 1", {"G", 0, "a", 1, "a", 1, 0}},
        {"g 2147483647 a 1", {"G", 2147483647, "a", 1, "a", 1, 0}},
        {"g 2147483648 a 1", {"G", 0, "a", 1, "a", 1, 0}},
        // An empty token ends the line.
        {"g 1  a 5000", {"G", 1, "", 0, "", 0, 0}},
        {"g 1 a 5000 ", {"G", 1, "a", 5000, "a", 5000, 0}},
        {" g 1 a 5000", {"", 0, "", 0, "", 0, 0}},
        {"", {"", 0, "", 0, "", 0, 0}},
        {"g 1 a 1 b 2 c d", {"G", 1, "a", 1, "b", 2, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const Sap::GroupLine read = Sap::readGroupLine(c.text);
        EXPECT_EQ(read.id, c.expected.id);
        EXPECT_EQ(read.type, c.expected.type);
        EXPECT_EQ(read.rxAddress, c.expected.rxAddress);
        EXPECT_EQ(read.rxPort, c.expected.rxPort);
        EXPECT_EQ(read.txAddress, c.expected.txAddress);
        EXPECT_EQ(read.txPort, c.expected.txPort);
        EXPECT_EQ(read.extraTokens, c.expected.extraTokens);
    }
}

// A body of raw lines behind a valid header (no digest unless a line has one).
std::vector<uint8_t> rawAdvert(const std::string& body)
{
    std::vector<uint8_t> packet = advert({"a=corvelgroup:g 1 a 1"});
    // Keeps the header and drops the body it was built with. The hash field is not recomputed, so
    // these packets are meant for readBody rather than for a check of the hash.
    packet.resize(Sap::kBodyOffset);
    packet.insert(packet.end(), body.begin(), body.end());
    return packet;
}

// Computes the digest line apart from the writer: the constant goes in first, then each line in
// order, without line ends or separators. Pass exactly the lines that stand before the digest line
// in the body, because a changed, missing or reordered one gives another digest.
std::string digestLine(const std::vector<std::string>& lines,
                       std::string_view constant = Sap::kDefaultAdvertConstant)
{
    Crypto::Digester digester;
    digester.initialize();
    digester.update(constant.data(), constant.size());
    for (const std::string& line : lines) {
        digester.update(line.data(), line.size());
    }
    digester.finalize();
    return std::string("a=corveldigest:") + digester.getHexDigest();
}

TEST(SapAdvert, BodiesAreTakenWholeOrRefused)
{
    const std::string group = "a=corvelgroup:g1 1 239.1.1.1 5000";
    const std::string node = "a=corvelnode:node-9";
    // Many cases below share this digest; it fits only these three lines in this order.
    const std::string good = digestLine({group, "t=0 0", node});
    std::string lowerDigest = good;
    // Starts at 15, just past "a=corveldigest:", so that only the hex digits change and the line
    // is still recognised as a digest line. The cast is needed because std::tolower is undefined
    // for negative char values.
    for (size_t i = 15; i < lowerDigest.size(); ++i) {
        lowerDigest[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(lowerDigest[i])));
    }
    struct Case
    {
        const char* name;
        std::string body;
        bool digester;
        BodyVerdict verdict;
        // Checked for refused bodies too. Groups are already in the result when readBody returns
        // badDigest or noNode, so a caller must go by the verdict and not by whether groups are
        // present.
        size_t groups;
    };
    // Because line ends and blank lines are not digested, the same digest fits the CRLF body and
    // the one with bare LF and CR. The NUL is added as std::string(1, '\0') since a "\0" literal
    // would append nothing; the "x" behind it would break the digest if it were read. The digest
    // is compared with case, and the cases without a node line carry a matching digest so that
    // noNode is the only fault.
    const Case cases[] = {
        {"complete", group + "\r\nt=0 0\r\n" + node + "\r\n" + good + "\r\n", true, BodyVerdict::accepted, 1},
        {"bare LF and CR line ends, blank lines", group + "\n\nt=0 0\r\r" + node + "\n" + good, true,
         BodyVerdict::accepted, 1},
        {"body ends at a NUL", group + "\r\nt=0 0\r\n" + node + "\r\n" + good + "\r\n" + std::string(1, '\0') + "x",
         true, BodyVerdict::accepted, 1},
        {"lower-case node line accepted",
         group + "\r\na=corvelnode:abc\r\n" + digestLine({group, "a=corvelnode:abc"}) + "\r\n", true,
         BodyVerdict::accepted, 1},
        {"no digest line", group + "\r\nt=0 0\r\n" + node + "\r\n", true, BodyVerdict::badDigest, 1},
        {"digest in lower case", group + "\r\nt=0 0\r\n" + node + "\r\n" + lowerDigest + "\r\n", true,
         BodyVerdict::badDigest, 1},
        {"digest under another constant",
         group + "\r\nt=0 0\r\n" + node + "\r\n" +
             digestLine({group, "t=0 0", node}, "{11111111-2222-3333-4444-555555555555}") + "\r\n",
         true, BodyVerdict::badDigest, 1},
        {"a line changed after digesting", group + "\r\nt=0 1\r\n" + node + "\r\n" + good + "\r\n", true,
         BodyVerdict::badDigest, 1},
        {"no digester: no check", group + "\r\n" + node + "\r\n", false, BodyVerdict::accepted, 1},
        {"no node line", group + "\r\n" + digestLine({group}) + "\r\n", true, BodyVerdict::noNode, 1},
        {"empty node line", group + "\r\na=corvelnode:\r\n" + digestLine({group, "a=corvelnode:"}) + "\r\n", true,
         BodyVerdict::noNode, 1},
        {"no group line", node + "\r\n" + digestLine({node}) + "\r\n", true, BodyVerdict::accepted, 0},
        {"group lines without an id are left out", "a=corvelgroup:\r\na=corvelgroup: 1 a 1\r\n" + group + "\r\n" + node,
         false, BodyVerdict::accepted, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Crypto::Digester digester;
        Sap::Advert read;
        // The null digester switches the digest check off, so a body without a digest line is
        // accepted, but the node line is still required.
        EXPECT_EQ(Sap::readBody(rawAdvert(c.body), Sap::kDefaultAdvertConstant, c.digester ? &digester : nullptr,
                                read),
                  c.verdict);
        EXPECT_EQ(read.groups.size(), c.groups);
    }

    // The node id is upper-cased; unknown lines and surplus tokens are noted
    // in line order; the tool line is kept.
    const std::vector<std::string> lines = {"x=unknown", "a=corvelgroup:g 1 a 1 b 2 c", "a=tool:Peer 2",
                                            "a=corvelnode:abc-def"};
    std::string body;
    for (const std::string& line : lines) {
        body += line + "\r\n";
    }
    // The digest is taken over the lines as sent, with the node id in lower case; upper-casing
    // applies only to the result.
    body += digestLine(lines) + "\r\n";
    Crypto::Digester digester;
    Sap::Advert read;
    ASSERT_EQ(Sap::readBody(rawAdvert(body), Sap::kDefaultAdvertConstant, &digester, read), BodyVerdict::accepted);
    EXPECT_EQ(read.nodeId, "ABC-DEF");
    EXPECT_EQ(read.toolDescription, "Peer 2");
    // The node, tool and digest lines are known and give no notice. A notice holds the full line
    // with its prefix, and extended tells surplus tokens on a group line from an unknown line.
    ASSERT_EQ(read.notices.size(), 2u);
    EXPECT_EQ(read.notices[0].line, "x=unknown");
    EXPECT_FALSE(read.notices[0].extended);
    EXPECT_EQ(read.notices[1].line, lines[1]);
    EXPECT_TRUE(read.notices[1].extended);
    EXPECT_EQ(read.omittedNotices, 0u);
}

TEST(SapAdvert, NoticesOfOneAdvertAreBounded)
{
    // A full datagram of surplus tokens is one notice; of unknown lines, the
    // first few with a count of the rest.  The groups still count.
    std::string extended = "a=corvelgroup:g 1 a 1 b 2";
    // The line starts at 25 characters and grows by two, so it ends at exactly 1001 with 488
    // surplus tokens.
    while (extended.size() < 1001) {
        extended += " x";
    }
    std::vector<std::string> lines = {extended};
    for (int i = 0; i < 300; ++i) {
        lines.push_back("x=" + std::to_string(i));
    }
    // The second group and the node line come after the 300 unknown lines, so accepting the body
    // shows that reading goes on once the notice list is full.
    lines.push_back("a=corvelgroup:h 1 c 3");
    lines.push_back("a=corvelnode:abc");
    std::string body;
    for (const std::string& line : lines) {
        body += line + "\r\n";
    }
    body += digestLine(lines) + "\r\n";
    // The body comes to 3115 bytes: 1003 for the long line, 1990 for the unknown lines and 122 for
    // the rest, line ends included.
    ASSERT_LT(body.size() + Sap::kBodyOffset, 4096u);
    Crypto::Digester digester;
    Sap::Advert read;
    ASSERT_EQ(Sap::readBody(rawAdvert(body), Sap::kDefaultAdvertConstant, &digester, read), BodyVerdict::accepted);
    ASSERT_EQ(read.groups.size(), 2u);
    // Takes off the 25 characters of the six-field line and divides by two, one space and one "x"
    // per token: (1001 - 25) / 2 = 488.
    EXPECT_EQ(read.groups[0].extraTokens, (extended.size() - 25) / 2);
    ASSERT_EQ(read.notices.size(), Sap::kMaxNotices);
    EXPECT_EQ(read.notices[0].line, extended);
    EXPECT_TRUE(read.notices[0].extended);
    EXPECT_EQ(read.notices[1].line, "x=0");
    // The long line takes the first place and "x=0" the second, so the last place, index
    // kMaxNotices - 1, holds number kMaxNotices - 2.
    EXPECT_EQ(read.notices.back().line, "x=" + std::to_string(Sap::kMaxNotices - 2));
    // One extended line and 300 unknown ones make 301 notices, and those that found no place are
    // counted here.
    EXPECT_EQ(read.omittedNotices, 301 - Sap::kMaxNotices);
}

// The text must be whole: curly braces around hex groups of 8, 4, 4, 4 and 12 digits joined by
// dashes. Each refused GUID-like case breaks one part of this, such as a last group of 11 or 13
// digits, an underscore for a dash, or the letter g among the digits.
TEST(SapAdvert, AdvertConstantsAreBracedGuids)
{
    struct Case
    {
        std::string text;
        bool valid;
    };
    const Case cases[] = {
        {std::string(Sap::kDefaultAdvertConstant), true},
        {"{0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5d}", true},
        {"0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5d", false},
        {"{0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5}", false},
        {"{0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5dd}", false},
        {"{0a1b2c3d-4e5f-6a7b-8c9d_0e1f2a3b4c5d}", false},
        {"{0a1b2c3g-4e5f-6a7b-8c9d-0e1f2a3b4c5d}", false},
        {"[0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5d]", false},
        {"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(Sap::isAdvertConstant(c.text), c.valid);
    }
}

// The bounds follow from half the interval, rounded down: the draw runs from that half to twice
// the half less one. For 21 the half is 10, giving 10 to 19; for 3 it is 1, which leaves 1 as the
// only value.
TEST(SapAdvert, RandomizedIntervalsStayInTheirBounds)
{
    struct Case
    {
        uint64_t interval;
        uint64_t low;
        uint64_t high;
    };
    // Below 2 there is no range to draw from: 1, rather than a division by 0.
    const Case cases[] = {{20000, 10000, 19999}, {21, 10, 19}, {3, 1, 1}, {2, 1, 1}, {1, 1, 1}, {0, 1, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.interval);
        std::set<uint64_t> seen;
        // The draws are random, so a single one proves little; a thousand make a value outside the
        // bounds likely to show up.
        for (int i = 0; i < 1000; ++i) {
            const uint64_t drawn = DiscoveryManager::randomizedAdvertisingInterval(c.interval);
            ASSERT_GE(drawn, c.low);
            ASSERT_LE(drawn, c.high);
            seen.insert(drawn);
        }
        // The draws cover their range rather than sticking to one value.
        EXPECT_GE(seen.size(), std::min<uint64_t>(c.high - c.low + 1, 100));
    }
}

} // namespace
