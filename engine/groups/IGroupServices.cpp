/*
 * Provides the default sharing of a capture input: joining registers a target and tells whether it
 * is the first, leaving tells whether the input is now empty, and the public pair starts or stops
 * the input on those answers. An engine that overrides the pair can reuse the two helpers and
 * choose its own moment to start or stop.
 */
#include "engine/groups/IGroupServices.hpp"

#include "engine/devices/AudioInput.hpp"
#include "engine/devices/IAudioCapturedNotification.hpp"
#include "runtime/Logger.hpp"
#include "runtime/utils/Time.hpp"

namespace
{
const char* const kTag = "Engine";
} // namespace

IGroupServices::CaptureJoin IGroupServices::joinCapture(AudioInput* input, IAudioCapturedNotification* target)
{
    if (input == nullptr || target == nullptr) {
        return CaptureJoin::refused;
    }
    if (target->getEncoderType() == 0) {
        LOGE(kTag, "subscribeToAudioInput: encoder type for target is invalid");
        return CaptureJoin::refused;
    }
    bool added = false;
    bool failed = false;
    const size_t targets = input->registerNotificationTarget(target, &added, &failed);
    if (failed) {
        LOGE(kTag, "registerNotificationTarget failed - input subscription abandoned");
        return CaptureJoin::refused;
    }
    // A target that was already registered counts as joined even when it is alone, so a repeated
    // subscription does not start the input again.
    return !added || targets > 1 ? CaptureJoin::joined : CaptureJoin::first;
}

bool IGroupServices::leaveCapture(AudioInput* input, IAudioCapturedNotification* target)
{
    if (input == nullptr || target == nullptr) {
        return false;
    }
    bool removed = false;
    // Without the removed flag, a call for a target that was not registered could report an
    // already empty input and stop it again.
    return input->unregisterNotificationTarget(target, &removed) == 0 && removed;
}

bool IGroupServices::subscribeToAudioInput(AudioInput* input, IAudioCapturedNotification* target)
{
    const CaptureJoin join = joinCapture(input, target);
    if (join != CaptureJoin::first) {
        return join == CaptureJoin::joined;
    }
    return input->start();
}

void IGroupServices::unsubscribeFromAudioInput(AudioInput* input, IAudioCapturedNotification* target)
{
    if (!leaveCapture(input, target)) {
        return;
    }
    LOGD(kTag, "unsubscribeFromAudioInput closing microphone");
    input->stop();
}

uint64_t IGroupServices::groupNowMs()
{
    return static_cast<uint64_t>(Utils::steadyNowMs());
}
