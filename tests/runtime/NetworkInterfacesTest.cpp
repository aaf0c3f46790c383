// Interface enumeration against `ip -j addr`, the system's own view of the
// same kernel tables: on the machine as it is, and inside a private network
// namespace whose interfaces, addresses and hardware address the test sets.
#include "runtime/utils/NetworkInterfaces.hpp"
#include "tests/runtime/Sandbox.hpp"
#include "tests/support/TestSupport.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <string>
#include <vector>

namespace
{

// Each row pairs an interface name with the expected result: the label of the matching prefix, a
// space and the rest of the name, so "wlan1" becomes "Wi-Fi 1". A name that matches no prefix
// gives an empty string.
TEST(FriendlyInterfaceName, PrefixTable)
{
    // Several rows pin the order in which prefixes are tried. If "en" were tried before "ens",
    // "ensX0" would come out as "Ethernet sX0". "enp3s0" does fall through to "en" and keeps
    // "p3s0". A bare "bridge" shows that no trailing space is added when nothing follows the
    // prefix.
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"eth0", "Ethernet 0"},
        {"wlan1", "Wi-Fi 1"},
        {"lo", "Local Loopback"},
        {"ensX0", "Ethernet X0"},  // ens before en
        {"enp3s0", "Ethernet p3s0"},
        {"docker0", ""},
        {"rmnet_data0", "Cellular Data 0"},  // before rmnet
        {"rmnet_ipa0", "rmnet_ipa 0"},
        {"rmnet0", "Cellular/USB 0"},
        {"swlan0", "Secure Wireless LAN 0"},  // not wlan: prefixes match from the start
        {"utun2", "User Tunnel 2"},           // before tun
        {"tun0", "Tunnel 0"},
        {"bridge", "Bridge"},
        {"bridge100", "Bridge 100"},
        {"ppp0", "PPP 0"},
        {"zt7", "ZeroTier One 7"},
        {"ETH0", ""},  // case-sensitive
        {"e", ""},
        {"", ""},
    };
    for (const auto& [name, friendly] : rows) {
        // The quotes around the name keep the row with the empty name recognisable in a failure
        // message.
        EXPECT_EQ(Utils::friendlyInterfaceName(name), friendly) << "'" << name << "'";
    }
}

// An interface without a "flags" key is treated as having an empty list, so the flag counts as not
// set.
bool hasFlag(const nlohmann::json& interface, const char* flag)
{
    const auto& flags = interface.value("flags", nlohmann::json::array());
    return std::find(flags.begin(), flags.end(), flag) != flags.end();
}

// Accepts only six two-digit hex groups joined by colons, which is 6 * 2 + 5 = 17 characters, and
// refuses the all-zero address even though it is well formed.
bool isMacText(const std::string& text)
{
    if (text.size() != 17) {
        return false;
    }
    for (size_t i = 0; i < text.size(); ++i) {
        // Colons belong at indexes 2, 5, 8, 11 and 14, which are those with i % 3 == 2. The cast
        // matters because isxdigit is undefined for negative char values.
        if (i % 3 == 2 ? text[i] != ':' : !std::isxdigit(static_cast<unsigned char>(text[i]))) {
            return false;
        }
    }
    // All zeros, as loopback reports, means there is no hardware address. crossCheck relies on
    // this to tell a real address from an empty one.
    return text != "00:00:00:00:00:00";
}

// ip prints hardware addresses in lower case while the records hold upper case, so crossCheck
// converts the text from ip before comparing.
std::string upper(std::string text)
{
    for (char& c : text) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return text;
}

// Every difference between `ip -j addr` and the records, as text.
std::vector<std::string> crossCheck(const std::string& ipJson, const std::vector<Utils::NetworkInterfaceInfo>& records)
{
    std::vector<std::string> problems;
    // With exceptions turned off, malformed text yields a discarded value, which is not an array
    // and so ends in the message below instead of a throw.
    const nlohmann::json interfaces = nlohmann::json::parse(ipJson, nullptr, false);
    if (!interfaces.is_array()) {
        return {"ip -j addr gave no array"};
    }
    // Collected during the first pass so that the loop at the end can look for records whose
    // interface ip does not list.
    std::set<std::string> ipNames;
    for (const nlohmann::json& interface : interfaces) {
        const std::string name = interface.value("ifname", "");
        ipNames.insert(name);
        // One interface has several records, a link-level one and one for each IP address. The
        // pointers refer into the caller's vector, which is not changed here.
        std::vector<const Utils::NetworkInterfaceInfo*> mine;
        for (const auto& record : records) {
            if (record.name == name) {
                mine.push_back(&record);
            }
        }
        if (mine.empty()) {
            problems.push_back(name + ": no record");
            // Without records the checks below would only repeat the same problem in other words.
            continue;
        }

        const std::string operstate = interface.value("operstate", "");
        // The UP flag alone is not enough: it stays set on an interface that has lost its carrier,
        // while operstate then changes. UNKNOWN has to be accepted because drivers that do not
        // track the state, loopback among them, report it while working.
        const bool available = hasFlag(interface, "UP") && (operstate == "UP" || operstate == "UNKNOWN");
        std::multiset<std::string> ipAddresses;
        for (const nlohmann::json& address : interface.value("addr_info", nlohmann::json::array())) {
            const std::string family = address.value("family", "");
            if (family == "inet" || family == "inet6") {
                ipAddresses.insert(family + " " + address.value("local", ""));
            }
        }
        const std::string mac = interface.value("address", "");

        std::multiset<std::string> myAddresses;
        int packetRecords = 0;
        for (const Utils::NetworkInterfaceInfo* record : mine) {
            if (record->isLoopback != hasFlag(interface, "LOOPBACK")) {
                problems.push_back(name + ": loopback flag differs");
            }
            if (record->supportsMulticast != hasFlag(interface, "MULTICAST")) {
                problems.push_back(name + ": multicast flag differs");
            }
            // The state belongs to the interface, so it must agree on each of its records,
            // whatever their family.
            if (record->available != available) {
                problems.push_back(name + ": available differs");
            }
            // A real hardware address must match on the IP records too, not just on the link-level
            // one.
            if (isMacText(mac) && record->hardwareAddress != upper(mac)) {
                problems.push_back(name + ": hardware address '" + record->hardwareAddress + "', ip says " + mac);
            }
            // A 17-character address that fails isMacText, such as all zeros, must be stored as an
            // empty string. Link addresses of other lengths, as some tunnels have, pass both
            // checks unexamined.
            if (!isMacText(mac) && !record->hardwareAddress.empty() && mac.size() == 17) {
                problems.push_back(name + ": hardware address for an all-zero link address");
            }
            if (record->family == AF_PACKET) {
                ++packetRecords;
                if (!record->addresses.empty() || !record->address.empty()) {
                    problems.push_back(name + ": link-level record with an address");
                }
            } else if (record->family == AF_INET || record->family == AF_INET6) {
                // The check protects the access to addresses[0] below. Skipping the record also
                // leaves its address out of myAddresses, so the comparison after the loop may
                // report the interface a second time.
                if (record->addresses.size() != 1) {
                    problems.push_back(name + ": IP record without exactly one address");
                    continue;
                }
                const std::string text = record->addresses[0];
                // Built in the same form as the entries of ipAddresses, or the two sets could
                // never be equal.
                myAddresses.insert((record->family == AF_INET ? "inet " : "inet6 ") + text);
                // The numeric host text may carry the zone of a scoped address.
                if (record->address != text && record->address.rfind(text + "%", 0) != 0) {
                    problems.push_back(name + ": address '" + record->address + "' vs '" + text + "'");
                }
            }
            if (record->friendlyName != Utils::friendlyInterfaceName(name) || !record->description.empty()) {
                problems.push_back(name + ": friendly name or description");
            }
        }
        // Zero link-level records is as wrong as two, so the count is compared with exactly one.
        if (packetRecords != 1) {
            problems.push_back(name + ": " + std::to_string(packetRecords) + " link-level records");
        }
        if (myAddresses != ipAddresses) {
            problems.push_back(name + ": IP addresses differ from ip -j addr");
        }
    }
    // The loop above starts from what ip lists and cannot notice a record for an interface that ip
    // does not know. This one covers the other direction.
    for (const auto& record : records) {
        if (ipNames.count(record.name) == 0) {
            problems.push_back(record.name + ": not known to ip");
        }
    }
    return problems;
}

std::string joined(const std::vector<std::string>& lines)
{
    std::string text;
    for (const std::string& line : lines) {
        text += line + "\n";
    }
    return text;
}

TEST(NetworkInterfaces, MatchIpAddrOnThisMachine)
{
    CORVEL_REQUIRE_PROGRAM("ip");
    // Read both views twice if they disagree: an address may come or go
    // between the two reads on a live machine.
    std::vector<std::string> problems;
    for (int attempt = 0; attempt < 3; ++attempt) {
        std::string json;
        ASSERT_EQ(TestSupport::runCommand("ip -j addr", &json), 0);
        // The list is replaced on each attempt, so only the last comparison decides. A lasting
        // difference appears in all three attempts and fails the test, while a passing one
        // disappears.
        problems = crossCheck(json, Utils::getNetworkInterfaces());
        if (problems.empty()) {
            break;
        }
    }
    EXPECT_TRUE(problems.empty()) << joined(problems);
}

// The namespace's interfaces: eth0 (up, a fixed hardware address, one IPv4
// and one IPv6 address, nothing automatic) paired with ensX0 (up, no
// address); docker0 (down) paired with wlan1 (up, but without carrier
// because its peer is down, and a link-local address).
std::vector<std::string> describeSandboxInterfaces()
{
    // Results leave this function as "key=value" lines, which the test reads back from
    // outcome.values. The expected values are therefore checked in the test, not here.
    std::vector<std::string> out;
    std::string json;
    if (TestSupport::runCommand("ip -j addr", &json) != 0) {
        return {"error=ip -j addr failed"};
    }
    const std::vector<Utils::NetworkInterfaceInfo> records = Utils::getNetworkInterfaces();
    // The general comparison runs in the namespace as well. The test expects no "problem" key at
    // all.
    for (const std::string& problem : crossCheck(json, records)) {
        out.push_back("problem=" + problem);
    }
    int eth0 = 0;
    for (const auto& record : records) {
        // The key joins name and family number, so eth0's IPv4 record has keys starting with
        // "eth0/2" on Linux. Keys stay distinct only while no interface has two addresses of one
        // family, as the setup commands arrange.
        const std::string key = record.name + "/" + std::to_string(record.family);
        out.push_back(key + "/hw=" + record.hardwareAddress);
        out.push_back(key + "/friendly=" + record.friendlyName);
        out.push_back(key + "/address=" + record.address);
        out.push_back(key + "/addresses=" + std::to_string(record.addresses.size()));
        out.push_back(key + "/available=" + std::to_string(record.available));
        eth0 += record.name == "eth0" ? 1 : 0;
    }
    out.push_back("eth0Records=" + std::to_string(eth0));

    // The lookups below share this record. Each one reads it only after its own call returned
    // true, otherwise "-" is reported, so a result left from an earlier call cannot pass for a new
    // one.
    Utils::NetworkInterfaceInfo found;
    out.push_back("byFriendly=" + std::string(Utils::findNicByName("Ethernet 0", AF_INET, found) ? found.address : "-"));
    out.push_back("byName6=" + std::string(Utils::findNicByName("eth0", AF_INET6, found) ? found.address : "-"));
    out.push_back("unknownName=" + std::to_string(Utils::findNicByName("eth9", AF_INET, found)));
    std::string address;
    out.push_back("firstIp6=" + std::string(Utils::getFirstIpForNicByName("eth0", AF_INET6, address) ? address : "-"));
    // The link-level record carries no address, so asking for the first one of that family must
    // fail.
    out.push_back("firstIpPacket=" + std::to_string(Utils::getFirstIpForNicByName("eth0", AF_PACKET, address)));
    out.push_back("firstActive4=" + std::string(Utils::findFirstActiveNic(found, AF_INET, true) ? found.name : "-"));
    out.push_back("firstActive6=" + std::string(Utils::findFirstActiveNic(found, AF_INET6, true) ? found.name : "-"));
    out.push_back("bindEth0v4=" + std::to_string(Utils::canBindToNic(AF_INET, "eth0")));
    out.push_back("bindFriendlyV6=" + std::to_string(Utils::canBindToNic(AF_INET6, "Ethernet 0")));
    // wlan1 has no carrier and is not available, yet the bind is expected to work, since the
    // address is assigned to it.
    out.push_back("bindLinkLocal=" + std::to_string(Utils::canBindToNic(AF_INET6, "wlan1")));
    out.push_back("bindEnsX0v4=" + std::to_string(Utils::canBindToNic(AF_INET, "ensX0")));
    // A null name and an empty one are both tried, one with IPv4 and the other with IPv6. Both
    // need lo to be up, which the first setup command takes care of.
    out.push_back("bindLoopback=" + std::to_string(Utils::canBindToNic(AF_INET, nullptr)));
    out.push_back("bindLoopbackEmpty=" + std::to_string(Utils::canBindToNic(AF_INET6, "")));
    return out;
}

TEST(NetworkInterfaces, RecordsInAPrivateNamespace)
{
    CORVEL_REQUIRE_SANDBOX();
    CORVEL_REQUIRE_PROGRAM("ip");
    Sandbox::Options options;
    options.isolation = Sandbox::kNetwork;
    // Order matters here. The pairs must exist before anything is set on them, and addrgenmode
    // must be set before the links go up, because that is when the kernel would add link-local
    // addresses. nodad skips duplicate address detection, during which an IPv6 address is
    // tentative and cannot be bound.
    options.setupCommands = {
        "ip link set lo up",
        "ip link add eth0 type veth peer name ensX0",
        "ip link add docker0 type veth peer name wlan1",
        // No automatic IPv6 addresses: the test decides every address.
        "ip link set eth0 addrgenmode none",
        "ip link set ensX0 addrgenmode none",
        "ip link set docker0 addrgenmode none",
        "ip link set wlan1 addrgenmode none",
        "ip link set eth0 address 02:1a:2b:3c:4d:5e",
        "ip addr add 192.0.2.7/24 dev eth0",
        "ip addr add 2001:db8::7/64 dev eth0 nodad",
        "ip addr add fe80::5/64 dev wlan1 nodad",
        "ip link set eth0 up",
        "ip link set ensX0 up",
        "ip link set wlan1 up",
    };
    const Sandbox::Outcome outcome = Sandbox::run(options, describeSandboxInterfaces);
    ASSERT_TRUE(outcome.ok) << outcome.error << "\n" << outcome.raw;
    // Any difference between ip and the records inside the namespace appears under this key, and
    // the raw output in the message shows which one.
    EXPECT_EQ(outcome.values.count("problem"), 0u) << outcome.raw;
    EXPECT_EQ(outcome.values.count("error"), 0u) << outcome.raw;
    // at() throws for a missing key, so a record that was never reported fails the test instead of
    // comparing as an empty string.
    const auto& v = outcome.values;
    const std::string packet = std::to_string(AF_PACKET);
    const std::string inet = std::to_string(AF_INET);
    const std::string inet6 = std::to_string(AF_INET6);

    // One interface with a link-level entry and two addresses: three
    // records, all with the hardware address and the friendly name.
    EXPECT_EQ(v.at("eth0Records"), "3");
    for (const std::string& family : {packet, inet, inet6}) {
        EXPECT_EQ(v.at("eth0/" + family + "/hw"), "02:1A:2B:3C:4D:5E") << family;
        EXPECT_EQ(v.at("eth0/" + family + "/friendly"), "Ethernet 0") << family;
        EXPECT_EQ(v.at("eth0/" + family + "/available"), "1") << family;
    }
    EXPECT_EQ(v.at("eth0/" + packet + "/addresses"), "0");
    EXPECT_EQ(v.at("eth0/" + packet + "/address"), "");
    EXPECT_EQ(v.at("eth0/" + inet + "/address"), "192.0.2.7");
    EXPECT_EQ(v.at("eth0/" + inet6 + "/address"), "2001:db8::7");
    // A link-local address is unique only per link, so its text carries the interface as a zone
    // after the percent sign.
    EXPECT_EQ(v.at("wlan1/" + inet6 + "/address"), "fe80::5%wlan1");
    EXPECT_EQ(v.at("ensX0/" + packet + "/friendly"), "Ethernet X0");
    EXPECT_EQ(v.at("docker0/" + packet + "/friendly"), "");
    EXPECT_EQ(v.at("docker0/" + packet + "/available"), "0");
    EXPECT_EQ(v.at("wlan1/" + packet + "/friendly"), "Wi-Fi 1");
    EXPECT_EQ(v.at("wlan1/" + packet + "/available"), "0");  // up, but no carrier
    EXPECT_EQ(v.at("lo/" + inet + "/friendly"), "Local Loopback");
    EXPECT_EQ(v.at("lo/" + packet + "/hw"), "");  // all-zero link address

    EXPECT_EQ(v.at("byFriendly"), "192.0.2.7");
    EXPECT_EQ(v.at("byName6"), "2001:db8::7");
    EXPECT_EQ(v.at("unknownName"), "0");
    EXPECT_EQ(v.at("firstIp6"), "2001:db8::7");
    EXPECT_EQ(v.at("firstIpPacket"), "0");
    // lo has an IPv4 record as well, but eth0 is the expected answer. ensX0 is up without an IP
    // address and so cannot be chosen for either family.
    EXPECT_EQ(v.at("firstActive4"), "eth0");
    EXPECT_EQ(v.at("firstActive6"), "eth0");
    EXPECT_EQ(v.at("bindEth0v4"), "1");
    EXPECT_EQ(v.at("bindFriendlyV6"), "1");
    EXPECT_EQ(v.at("bindLinkLocal"), "1");  // needs the zone turned into a scope
    EXPECT_EQ(v.at("bindEnsX0v4"), "0");    // no IPv4 address there
    EXPECT_EQ(v.at("bindLoopback"), "1");
    EXPECT_EQ(v.at("bindLoopbackEmpty"), "1");
}

} // namespace
