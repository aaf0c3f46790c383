/*
 * Turns the getifaddrs list into self-contained records and answers lookups by searching them.
 * getNetworkInterfaces copies the entries, frees the list, then goes over the records again to
 * spread hardware addresses and set friendly names. The lookups take a fresh list on each call and
 * return the first match in its order, leaving out untouched when there is none. canBindToNic goes
 * one step further and tries a real bind on the address found.
 */
#include "runtime/utils/NetworkInterfaces.hpp"

#include "runtime/utils/Sockets.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>

namespace Utils
{

namespace
{
// A name that starts with prefix is shown as friendlyName, followed by whatever is left of the
// name.
struct FriendlyPrefix
{
    const char* prefix;
    const char* friendlyName;
};

// Searched in order, first match wins: a prefix that begins a longer one
// (rmnet, tun, en) must stay below it.
const FriendlyPrefix kFriendlyPrefixes[] = {
    {"rmnet_data", "Cellular Data"},
    {"rmnet_ipa", "rmnet_ipa"},
    {"bridge", "Bridge"},
    {"ip_vti", "ip_vti"},
    {"ip6tnl", "ip6tnl"},
    {"vmnet", "Virtual Net"},
    {"dummy", "Dummy Interface"},
    {"rmnet", "Cellular/USB"},
    {"swlan", "Secure Wireless LAN"},
    {"wlan", "Wi-Fi"},
    {"plip", "PLIP"},
    {"awdl", "AirDrop"},
    {"utun", "User Tunnel"},
    {"epdg", "ePDG"},
    {"p2p", "Peer-to-Peer"},
    {"ppp", "PPP"},
    {"eth", "Ethernet"},
    {"ens", "Ethernet"},
    {"tun", "Tunnel"},
    {"stf", "Six-to-Four"},
    {"gif", "Generic Tunnel"},
    {"EHC", "Enhanced Host Controller"},
    {"XHC", "Extended Host Controller"},
    {"lo", "Local Loopback"},
    {"en", "Ethernet"},
    {"tr", "Token Ring"},
    {"sl", "SLIP"},
    {"ax", "AX.25"},
    {"fw", "Firewire"},
    {"zt", "ZeroTier One"},
};

std::string hardwareAddressText(const sockaddr_ll* link)
{
    // A shorter address gives no text; of a longer one only the first six bytes are used.
    if (link->sll_halen < 6) {
        return {};
    }
    const uint8_t* bytes = link->sll_addr;
    bool allZero = true;
    for (int i = 0; i < 6; ++i) {
        allZero = allZero && bytes[i] == 0;
    }
    // An all-zero address, as the Linux loopback interface reports, counts as unknown.
    if (allZero) {
        return {};
    }
    // Six pairs of digits, five colons and the terminator: 12 + 5 + 1.
    char text[18];
    std::snprintf(text, sizeof(text), "%02X:%02X:%02X:%02X:%02X:%02X", bytes[0], bytes[1], bytes[2], bytes[3],
                  bytes[4], bytes[5]);
    return text;
}

// The entry must have an address; getNetworkInterfaces checks ifa_addr, which may be null. For
// families other than the three handled here only family is set.
void fillAddress(const ifaddrs* entry, NetworkInterfaceInfo& record)
{
    const sockaddr* address = entry->ifa_addr;
    record.family = address->sa_family;
    if (address->sa_family == AF_INET || address->sa_family == AF_INET6) {
        char text[INET6_ADDRSTRLEN] = {};
        const void* raw = address->sa_family == AF_INET
                              ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(address)->sin_addr)
                              : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr);
        // inet_ntop sees the bare address bytes and cannot add a zone, while getnameinfo below
        // gets the whole structure with its scope. A link-local address is thus fe80::1 in
        // addresses and fe80::1%eth0 in address.
        if (::inet_ntop(address->sa_family, raw, text, sizeof(text)) != nullptr) {
            record.addresses.emplace_back(text);
        }
        char host[NI_MAXHOST] = {};
        const socklen_t length = address->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
        // NI_NUMERICHOST keeps this a plain conversion, without a name lookup.
        if (::getnameinfo(address, length, host, sizeof(host), nullptr, 0, NI_NUMERICHOST) == 0) {
            record.address = std::string(host).substr(0, NetworkInterfaceInfo::kMaxAddressLength);
        }
    } else if (address->sa_family == AF_PACKET) {
        record.hardwareAddress = hardwareAddressText(reinterpret_cast<const sockaddr_ll*>(address));
    }
}

bool nameMatches(const NetworkInterfaceInfo& record, const std::string& name)
{
    // Friendly names need not be unique: eth0 and en0 both give "Ethernet 0", and the lookups then
    // take whichever comes first.
    return record.name == name || record.friendlyName == name;
}
} // namespace

std::string friendlyInterfaceName(const std::string& name)
{
    for (const FriendlyPrefix& row : kFriendlyPrefixes) {
        const size_t length = std::strlen(row.prefix);
        // A name shorter than the prefix compares unequal, so no length check is needed.
        if (name.compare(0, length, row.prefix) != 0) {
            continue;
        }
        if (name.size() == length) {
            return row.friendlyName;
        }
        // The rest is added as it stands: enp3s0 gives "Ethernet p3s0".
        return std::string(row.friendlyName) + " " + name.substr(length);
    }
    return {};
}

std::vector<NetworkInterfaceInfo> getNetworkInterfaces()
{
    std::vector<NetworkInterfaceInfo> records;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
        return records;
    }
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_name == nullptr) {
            continue;
        }
        NetworkInterfaceInfo record;
        record.name = std::string(entry->ifa_name).substr(0, NetworkInterfaceInfo::kMaxNameLength);
        // IFF_UP means switched on, IFF_RUNNING operational; an interface that is up but has no
        // carrier is not available.
        record.available = (entry->ifa_flags & IFF_UP) != 0 && (entry->ifa_flags & IFF_RUNNING) != 0;
        record.isLoopback = (entry->ifa_flags & IFF_LOOPBACK) != 0;
        record.supportsMulticast = (entry->ifa_flags & IFF_MULTICAST) != 0;
        if (entry->ifa_addr != nullptr) {
            fillAddress(entry, record);
        }
        records.push_back(std::move(record));
    }
    ::freeifaddrs(list);

    // Only the link-level entry carries the hardware address; every entry of
    // the same interface reports it.
    std::map<std::string, std::string> hardwareByName;
    // Needs a pass of its own, as an IPv4 or IPv6 entry may come before the link-level entry of
    // its interface.
    for (const NetworkInterfaceInfo& record : records) {
        if (!record.hardwareAddress.empty()) {
            // emplace keeps the first hardware address found for a name.
            hardwareByName.emplace(record.name, record.hardwareAddress);
        }
    }
    for (NetworkInterfaceInfo& record : records) {
        if (record.hardwareAddress.empty()) {
            auto found = hardwareByName.find(record.name);
            if (found != hardwareByName.end()) {
                record.hardwareAddress = found->second;
            }
        }
        record.friendlyName = friendlyInterfaceName(record.name);
    }
    return records;
}

bool findFirstActiveNic(NetworkInterfaceInfo& out, int family, bool requireMulticast)
{
    // The temporary vector lives until the loop is left, so a record can be moved out of it just
    // before the return.
    for (NetworkInterfaceInfo& record : getNetworkInterfaces()) {
        if (record.family == family && record.available && !record.isLoopback &&
            (!requireMulticast || record.supportsMulticast)) {
            out = std::move(record);
            return true;
        }
    }
    return false;
}

bool findNicByName(const std::string& name, int family, NetworkInterfaceInfo& out)
{
    for (NetworkInterfaceInfo& record : getNetworkInterfaces()) {
        // Unlike findFirstActiveNic, this also accepts interfaces that are down or loopback.
        if (record.family == family && nameMatches(record, name)) {
            out = std::move(record);
            return true;
        }
    }
    return false;
}

bool getFirstIpForNicByName(const std::string& name, int family, std::string& out)
{
    for (const NetworkInterfaceInfo& record : getNetworkInterfaces()) {
        // A record without address text is passed over for a later one. Link-level records have
        // none, so AF_PACKET gives false.
        if (record.family == family && nameMatches(record, name) && !record.address.empty()) {
            out = record.address;
            return true;
        }
    }
    return false;
}

bool canBindToNic(int family, const char* interfaceName)
{
    std::string address;
    // Null and an empty name both select loopback. A name that is not found fails instead of
    // falling back to it.
    if (interfaceName != nullptr && interfaceName[0] != 0) {
        if (!getFirstIpForNicByName(interfaceName, family, address)) {
            return false;
        }
    } else {
        // Any family other than AF_INET gets the IPv6 address.
        address = family == AF_INET ? "127.0.0.1" : "::1";
    }

    // getaddrinfo rather than inet_pton: an interface's link-local IPv6
    // address carries its zone (fe80::1%eth0), which only it turns into the
    // scope the bind needs.
    addrinfo hints{};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_DGRAM;
    // AI_NUMERICHOST rules out a name lookup; AI_PASSIVE has no effect when a host is given.
    hints.ai_flags = AI_NUMERICHOST | AI_PASSIVE;
    addrinfo* found = nullptr;
    // Port 0 lets the system choose a free port, so a port already in use cannot fail the test.
    if (::getaddrinfo(address.c_str(), "0", &hints, &found) != 0 || found == nullptr) {
        return false;
    }
    bool bound = false;
    // SOCK_CLOEXEC keeps the descriptor out of a program that another thread may start meanwhile.
    const int descriptor = ::socket(found->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (descriptor >= 0) {
        // The result is kept rather than returned, so the socket and the address list are released
        // either way.
        bound = ::bind(descriptor, found->ai_addr, found->ai_addrlen) == 0;
        ::close(descriptor);
    }
    ::freeaddrinfo(found);
    return bound;
}

} // namespace Utils
