// Feeds arbitrary bytes to the SAP/SDP advert reader as a datagram.  The
// datagram is copied to exactly its length, so a read past it is a
// sanitizer error.  What an accepted advert yields must keep the reader's
// promises, and written again by the advert writer it must read back the same.
#include "bench/fuzz/FuzzChecks.hpp"
#include "crypto/Digests.hpp"
#include "engine/discovery/SapAdvert.hpp"

#include <cstdint>
#include <string>
#include <vector>

using FuzzChecks::check;

namespace
{

bool hasLowerCase(const std::string& text)
{
    for (char c : text) {
        if (c >= 'a' && c <= 'z') {
            return true;
        }
    }
    return false;
}

bool sameGroups(const std::vector<Sap::GroupLine>& a, const std::vector<Sap::GroupLine>& b)
{
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i].id != b[i].id || a[i].type != b[i].type || a[i].rxAddress != b[i].rxAddress ||
            a[i].rxPort != b[i].rxPort || a[i].txAddress != b[i].txAddress || a[i].txPort != b[i].txPort) {
            return false;
        }
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::vector<uint8_t> datagram(data, data + size);
    if (Sap::checkHeader(datagram) != Sap::HeaderVerdict::accepted) {
        return 0;
    }
    check(size >= Sap::kBodyOffset + 1);
    Crypto::Digester digester;
    Sap::Advert advert;
    const Sap::BodyVerdict verdict = Sap::readBody(datagram, Sap::kDefaultAdvertConstant, &digester, advert);
    // Without a digester the same body reads alike, short of the digest check.
    Sap::Advert unchecked;
    const Sap::BodyVerdict plain = Sap::readBody(datagram, Sap::kDefaultAdvertConstant, nullptr, unchecked);
    check(plain != Sap::BodyVerdict::badDigest);
    check((plain == Sap::BodyVerdict::noNode) == (verdict == Sap::BodyVerdict::noNode));
    check(sameGroups(advert.groups, unchecked.groups));
    if (verdict != Sap::BodyVerdict::accepted) {
        return 0;
    }
    check(!advert.nodeId.empty() && !hasLowerCase(advert.nodeId));
    check(advert.computedDigest.size() == 64 && advert.computedDigest == advert.receivedDigest);
    std::vector<std::string> lines;
    for (const Sap::GroupLine& group : advert.groups) {
        check(!hasLowerCase(group.id));
        check(group.rxPort >= 0 && group.rxPort < 65536 && group.txPort >= 0 && group.txPort < 65536);
        check(!group.txAddress.empty() || group.rxAddress.empty());
        lines.push_back(Sap::groupLine({group.id, group.type, group.rxAddress, group.rxPort, group.txAddress,
                                        group.txPort}));
    }
    const std::vector<uint8_t> again = Sap::buildAdvert(
        lines, {advert.nodeId, advert.toolDescription, "224.2.127.254", Sap::kDefaultAdvertConstant}, &digester);
    check(Sap::checkHeader(again) == Sap::HeaderVerdict::accepted);
    Sap::Advert reread;
    check(Sap::readBody(again, Sap::kDefaultAdvertConstant, &digester, reread) == Sap::BodyVerdict::accepted);
    check(reread.nodeId == advert.nodeId);
    check(sameGroups(reread.groups, advert.groups));
    return 0;
}
