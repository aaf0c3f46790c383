// The bare reference of the streams benchmark: one thread, one socket per
// multicast group, epoll for readiness, recvmmsg for the datagrams, and each
// RTP payload decoded to 16-bit PCM (a G.711 mu-law table, or libopus with a
// decoder per stream).  No jitter buffer, no mixing: the least a receiver of
// these streams can do.
//
// Usage: bare_streams_receiver pcmu|opus ADDRESS:PORT...
// Prints "READY" once every socket has joined its group, then runs till
// its standard input closes, and prints the datagrams and samples it saw.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <opus.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace
{

// Receives RTP streams from multicast groups and decodes them as they arrive, keeping only running
// totals. joinedSocket turns each ADDRESS:PORT argument into a non-blocking socket, and main
// registers it with epoll under its position in the socket list. That position also picks the
// stream's decoder. When a socket is readable, main drains it in batches, rtpPayload finds the
// payload in each datagram, and the payload becomes PCM in one buffer shared by all streams,
// overwritten by each datagram.
constexpr int kBatch = 32;
// Size of one receive slot; a longer datagram is cut to it, so msg_len stays within the slot.
constexpr size_t kDatagramBytes = 1500;
// 120 ms at 48 kHz, the longest an Opus packet can last.
constexpr int kMaxOpusSamples = 5760;

int16_t ulawToLinear(uint8_t u)
{
    // Mu-law bytes travel inverted. 0xFF becomes 0x00, so t is 0x84 and the result 0; 0x00 becomes
    // 0xFF, so t is (120 + 132) << 7 = 32256 and the result 132 - 32256 = -32124.
    u = static_cast<uint8_t>(~u);
    int t = ((u & 0x0F) << 3) + 0x84;
    t <<= (u & 0x70) >> 4;
    return static_cast<int16_t>((u & 0x80) != 0 ? 0x84 - t : t - 0x84);
}

// Returns a descriptor the caller must close, or -1 when the colon is missing or the bind or join
// fails.
int joinedSocket(const std::string& spec)
{
    const size_t colon = spec.rfind(':');
    if (colon == std::string::npos) {
        return -1;
    }
    const std::string address = spec.substr(0, colon);
    const int port = std::stoi(spec.substr(colon + 1));
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    // Binding to the group address rather than to any address keeps out datagrams for other groups
    // on the same port.
    sockaddr_in bindTo{};
    bindTo.sin_family = AF_INET;
    bindTo.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, address.c_str(), &bindTo.sin_addr);
    ip_mreq membership{};
    membership.imr_multiaddr = bindTo.sin_addr;
    // Joins on the loopback interface, so the sender has to send the streams there.
    membership.imr_interface.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&bindTo), sizeof(bindTo)) != 0 ||
        ::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof(membership)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The RTP payload of a datagram, or an empty span for anything else.
bool rtpPayload(const uint8_t* data, size_t length, const uint8_t** payload, size_t* payloadLength)
{
    if (length < 12 || (data[0] >> 6) != 2) {
        return false;
    }
    // The low four bits count 4-byte contributing sources after the fixed 12-byte header.
    size_t offset = 12 + 4 * static_cast<size_t>(data[0] & 0x0F);
    if ((data[0] & 0x10) != 0) {
        if (length < offset + 4) {
            return false;
        }
        // The extension's length field counts 32-bit words after its own 4 bytes: first byte 0x90
        // with a length of 1 gives 12 + 4 + 4 = 20.
        offset += 4 + 4 * static_cast<size_t>((data[offset + 2] << 8) | data[offset + 3]);
    }
    // An offset equal to the length passes and gives an empty payload.
    if (offset > length) {
        return false;
    }
    *payload = data + offset;
    *payloadLength = length - offset;
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s pcmu|opus ADDRESS:PORT...\n", argv[0]);
        return 2;
    }
    const bool opus = std::strcmp(argv[1], "opus") == 0;
    const int epoll = ::epoll_create1(0);
    std::vector<int> sockets;
    std::vector<OpusDecoder*> decoders;
    for (int i = 2; i < argc; ++i) {
        const int fd = joinedSocket(argv[i]);
        if (fd < 0) {
            std::fprintf(stderr, "cannot join %s\n", argv[i]);
            return 2;
        }
        epoll_event event{};
        event.events = EPOLLIN;
        // Taken before the push_back below, so it is the index this socket is about to get.
        event.data.u32 = static_cast<uint32_t>(sockets.size());
        ::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event);
        sockets.push_back(fd);
        int error = 0;
        // A null entry is pushed for pcmu too, which keeps both lists the same length.
        decoders.push_back(opus ? opus_decoder_create(48000, 1, &error) : nullptr);
    }
    // Standard input's end is the stop signal.
    epoll_event stdinEvent{};
    stdinEvent.events = EPOLLIN;
    // A value no socket index reaches, so the loop can tell standard input apart.
    stdinEvent.data.u32 = UINT32_MAX;
    ::epoll_ctl(epoll, EPOLL_CTL_ADD, 0, &stdinEvent);
    std::printf("READY\n");
    // Stdout into a pipe is fully buffered; without the flush a waiting parent would not see the
    // line until exit.
    std::fflush(stdout);

    std::vector<uint8_t> storage(kBatch * kDatagramBytes);
    mmsghdr messages[kBatch];
    iovec vectors[kBatch];
    std::vector<int16_t> pcm(kMaxOpusSamples);
    uint64_t datagrams = 0;
    uint64_t samples = 0;
    int64_t checksum = 0;
    bool running = true;
    while (running) {
        epoll_event ready[16];
        // A failed wait returns -1, which skips the loop below and waits again. Epoll is
        // level-triggered here, so sockets beyond the 16 slots are reported by a later call.
        const int count = ::epoll_wait(epoll, ready, 16, -1);
        for (int e = 0; e < count; ++e) {
            const uint32_t index = ready[e].data.u32;
            if (index == UINT32_MAX) {
                running = false;
                // Sockets later in this same batch of events are still drained before the outer
                // loop ends.
                continue;
            }
            for (;;) {
                for (int m = 0; m < kBatch; ++m) {
                    vectors[m].iov_base = storage.data() + m * kDatagramBytes;
                    vectors[m].iov_len = kDatagramBytes;
                    // The kernel writes into these headers on each call, so they are rebuilt
                    // before every batch.
                    std::memset(&messages[m].msg_hdr, 0, sizeof(messages[m].msg_hdr));
                    messages[m].msg_hdr.msg_iov = &vectors[m];
                    messages[m].msg_hdr.msg_iovlen = 1;
                }
                const int got = ::recvmmsg(sockets[index], messages, kBatch, MSG_DONTWAIT, nullptr);
                // An empty socket gives -1 because of MSG_DONTWAIT, which ends the drain.
                if (got <= 0) {
                    break;
                }
                for (int m = 0; m < got; ++m) {
                    const uint8_t* payload = nullptr;
                    size_t length = 0;
                    if (!rtpPayload(storage.data() + m * kDatagramBytes, messages[m].msg_len, &payload, &length)) {
                        continue;
                    }
                    ++datagrams;
                    int decoded = 0;
                    if (opus) {
                        decoded = opus_decode(decoders[index], payload, static_cast<opus_int32>(length), pcm.data(),
                                              kMaxOpusSamples, 0);
                    } else {
                        decoded = static_cast<int>(std::min(length, pcm.size()));
                        for (int s = 0; s < decoded; ++s) {
                            pcm[static_cast<size_t>(s)] = ulawToLinear(payload[s]);
                        }
                    }
                    // opus_decode reports errors as negative values; such a datagram is counted,
                    // but adds no samples.
                    if (decoded > 0) {
                        samples += static_cast<uint64_t>(decoded);
                        // Using a decoded sample in printed output keeps the decoding from being
                        // optimised away.
                        checksum += pcm[static_cast<size_t>(decoded) / 2];
                    }
                }
            }
        }
    }
    std::printf("datagrams %llu samples %llu checksum %lld\n", static_cast<unsigned long long>(datagrams),
                static_cast<unsigned long long>(samples), static_cast<long long>(checksum));
    for (OpusDecoder* decoder : decoders) {
        if (decoder != nullptr) {
            opus_decoder_destroy(decoder);
        }
    }
    for (int fd : sockets) {
        ::close(fd);
    }
    ::close(epoll);
    return 0;
}
