#pragma once

// What the flood tests of the groups share: a voice datagram to flood with,
// and a way to hold the main queue while datagrams pile up behind it.

#include "runtime/TaskExecutor.hpp"
#include "tests/engine/groups/WireBytes.hpp"

#include <future>

namespace GroupTest
{

// 20 ms of PCMU from ssrc.
inline WireBytes::Bytes floodPcmu(uint32_t ssrc, uint16_t seq)
{
    WireBytes::Bytes b{0x80, 0};
    WireBytes::put16(b, seq);
    WireBytes::put32(b, 160u * seq);
    WireBytes::put32(b, ssrc);
    for (size_t i = 0; i < 160; ++i) {
        b.push_back(static_cast<uint8_t>(0x80 + (i % 16)));
    }
    return b;
}

// The two floods every flood test runs: a talker the group has never seen
// in each datagram, and three talkers taking turns.
struct FloodCase
{
    const char* name;
    uint32_t (*ssrcOf)(uint32_t i);
};
inline constexpr FloodCase kFloodCases[] = {
    {"a new SSRC on every datagram", [](uint32_t i) { return 0x10000 + i; }},
    {"three interleaved SSRCs", [](uint32_t i) { return 0x20000 + i % 3; }},
};

// Holds the queue until the returned promise is set.
inline std::promise<void> blockQueue(TaskExecutor& queue)
{
    std::promise<void> release;
    auto gate = release.get_future().share();
    std::promise<void> entered;
    auto inside = entered.get_future();
    queue.submit("block", [gate, &entered] {
        entered.set_value();
        gate.wait();
    });
    inside.wait();
    return release;
}

} // namespace GroupTest
