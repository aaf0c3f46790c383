#include "engine/devices/ApplicationMicrophone.hpp"

#include "engine/devices/DeviceControl.hpp"
#include "runtime/Logger.hpp"

namespace
{
const char* const kTag = "ApplicationMicrophone";
}

ApplicationMicrophone::ApplicationMicrophone()
{
    keepUntakenSamples();
}

ApplicationMicrophone::~ApplicationMicrophone()
{
    // Not virtual dispatch: a class derived from this one is gone already.
    ApplicationMicrophone::stop();
    DeviceControl::destroyInstance(_callback, *this);
}

void ApplicationMicrophone::setDeviceCtlFunc(CorvelAudioDeviceCtlFunc callback)
{
    LOGD(kTag, "setDeviceCtlFunc");
    _callback = callback;
}

int ApplicationMicrophone::writeBuffer(const int16_t* samples, size_t count)
{
    // The engine's write function runs this on the main queue: posting the
    // block there once more would let the host's next call, queued behind
    // this write (typically the end of its transmission), run before the
    // block reached the encoder, and its last words stayed unsent.
    notifyTargetsInOrder(samples, count);
    return static_cast<int>(count);
}

bool ApplicationMicrophone::start()
{
    LOGD(kTag, "start %d", getDeviceId());
    if (_callback == nullptr || !AudioInput::start()) {
        return false;
    }
    return DeviceControl::send(_callback, *this, CorvelAudioDeviceCtlOpStart, -1) == 0;
}

void ApplicationMicrophone::stop()
{
    LOGD(kTag, "stop %d", getDeviceId());
    AudioInput::stop();
    DeviceControl::send(_callback, *this, CorvelAudioDeviceCtlOpStop, 0);
}
