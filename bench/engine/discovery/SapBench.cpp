// The SAP/SDP advert codec's two costs, each beside the floor measured in the
// same run:
//
// 1. Reading one advert (three groups, as another engine sends it): the
//    header checks, the SHA-256 digest check and the group lines, against a
//    bare recvfrom loop taking datagrams of the same size over loopback (what
//    any reader pays to get the bytes at all).  A sender on a core of its
//    own keeps the socket full.
// 2. Building the adverts of 100 due groups (spread over complete packets,
//    each with its digest and CRC), against SHA-256 alone over the same
//    bodies packet by packet.
//
// Usage: bench_sap [runs (default 5)]

#include "bench/common/PinnedTiming.hpp"
#include "crypto/Digests.hpp"
#include "engine/discovery/SapAdvert.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace
{

using PinnedTiming::Figures;

// Loopback UDP port that recvfromRun binds and its sender thread aims at. The reader run needs no
// port, as it works from memory.
constexpr int kPort = 41975;
// Adverts or datagrams handled per run. Both runs pass it to timeRun as the operation count, so
// their figures are per advert and can be compared.
constexpr int kAdverts = 20000;

std::vector<uint8_t> sampleAdvert()
{
    const std::vector<std::string> lines = {
        Sap::groupLine({"{3f2a1b0c-9d8e-4f7a-b6c5-d4e3f2a1b0c9}", 1, "239.192.1.10", 21000, "239.192.1.10", 21000}),
        Sap::groupLine({"{7e6d5c4b-3a29-4180-9f8e-7d6c5b4a3928}", 2, "239.192.1.11", 21002, "239.192.1.12", 21004}),
        Sap::groupLine({"{0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d}", 3, "239.192.1.13", 21006, "239.192.1.13", 21006}),
    };
    // The advert has to carry a digest line, since readerRun counts only adverts whose body
    // readBody accepts with a digester.
    Crypto::Digester digester;
    return Sap::buildAdvert(lines, {"{c0ffee00-1234-4abc-9def-0123456789ab}", "Corvel Engine 1.0", "224.2.127.254",
                                    Sap::kDefaultAdvertConstant},
                            &digester);
}

// Reads the same in-memory packet kAdverts times without touching a socket, so the figure is the
// cost of reading alone. The digester and the advert are set up once, outside the timed lambda,
// and reused by each pass.
Figures readerRun(const std::vector<uint8_t>& packet)
{
    Crypto::Digester digester;
    Sap::Advert advert;
    size_t groups = 0;
    Figures figures = PinnedTiming::timeRun(
        [&] {
            for (int i = 0; i < kAdverts; ++i) {
                if (Sap::checkHeader(packet) == Sap::HeaderVerdict::accepted &&
                    Sap::readBody(packet, Sap::kDefaultAdvertConstant, &digester, advert) ==
                        Sap::BodyVerdict::accepted) {
                    // Adding up the groups makes the outcome of each read count, so the work can't
                    // be dropped as unused.
                    groups += advert.groups.size();
                }
            }
        },
        kAdverts);
    figures.counted = groups;
    return figures;
}

// kAdverts datagrams of the packet's size through a bare recvfrom loop while
// a pinned sender keeps the socket full.
Figures recvfromRun(const std::vector<uint8_t>& packet, int senderCpu)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    // Asks for 1 MiB of receive buffer, so that datagrams queue up and the reader seldom waits.
    // The kernel may grant less.
    const int bytes = 1 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof(bytes));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(kPort);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The bind comes before the sender starts, so its datagrams have a socket to land in. A failed
    // bind returns default figures while there is still no thread to join.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(fd);
        return {};
    }
    // Relaxed loads are enough in the sender, because the flag only ends its loop and publishes no
    // other data.
    std::atomic<bool> stop{false};
    // The lambda holds references to the packet, the address and the flag, so the thread has to be
    // joined before this function returns.
    std::thread sender([&] {
        // On Linux a new thread inherits its creator's CPU affinity, so without its own pin the
        // sender would share the reader's core.
        PinnedTiming::pinThreadToCpu(senderCpu);
        const int out = ::socket(AF_INET, SOCK_DGRAM, 0);
        while (!stop.load(std::memory_order_relaxed)) {
            ::sendto(out, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        }
        ::close(out);
    });
    std::vector<uint8_t> buffer(4096);
    uint64_t received = 0;
    Figures figures = PinnedTiming::timeRun(
        [&] {
            sockaddr_storage from{};
            // Counts datagrams that arrived, not those sent. What the full socket drops costs
            // nothing here, and the loop ends at exactly kAdverts received.
            while (received < kAdverts) {
                // recvfrom overwrites the length with the size of the sender's address, so it is
                // set again before each call.
                socklen_t length = sizeof(from);
                if (::recvfrom(fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &length) > 0) {
                    ++received;
                }
            }
        },
        kAdverts);
    // Stopping comes after the timed part, so ending the thread isn't measured.
    stop = true;
    sender.join();
    ::close(fd);
    figures.counted = received;
    return figures;
}

} // namespace

int main(int argc, char** argv)
{
    const int runs = argc > 1 ? std::atoi(argv[1]) : 5;
    const int readerCpu = PinnedTiming::coreFor(0);
    const int senderCpu = PinnedTiming::coreFor(1);
    PinnedTiming::pinThreadToCpu(readerCpu);
    PinnedTiming::printLoadAverage("before");

    const std::vector<uint8_t> packet = sampleAdvert();
    std::printf("reading adverts of 3 groups (%zu bytes), reader on CPU %d, sender on CPU %d; best of %d runs of %d\n",
                packet.size(), readerCpu, senderCpu, runs, kAdverts);
    // Results come back in the order of the lambdas: index 0 is the reader, index 1 the bare loop.
    const std::vector<Figures> reading = PinnedTiming::bestOfInterleaved(
        runs, {[&] { return readerRun(packet); }, [&] { return recvfromRun(packet, senderCpu); }});
    // Nanoseconds per advert turned into a rate: 2000 ns gives 500000 adverts/s.
    std::printf("  %-40s %10.0f adverts/s wall  %10.0f /CPU-s\n", "reader (header, digest, lines)",
                1e9 / reading[0].wallNs, 1e9 / reading[0].cpuNs);
    std::printf("  %-40s %10.0f datagrams/s wall  %10.0f /CPU-s\n", "bare recvfrom loop", 1e9 / reading[1].wallNs,
                1e9 / reading[1].cpuNs);
    PinnedTiming::printRatio("reader over recvfrom, per advert", reading[0], reading[1]);

    std::vector<std::string> lines;
    for (int i = 0; i < 100; ++i) {
        char id[64];
        std::snprintf(id, sizeof(id), "{%08x-9d8e-4f7a-b6c5-d4e3f2a1b0c9}", 0x10000000u + static_cast<unsigned>(i));
        lines.push_back(Sap::groupLine({id, 1 + i % 3, "239.192.2." + std::to_string(i), 30000 + 2 * i,
                                        "239.192.3." + std::to_string(i), 30001 + 2 * i}));
    }
    const Sap::AdvertTrailer trailer{"{c0ffee00-1234-4abc-9def-0123456789ab}", "Corvel Engine 1.0", "224.2.127.254",
                                     Sap::kDefaultAdvertConstant};
    Crypto::Digester digester;
    // Built once outside the timing, to supply the packet count and the bodies for the reference.
    const auto built = Sap::buildAdverts(lines, trailer, Sap::kMaxAdvertBytes, &digester);
    // The reference digests what the builder digests: each packet's body
    // without its digest line, after the constant.
    std::vector<std::string> bodies;
    size_t bodyBytes = 0;
    for (const auto& p : built) {
        std::string body(Sap::bodyText(p));
        // Cuts the digest line off the end: its prefix, 64 hex digits and a two-character line
        // end. This holds only while that line is the last one in the body.
        body.resize(body.size() - (Sap::kDigestPrefix.size() + 64 + 2));
        bodyBytes += body.size();
        bodies.push_back(std::move(body));
    }
    constexpr int kBuilds = 500;
    // Collects something from each build and digest and is printed at the end, which keeps the
    // timed work from being optimised away.
    size_t sink = 0;
    const std::vector<Figures> building = PinnedTiming::bestOfInterleaved(
        runs, {[&] {
                   return PinnedTiming::timeRun(
                       [&] {
                           for (int i = 0; i < kBuilds; ++i) {
                               sink += Sap::buildAdverts(lines, trailer, Sap::kMaxAdvertBytes, &digester).size();
                           }
                       },
                       kBuilds);
               },
               [&] {
                   return PinnedTiming::timeRun(
                       [&] {
                           for (int i = 0; i < kBuilds; ++i) {
                               for (const std::string& body : bodies) {
                                   // Each packet has its own digest, so the hash restarts for each
                                   // body and takes the constant first.
                                   digester.initialize();
                                   digester.update(Sap::kDefaultAdvertConstant.data(),
                                                   Sap::kDefaultAdvertConstant.size());
                                   digester.update(body.data(), body.size());
                                   digester.finalize();
                                   // Fetching the hex text puts that conversion into the reference
                                   // as well.
                                   sink += digester.getHexDigest()[0];
                               }
                           }
                       },
                       kBuilds);
               }});
    std::printf("building the adverts of 100 groups (%zu packets, %zu body bytes); best of %d runs of %d (sink %zu)\n",
                built.size(), bodyBytes, runs, kBuilds, sink);
    std::printf("  %-40s %10.0f ns wall  %10.0f ns CPU per 100 groups\n", "builder", building[0].wallNs,
                building[0].cpuNs);
    std::printf("  %-40s %10.0f ns wall  %10.0f ns CPU\n", "SHA-256 of the same bytes", building[1].wallNs,
                building[1].cpuNs);
    PinnedTiming::printRatio("builder over SHA-256 alone", building[0], building[1]);
    PinnedTiming::printLoadAverage("after");
    return 0;
}
