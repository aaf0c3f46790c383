#pragma once

#include <string>
#include <vector>

// The machine's audio devices as the engine's device registry reads them.
namespace AudioUtils
{

// One device of the machine.  All texts may be empty except hardwareId
// (the name the device is opened by) and name.
struct HardwareAudioDevice
{
    std::string hardwareId;
    std::string name;
    std::string manufacturer;
    std::string model;
    std::string serialNumber;
    bool isDefault = false;
    std::string type;
    std::string extra;
};

// Appends the Linux default device of the direction (output when true,
// input otherwise): "linux_default_output" / "linux_default_input", opened
// through the platform's ALSA device name of that direction.  Always true,
// also on a machine without ALSA (its devices then fail only when started).
bool enumerateHardwareDevices(bool output, std::vector<HardwareAudioDevice>& list);

// The platform's ALSA device name of the direction; always true.
bool getPlatformDefaultDeviceName(bool output, std::string& name);

} // namespace AudioUtils
