// Talk groups that devices publish: Kestrin and TrellisWare documents and
// Cistech gateway answers become assets.
#include "engine/discovery/DiscoveryManager.hpp"

#include "runtime/Logger.hpp"

void DiscoveryManager::handleCistechPacket(ReferencedBuffer* /*buffer*/) {}

void DiscoveryManager::processKestrinConfiguration(const char* /*document*/) {}

void DiscoveryManager::processTrelliswareConfiguration(const char* /*twwDocument*/,
                                                       const char* /*voiceGatewayDocument*/)
{
}
