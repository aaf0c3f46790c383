#pragma once

// The host's network interfaces, one record per interface entry, with a
// readable name for each.  Every query enumerates afresh (getifaddrs), so it
// sees interfaces and addresses that came or went since the last call.
// Reentrant; nothing here logs.

#include <cstdint>
#include <string>
#include <vector>

namespace Utils
{

// One entry of the host's interface list: an interface with one address (or
// none).  An interface with a link-level entry, an IPv4 and an IPv6 address
// gives three records with the same name.  The engine interface reports the
// fields from name to hardwareAddress to its host as JSON.
struct NetworkInterfaceInfo
{
    static constexpr size_t kMaxNameLength = 255;
    static constexpr size_t kMaxAddressLength = 127;

    std::string name;          // at most kMaxNameLength characters
    std::string friendlyName;  // friendlyInterfaceName(name)
    std::string description;   // always empty on Linux
    // The entry's address family: AF_INET (2), AF_INET6 (10), AF_PACKET (17)
    // or another value; 0 when the entry has no address.
    int32_t family = 0;
    // Numeric host text (a scoped IPv6 address carries its zone, fe80::1%eth0);
    // at most kMaxAddressLength characters; empty when none.
    std::string address;
    bool available = false;  // IFF_UP and IFF_RUNNING
    bool isLoopback = false;
    bool supportsMulticast = false;
    // Six upper-case hex pairs joined by ':' (00:1A:2B:3C:4D:5E), copied to
    // every record of the interface; empty when unknown.
    std::string hardwareAddress;
    // The IP address as text, without zone: one item for IPv4 and IPv6
    // entries, none otherwise.
    std::vector<std::string> addresses;
};

// A readable name from the interface name's prefix: eth0 gives "Ethernet 0",
// wlan1 "Wi-Fi 1", lo "Local Loopback"; empty when no prefix matches (docker0).
// Prefixes are tried in a fixed order and compared case-sensitively, so
// longer prefixes win over the shorter ones they begin with (ens before en).
std::string friendlyInterfaceName(const std::string& name);

// One record per interface entry, in the host's order; empty when the list
// cannot be read.  Addresses whose numeric text cannot be produced are left
// out of the record's address field.
std::vector<NetworkInterfaceInfo> getNetworkInterfaces();

// The first record of the family that is available and not loopback and,
// with requireMulticast, supports multicast.
bool findFirstActiveNic(NetworkInterfaceInfo& out, int family, bool requireMulticast);
// The first record of the family whose name or friendlyName equals name.
bool findNicByName(const std::string& name, int family, NetworkInterfaceInfo& out);
// The address of the first record of the family whose name or friendlyName
// equals name and whose address is not empty.
bool getFirstIpForNicByName(const std::string& name, int family, std::string& out);
// Opens a UDP socket of the family and binds it to the interface's first
// address of that family (or, without a name, to the family's loopback
// address) on port 0; true when the bind worked.  The socket is closed.
bool canBindToNic(int family, const char* interfaceName);

} // namespace Utils
