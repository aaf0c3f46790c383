/*
 * Keeps the host's network devices in a map keyed by a 16-bit id and turns a device name into a
 * transport that drives the device. Registration parses and type-checks the descriptor before it
 * takes the mutex, then picks an id and stores an entry with one reference. Removal takes the
 * entry out under the mutex and gives that reference back after unlocking. Lookups hand out copies
 * of the descriptor, the id or the callback, not the entry, so nothing outside holds a pointer
 * that removal could leave dangling.
 */
#include "engine/net/NetworkDeviceRegistry.hpp"

#include <strings.h>

#include <nlohmann/json.hpp>

#include "config/ConfigurationJson.hpp"
#include "config/DocumentText.hpp"
#include "runtime/Logger.hpp"

namespace
{
constexpr const char* kTag = "Engine";
constexpr const char* kTextKeys[] = {"name", "manufacturer", "model", "hardwareId", "serialNumber", "type", "extra"};

// The record's reader quietly keeps defaults for a mistyped key; a device
// whose name silently became empty could never be found, so a wrong type
// refuses the whole descriptor.
bool keysWellTyped(const nlohmann::json& doc)
{
    // An absent key passes, so {} registers a device of defaults, while {"deviceId":"7"} or
    // {"name":5} is refused.
    const nlohmann::json* id = ConfigurationObjects::JsonDetail::findKey(doc, "deviceId");
    if (id != nullptr && !id->is_number_integer()) {
        return false;
    }
    for (const char* key : kTextKeys) {
        const nlohmann::json* value = ConfigurationObjects::JsonDetail::findKey(doc, key);
        if (value != nullptr && !value->is_string()) {
            return false;
        }
    }
    return true;
}

bool readDescriptor(const char* text, ConfigurationObjects::NetworkDeviceDescriptor& out)
{
    if (text == nullptr || text[0] == '\0') {
        return false;
    }
    nlohmann::json doc;
    if (!ConfigurationObjects::parseStrictJson(text, doc) || !keysWellTyped(doc)) {
        return false;
    }
    // Reached only for a document that passed both checks, so a refused text leaves out as it was.
    ConfigurationObjects::from_json(doc, out);
    return true;
}
} // namespace

NetworkDeviceRegistry::~NetworkDeviceRegistry()
{
    clear();
}

int32_t NetworkDeviceRegistry::registerDevice(const char* descriptorJson, NetworkDeviceControl control)
{
    ConfigurationObjects::NetworkDeviceDescriptor descriptor;
    if (!readDescriptor(descriptorJson, descriptor)) {
        LOGE(kTag, "cannot parse network device descriptor JSON configuration");
        return kBadDescriptor;
    }

    std::lock_guard<std::mutex> hold(_mutex);
    // 32767 devices registered at once would leave no key free.
    if (_devices.size() >= 32767) {
        LOGE(kTag, "cannot parse network device descriptor JSON configuration");
        return kBadDescriptor;
    }
    // Ids stay within the positive 16-bit range the host addresses devices
    // with, so the id returned and the key are always the same number.
    do {
        // Moves at least one step, so the id just given out is not the first one tried: with the
        // counter at 5 the next try is 6 even if 5 was removed, and after 32767 comes 1. The size
        // check above leaves at least one id free, so the loop ends.
        _counter = _counter >= INT16_MAX ? 1 : _counter + 1;
    } while (_devices.count(static_cast<int16_t>(_counter)) != 0);
    const int16_t key = static_cast<int16_t>(_counter);
    // Replaces any id the host wrote; createAppTransport later reads the id from the descriptor,
    // so it must equal the key.
    descriptor.deviceId = key;
    auto* entry = new RegistryNetworkDevice(descriptor, control);
    // This is the map's reference; unregisterDevice or clear gives it back with one release.
    entry->addRef();
    LOGD(kTag, "networkDeviceRegister returning an id of %d", static_cast<int>(key));
    _devices.emplace(key, entry);
    // Read while the mutex is still held, so another registration cannot move the counter first.
    return _counter;
}

int32_t NetworkDeviceRegistry::unregisterDevice(int16_t deviceId)
{
    RegistryNetworkDevice* entry = nullptr;
    {
        std::lock_guard<std::mutex> hold(_mutex);
        auto found = _devices.find(deviceId);
        if (found == _devices.end()) {
            return 0;
        }
        // Erasing hands the map's reference to this method, which keeps the entry alive for the
        // check and the log below.
        entry = found->second;
        _devices.erase(found);
    }
    if (entry->useCount > 0) {
        LOGF(kTag, "network device %d unregistered while in use (use count %d)", static_cast<int>(deviceId),
             entry->useCount);
    }
    entry->release();
    return 0;
}

RegistryNetworkDevice* NetworkDeviceRegistry::findByNameLocked(const char* name)
{
    if (name == nullptr || name[0] == '\0') {
        return nullptr;
    }
    // The map iterates in ascending id order, so the first match has the lowest id.
    for (auto& [key, entry] : _devices) {
        if (::strcasecmp(entry->descriptor.name.c_str(), name) == 0) {
            return entry;
        }
    }
    return nullptr;
}

bool NetworkDeviceRegistry::hasDevice(const char* name)
{
    std::lock_guard<std::mutex> hold(_mutex);
    return findByNameLocked(name) != nullptr;
}

bool NetworkDeviceRegistry::descriptor(int16_t deviceId, ConfigurationObjects::NetworkDeviceDescriptor& out)
{
    std::lock_guard<std::mutex> hold(_mutex);
    auto found = _devices.find(deviceId);
    if (found == _devices.end()) {
        return false;
    }
    out = found->second->descriptor;
    return true;
}

size_t NetworkDeviceRegistry::size()
{
    std::lock_guard<std::mutex> hold(_mutex);
    return _devices.size();
}

void NetworkDeviceRegistry::clear()
{
    std::map<int16_t, RegistryNetworkDevice*> devices;
    {
        std::lock_guard<std::mutex> hold(_mutex);
        // Swapping empties the registry under the mutex and leaves the releases for after it; a
        // counter of 0 makes the next id 1.
        devices.swap(_devices);
        _counter = 0;
    }
    for (auto& [key, entry] : devices) {
        entry->release();
    }
}

IDatagramSocketConnection* NetworkDeviceRegistry::createAppTransport(const char* deviceName, const char* name,
                                                                     int32_t sendKind, IPacketReceiver* receiver,
                                                                     intptr_t receiverContext)
{
    int16_t deviceId = 0;
    NetworkDeviceControl control = nullptr;
    {
        std::lock_guard<std::mutex> hold(_mutex);
        RegistryNetworkDevice* entry = findByNameLocked(deviceName);
        if (entry == nullptr) {
            return nullptr;
        }
        // Both values are copied under the mutex because unregisterDevice may release the entry as
        // soon as it is free. The cast loses nothing: registerDevice stored a key from 1 to 32767.
        deviceId = static_cast<int16_t>(entry->descriptor.deviceId);
        control = entry->control;
    }
    return new AppTransport(name, sendKind, receiver, receiverContext, deviceId, control);
}
