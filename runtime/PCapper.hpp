#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

// Writes UDP payloads to a classic libpcap (2.4) file that any packet
// analyser opens: each payload is wrapped in a synthetic Ethernet, IPv4 and
// UDP header (zero addresses, TTL 63, ports 998 to 999), so every record
// reads as one datagram.  A size limit keeps the file bounded: when the next
// record would pass it, the file starts again from empty.  Every record is
// flushed at once, so the file is complete up to its last record at any
// moment.
//
// Thread safety: none; one thread at a time (a group's packet path).
class PCapper
{
public:
    static constexpr uint32_t kMagic = 0xA1B2C3D4;
    static constexpr uint16_t kVersionMajor = 2;
    static constexpr uint16_t kVersionMinor = 4;
    // Larger than any datagram, so no record is ever cut.
    static constexpr uint32_t kSnapshotLength = 0x200000;
    static constexpr uint32_t kLinkTypeEthernet = 1;
    static constexpr size_t kFileHeaderBytes = 24;
    static constexpr size_t kRecordHeaderBytes = 16;
    // Ethernet (14) + IPv4 (20) + UDP (8).
    static constexpr size_t kSyntheticHeaderBytes = 42;
    // What a record adds to its payload.
    static constexpr size_t kRecordOverheadBytes = kRecordHeaderBytes + kSyntheticHeaderBytes;
    // One hop short of the common 64, so a capture reads as received traffic.
    static constexpr uint8_t kTimeToLive = 63;
    static constexpr uint16_t kSourcePort = 998;
    static constexpr uint16_t kDestinationPort = 999;

    PCapper() = default;
    // Closes.
    virtual ~PCapper();

    PCapper(const PCapper&) = delete;
    PCapper& operator=(const PCapper&) = delete;

    // Closes any open file, stores the path and the limit (maxMb x 1,000,000
    // bytes; 0 = no limit) and restarts the count.  For writing: creates or
    // truncates the file and writes the file header; true when that worked.
    // For reading: opens it read-only; true when it opened.
    bool open(const std::string& path, bool forWrite, uint32_t maxMb);
    // open with the stored path and limit.
    bool reopen(bool forWrite);

    // Appends one record for `length` payload bytes, stamped with the wall
    // clock.  When the record would take the file past the limit, the file
    // is first started again (header and this record only); when that fails
    // the record is dropped and the writer stays without a file.  Does
    // nothing without a file opened for writing, for a null payload or for
    // length 0.  Write errors are ignored.
    void write(const uint8_t* payload, size_t length);

    // Closes the file; writes do nothing until the next open.
    void close();

    bool isOpen() const { return _file != nullptr; }
    const std::string& path() const { return _path; }
    // The limit in bytes; 0 = none.
    uint64_t maxBytes() const { return _maxBytes; }
    // Record bytes (headers and payloads) since the file was (re)started; the
    // file header is not counted.
    uint64_t bytesWritten() const { return _bytesWritten; }

    // The 24-byte file header.
    static void buildFileHeader(uint8_t out[kFileHeaderBytes]);
    // The record header and synthetic headers that precede a payload of
    // `length` bytes; 16-bit length fields are taken modulo 65536.
    static void buildRecordHeader(uint8_t out[kRecordOverheadBytes], size_t length, uint32_t seconds,
                                  uint32_t microseconds);

private:
    bool createForWriting();
    void closeFile();

    std::string _path;
    FILE* _file = nullptr;
    // Opened for writing; writes to a file opened for reading do nothing.
    bool _writing = false;
    uint32_t _maxMb = 0;
    // 64 bits: a limit of 4295 MB or more does not fit 32.
    uint64_t _maxBytes = 0;
    uint64_t _bytesWritten = 0;
};
