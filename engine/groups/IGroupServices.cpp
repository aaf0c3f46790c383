#include "engine/groups/IGroupServices.hpp"

#include "engine/audio/devices/AudioInput.hpp"
#include "engine/audio/devices/IAudioCapturedNotification.hpp"
#include "runtime/Logger.hpp"
#include "runtime/utils/Time.hpp"

namespace
{
const char* const kTag = "Engine";
} // namespace

bool IGroupServices::subscribeToAudioInput(AudioInput* input, IAudioCapturedNotification* target)
{
    if (input == nullptr || target == nullptr) {
        return false;
    }
    if (target->getEncoderType() == 0) {
        LOGE(kTag, "subscribeToAudioInput: encoder type for target is invalid");
        return false;
    }
    bool added = false;
    bool failed = false;
    const size_t targets = input->registerNotificationTarget(target, &added, &failed);
    if (failed) {
        LOGE(kTag, "registerNotificationTarget failed - input subscription abandoned");
        return false;
    }
    if (!added || targets > 1) {
        return true;
    }
    return input->start();
}

void IGroupServices::unsubscribeFromAudioInput(AudioInput* input, IAudioCapturedNotification* target)
{
    if (input == nullptr || target == nullptr) {
        return;
    }
    bool removed = false;
    if (input->unregisterNotificationTarget(target, &removed) > 0 || !removed) {
        return;
    }
    LOGD(kTag, "unsubscribeFromAudioInput closing microphone");
    input->stop();
}

uint64_t IGroupServices::groupNowMs()
{
    return static_cast<uint64_t>(Utils::steadyNowMs());
}
