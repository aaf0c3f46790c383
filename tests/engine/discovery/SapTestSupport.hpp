#pragma once

// What the SAP/SDP advert tests share: a valid advert, the header faults a
// reader must refuse (with the verdict and the warning of each), and the
// python3 peer that checks a packet from the wire format alone.

#include "engine/discovery/SapAdvert.hpp"

#include "crypto/Digests.hpp"
#include "runtime/utils/Text.hpp"
#include "tests/support/Python3.hpp"
#include "tests/support/TestSupport.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace SapTest
{

inline std::string bytesText(const std::vector<uint8_t>& bytes)
{
    return std::string(bytes.begin(), bytes.end());
}

// A digested advert of the lines under the built-in constant.
inline std::vector<uint8_t> advert(const std::vector<std::string>& groupLines, const std::string& node = "node-1",
                                   const std::string& tool = "Corvel Engine 1.0",
                                   std::string_view constant = Sap::kDefaultAdvertConstant)
{
    Crypto::Digester digester;
    return Sap::buildAdvert(groupLines, {node, tool, "224.2.127.254", constant}, &digester);
}

// The body lines of a packet, without their line ends.
inline std::vector<std::string> bodyLines(const std::vector<uint8_t>& packet)
{
    std::vector<std::string> lines;
    const std::string body(Sap::bodyText(packet));
    size_t start = 0;
    for (size_t end = body.find("\r\n"); end != std::string::npos; end = body.find("\r\n", start)) {
        lines.push_back(body.substr(start, end - start));
        start = end + 2;
    }
    return lines;
}

// One header fault: how to make it from a valid advert and what it gives.
struct HeaderCase
{
    const char* name;
    std::function<void(std::vector<uint8_t>&)> edit;
    Sap::HeaderVerdict verdict;
    const char* warning;  // after "{%p} "
};

inline std::vector<HeaderCase> headerCases()
{
    using V = Sap::HeaderVerdict;
    return {
        {"7 bytes", [](auto& p) { p.resize(7); }, V::tooSmall, "inbound sap packet is too small"},
        {"version 2 (0x40)", [](auto& p) { p[0] = 0x40; }, V::badVersion,
         "inbound sap packet has an invalid or unsupported version"},
        {"version 0 (0x00)", [](auto& p) { p[0] = 0x00; }, V::badVersion,
         "inbound sap packet has an invalid or unsupported version"},
        {"IPv6 origin (0x30)", [](auto& p) { p[0] = 0x30; }, V::badAddressType,
         "inbound sap packet has an invalid or unsupported address type"},
        {"reserved (0x28)", [](auto& p) { p[0] = 0x28; }, V::badReserved,
         "inbound sap packet has an invalid or unsupported 'reserved' field"},
        {"deletion (0x24)", [](auto& p) { p[0] = 0x24; }, V::badMessageType,
         "inbound sap packet has an invalid or unsupported 'messageType' field"},
        {"encrypted (0x22)", [](auto& p) { p[0] = 0x22; }, V::encrypted,
         "inbound sap packet has an invalid or unsupported 'encrypted' field"},
        {"compressed (0x21)", [](auto& p) { p[0] = 0x21; }, V::compressed,
         "inbound sap packet has an invalid or unsupported 'compressed' field"},
        {"auth_len 1, all else valid", [](auto& p) { p[1] = 1; }, V::authenticated,
         "inbound sap packet has an invalid or unsupported 'auth_len' field"},
        {"hash 0", [](auto& p) { p[2] = p[3] = 0; }, V::zeroHash,
         "inbound sap packet has an invalid or unsupported 'hash' field"},
        {"37 bytes", [](auto& p) { p.resize(37); }, V::noPayloadType, "inbound sap packet failed size check #1"},
        {"another media type", [](auto& p) { p[20] ^= 0x20; }, V::foreignPayloadType,
         "inbound sap packet has an invalid or unsupported payload mime type"},
        {"media type without its NUL", [](auto& p) { p[36] = 'x'; }, V::foreignPayloadType,
         "inbound sap packet has an invalid or unsupported payload mime type"},
    };
}

// The python3 peer's verdict on one packet (see sap_peer.py).
inline nlohmann::json peerCheck(const std::vector<uint8_t>& packet,
                                std::string_view constant = Sap::kDefaultAdvertConstant)
{
    std::string output;
    const int status = TestSupport::runCommand(TestSupport::python3() + " '" + TestSupport::sourceDir() +
                                                   "/tests/engine/discovery/sap_peer.py' check '" +
                                                   std::string(constant) + "' " +
                                                   Utils::toHex(packet.data(), packet.size()),
                                               &output);
    if (status != 0) {
        return nlohmann::json::object();
    }
    return nlohmann::json::parse(output, nullptr, false);
}

} // namespace SapTest
