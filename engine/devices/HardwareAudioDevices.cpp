#include "engine/devices/HardwareAudioDevices.hpp"

#include "engine/devices/AlsaBinding.hpp"
#include "runtime/Platform.hpp"

namespace AudioUtils
{

bool getPlatformDefaultDeviceName(bool output, std::string& name)
{
    name = output ? PlatformGetAlsaOutputDeviceName() : PlatformGetAlsaInputDeviceName();
    return true;
}

bool enumerateHardwareDevices(bool output, std::vector<HardwareAudioDevice>& list)
{
    HardwareAudioDevice entry;
    getPlatformDefaultDeviceName(output, entry.hardwareId);
    entry.name = output ? "linux_default_output" : "linux_default_input";
    entry.isDefault = true;
    {
        // Loaded only so the log tells early whether ALSA is there; the
        // entry is listed either way.
        AlsaBinding probe;
        probe.load(nullptr);
        probe.unload();
    }
    list.push_back(std::move(entry));
    return true;
}

} // namespace AudioUtils
