#pragma once

// The codec and payload-type registry: which engine codec type travels under
// which RTP payload type, and the external codec modules the engine loaded.
// This holds the members the engine core calls; the encoder and decoder
// factories join it with the codec classes.
//
// Thread safety: none; owned and used by the engine on its main queue.

#include "config/Codecs.hpp"
#include "config/EngineResults.hpp"

#include <string>
#include <vector>

class LoadableModule;

class RtpPayloadManager
{
public:
    struct ExternalCodec
    {
        std::string name;
        LoadableModule* module = nullptr;  // lent: the engine owns its modules
        ConfigurationObjects::ExternalCodecDescriptor descriptor;
    };

    RtpPayloadManager() = default;

    // Clears the map and loads the entries in list order.
    void loadMap(const std::vector<ConfigurationObjects::RtpMapEntry>& entries);
    const std::vector<ConfigurationObjects::RtpMapEntry>& map() const { return _map; }

    // Registers a loaded module under its entry's name: the entry of the same
    // name is reused, else one is added.  False for a null module.
    bool registerExternalCodec(LoadableModule* module, const ConfigurationObjects::ExternalCodecDescriptor& descriptor);
    const std::vector<ExternalCodec>& externalCodecs() const { return _externalCodecs; }

private:
    std::vector<ConfigurationObjects::RtpMapEntry> _map;
    std::vector<ExternalCodec> _externalCodecs;
};
