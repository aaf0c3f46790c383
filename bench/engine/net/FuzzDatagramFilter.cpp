// Feeds arbitrary bytes to the multicast reader's decisions about one
// datagram: the destination read from a received message's control area and
// the delivery verdict over the sender's address.  Whatever the bytes, both
// stay inside what they were given, and the verdict keeps its promises.
//
// Input: byte 0 picks the filter's family (even IPv4, odd IPv6); the next
// 128 bytes are the sender's socket address (zero-filled when short); the
// rest is the control area, in a block of exactly its size.
#include "bench/fuzz/FuzzChecks.hpp"
#include "engine/net/UdpConnectionRules.hpp"
#include "runtime/utils/Sockets.hpp"

#include <arpa/inet.h>

#include <cstdint>
#include <cstring>
#include <vector>

using FuzzChecks::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) {
        return 0;
    }
    UdpConnectionRules::MulticastFilter filter;
    filter.family = (data[0] & 1) == 0 ? AF_INET : AF_INET6;
    inet_pton(AF_INET, "10.0.0.1", &filter.interface4);
    inet_pton(AF_INET, "239.1.1.1", &filter.group4);
    inet_pton(AF_INET6, "fd00::1", &filter.interface6);
    inet_pton(AF_INET6, "ff15::1", &filter.group6);
    filter.txPortNetworkOrder = htons(5000);

    sockaddr_storage source{};
    const size_t sourceBytes = size - 1 < sizeof(source) ? size - 1 : sizeof(source);
    std::memcpy(&source, data + 1, sourceBytes);
    const size_t controlBytes = size - 1 - sourceBytes;
    // Heap block of the exact size, so any read past it is caught.
    std::vector<uint8_t> control(data + 1 + sourceBytes, data + size);

    msghdr message{};
    message.msg_control = controlBytes > 0 ? control.data() : nullptr;
    message.msg_controllen = controlBytes;
    sockaddr_storage destination{};
    const bool found = Utils::destinationFromControl(message, &destination);
    check(!found || destination.ss_family == AF_INET || destination.ss_family == AF_INET6);

    const auto verdict = filter.classify(source, found ? &destination : nullptr);
    if (verdict == UdpConnectionRules::Verdict::deliver) {
        check(found && destination.ss_family == filter.family);
    }
    if (verdict == UdpConnectionRules::Verdict::ownLoopback) {
        check(source.ss_family == filter.family);
    }
    return 0;
}
