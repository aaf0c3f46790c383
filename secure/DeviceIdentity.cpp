#include "secure/DeviceIdentity.hpp"

#include "crypto/Digests.hpp"
#include "runtime/Logger.hpp"
#include "runtime/utils/Env.hpp"
#include "runtime/utils/NetworkInterfaces.hpp"
#include "runtime/utils/Text.hpp"

#include <cstdio>
#include <cstring>
#include <mutex>

namespace
{

const char kTag[] = "Sys";

// Longest identity text taken from the variable or the file.
constexpr size_t kMaxIdentityLength = 1023;
// The device id buffer holds at most this many characters.
constexpr size_t kMaxDeviceIdLength = 255;

struct DeviceIdState
{
    std::once_flag once;
    char id[kMaxDeviceIdLength + 1] = {};
};

DeviceIdState& deviceIdState()
{
    static DeviceIdState s;
    return s;
}

std::string readMachineIdFile(const std::string& path)
{
    std::FILE* file = std::fopen(path.c_str(), "re");
    if (file == nullptr) {
        return {};
    }
    char text[kMaxIdentityLength + 1] = {};
    const size_t got = std::fread(text, 1, kMaxIdentityLength, file);
    std::fclose(file);
    std::string identity(text, strnlen(text, got));
    while (!identity.empty() && identity.back() == '\n') {
        identity.pop_back();
    }
    return identity;
}

} // namespace

const char* getDeviceId()
{
    initDeviceId();
    return deviceIdState().id;
}

void initDeviceId()
{
    DeviceIdState& s = deviceIdState();
    std::call_once(s.once, [&s] {
        const std::string id = DeviceIdentity::computeDeviceId(DeviceIdentity::Sources{});
        Utils::copyUtf8Truncated(s.id, id.c_str(), sizeof s.id, true);
    });
}

namespace DeviceIdentity
{

std::vector<InterfaceAddress> hostInterfaces()
{
    std::vector<InterfaceAddress> list;
    for (const Utils::NetworkInterfaceInfo& info : Utils::getNetworkInterfaces()) {
        list.push_back(InterfaceAddress{info.name, info.hardwareAddress});
    }
    return list;
}

std::string interfaceIdentity(const std::vector<InterfaceAddress>& interfaces)
{
    static const char* const kPrefixes[] = {"ens", "bridge", "en"};
    for (const char* prefix : kPrefixes) {
        for (const InterfaceAddress& item : interfaces) {
            if (item.name.rfind(prefix, 0) == 0 && !item.hardwareAddress.empty()) {
                return item.hardwareAddress;
            }
        }
    }
    return {};
}

std::string identityText(const Sources& sources)
{
    char value[kMaxIdentityLength + 1] = {};
    if (Utils::getEnv(sources.variable.c_str(), value, sizeof value) && value[0] != 0) {
        return value;
    }
    std::string identity = readMachineIdFile(sources.machineIdPath);
    if (!identity.empty()) {
        return identity;
    }
    return interfaceIdentity(sources.interfaces ? sources.interfaces() : hostInterfaces());
}

std::string deviceIdOf(const std::string& identity)
{
    if (identity.empty()) {
        return {};
    }
    return Crypto::md5Hex(identity.data(), identity.size());
}

std::string computeDeviceId(const Sources& sources)
{
    const std::string identity = identityText(sources);
    if (identity.empty()) {
        LOGF(kTag, "cannot obtain machine ID");
        return {};
    }
    return deviceIdOf(identity);
}

} // namespace DeviceIdentity
