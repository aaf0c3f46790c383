/*
 * Stores payloads as records of a capture file, putting made-up network headers in front of the
 * bytes. open fixes the path, the limit and the direction, and write then appends until a record
 * would pass the limit, at which point it closes the file and runs createForWriting again, the
 * same step open uses. The two header builders only fill a buffer the caller provides, so they
 * work without an open file.
 */
#include "runtime/PCapper.hpp"

#include <sys/time.h>

#include <cstring>

namespace
{

void putLe16(uint8_t* out, uint16_t value)
{
    out[0] = static_cast<uint8_t>(value);
    out[1] = static_cast<uint8_t>(value >> 8);
}

void putLe32(uint8_t* out, uint32_t value)
{
    for (int i = 0; i < 4; ++i) {
        out[i] = static_cast<uint8_t>(value >> (8 * i));
    }
}

void putBe16(uint8_t* out, uint16_t value)
{
    out[0] = static_cast<uint8_t>(value >> 8);
    out[1] = static_cast<uint8_t>(value);
}

constexpr uint16_t kEtherTypeIpv4 = 0x0800;
constexpr uint8_t kIpv4Header = 0x45;  // version 4, five 32-bit words
constexpr uint8_t kProtocolUdp = 17;
constexpr size_t kIpv4AndUdpBytes = 28;
constexpr size_t kUdpHeaderBytes = 8;

} // namespace

PCapper::~PCapper()
{
    close();
}

void PCapper::buildFileHeader(uint8_t out[kFileHeaderBytes])
{
    std::memset(out, 0, kFileHeaderBytes);
    // Stored low byte first whatever the host's order, so the file begins D4 C3 B2 A1; a reader
    // learns the byte order of the other fields from this.
    putLe32(out, kMagic);
    putLe16(out + 4, kVersionMajor);
    putLe16(out + 6, kVersionMinor);
    // time-zone correction and timestamp accuracy stay 0
    putLe32(out + 16, kSnapshotLength);
    putLe32(out + 20, kLinkTypeEthernet);
}

void PCapper::buildRecordHeader(uint8_t out[kRecordOverheadBytes], size_t length, uint32_t seconds,
                                uint32_t microseconds)
{
    std::memset(out, 0, kRecordOverheadBytes);
    // The record counts the synthetic headers as captured data. For a 100-byte payload the frame
    // is 142 bytes, the IPv4 total length 128 and the UDP length 108.
    const uint32_t frameLength = static_cast<uint32_t>(length + kSyntheticHeaderBytes);
    putLe32(out, seconds);
    putLe32(out + 4, microseconds);
    putLe32(out + 8, frameLength);
    putLe32(out + 12, frameLength);

    uint8_t* ethernet = out + kRecordHeaderBytes;
    // both hardware addresses stay zero
    putBe16(ethernet + 12, kEtherTypeIpv4);

    uint8_t* ip = ethernet + 14;
    ip[0] = kIpv4Header;
    // Network headers are big-endian, unlike the record header before them.
    putBe16(ip + 2, static_cast<uint16_t>(length + kIpv4AndUdpBytes));
    ip[8] = kTimeToLive;
    ip[9] = kProtocolUdp;
    // identification, fragment fields, checksum and both addresses stay zero

    uint8_t* udp = ip + 20;
    putBe16(udp, kSourcePort);
    putBe16(udp + 2, kDestinationPort);
    putBe16(udp + 4, static_cast<uint16_t>(length + kUdpHeaderBytes));
    // checksum stays zero: "none" for UDP over IPv4
}

bool PCapper::createForWriting()
{
    // The "e" flag (glibc) closes the descriptor on exec, so a child program does not inherit the
    // file.
    _file = std::fopen(_path.c_str(), "wbe");
    if (_file == nullptr) {
        return false;
    }
    uint8_t header[kFileHeaderBytes];
    buildFileHeader(header);
    std::fwrite(header, 1, sizeof(header), _file);
    std::fflush(_file);
    return true;
}

bool PCapper::open(const std::string& path, bool forWrite, uint32_t maxMb)
{
    close();
    _maxMb = maxMb;
    _maxBytes = static_cast<uint64_t>(maxMb) * 1000000u;
    _path = path;
    _bytesWritten = 0;
    _writing = forWrite;
    if (forWrite) {
        return createForWriting();
    }
    _file = std::fopen(_path.c_str(), "rbe");
    return _file != nullptr;
}

bool PCapper::reopen(bool forWrite)
{
    // open assigns to _path, so it gets a copy rather than a reference to the member it
    // overwrites.
    const std::string path = _path;
    return open(path, forWrite, _maxMb);
}

void PCapper::write(const uint8_t* payload, size_t length)
{
    // A file opened for reading is never restarted (truncated) by a write.
    if (!_writing) {
        return;
    }
    // The overhead is 58 bytes. With a limit of 1,000,000 and 999,900 counted, a 100-byte payload
    // would reach 1,000,058, so the file restarts and the count becomes 158. Reaching the limit
    // exactly does not restart it.
    if (_maxBytes > 0 && _bytesWritten + length + kRecordOverheadBytes > _maxBytes) {
        _bytesWritten = 0;
        // closeFile rather than close, because close would also clear _writing and later writes
        // would be ignored.
        closeFile();
        if (!createForWriting()) {
            return;
        }
    }
    if (_file == nullptr || payload == nullptr || length == 0) {
        return;
    }
    struct timeval now;
    ::gettimeofday(&now, nullptr);
    uint8_t headers[kRecordOverheadBytes];
    buildRecordHeader(headers, length, static_cast<uint32_t>(now.tv_sec), static_cast<uint32_t>(now.tv_usec));
    std::fwrite(headers, 1, sizeof(headers), _file);
    std::fwrite(payload, 1, length, _file);
    std::fflush(_file);
    _bytesWritten += length + kRecordOverheadBytes;
}

void PCapper::close()
{
    closeFile();
    _writing = false;
}

void PCapper::closeFile()
{
    if (_file != nullptr) {
        std::fclose(_file);
        _file = nullptr;
    }
}
