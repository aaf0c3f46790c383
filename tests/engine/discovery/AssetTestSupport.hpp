#pragma once

// A discovery manager on its own main queue with an injected clock and a
// listener that records every report, for the talk-group asset tests.

#include "engine/discovery/DiscoveryManager.hpp"

#include "runtime/ReferencedBuffer.hpp"
#include "runtime/TaskExecutor.hpp"

#include "tests/engine/discovery/RecordingListener.hpp"
#include "tests/support/CapturingLogger.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace AssetTest
{

using DiscoveryTest::Calls;

using RecordingListener = DiscoveryTest::RecordingListener;

inline std::string pointerText(const void* pointer)
{
    char text[32];
    std::snprintf(text, sizeof(text), "%p", pointer);
    return text;
}

class AssetFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        mainQ.start();
        manager = new DiscoveryManager();
        manager->addRef();
        manager->setTaskExecutor(&mainQ);
        manager->setListener(&listener);
        manager->setClock([this] { return clockMs.load(); });
    }
    void TearDown() override
    {
        manager->stop();
        drain();
        manager->release();
        mainQ.stop();
    }

    void drain() { mainQ.submitAndWait("drain", [] {}); }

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
        ReferencedBuffer* buffer =
            manager->allocateReceiveBuffer(context, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
        ASSERT_NE(buffer, nullptr);
        if (sender != nullptr) {
            buffer->metadata().assign(reinterpret_cast<const unsigned char*>(sender), sizeof(*sender));
        }
        manager->onPacketReceived(context, buffer);
        drain();
    }

    std::string me() const { return "{" + pointerText(manager) + "} "; }

    CapturingLogger log;
    RecordingListener listener;
    TaskExecutor mainQ{"engineMainQ"};
    std::atomic<int64_t> clockMs{1000000};
    DiscoveryManager* manager = nullptr;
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

} // namespace AssetTest
