#pragma once

// A discovery manager on its own engineMainQ with an injected clock and a
// listener that records every report: what the manager, asset and SAP tests
// all start from.  Datagrams reach it as a socket reader hands them on.

#include "engine/discovery/DiscoveryManager.hpp"

#include "runtime/ReferencedBuffer.hpp"
#include "runtime/TaskExecutor.hpp"

#include "tests/engine/discovery/RecordingListener.hpp"
#include "tests/support/CapturingLogger.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <string>

namespace DiscoveryTest
{

// "%p" of a pointer, as the manager's log lines show it.
inline std::string pointerText(const void* pointer)
{
    char text[32];
    std::snprintf(text, sizeof(text), "%p", pointer);
    return text;
}

class ManagerFixture : public ::testing::Test
{
protected:
    explicit ManagerFixture(RecordingListener::Kinds kinds = RecordingListener::assetKinds())
        : listener(std::move(kinds))
    {
    }

    void SetUp() override
    {
        // Fetches write to sockets their peers may close; the engine's
        // platform set-up ignores SIGPIPE for the process, and so does this.
        std::signal(SIGPIPE, SIG_IGN);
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

    // A datagram on the socket of context; sender null: no address kept
    // with the buffer.  Returns once engineMainQ has handled it.
    void deliver(intptr_t context, const uint8_t* bytes, size_t size, const sockaddr_storage* sender)
    {
        ReferencedBuffer* buffer = manager->allocateReceiveBuffer(context, bytes, size);
        ASSERT_NE(buffer, nullptr);
        if (sender != nullptr) {
            buffer->metadata().assign(reinterpret_cast<const unsigned char*>(sender), sizeof(*sender));
        }
        manager->onPacketReceived(context, buffer);
        drain();
    }

    // The "{%p} " the manager's lines start with.
    std::string me() const { return "{" + pointerText(manager) + "} "; }

    CapturingLogger log;
    RecordingListener listener;
    TaskExecutor mainQ{"engineMainQ"};
    std::atomic<int64_t> clockMs{1000000};
    DiscoveryManager* manager = nullptr;
};

} // namespace DiscoveryTest
