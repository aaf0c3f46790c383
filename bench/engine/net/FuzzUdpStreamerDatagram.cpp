// Feeds arbitrary datagrams to the shared-key UDP streamer's receive checks,
// in clear form and under each cipher (full IVs and an IV pool).  The first
// byte picks the form; the rest is the datagram.  Whatever arrives, a
// delivered payload must be the datagram's (or its plaintext's) tail after
// the header, never longer than what came in.
#include "bench/fuzz/FuzzChecks.hpp"
#include "engine/net/IPacketReceiver.hpp"
#include "engine/net/SharedKeyUdpStreamer.hpp"
#include "runtime/BufferPool.hpp"
#include "runtime/ReferencedBuffer.hpp"

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace
{
using FuzzChecks::check;

class Receiver final : public IPacketReceiver
{
public:
    void onPacketReceiverConnected(intptr_t) override {}
    void onPacketReceiverConnectFailed(intptr_t) override {}
    void onPacketReceiverDisconnected(intptr_t) override {}
    void onPacketReceived(intptr_t, ReferencedBuffer* buffer) override
    {
        lastSize = buffer->size();
        check(buffer->metadata().length() == sizeof(sockaddr_storage));
        buffer->release();
        ++delivered;
    }
    ReferencedBuffer* allocateReceiveBuffer(intptr_t, const uint8_t* data, size_t length) override
    {
        return pool.allocate(data, length);
    }
    BufferPool pool;
    uint64_t lastSize = 0;
    uint64_t delivered = 0;
};

struct Form
{
    uint32_t cryptoType;
    uint16_t ivBytes;
    const char* password;
};
// The seeds under bench/fuzz/corpus/udp_streamer_datagram use these keys.
const Form kForms[] = {{0, 0, ""}, {1, 0, "00112233445566778899aabbccddeeff"},
                       {2, 64, "00112233445566778899aabbccddeeff"}, {3, 0, "00112233445566778899aabbccddeeff"}};
constexpr uint64_t kSession = 0x0102030405060708ull;

struct Streamers
{
    Streamers()
    {
        for (const Form& form : kForms) {
            auto streamer = std::make_unique<SharedKeyUdpStreamer>("fuzz", &receiver, 0);
            streamer->_sessionId = kSession;
            streamer->_cryptoType = form.cryptoType;
            streamer->_streamingPwd = form.password;
            streamer->_ivBytes = form.ivBytes;
            std::string failure;
            check(form.password[0] == 0 || streamer->prepareCrypto(failure));
            all.push_back(std::move(streamer));
        }
    }
    Receiver receiver;
    std::vector<std::unique_ptr<SharedKeyUdpStreamer>> all;
};
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Streamers* streamers = new Streamers;
    if (size < 1) {
        return 0;
    }
    const size_t form = data[0] % streamers->all.size();
    std::vector<uint8_t> datagram(data + 1, data + size);
    const sockaddr_storage source{};
    const uint64_t before = streamers->receiver.delivered;
    streamers->all[form]->processDatagram(datagram.data(), datagram.size(), source);
    if (streamers->receiver.delivered != before) {
        if (form == 0) {
            check(datagram.size() >= SharedKeyUdpStreamer::kClearHeaderBytes);
            check(streamers->receiver.lastSize == datagram.size() - SharedKeyUdpStreamer::kClearHeaderBytes);
        } else {
            check(streamers->receiver.lastSize + SharedKeyUdpStreamer::kInnerHeaderBytes <= datagram.size());
        }
    }
    return 0;
}
