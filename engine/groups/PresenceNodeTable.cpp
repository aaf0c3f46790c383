#include "engine/groups/PresenceNodeTable.hpp"

#include <algorithm>
#include <cctype>

#include "config/ConfigurationJson.hpp"
#include "config/DocumentText.hpp"
#include "config/Presence.hpp"

#include <nlohmann/json.hpp>

namespace
{

bool equalsIgnoringCase(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// The text the host is given for another node: as the peer sent it, without
// "self".  Only this node's own entry may say "this is you"; a peer that
// claims it (with whatever value, however often) would otherwise have the
// host take it for this node.  False when the claim cannot be taken out.
bool reportedText(nlohmann::json& doc, std::string_view text, std::string& out)
{
    if (!doc.is_object() || !doc.contains("self")) {
        out.assign(text);
        return true;
    }
    // Writing recurses once per level: no real descriptor comes near this.
    if (!ConfigurationObjects::nestingWithin(doc, ConfigurationObjects::kMaxFreeValueDepth)) {
        return false;
    }
    doc.erase("self");
    out = doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return true;
}

} // namespace

uint64_t PresenceNodeTable::staleTimeFor(uint32_t ts, uint32_t nextUpdate, uint64_t nowMs)
{
    const uint64_t intervalSecs = std::min<uint64_t>(uint64_t{nextUpdate} - ts, kMaxAdvertisedIntervalSecs);
    const uint64_t x = intervalSecs * 1000;
    return nowMs + x + x / 2;
}

PresenceNodeTable::Result PresenceNodeTable::receive(std::string_view datagram, uint64_t nowMs,
                                                     std::string_view ownNodeId, size_t maxNodes)
{
    Result result;
    const std::string_view text = datagram.substr(0, datagram.find('\0'));
    // Parsed here rather than by the record's own reader: the text handed on
    // is made from the same document.
    nlohmann::json doc;
    if (!ConfigurationObjects::parseStrictJson(text, doc)) {
        result.outcome = Outcome::malformed;
        return result;
    }
    ConfigurationObjects::PresenceDescriptor descriptor;
    from_json(doc, descriptor);
    result.nodeId = descriptor.identity.nodeId;
    result.announceRequested = descriptor.announceOnReceive;
    if (result.nodeId.empty()) {
        result.outcome = Outcome::noNodeId;
        result.announceRequested = false;
        return result;
    }
    if (!ownNodeId.empty() && equalsIgnoringCase(result.nodeId, ownNodeId)) {
        result.outcome = Outcome::ownIdIgnored;
        result.announceRequested = false;
        return result;
    }
    auto found = _nodes.find(result.nodeId);
    if (descriptor.nextUpdate > descriptor.ts) {
        std::string reported;
        if (!reportedText(doc, text, reported)) {
            result.outcome = Outcome::malformed;
            result.announceRequested = false;
            return result;
        }
        result.staleMs = staleTimeFor(descriptor.ts, descriptor.nextUpdate, nowMs);
        if (found == _nodes.end()) {
            const size_t limit = maxNodes != 0 ? maxNodes : kDefaultMaxNodes;
            if (_nodes.size() - (_hasOwn ? 1 : 0) >= limit) {
                result.outcome = Outcome::limitReached;
                return result;
            }
            found = _nodes.emplace(result.nodeId, Entry{false, result.staleMs, std::move(reported)}).first;
            result.outcome = Outcome::discovered;
        } else {
            found->second.staleMs = result.staleMs;
            found->second.descriptorJson = std::move(reported);
            result.outcome = Outcome::rediscovered;
        }
        result.descriptorJson = &found->second.descriptorJson;
        return result;
    }
    if (found == _nodes.end()) {
        result.outcome = Outcome::unknownDeparted;
        return result;
    }
    _departedJson = std::move(found->second.descriptorJson);
    _nodes.erase(found);
    result.outcome = Outcome::departed;
    result.descriptorJson = &_departedJson;
    return result;
}

bool PresenceNodeTable::putOwn(const std::string& nodeId, std::string descriptorJson)
{
    auto [it, added] = _nodes.try_emplace(nodeId);
    it->second.own = true;
    it->second.staleMs = kOwnStaleMs;
    it->second.descriptorJson = std::move(descriptorJson);
    _hasOwn = true;
    return added;
}

const PresenceNodeTable::Entry* PresenceNodeTable::find(std::string_view nodeId) const
{
    auto it = _nodes.find(nodeId);
    return it != _nodes.end() ? &it->second : nullptr;
}
