// Application network devices: the registry's ids, names and descriptor
// refusals, and the transport over a device callback, including one that
// wraps a real UDP socket talking to a python3 peer.
#include "engine/net/AppTransport.hpp"
#include "engine/net/DatagramConnections.hpp"
#include "engine/net/NetworkDeviceRegistry.hpp"
#include "tests/engine/net/NetTestSupport.hpp"
#include "tests/support/CapturingLogger.hpp"
#include "tests/support/Python3.hpp"
#include "tests/support/TestSupport.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace
{

using NetTest::RecordingReceiver;
using Event = RecordingReceiver::Event;

// The registry tests create transports but never start one, so a callback that just answers 0 is
// enough to register with.
int32_t unusedControl(int16_t, int32_t, const char*, uint8_t*, size_t, int64_t, uintptr_t, uintptr_t)
{
    return 0;
}

// An id given up is not handed out again at once: with 1 free and 2 held, the next device gets 3.
// This keeps a stale id from soon naming a different device.
TEST(NetworkDeviceRegistry, IdsMoveForwardAndSkipKeysInUse)
{
    CapturingLogger log;
    NetworkDeviceRegistry registry;
    EXPECT_EQ(registry.registerDevice("{\"name\":\"a\"}", unusedControl), 1);
    EXPECT_EQ(registry.registerDevice("{\"name\":\"b\"}", unusedControl), 2);
    EXPECT_EQ(registry.unregisterDevice(1), 0);
    EXPECT_EQ(registry.registerDevice("{\"name\":\"c\"}", unusedControl), 3);
    EXPECT_EQ(registry.unregisterDevice(77), 0);  // unknown ids are ignored
    // "b" and "c" remain; removing the unknown id 77 took nothing away.
    EXPECT_EQ(registry.size(), 2u);

    ConfigurationObjects::NetworkDeviceDescriptor descriptor;
    ASSERT_TRUE(registry.descriptor(3, descriptor));
    EXPECT_EQ(descriptor.deviceId, 3);  // the registry's id replaces the host's
    EXPECT_EQ(descriptor.name, "c");
    EXPECT_FALSE(registry.descriptor(1, descriptor));
    // The list is compared whole, so the removals and lookups above must add no debug line of
    // their own. It is checked before the second registry below starts logging.
    EXPECT_EQ(log.texts(ILogger::Level::debug, "Engine"),
              (std::vector<std::string>{"networkDeviceRegister returning an id of 1",
                                        "networkDeviceRegister returning an id of 2",
                                        "networkDeviceRegister returning an id of 3"}));

    // After 32767 the ids start again at 1, passing over those still held.
    NetworkDeviceRegistry wrapping;
    // Takes the ids up to one short of the largest int16_t value.
    for (int i = 1; i <= 32766; ++i) {
        ASSERT_EQ(wrapping.registerDevice("{}", unusedControl), i);
    }
    // Ids 1 and 2 stay registered, so the wrapped counter has two keys to pass over.
    for (int i = 3; i <= 32766; ++i) {
        wrapping.unregisterDevice(static_cast<int16_t>(i));
    }
    EXPECT_EQ(wrapping.registerDevice("{}", unusedControl), 32767);
    // The counter goes from 32767 back to 1, finds 1 and 2 held and settles on 3.
    EXPECT_EQ(wrapping.registerDevice("{}", unusedControl), 3);
}

// A result below zero is a refusal that must leave the registry empty; a positive one is the new
// id.
TEST(NetworkDeviceRegistry, DescriptorTable)
{
    struct Row
    {
        const char* text;  // null: a null pointer
        int32_t result;
        const char* name;
        const char* model;
    };
    // Refused are a null or empty text, broken JSON, text after the JSON value, and a known member
    // of the wrong type. Accepted with blank fields are an empty object and JSON that is no object
    // at all, such as 42 or an array, even one that holds an object with a name. Unknown members
    // are ignored.
    const std::vector<Row> rows = {
        {nullptr, -2, "", ""},
        {"", -2, "", ""},
        {"{not json", -2, "", ""},
        {"{\"name\":\"x\"} trailing", -2, "", ""},
        {"{\"name\":7}", -2, "", ""},
        {"{\"deviceId\":\"9\"}", -2, "", ""},
        {"{\"extra\":[]}", -2, "", ""},
        {"{}", 1, "", ""},
        {"[]", 1, "", ""},
        {"[{\"name\":\"ignored\"}]", 1, "", ""},
        {"42", 1, "", ""},
        {"{\"deviceId\":99,\"name\":\"Radio\",\"model\":\"M1\",\"unknown\":true}", 1, "Radio", "M1"},
    };
    for (const Row& row : rows) {
        // A fresh logger and registry for each row, so an accepted row gets id 1 again and a
        // refused row finds its own single error message.
        CapturingLogger log;
        NetworkDeviceRegistry registry;
        const int32_t result = registry.registerDevice(row.text, unusedControl);
        EXPECT_EQ(result, row.result) << (row.text ? row.text : "(null)");
        if (row.result < 0) {
            EXPECT_EQ(registry.size(), 0u);
            EXPECT_EQ(log.texts(ILogger::Level::error, "Engine"),
                      std::vector<std::string>{"cannot parse network device descriptor JSON configuration"});
            // A refused row has no id to look up.
            continue;
        }
        ConfigurationObjects::NetworkDeviceDescriptor descriptor;
        ASSERT_TRUE(registry.descriptor(static_cast<int16_t>(result), descriptor));
        EXPECT_EQ(descriptor.name, row.name);
        EXPECT_EQ(descriptor.model, row.model);
        // The last row asks for id 99 and still gets 1.
        EXPECT_EQ(descriptor.deviceId, result);
    }
}

// Devices 2 and 3 have the same name apart from case, and the lookups below use yet other
// spellings.
TEST(NetworkDeviceRegistry, NamesIgnoreCaseAndTheLowerIdWins)
{
    CapturingLogger log;
    NetworkDeviceRegistry registry;
    ASSERT_EQ(registry.registerDevice("{\"name\":\"\"}", unusedControl), 1);
    ASSERT_EQ(registry.registerDevice("{\"name\":\"Radio\"}", unusedControl), 2);
    ASSERT_EQ(registry.registerDevice("{\"name\":\"RADIO\"}", unusedControl), 3);
    EXPECT_TRUE(registry.hasDevice("radio"));
    EXPECT_FALSE(registry.hasDevice("radio2"));
    EXPECT_FALSE(registry.hasDevice(""));  // the unnamed device cannot be picked
    EXPECT_FALSE(registry.hasDevice(nullptr));

    RecordingReceiver receiver;
    // This goes through the general factory, which is handed the registry and must choose the
    // device over a UDP socket because the name is not empty.
    IDatagramSocketConnection* made =
        DatagramConnections::create("rAdIo", "g1", IDatagramSocketConnection::kSendPooledPackets, &receiver, 5,
                                    &registry);
    ASSERT_NE(made, nullptr);
    // The factory returns the interface; the cast both proves which kind was made and gives access
    // to deviceId().
    auto* transport = dynamic_cast<AppTransport*>(made);
    ASSERT_NE(transport, nullptr);
    EXPECT_EQ(transport->deviceId(), 2);
    EXPECT_STREQ(transport->logTag(), "dgs.g1");
    DatagramConnections::destroy(made);

    // With the lower id gone, the same name must now find device 3.
    registry.unregisterDevice(2);
    made = registry.createAppTransport("radio", "g2", 0, &receiver, 0);
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(dynamic_cast<AppTransport*>(made)->deviceId(), 3);
    DatagramConnections::destroy(made);

    // A name no device has gives null; the factory does not fall back to UDP.
    EXPECT_EQ(DatagramConnections::create("missing", "g3", 0, &receiver, 0, &registry), nullptr);
    // An empty name is a UDP connection, never a device.
    made = DatagramConnections::create("", "g4", 0, &receiver, 0, &registry);
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(dynamic_cast<AppTransport*>(made), nullptr);
    DatagramConnections::destroy(made);
}

// Registration from several threads while a group looks devices up: every
// registration gets its own id (the registry is one lock).
TEST(NetworkDeviceRegistry, ConcurrentRegistrationGivesDistinctIds)
{
    // Four threads register 200 devices each while a fifth looks the name up and creates
    // transports from it.
    NetworkDeviceRegistry registry;
    RecordingReceiver receiver;
    std::vector<std::thread> threads;
    std::mutex lock;
    std::vector<int32_t> ids;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                const int32_t id = registry.registerDevice("{\"name\":\"dev\"}", unusedControl);
                // This lock protects the test's own vector. It is taken after registerDevice
                // returns, so the registrations themselves can still overlap.
                std::lock_guard<std::mutex> hold(lock);
                ids.push_back(id);
            }
        });
    }
    threads.emplace_back([&] {
        for (int i = 0; i < 200; ++i) {
            // Early rounds may run before the first registration and get null, which delete
            // accepts.
            delete registry.createAppTransport("DEV", "g", 0, &receiver, 0);
        }
    });
    // The joins come before ids is read without its lock.
    for (std::thread& thread : threads) {
        thread.join();
    }
    std::sort(ids.begin(), ids.end());
    // Equal ids would be neighbours after the sort.
    EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());
    EXPECT_EQ(ids.size(), 800u);
    EXPECT_EQ(ids.front(), 1);
    // 800 distinct ids from 1 to 800 leave no gap, so no registration used up an id in vain.
    EXPECT_EQ(ids.back(), 800);
}

// A scripted device: records every call, answers reads from a queue of
// results (a datagram's bytes, or a bare length to claim).
struct ScriptedDevice
{
    // One call as the callback received it. The bytes are filled in for writes and stay empty for
    // the other operations.
    struct Call
    {
        int16_t id;
        int32_t operation;
        std::string parameters;
        size_t size;
        int64_t waitMs;
        std::string bytes;
    };
    // Guards calls and reads once a reader thread is running. The scripts are set while no reader
    // runs, so the tests assign them without it.
    std::mutex lock;
    std::vector<Call> calls;
    int32_t startResult = 0;
    std::vector<std::pair<int32_t, std::string>> reads;  // (claimed length, bytes written)
    // Atomic, so a test can poll it while the reader thread counts up.
    std::atomic<int> readCalls{0};
    // With nothing scripted: answer this at once (a failing device, or one
    // that ignores the wait), instead of a short wait and 0.
    std::optional<int32_t> answerAtOnce;

    // Reads are left out because their number depends on timing; starts, stops and writes follow
    // from what the test did and can be compared exactly. Takes the lock itself, so the caller
    // must not hold it.
    std::vector<int32_t> operations()
    {
        std::lock_guard<std::mutex> hold(lock);
        std::vector<int32_t> out;
        for (const Call& call : calls) {
            if (call.operation != kNetworkDeviceRead) {
                out.push_back(call.operation);
            }
        }
        return out;
    }
};

// The callback is a plain function with no argument that could carry an object, so the current
// device is found through this pointer.
ScriptedDevice* g_device = nullptr;

int32_t scriptedControl(int16_t id, int32_t operation, const char* parameters, uint8_t* buffer, size_t size,
                        int64_t waitMs, uintptr_t reserved1, uintptr_t reserved2)
{
    EXPECT_EQ(reserved1, 0u);
    EXPECT_EQ(reserved2, 0u);
    ScriptedDevice& device = *g_device;
    // A unique_lock, because the idle read below has to let go of it before sleeping.
    std::unique_lock<std::mutex> hold(device.lock);
    // The parameters are copied into a string, which requires a non-null text from the transport.
    ScriptedDevice::Call call{id, operation, parameters, size, waitMs, ""};
    if (operation == kNetworkDeviceWrite) {
        // Copied now, because the buffer belongs to the caller and may be reused after the return.
        call.bytes.assign(reinterpret_cast<const char*>(buffer), size);
    }
    device.calls.push_back(call);
    switch (operation) {
    case kNetworkDeviceStart:
        EXPECT_EQ(buffer, nullptr);
        return device.startResult;
    case kNetworkDeviceRead: {
        device.readCalls++;
        // Scripted reads are used up first; answerAtOnce decides what follows them.
        if (device.reads.empty() && device.answerAtOnce.has_value()) {
            return *device.answerAtOnce;
        }
        if (device.reads.empty()) {
            // Sleeping with the lock held would block a write from another thread and the test's
            // own look at the calls.
            hold.unlock();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            return 0;
        }
        auto [claimed, bytes] = device.reads.front();
        device.reads.erase(device.reads.begin());
        // Copies at most size bytes whatever length is claimed, so a script can claim 100000
        // without overrunning the reader's buffer.
        std::memcpy(buffer, bytes.data(), std::min(bytes.size(), size));
        return claimed;
    }
    // Stops and writes both end here; a write is answered with 0, not with the length written.
    default:
        return 0;
    }
}

// The fixture's members outlive the transports, which are locals of the test bodies, so a reader
// thread has ended before the device, logger or receiver goes away.
class AppTransportTest : public ::testing::Test
{
protected:
    void SetUp() override { g_device = &device; }
    // Runs after the test body, when its transport has been destroyed and no reader can still
    // follow the pointer.
    void TearDown() override { g_device = nullptr; }

    ScriptedDevice device;
    CapturingLogger log;
    RecordingReceiver receiver;
};

TEST_F(AppTransportTest, RefusedStartMakesNoThread)
{
    device.startResult = -1;
    AppTransport transport("g", 0, &receiver, 0, 7, scriptedControl);
    // The device answers -1 to the start call, which start() passes on as false.
    EXPECT_FALSE(transport.start());
    EXPECT_FALSE(transport.isRunning());
    EXPECT_EQ(device.operations(), std::vector<int32_t>{kNetworkDeviceStart});
    // Gives a reader thread that should not exist time to make itself seen by a read.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(device.readCalls.load(), 0);
    EXPECT_TRUE(receiver.events().empty());
    // Stopping what never ran does not call the device.
    EXPECT_TRUE(transport.stop());
    EXPECT_EQ(device.operations(), std::vector<int32_t>{kNetworkDeviceStart});
    // rfind with position 0 looks at the start of the text alone, so this is a prefix test on the
    // last message.
    EXPECT_EQ(log.texts(ILogger::Level::info, "AppTrans").back().rfind("stop() ", 0), 0u);
}

// The same transport is started and stopped three times, with both calls doubled, to show that it
// can run again and that the second call of a pair has no effect.
TEST_F(AppTransportTest, ConnectedAndDisconnectedOncePerStartAndStop)
{
    AppTransport transport("g", 0, &receiver, 9, 7, scriptedControl);
    for (int round = 0; round < 3; ++round) {
        ASSERT_TRUE(transport.start());
        EXPECT_TRUE(transport.start());  // already running: no second start call
        // The receiver's counts add up over the rounds, hence round + 1.
        ASSERT_TRUE(receiver.waitFor(Event::connected, static_cast<size_t>(round + 1)));
        // Makes sure that the call list checked at the end contains a read. The counter is not
        // reset, so later rounds pass straight through.
        ASSERT_TRUE(NetTest::eventually([&] { return device.readCalls.load() > 0; }));
        EXPECT_TRUE(transport.stop());
        EXPECT_TRUE(transport.stop());
    }
    EXPECT_EQ(receiver.events(), (std::vector<Event>{Event::connected, Event::disconnected, Event::connected,
                                                     Event::disconnected, Event::connected, Event::disconnected}));
    // Three pairs of start (0) and stop (1), although the test called both functions six times.
    EXPECT_EQ(device.operations(),
              (std::vector<int32_t>{0, 1, 0, 1, 0, 1}));
    // Taken after operations() has returned; that function locks the same mutex, which is not
    // recursive.
    std::lock_guard<std::mutex> hold(device.lock);
    for (const ScriptedDevice::Call& call : device.calls) {
        EXPECT_EQ(call.id, 7);
        EXPECT_EQ(call.parameters, "{}");
        if (call.operation == kNetworkDeviceRead) {
            // A read offers a 4096-byte buffer and lets the device wait up to 500 ms; starts and
            // stops carry neither a buffer size nor a wait.
            EXPECT_EQ(call.size, 4096u);
            EXPECT_EQ(call.waitMs, 500);
        } else {
            EXPECT_EQ(call.size, 0u);
            EXPECT_EQ(call.waitMs, 0);
        }
    }
}

TEST_F(AppTransportTest, DeliversDatagramsAndDropsOversizedReadResults)
{
    const std::string big(4096, 'B');
    // Seven reads of which three count: "one", a datagram that fills the buffer exactly, and
    // "two". The last one shows that the reader goes on after the four bad results.
    device.reads = {{3, "one"},
                    {4097, std::string(4096, 'x')},  // more than the buffer: dropped
                    {0, ""},
                    {-5, ""},
                    {100000, ""},
                    {4096, big},
                    {3, "two"}};
    receiver.refuseBuffers = false;
    AppTransport transport("g", 0, &receiver, 0, 1, scriptedControl);
    ASSERT_TRUE(transport.start());
    ASSERT_TRUE(receiver.waitForDatagrams(3));
    transport.stop();
    const auto datagrams = receiver.datagrams();
    ASSERT_EQ(datagrams.size(), 3u);
    EXPECT_EQ(datagrams[0].bytes, "one");
    EXPECT_EQ(datagrams[1].bytes, big);
    EXPECT_EQ(datagrams[2].bytes, "two");
    // The claims of 4097 and 100000. The results 0 and -5 are skipped without being counted here
    // or warned about.
    EXPECT_EQ(transport.oversizedDropped(), 2u);
    EXPECT_EQ(log.texts(ILogger::Level::warning, "AppTrans").size(), 2u);

    // readOnce applies the same rule.
    std::vector<int> returned;
    std::mutex returnedLock;
    auto* out = new NetTest::TestPacket(0, "", &returned, &returnedLock);
    // The reader has been stopped, so the script can be replaced without the lock and the two
    // calls below get these entries in order.
    device.reads = {{5000, ""}, {5, "hello"}};
    EXPECT_EQ(transport.readOnce(out, 20), 0);
    // A refused read must leave the packet empty, not with the claimed length of 5000.
    EXPECT_EQ(out->size(), 0u);
    EXPECT_EQ(transport.readOnce(out, 20), 5);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out->data()), out->size()), "hello");
    // The two drops from the reader and this one share a counter.
    EXPECT_EQ(transport.oversizedDropped(), 3u);
    {
        std::lock_guard<std::mutex> hold(device.lock);
        // readOnce hands its own wait of 20 to the device, not the reader thread's 500.
        EXPECT_EQ(device.calls.back().waitMs, 20);
    }
    out->releaseToPool();
}

// A device whose read fails, comes back empty, or claims a datagram larger
// than the buffer, at once: the reader reads again only after a pause, so it
// cannot spin on the device and burn a core, and a stop ends the pause
// instead of waiting it out.  The pause here is longer than any test may
// take.
TEST_F(AppTransportTest, ReadsThatBringNothingPauseTheReaderUntilStop)
{
    // Two failures, an empty read, a claim one byte over the buffer and one far over it.
    const std::vector<int32_t> answers = {-1, 0, -22, 4097, 100000};
    for (int32_t answer : answers) {
        SCOPED_TRACE(answer);
        device.answerAtOnce = answer;
        // Reset for each answer, so the wait below sees this transport's read and not an earlier
        // one's.
        device.readCalls = 0;
        AppTransport transport("g", 0, &receiver, 0, 7, scriptedControl);
        // Set before the start, so the very first read that brings nothing is already followed by
        // the long pause.
        transport.setReadBackoff(600000, 600000);
        ASSERT_TRUE(transport.start());
        ASSERT_TRUE(NetTest::eventually([&] { return device.readCalls.load() > 0; }));
        EXPECT_TRUE(transport.stop());
        EXPECT_FALSE(transport.isRunning());
        // Exactly one: the reader did not read again while pausing, nor once more when the stop
        // woke it.
        EXPECT_EQ(device.readCalls.load(), 1);
    }
    // The receiver is shared by the five runs, so their events add up to five pairs.
    std::vector<Event> expected;
    for (size_t i = 0; i < answers.size(); ++i) {
        expected.insert(expected.end(), {Event::connected, Event::disconnected});
    }
    EXPECT_EQ(receiver.events(), expected);
    EXPECT_TRUE(receiver.datagrams().empty());
}

TEST_F(AppTransportTest, SendWritesAtOnceEvenWhenStoppedAndQueueIsAlwaysEmpty)
{
    NetTest::PacketFactory packets;
    AppTransport transport("g", 0, &receiver, 0, 4, scriptedControl);
    transport.sendPacket(packets.make("before start"));
    // A null packet is ignored: the list of writes below has no entry for it.
    transport.sendPacket(nullptr);
    EXPECT_TRUE(transport.isQueueEmpty());
    ASSERT_TRUE(transport.start());
    transport.sendPacket(packets.make("running"));
    EXPECT_TRUE(transport.isQueueEmpty());
    transport.stop();
    // Both packets went back, in the order they were sent, including the one sent before the
    // start.
    EXPECT_EQ(packets.returned(), (std::vector<int>{0, 1}));
    std::vector<std::string> written;
    {
        std::lock_guard<std::mutex> hold(device.lock);
        for (const ScriptedDevice::Call& call : device.calls) {
            if (call.operation == kNetworkDeviceWrite) {
                written.push_back(call.bytes);
                // A write does not ask the device to wait.
                EXPECT_EQ(call.waitMs, 0);
            }
        }
    }
    EXPECT_EQ(written, (std::vector<std::string>{"before start", "running"}));
    // Buffers are not carried over a device; the caller keeps its reference.
    BufferPool pool;
    ReferencedBuffer* buffer = pool.allocate(reinterpret_cast<const uint8_t*>("x"), 1);
    transport.sendBuffer(buffer);
    // Still the one reference from allocate, so the transport neither kept nor released the
    // buffer, and the release below belongs to the test.
    EXPECT_EQ(buffer->getReferenceCount(), 1);
    buffer->release();
}

// A device whose callback wraps a real UDP socket, exchanging datagrams with
// a python3 echo peer.
int g_udpSocket = -1;

// Translates the device operations into socket calls on g_udpSocket. The socket is connected, so
// send needs no address.
int32_t udpControl(int16_t, int32_t operation, const char*, uint8_t* buffer, size_t size, int64_t waitMs, uintptr_t,
                   uintptr_t)
{
    switch (operation) {
    case kNetworkDeviceStart:
        // Refuses the start while the test has not opened a socket.
        return g_udpSocket >= 0 ? 0 : -1;
    case kNetworkDeviceWrite:
        return static_cast<int32_t>(::send(g_udpSocket, buffer, size, 0));
    case kNetworkDeviceRead: {
        pollfd p{g_udpSocket, POLLIN, 0};
        // A timeout (0) and a poll error (below 0) both count as a read that brought nothing.
        if (::poll(&p, 1, static_cast<int>(waitMs)) <= 0) {
            return 0;
        }
        // recv gives the datagram's length, or -1 on an error, which the reader treats as a failed
        // read.
        return static_cast<int32_t>(::recv(g_udpSocket, buffer, size, 0));
    }
    // A stop leaves the socket open; the test that opened it closes it.
    default:
        return 0;
    }
}

// Sends through a registered device to a separate process and compares what comes back by content
// and order.
TEST(AppTransportPeers, ExchangesDatagramsWithPythonPeer)
{
    CORVEL_REQUIRE_PROGRAM("python3");
    // The peer echoes each datagram reversed, five times, then exits.
    const std::string script =
        "import socket\n"
        "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
        "s.bind(('127.0.0.1', 0))\n"
        "s.settimeout(20)\n"
        "print(s.getsockname()[1], flush=True)\n"
        "for _ in range(5):\n"
        "    data, source = s.recvfrom(65536)\n"
        "    s.sendto(data[::-1], source)\n";
    TestSupport::TempDir folder;
    TestSupport::writeFile(folder.file("echo.py"), script);
    // The pipe carries the peer's standard output, whose first line is the port the system chose
    // for it.
    FILE* peer = ::popen((TestSupport::python3() + " '" + folder.file("echo.py") + "'").c_str(), "r");
    ASSERT_NE(peer, nullptr);
    int port = 0;
    // Blocks until the peer has printed its port, which it does after bind, so no datagram can be
    // sent before its socket exists.
    ASSERT_EQ(std::fscanf(peer, "%d", &port), 1);

    g_udpSocket = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Connecting fixes the destination for send and makes the kernel deliver datagrams from the
    // peer alone.
    ASSERT_EQ(::connect(g_udpSocket, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);

    CapturingLogger log;
    NetworkDeviceRegistry registry;
    ASSERT_EQ(registry.registerDevice("{\"name\":\"Tunnel\"}", udpControl), 1);
    RecordingReceiver receiver;
    IDatagramSocketConnection* transport = registry.createAppTransport("tunnel", "grp", 0, &receiver, 3);
    ASSERT_NE(transport, nullptr);
    ASSERT_TRUE(transport->start());
    NetTest::PacketFactory packets;
    // Five payloads, as many as the peer answers before it exits; the 1400-byte one is close to a
    // full Ethernet packet.
    const std::vector<std::string> sent = {"alpha", "bravo", "charlie", std::string(1400, 'z'), "echo"};
    for (const std::string& payload : sent) {
        transport->sendPacket(packets.make(payload));
    }
    // Waits for the echoes first, since destroying the transport ends its reader and would lose
    // those still on the way.
    ASSERT_TRUE(receiver.waitForDatagrams(sent.size()));
    // Destroying a running transport also stops it; the single disconnected event below comes from
    // here.
    DatagramConnections::destroy(transport);
    std::vector<std::string> got;
    for (const auto& datagram : receiver.datagrams()) {
        got.push_back(datagram.bytes);
        // The context given to createAppTransport comes back with each datagram.
        EXPECT_EQ(datagram.context, 3);
    }
    std::vector<std::string> expected;
    for (const std::string& payload : sent) {
        // Built from reverse iterators, as the peer sends "alpha" back as "ahpla". An unreversed
        // echo would therefore fail.
        expected.emplace_back(payload.rbegin(), payload.rend());
    }
    EXPECT_EQ(got, expected);
    EXPECT_EQ(receiver.count(Event::connected), 1u);
    EXPECT_EQ(receiver.count(Event::disconnected), 1u);
    // pclose waits for the peer to exit. Status 0 means it got its five datagrams and did not end
    // in a timeout exception.
    EXPECT_EQ(::pclose(peer), 0);
    ::close(g_udpSocket);
    // Back to the value that makes udpControl refuse a start, because the descriptor number may
    // now be reused for something else.
    g_udpSocket = -1;
    // The reader thread carried its name.
    bool named = false;
    for (const auto& line : log.lines()) {
        named = named || line.text.find("starting reader") != std::string::npos;
    }
    EXPECT_TRUE(named);
}

} // namespace
