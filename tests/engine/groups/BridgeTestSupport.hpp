#pragma once

// The transmit test engine for bridges: its high-resolution timer keeps
// every registration, so the source's 100 ms bridging poll and each
// target's transmit tick run when the test says (or from a driver thread in
// real time).

#include <atomic>
#include <functional>
#include <thread>
#include <utility>
#include <vector>

#include "tests/engine/groups/TxTestSupport.hpp"

namespace GroupTest
{

inline constexpr int32_t kPcmCodec = 5;  // the engine's PCM codec type
inline constexpr uint64_t kBridgingNs = 100'000'000;
inline constexpr uint64_t kTickNs = 20'000'000;  // the 20 ms transmit tick of the targets

// A test engine whose high-resolution timer keeps every registration, so the
// source's 100 ms bridging poll and the target's transmit tick both run
// when the test says.
class BridgeEngine : public TxEngine
{
public:
    ~BridgeEngine() override
    {
        onQueue([this] {
            for (auto& group : groups) {
                group->clearBridgeTargets();
            }
        });
        shutDown();
        for (auto& [target, period] : registered)
            target->releaseTarget();
        registered.clear();
    }

    void registerForHighResolutionTimer(IHighResTimerNotification* target, uint64_t periodNs) override
    {
        target->addRefTarget();
        registered.emplace_back(target, periodNs);
    }
    void unregisterFromHighResolutionTimer(IHighResTimerNotification* target, uint64_t periodNs) override
    {
        for (auto it = registered.begin(); it != registered.end(); ++it) {
            if (it->first == target && it->second == periodNs) {
                registered.erase(it);
                target->releaseTarget();
                return;
            }
        }
    }
    size_t registrations(uint64_t periodNs)
    {
        size_t n = 0;
        onQueue([&] {
            for (auto& r : registered)
                n += r.second == periodNs ? 1 : 0;
        });
        return n;
    }
    // One tick of every registration of that period.
    void tickPeriod(uint64_t periodNs)
    {
        onQueue([&] {
            auto copy = registered;
            for (auto& [target, period] : copy) {
                if (period == periodNs)
                    target->onHighResTimerTick(periodNs, ticks++);
            }
        });
    }

    // A joined audio group on the capture transport sending PCM in 20 ms
    // frames, with no devices.
    HeldReference<Group> target(const std::string& id, uint32_t mode, int32_t codec = kPcmCodec, int framingMs = 20,
                                const std::function<void(ConfigurationObjects::Group&)>& adjust = {})
    {
        auto config = talkGroup(7000 + static_cast<int>(groups.size()), id, codec);
        config.audio.inputId = -1;
        config.audio.outputId = -1;
        config.txAudio.framingMs = framingMs;
        config.bridgeTargetOutputDetail.mode =
            static_cast<ConfigurationObjects::GroupBridgeTargetOutputDetail::BridgingOpMode_t>(mode);
        if (adjust)
            adjust(config);
        return joinedTalkGroup(config);
    }

    std::vector<std::pair<IHighResTimerNotification*, uint64_t>> registered;  // main queue
};

// Runs the bridging poll every 100 ms and the 20 ms transmit tick in real
// time until stopped.
class RealTimeTicker
{
public:
    explicit RealTimeTicker(BridgeEngine& engine)
        : _thread([this, &engine] {
              auto next = std::chrono::steady_clock::now();
              for (uint64_t n = 0; !_stop; ++n) {
                  engine.tickPeriod(kTickNs);
                  if (n % 5 == 0)
                      engine.tickPeriod(kBridgingNs);
                  next += std::chrono::milliseconds(20);
                  std::this_thread::sleep_until(next);
              }
          })
    {
    }
    ~RealTimeTicker()
    {
        _stop = true;
        _thread.join();
    }

private:
    std::atomic<bool> _stop{false};
    std::thread _thread;
};

} // namespace GroupTest
