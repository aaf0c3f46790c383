// The host's own tick: the engine's high-resolution timer drives a host
// callback (the daemon paces its 10 ms audio pump with it).  The slot is read
// by the engine's tick on every phase, so a host that unregisters stops
// hearing ticks at once, before the engine's own removal has run.

#include "engine/api/CorvelEngine.h"
#include "engine/api/InterfaceGate.hpp"
#include "engine/api/InterfaceState.hpp"

#include "engine/Engine.hpp"

#include "runtime/HighResolutionTimer.hpp"
#include "runtime/Logger.hpp"
#include "runtime/ReferenceCountedObject.hpp"
#include "runtime/TaskExecutor.hpp"

using namespace CorvelInterface;

namespace
{

using Forwarder = void (*)(uint32_t phase, uint64_t ordinal);

} // namespace

namespace CorvelInterface
{

class ApplicationHighResTimerNotification : public IHighResTimerNotification, public ReferenceCountedObject
{
public:
    ApplicationHighResTimerNotification(uint64_t periodNs, Forwarder forwarder, CorvelHighResTimerCallback callback)
        : periodNs(periodNs), forwarder(forwarder), callback(callback)
    {
    }

    void onHighResTimerPreTick(uint64_t, uint64_t value) override { forwarder(1, value); }
    void onHighResTimerTick(uint64_t, uint64_t value) override { forwarder(2, value); }
    void onHighResTimerPostTick(uint64_t, uint64_t value) override { forwarder(3, value); }
    void addRefTarget() override { addRef(); }
    void releaseTarget() override { release(); }

    const uint64_t periodNs;
    const Forwarder forwarder;
    const CorvelHighResTimerCallback callback;
};

void releaseHostTimerRegistration(ApplicationHighResTimerNotification* registration)
{
    if (registration != nullptr) {
        registration->releaseTarget();
    }
}

} // namespace CorvelInterface

namespace
{

// Reads the slot as it is now: a registration the engine still lists but the
// host has withdrawn is not the slot's, and gets nothing.
void forwardTick(uint32_t phase, uint64_t ordinal)
{
    GlobalVars* state = gState.load(std::memory_order_acquire);
    if (state == nullptr) {
        return;
    }
    ApplicationHighResTimerNotification* registration = state->hostTimerRegistration.load(std::memory_order_acquire);
    if (registration != nullptr && registration->callback != nullptr) {
        registration->callback(phase, ordinal);
    }
}

} // namespace

extern "C" int corvelUnregisterFromHighResolutionTimerNative(void)
{
    const InterfaceCall entry;
    if (int code = entry.checkStarted("corvelUnregisterFromHighResolutionTimerNative"); code != CORVEL_RESULT_OK) {
        return code;
    }
    LOGD(kTag, "corvelUnregisterFromHighResolutionTimerNative()");
    GlobalVars* state = gState.load(std::memory_order_acquire);
    ApplicationHighResTimerNotification* registration =
        state != nullptr ? state->hostTimerRegistration.exchange(nullptr, std::memory_order_acq_rel) : nullptr;
    if (registration == nullptr) {
        return CORVEL_RESULT_OK;
    }
    TaskExecutor* queue = gApiCallQ.load(std::memory_order_acquire);
    auto removal = [registration] {
        // The engine takes its timer lock, so a tick phase running on the
        // object has finished before the slot's reference goes.
        if (Engine* engine = gEngine.load(std::memory_order_acquire); engine != nullptr) {
            engine->unregisterFromHighResolutionTimer(registration, registration->periodNs);
        }
        releaseHostTimerRegistration(registration);
    };
    if (queue == nullptr || !queue->submit("corvelUnregisterFromHighResolutionTimerNative", removal)) {
        removal();
    }
    return CORVEL_RESULT_OK;
}

extern "C" int corvelRegisterForHighResolutionTimerNative(uint32_t intervalMs, CorvelHighResTimerCallback callback)
{
    const InterfaceCall entry;
    if (int code = entry.checkStarted("corvelRegisterForHighResolutionTimerNative"); code != CORVEL_RESULT_OK) {
        return code;
    }
    LOGD(kTag, "corvelRegisterForHighResolutionTimerNative(%u)", intervalMs);
    if (intervalMs == 0 || callback == nullptr) {
        return corvelUnregisterFromHighResolutionTimerNative();
    }
    GlobalVars* state = gState.load(std::memory_order_acquire);
    if (state == nullptr) {
        return CORVEL_RESULT_NOT_INITIALIZED;
    }
    const auto periodNs = static_cast<uint64_t>(static_cast<double>(intervalMs) * 1000000.0);
    auto* registration = new ApplicationHighResTimerNotification(periodNs, &forwardTick, callback);
    registration->addRefTarget();
    ApplicationHighResTimerNotification* expected = nullptr;
    if (!state->hostTimerRegistration.compare_exchange_strong(expected, registration, std::memory_order_acq_rel)) {
        registration->releaseTarget();
        return CORVEL_RESULT_ALREADY_REGISTERED;
    }
    if (TaskExecutor* queue = gApiCallQ.load(std::memory_order_acquire); queue != nullptr) {
        queue->submit("corvelRegisterForHighResolutionTimerNative", [registration, periodNs] {
            if (Engine* engine = gEngine.load(std::memory_order_acquire); engine != nullptr) {
                engine->registerForHighResolutionTimer(registration, periodNs);
            }
        });
    }
    return CORVEL_RESULT_OK;
}
