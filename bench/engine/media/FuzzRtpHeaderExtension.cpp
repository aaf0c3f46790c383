// Feeds arbitrary bytes to the talker header-extension reader, both as a
// whole datagram (through the RTP header) and as a bare body.  Whatever the
// bytes, reading must stay inside them; an accepted extension must describe
// itself consistently, and writing it back must give the body it came from.
#include "bench/fuzz/FuzzChecks.hpp"
#include "engine/media/RtpHeader.hpp"
#include "engine/media/RtpHeaderExtension.hpp"

#include <cstdint>
#include <cstring>
#include <span>

namespace
{
using FuzzChecks::check;

void checkConsistent(const RtpHeaderExtension& ext, size_t bodySize)
{
    check(bodySize >= RtpHeaderExtension::kFixedSize && bodySize <= RtpHeaderExtension::kMaxWords * 4);
    check(ext.aliasTextLength <= RtpHeaderExtension::kAliasSize);
    check(ext.hasAlias || ext.aliasTextLength == 0);
    check(ext.hasNodeId == ((ext.extensionFlags & RtpHeaderExtension::kExtNodeId) != 0));
    check(ext.hasSubChannelTag == ((ext.extensionFlags & RtpHeaderExtension::kExtSubTag) != 0));
    check(ext.hasTxId == ((ext.extensionFlags & RtpHeaderExtension::kExtTxId) != 0));
    size_t needed = RtpHeaderExtension::bodyLength(ext.extensionFlags);
    if (ext.hasAlias && (ext.extensionFlags & RtpHeaderExtension::kExtAlias) == 0) {
        needed += RtpHeaderExtension::kAliasSize;  // an alias sent without extension flags
    }
    check(needed <= bodySize);
}

// The writer, given what the reader found, lays out the fields at the same
// places (the alias text and specializer aside, which the writer trims).
void checkRewrite(const RtpHeaderExtension& ext, std::span<const uint8_t> body)
{
    if ((ext.extensionFlags & 0xF0) != 0 || (ext.extensionFlags & RtpHeaderExtension::kExtAlias) != 0 ||
        ext.extensionFlags == 0) {
        return;
    }
    uint8_t out[RtpHeaderExtension::kMaxWords * 4];
    const size_t length = RtpHeaderExtension::write(ext.flags, ext.priority, ext.extensionFlags, out, nullptr,
                                                    ext.nodeId.data(), ext.subChannelTag, ext.txId);
    check(length == RtpHeaderExtension::bodyLength(ext.extensionFlags));
    check(length <= body.size() && std::memcmp(out, body.data(), length) == 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::span<const uint8_t> bytes(data, size);

    RtpHeaderExtension ext;
    if (RtpHeaderExtension::read(bytes, ext) == RtpHeaderExtensionResult::ok) {
        checkConsistent(ext, size);
        checkRewrite(ext, bytes);
    } else {
        check(!ext.hasAlias && !ext.hasNodeId && !ext.hasSubChannelTag && !ext.hasTxId);
    }

    RtpHeader header;
    if (RtpHeader::parse(bytes, header) == RtpParseResult::ok) {
        const RtpHeaderExtensionResult result = RtpHeaderExtension::readFromDatagram(header, bytes, ext);
        if (result == RtpHeaderExtensionResult::ok) {
            check(header.extension && header.extensionProfile == RtpHeaderExtension::kProfile);
            checkConsistent(ext, header.extensionLength);
        }
    }
    return 0;
}
