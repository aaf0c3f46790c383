// The network device registration, the audio device list and the query
// functions of the engine interface.  All but the refresh run on the
// caller's thread: registration and the device list need the engine to
// exist but not to run, and the queries need neither.

#include "engine/api/CorvelEngine.h"
#include "engine/api/InterfaceGate.hpp"
#include "engine/api/InterfaceState.hpp"

#include "engine/Engine.hpp"

#include "config/InterfaceDocuments.hpp"
#include "runtime/Logger.hpp"
#include "runtime/TaskExecutor.hpp"
#include "runtime/utils/NetworkInterfaces.hpp"

#include <nlohmann/json.hpp>

#include <sys/socket.h>

#include <string>

using namespace CorvelInterface;

namespace
{

// A link-layer entry of a device without a hardware address reports zeros.
bool isZeroHardwareAddress(const std::string& text)
{
    return text.find_first_not_of("0:") == std::string::npos;
}

ConfigurationObjects::NetworkInterfaceDevice deviceOf(const Utils::NetworkInterfaceInfo& info)
{
    ConfigurationObjects::NetworkInterfaceDevice device;
    device.name = info.name;
    device.friendlyName = info.friendlyName;
    device.description = info.description;
    device.family = info.family;
    // The enumeration copies the hardware address to every entry of an
    // interface; the host is told it once, on the link-layer entry, and an
    // address only on the IP entries it belongs to.
    if (info.family == AF_INET || info.family == AF_INET6) {
        device.address = info.address;
    }
    if (info.family == AF_PACKET && !isZeroHardwareAddress(info.hardwareAddress)) {
        device.hardwareAddress = info.hardwareAddress;
    }
    device.available = info.available;
    device.isLoopback = info.isLoopback;
    device.supportsMulticast = info.supportsMulticast;
    return device;
}

} // namespace

extern "C" int corvelNetworkDeviceRegister(const char* descriptorJson, CorvelNetworkDeviceCtlFunc controlCallback)
{
    const InterfaceCall entry;
    if (int code = entry.checkInitialized("corvelNetworkDeviceRegister"); code != CORVEL_RESULT_OK) {
        return code;
    }
    LOGD(kTag, "corvelNetworkDeviceRegister(%s)", descriptorJson != nullptr ? descriptorJson : "");
    Engine* engine = gEngine.load(std::memory_order_acquire);
    return engine != nullptr ? engine->networkDeviceRegister(descriptorJson, controlCallback)
                             : CORVEL_RESULT_NOT_INITIALIZED;
}

extern "C" int corvelNetworkDeviceUnregister(int16_t deviceId)
{
    const InterfaceCall entry;
    if (int code = entry.checkInitialized("corvelNetworkDeviceUnregister"); code != CORVEL_RESULT_OK) {
        return code;
    }
    LOGD(kTag, "corvelNetworkDeviceUnregister(%d)", static_cast<int>(deviceId));
    Engine* engine = gEngine.load(std::memory_order_acquire);
    return engine != nullptr ? engine->networkDeviceUnregister(deviceId) : CORVEL_RESULT_OK;
}

extern "C" int corvelRefreshAudioDevices(void)
{
    const InterfaceCall entry;
    if (int code = entry.checkStarted("corvelRefreshAudioDevices"); code != CORVEL_RESULT_OK) {
        return code;
    }
    LOGD(kTag, "corvelRefreshAudioDevices");
    if (TaskExecutor* queue = gApiCallQ.load(std::memory_order_acquire); queue != nullptr) {
        queue->submit("corvelRefreshAudioDevices", [] {
            if (Engine* engine = gEngine.load(std::memory_order_acquire); engine != nullptr) {
                engine->refreshAudioDevices();
            }
        });
    }
    return CORVEL_RESULT_OK;
}

extern "C" const char* corvelGetAudioDevices(void)
{
    std::string& text = resultText();
    text.clear();
    const InterfaceCall entry;
    Engine* engine = entry.inside() ? gEngine.load(std::memory_order_acquire) : nullptr;
    if (!gInitialized.load(std::memory_order_acquire) || engine == nullptr) {
        // Said even while quiet: the host asked for a list and gets none.
        LOGW(kTag, "not initialized");
        return text.c_str();
    }
    engine->getAudioDevicesJson(&text);
    return text.c_str();
}

extern "C" const char* corvelGetNetworkInterfaceDevices(void)
{
    std::string& text = resultText();
    text.clear();
    try {
        ConfigurationObjects::ListOfNetworkInterfaceDevice list;
        for (const Utils::NetworkInterfaceInfo& info : Utils::getNetworkInterfaces()) {
            list.list.push_back(deviceOf(info));
        }
        nlohmann::json value = list;
        // Strict: a name that is not UTF-8 throws and the host gets "{}".
        text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
    } catch (const std::exception&) {
        text = "{}";
    }
    return text.c_str();
}

extern "C" const char* corvelGetHardwareReport(void)
{
    LOGD(kTag, "corvelGetHardwareReport()");
    std::string& text = resultText();
    text.clear();
    return text.c_str();
}
