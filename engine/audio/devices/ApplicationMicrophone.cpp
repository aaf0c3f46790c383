/*
 * Lets the embedding application act as the microphone: start, stop and destruction are forwarded
 * to it as control operations through one callback, and the samples it writes enter the shared
 * capture path. The callback must be set before start, which fails without one.
 */
#include "engine/audio/devices/ApplicationMicrophone.hpp"

#include "runtime/Logger.hpp"

namespace
{
const char* const kTag = "ApplicationMicrophone";
}

ApplicationMicrophone::ApplicationMicrophone() = default;

ApplicationMicrophone::~ApplicationMicrophone()
{
    // Not virtual dispatch: a class derived from this one is gone already.
    ApplicationMicrophone::stop();
    // The destroy operation goes out only when both ids are above 0, while the stop just before it
    // is sent whenever a callback is set.
    if (_callback != nullptr && getDeviceId() > 0 && getInstanceId() > 0) {
        _callback(static_cast<int16_t>(getDeviceId()), static_cast<int16_t>(getInstanceId()),
                  CorvelAudioDeviceCtlOpDestroyInstance, 0);
    }
}

void ApplicationMicrophone::setDeviceCtlFunc(CorvelAudioDeviceCtlFunc callback)
{
    LOGD(kTag, "setDeviceCtlFunc");
    _callback = callback;
}

int ApplicationMicrophone::writeBuffer(const int16_t* samples, size_t count)
{
    notifyTargets(samples, count);
    // The full count is reported even when notifyTargets drops the block, for example with no
    // engine set.
    return static_cast<int>(count);
}

bool ApplicationMicrophone::start()
{
    LOGD(kTag, "start %d", getDeviceId());
    if (_callback == nullptr || !AudioInput::start()) {
        return false;
    }
    const int32_t result = _callback(static_cast<int16_t>(getDeviceId()), static_cast<int16_t>(getInstanceId()),
                                     CorvelAudioDeviceCtlOpStart, 0);
    return result == 0;
}

void ApplicationMicrophone::stop()
{
    LOGD(kTag, "stop %d", getDeviceId());
    AudioInput::stop();
    if (_callback != nullptr) {
        _callback(static_cast<int16_t>(getDeviceId()), static_cast<int16_t>(getInstanceId()),
                  CorvelAudioDeviceCtlOpStop, 0);
    }
}
