// Starts whose thread the system refuses: each component reports a failed
// start (or, for a thread its reader starts, a failed attempt), stays
// stopped and restartable, and the process goes on.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "engine/net/AppTransport.hpp"
#include "engine/net/NetworkDeviceControl.h"
#include "engine/net/SharedKeyUdpStreamer.hpp"
#include "engine/net/TcpSslSocketWriter.hpp"
#include "engine/net/UdpSocketConnection.hpp"
#include "runtime/BufferPool.hpp"
#include "runtime/ReferencedBuffer.hpp"
#include "runtime/StartThread.hpp"
#include "tests/support/CapturingLogger.hpp"

#include "NetTestSupport.hpp"
#include "TlsPeers.hpp"

namespace
{

using Event = NetTest::RecordingReceiver::Event;
using Level = ILogger::Level;

// A device that accepts every start and has nothing to read.
std::atomic<int> g_deviceStarts{0};
// Both counters belong to the process and nothing here resets them, so the totals checked at the
// end of the first test count every transport subject started or stopped before that point.
std::atomic<int> g_deviceStops{0};

// Answers 0 to every operation, so a start succeeds and a read delivers nothing. It keeps no state
// apart from the two counters, which are atomic so that any thread may call it.
int32_t idleDevice(int16_t, int32_t operation, const char*, uint8_t*, size_t, int64_t, uintptr_t, uintptr_t)
{
    if (operation == kNetworkDeviceStart) {
        g_deviceStarts++;
    } else if (operation == kNetworkDeviceStop) {
        g_deviceStops++;
    } else if (operation == kNetworkDeviceRead) {
        // Without the pause, a reader that loops on empty reads would spin at full speed.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return 0;
}

// One component behind the calls the table needs.
struct Subject
{
    virtual ~Subject() = default;
    virtual bool start() = 0;
    // Asked after a refused start, when it must be false; it looks for leftovers of the failed
    // start as well as a flag where the component allows it.
    virtual bool running() = 0;
    // After a start that succeeded: the component does its work.
    virtual bool works() = 0;
    virtual void stop() = 0;
};

struct UdpSubject final : Subject
{
    // Declared before the connection, which holds a pointer to it, so it is built first and
    // destroyed last.
    NetTest::RecordingReceiver receiver;
    UdpSocketConnection connection{"t", 0, &receiver, 1};
    UdpSubject()
    {
        connection.setNicName("lo");
        connection.setRxAddress("127.0.0.1");
        connection.setRxPort(42100);
    }
    bool start() override { return connection.start(); }
    // An open receive socket or a recorded connection both count as running. Recorded events stay
    // after a stop, so this answer only means something before the first start that succeeds.
    bool running() override { return connection.getRxSocket() >= 0 || receiver.count(Event::connected) > 0; }
    bool works() override
    {
        NetTest::Peer peer;
        // The wait comes first because a datagram sent before the socket is bound would be lost.
        // The 2 is the length of "in".
        return receiver.waitFor(Event::connected) && peer.sendTo("127.0.0.1", 42100, "in") == 2 &&
               receiver.waitForDatagrams(1);
    }
    void stop() override { connection.stop(); }
};

struct StreamerSubject final : Subject
{
    NetTest::RecordingReceiver receiver;
    NetTest::Peer relay;
    SharedKeyUdpStreamer streamer{"SKUS:", &receiver, 0};
    StreamerSubject()
    {
        // Bound before any start, so the streamer's first datagram already has a socket to land
        // in.
        relay.bind("127.0.0.1", 42101);
        streamer._txAddress = "127.0.0.1";
        streamer._txPort = 42101;
        streamer._addressFamily = AF_INET;
    }
    bool start() override { return streamer.start(); }
    bool running() override { return streamer.running(); }
    bool works() override
    {
        std::string probe;
        // Any datagram with content proves that the streamer sends; what it holds is not checked.
        return relay.receive(probe) && !probe.empty();
    }
    void stop() override { streamer.stop(); }
};

// A TLS client over a TCP connection nobody answers: the writer waits for
// the handshake and holds what it is given.
struct WriterSubject final : Subject
{
    int listener = -1;
    std::unique_ptr<TlsPeers::Client> client;
    BufferPool pool;
    TcpSslSocketWriter writer;
    // Binding with port 0 lets the kernel choose a free port, which getsockname() reads back for
    // the client. The listen backlog completes the TCP connection without an accept(), so the
    // client connects but its handshake gets no answer.
    WriterSubject()
    {
        listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in where{};
        where.sin_family = AF_INET;
        where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(where);
        ::bind(listener, reinterpret_cast<sockaddr*>(&where), length);
        ::listen(listener, 4);
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&where), &length);
        client = std::make_unique<TlsPeers::Client>(ntohs(where.sin_port));
        pool.setMaxActiveObjects(0);
    }
    ~WriterSubject() override
    {
        // The writer has to let go of the client's SSL object before the client frees it. After a
        // test's own stop() this is a second call, so stopping twice must be harmless.
        writer.stop();
        client.reset();
        ::close(listener);
    }
    // A refused start and the one after it get the same SSL object, so the failure must leave it
    // usable.
    bool start() override { return writer.start(client->ssl); }
    // A stopped writer takes nothing; a running one holds it until the
    // handshake that never comes.
    bool offer()
    {
        ReferencedBuffer* buffer = pool.allocate("x", 1);
        buffer->setFlags(ReferencedBuffer::kFlagNoRelayHeader);
        writer.enqueue(buffer);
        // Drops this function's own reference whether or not the writer kept the buffer; the queue
        // then tells which it was.
        buffer->release();
        return !writer.isQueueEmpty();
    }
    // After a refused start running() is false, so the offer is really made, and a byte left in
    // the queue also counts as running.
    bool running() override { return writer.running() || offer(); }
    bool works() override { return writer.running() && offer(); }
    void stop() override { writer.stop(); }
};

struct TransportSubject final : Subject
{
    NetTest::RecordingReceiver receiver;
    AppTransport transport{"g", 0, &receiver, 0, 7, idleDevice};
    bool start() override { return transport.start(); }
    bool running() override { return transport.isRunning(); }
    bool works() override { return receiver.waitFor(Event::connected); }
    void stop() override { transport.stop(); }
};

struct Case
{
    const char* label;
    // The name is used twice: to choose which thread is refused and to find the matching line in
    // the log.
    const char* thread;
    // A factory, so that each subject, with its sockets and ports, exists only during its own row.
    std::function<std::unique_ptr<Subject>()> make;
};

class ThreadRefusalTest : public NetTest::PrivateNetworkTest
{
protected:
    // An armed refusal outlives the fixture, so it is cleared even when a test ends early on a
    // failed assertion.
    void TearDown() override { StartThreadTesting::clear(); }

    size_t refusalLines(const char* thread)
    {
        // The reason comes from the system's own text for EAGAIN, the error for a thread that
        // cannot be had for lack of resources, so the match does not depend on the platform's
        // wording.
        const std::string expected = std::string("cannot start thread \"") + thread + "\": " +
                                     std::system_category().message(EAGAIN);
        return log.count(Level::error, "StartThread", expected);
    }

    CapturingLogger log;
};

TEST_F(ThreadRefusalTest, ARefusedThreadFailsTheStartAndTheNextStartRuns)
{
    const Case cases[] = {
        {"UDP connection", "udpSocketReader", [] { return std::make_unique<UdpSubject>(); }},
        {"shared-key streamer", "skus", [] { return std::make_unique<StreamerSubject>(); }},
        {"TLS writer", "tcpSslWriter", [] { return std::make_unique<WriterSubject>(); }},
        {"application transport", "appTransRdr", [] { return std::make_unique<TransportSubject>(); }},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.label);
        const size_t before = refusalLines(row.thread);
        auto subject = row.make();
        // Armed only after the subject is built, so that it hits the start and not the
        // construction.
        StartThreadTesting::refuse(row.thread);
        EXPECT_FALSE(subject->start());
        // Each row expects 1 rather than a running total, so refuse() has to begin a new count.
        EXPECT_EQ(StartThreadTesting::refusedCount(), 1);
        EXPECT_FALSE(subject->running());
        EXPECT_EQ(refusalLines(row.thread), before + 1);

        ASSERT_TRUE(subject->start());
        EXPECT_TRUE(subject->works());
        subject->stop();
        // Still 1: the refusal was used up by the first start and did not touch the second.
        EXPECT_EQ(StartThreadTesting::refusedCount(), 1);
    }
    // The device heard one start and one stop per start that reached it.
    EXPECT_EQ(g_deviceStarts.load(), 2);
    // Only the transport row uses the device. Its refused start reached the device and was undone
    // by a stop, then the good start and its stop made it 2 and 2. The subject is already
    // destroyed here, so its destructor must not add a stop.
    EXPECT_EQ(g_deviceStops.load(), 2);
    // Each failed start names its reason as the component's own start
    // failures do.
    EXPECT_EQ(log.count(Level::fatal, "udp.dgs.t", "exception encountered in start() [cannot start the reader thread]"),
              1u);
    EXPECT_EQ(log.count(Level::fatal, "udp.SKUS:", "exception encountered in start() [cannot start the reader thread]"),
              1u);
}

// The senders start on their reader, once per connection attempt: a refusal
// costs that attempt, and the next one, after the pause of a failed
// attempt, sends.
TEST_F(ThreadRefusalTest, ARefusedSenderCostsOneAttempt)
{
    {
        SCOPED_TRACE("UDP connection");
        NetTest::Peer target;
        ASSERT_TRUE(target.bind("127.0.0.1", 42111));
        NetTest::RecordingReceiver receiver;
        NetTest::PacketFactory packets;
        UdpSocketConnection connection("t", 0, &receiver, 1);
        connection.setNicName("lo");
        connection.setRxAddress("127.0.0.1");
        connection.setRxPort(42110);
        connection.setTxAddress("127.0.0.1");
        connection.setTxPort(42111);
        StartThreadTesting::refuse("udpSocketSender");
        // Succeeds despite the refusal, because the reader itself starts and only the sender it
        // launches is refused.
        ASSERT_TRUE(connection.start());
        // The second connected event marks the attempt that has a sender; the packet is sent only
        // after it.
        ASSERT_TRUE(receiver.waitFor(Event::connected, 2));
        EXPECT_EQ(StartThreadTesting::refusedCount(), 1);
        connection.sendPacket(packets.make("out"));
        std::string bytes;
        ASSERT_TRUE(target.receive(bytes));
        EXPECT_EQ(bytes, "out");
        connection.stop();
        // The first pair is the refused attempt. The third event is the attempt that sent "out",
        // and the two disconnected events after it are in the list by the time stop() returns.
        EXPECT_EQ(receiver.events(), (std::vector<Event>{Event::connected, Event::disconnected, Event::connected,
                                                         Event::disconnected, Event::disconnected}));
        EXPECT_EQ(refusalLines("udpSocketSender"), 1u);
    }
    {
        SCOPED_TRACE("shared-key streamer");
        StreamerSubject subject;
        StartThreadTesting::refuse("udpSocketSender");
        ASSERT_TRUE(subject.start());
        // The refused attempt has no sender, so the datagram awaited here comes from a later one,
        // and the wait must outlast the pause between attempts.
        EXPECT_TRUE(subject.works());
        EXPECT_EQ(StartThreadTesting::refusedCount(), 1);
        subject.stop();
        // The log is shared by both blocks of this test: one line from the UDP connection plus one
        // from the streamer, whose sender thread has the same name.
        EXPECT_EQ(refusalLines("udpSocketSender"), 2u);
    }
}

} // namespace
