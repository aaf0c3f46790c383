// Our groups' SAP/SDP adverts and the adverts other engines send us.
#include "engine/discovery/DiscoveryManager.hpp"

#include "runtime/Logger.hpp"

void DiscoveryManager::handleSapPacket(ReferencedBuffer* /*buffer*/) {}

void DiscoveryManager::advertiseGroup(const char* id, int32_t /*type*/, const char* /*rxAddress*/, int32_t /*rxPort*/,
                                      const char* /*txAddress*/, int32_t /*txPort*/)
{
    LOGD(kTag, "{%p} advertiseGroup %s", static_cast<void*>(this), id != nullptr ? id : "");
}

void DiscoveryManager::unadvertiseGroup(const char* id)
{
    LOGD(kTag, "{%p} unadvertiseGroup %s", static_cast<void*>(this), id != nullptr ? id : "");
}
