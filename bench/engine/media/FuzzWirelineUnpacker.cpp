// Reads arbitrary bytes as a wireline payload.  The first input byte picks
// the frame size (1 to 64 bits) and the read pattern; the rest is the payload
// as it came off the network.  The unpacker must yield exactly the whole
// frames the payload holds, write no byte past a frame, and never read past
// its copy; packing what it yields must give the payload's bits back.
#include "bench/fuzz/FuzzChecks.hpp"
#include "engine/media/WirelineBitPacker.hpp"

#include <cstdint>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) {
        return 0;
    }
    const uint32_t bits = data[0] % 64 + 1;
    const bool byBits = (data[0] & 0x40) != 0;
    // The payload in a block of its own, so a read past it is caught.
    const std::vector<uint8_t> payload(data + 1, data + size);
    const uint64_t totalBits = static_cast<uint64_t>(payload.size()) * 8;

    WirelineBitUnpacker unpacker;
    unpacker.attach(payload.data(), payload.size());
    WirelineBitPacker packer;
    packer.reserve(totalBits);
    constexpr uint8_t kGuard = 0xC5;
    uint8_t frame[9];
    uint64_t frames = 0;
    for (;;) {
        std::memset(frame, kGuard, sizeof frame);
        if (byBits && bits <= 8) {
            if (unpacker.bitsLeft() < bits) {
                FuzzChecks::check(unpacker.readBits(static_cast<uint8_t>(bits)) == 0);
                break;
            }
            frame[0] = unpacker.readBits(static_cast<uint8_t>(bits));
        } else if (!unpacker.read(frame, bits)) {
            break;
        }
        const uint32_t used = (bits + 7) / 8;
        FuzzChecks::check(frame[used] == kGuard);
        if (bits % 8 != 0) {
            FuzzChecks::check((frame[used - 1] & ~WirelineBuffer::kTopBits[bits % 8 - 1] & 0xFF) == 0);
        }
        FuzzChecks::check(packer.pack(frame, bits));
        ++frames;
    }
    FuzzChecks::check(frames == totalBits / bits);
    FuzzChecks::check(unpacker.bitsConsumed() == frames * bits);
    FuzzChecks::check(unpacker.bitsLeft() == totalBits - frames * bits);
    FuzzChecks::check(!packer.pack(frame, totalBits - packer.bitsWritten() + 1));

    // The repacked frames are the payload's leading bits, the rest zero.
    const uint64_t kept = frames * bits;
    for (uint64_t byte = 0; byte < packer.length(); ++byte) {
        uint8_t expected = payload[byte];
        if ((byte + 1) * 8 > kept) {
            const uint64_t have = kept > byte * 8 ? kept - byte * 8 : 0;
            expected = have == 0 ? 0 : static_cast<uint8_t>(expected & WirelineBuffer::kTopBits[have - 1]);
        }
        FuzzChecks::check(packer.data()[byte] == expected);
    }
    return 0;
}
