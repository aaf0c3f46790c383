#pragma once

// The talk-group asset tests' manager (see ManagerFixture.hpp) and the
// senders their datagrams come from.

#include "engine/discovery/CistechAnswer.hpp"
#include "tests/engine/discovery/ManagerFixture.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <string>

namespace AssetTest
{

using DiscoveryTest::Calls;

using RecordingListener = DiscoveryTest::RecordingListener;

class AssetFixture : public DiscoveryTest::ManagerFixture
{
protected:
    // Every section off: running, no socket.
    void startBare(const ConfigurationObjects::DiscoveryConfiguration& configuration = {})
    {
        ASSERT_TRUE(manager->configure(&configuration));
        ASSERT_TRUE(manager->start());
    }

    // A datagram as a socket reader hands it on; sender null: no address
    // kept with the buffer.
    void receive(const std::string& bytes, intptr_t context, const sockaddr_storage* sender)
    {
        deliver(context, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), sender);
    }
};

inline sockaddr_storage ipv4Sender(const char* address, uint16_t port = 5353)
{
    sockaddr_storage storage{};
    auto* in = reinterpret_cast<sockaddr_in*>(&storage);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    ::inet_pton(AF_INET, address, &in->sin_addr);
    return storage;
}

inline sockaddr_storage ipv6Sender(const char* address)
{
    sockaddr_storage storage{};
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(5353);
    ::inet_pton(AF_INET6, address, &in6->sin6_addr);
    return storage;
}

// A gv1 answer as a gateway sends it: DNS header, the service name in label
// form, the record's type, class, TTL and length, then the text fields.
inline std::string cistechAnswer(const std::string& fields)
{
    std::string bytes("\x12\x34\x84\x00\x00\x00\x00\x01\x00\x00\x00\x00", 12);
    bytes += std::string("\x03gv1\x05_roip\x04_tcp\x05local\x00", 22);
    bytes += std::string("\x00\x10\x00\x01\x00\x00\x00\x78\x00\x40\x00\x00", 12);
    EXPECT_EQ(bytes.size(), Cistech::kFieldsOffset);
    return bytes + fields;
}

} // namespace AssetTest
