#include "engine/media/RtpPayloadManager.hpp"

#include "engine/media/LoadableModule.hpp"

void RtpPayloadManager::loadMap(const std::vector<ConfigurationObjects::RtpMapEntry>& entries)
{
    _map = entries;
}

bool RtpPayloadManager::registerExternalCodec(LoadableModule* module,
                                              const ConfigurationObjects::ExternalCodecDescriptor& descriptor)
{
    if (module == nullptr) {
        return false;
    }
    const std::string& name = module->entry().name;
    for (ExternalCodec& codec : _externalCodecs) {
        if (codec.name == name) {
            codec.module = module;
            codec.descriptor = descriptor;
            return true;
        }
    }
    _externalCodecs.push_back(ExternalCodec{name, module, descriptor});
    return true;
}
