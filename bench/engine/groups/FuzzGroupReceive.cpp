// The group receive path as the engine composes it: datagrams into joined
// groups, through decryption, the TX-begin rewrite, blobs, telephone events,
// RTCP, the talkers' inbound processors (decoded at arrival) and, in a
// presence group, the descriptor step.  Three groups are made once per
// process: a clear audio group, an encrypted one (the harness encrypts each
// datagram with the group's password first, so the bytes after decryption
// are the fuzzer's) and a presence group.  Each input ends by leaving and
// rejoining the groups it reached, so its outcome does not hang on the inputs
// before it.
//
// Input: records of [selector][length low][length high][length bytes]; the
// selector's low two bits pick the group (0 clear, 1 encrypted, 2 presence,
// 3 clear again), bit 2 the RTCP channel.  Whatever the bytes, nothing
// reads outside them and every talker a group holds was made by a datagram.
#include "bench/engine/groups/GroupBenchSupport.hpp"
#include "bench/fuzz/FuzzChecks.hpp"
#include "engine/groups/GroupCrypto.hpp"
#include "engine/groups/GroupWire.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace
{
using FuzzChecks::check;

constexpr const char* kPassword = "00:11:22:33:44:55:66:77:88:99:aa:bb:cc:dd:ee:ff";
constexpr size_t kMaxDatagram = 1500;

class FuzzGroup : public Group
{
public:
    using Group::processRxPacket;
};

struct Rig
{
    Rig()
    {
        const ConfigurationObjects::Group base = benchGroupConfig(services, 0);
        ConfigurationObjects::Group clear = base;
        clear.rfc4733RtpPayloadId = 101;
        ConfigurationObjects::Group encrypted = clear;
        encrypted.cryptoPassword = kPassword;
        ConfigurationObjects::Group presence = base;
        presence.type = ConfigurationObjects::Group::gtPresence;
        const ConfigurationObjects::Group* configs[] = {&clear, &encrypted, &presence};
        for (size_t i = 0; i < 3; ++i) {
            auto* group = new FuzzGroup();
            group->addRef();
            group->setEngine(nullptr, &services);
            group->setTaskExecutor(&services.queue);
            group->setId(configs[i]->id);
            int32_t code = 0;
            bool configured = false;
            services.queue.submitAndWait("configure", [&] { configured = group->configure(*configs[i], code); });
            check(configured);
            groups[i] = group;
        }
        // Joining opens the transports, whose connection the group takes in
        // a task of its own: each input's datagrams follow in the next task,
        // and each input leaves and joins again what it reached.
        services.queue.submitAndWait("join", [&] {
            for (FuzzGroup* group : groups) {
                group->join();
            }
        });
        const char* failure = nullptr;
        check(sender.setPassword(kPassword, false, "", "", failure) && sender.encryptor != nullptr);
        sealed.resize(kMaxDatagram + Crypto::kTransformOverheadBytes);
    }

    BenchServices services;
    FuzzGroup* groups[3] = {};
    GroupCrypto sender;
    std::vector<uint8_t> sealed;
};

Rig& rig()
{
    static Rig* kept = new Rig();
    return *kept;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Rig& r = rig();
    r.services.queue.submitAndWait("fuzz", [&] {
        bool used[3] = {};
        size_t datagrams = 0;
        size_t at = 0;
        while (at + 3 <= size) {
            const uint8_t selector = data[at];
            const size_t length = std::min<size_t>({size_t{data[at + 1]} | (size_t{data[at + 2]} << 8),
                                                    size - at - 3, kMaxDatagram});
            const uint8_t* datagram = data + at + 3;
            at += 3 + length;
            const size_t which = (selector & 3u) == 3 ? 0 : selector & 3u;
            const uint8_t* bytes = datagram;
            size_t count = length;
            if (which == 1 && length > 0) {
                count = r.sender.encryptor->transform(datagram, length, 0, r.sealed.data());
                check(count > 0 && count <= r.sealed.size());
                bytes = r.sealed.data();
            }
            // The intake drops these before the receive task sees them.
            if (count == 0 || GroupWire::isRangerPacket(bytes, count)) {
                continue;
            }
            ReferencedBuffer* buffer = r.services.allocateInboundPacketBuffer(bytes, count);
            if (buffer == nullptr) {
                continue;
            }
            r.groups[which]->processRxPacket((selector & 4u) != 0 ? 1 : 0, buffer);
            used[which] = true;
            buffer->release();
            ++datagrams;
        }
        check(r.groups[0]->activeTalkerCount() + r.groups[1]->activeTalkerCount() <= datagrams);
        for (size_t i = 0; i < 3; ++i) {
            if (used[i]) {
                r.groups[i]->leave(false);
                check(r.groups[i]->activeTalkerCount() == 0);
                r.groups[i]->join();
            }
        }
    });
    // The rejoined groups take their connections in tasks of their own:
    // letting them run before the input ends keeps each input's allocations
    // matched by its frees, so libFuzzer does not take every input for a
    // leak and stop the process to scan it.
    r.services.queue.submitAndWait("settle", [&] {
        for (const FuzzGroup* group : r.groups) {
            check(group->isJoined());
        }
    });
    return 0;
}
