#pragma once

// Turns a passphrase into a sample mission: a JSON document with a "Mission
// Control" presence group and a number of audio groups, each with its own
// id, group password, multicast address and port, and optionally a relay
// entry.  The same passphrase, certificate, key, relay host and group count
// always give the same ids, passwords, addresses, ports and "fieldHash";
// only "created" and "execMs" differ between runs.
//
// Every value comes from one deterministic pool of 16384 bytes: the
// upper-case hex SHA-256 of the passphrase and an attempt number is the
// password of createRandomBytesFromPassphrase (crypto/Transformer.hpp), which
// mixes in the certificate and key.  Values are drawn from the pool as a
// ring, in a fixed order (port seed, mission id, then per group id, password,
// address), each draw refusing a byte string that begins like one drawn
// before.  An attempt whose groups share an id, password, address or port is
// thrown away and the next attempt number tried.
//
// The group objects use the keys of the group definition record
// (config/GroupDefinition.hpp reads them back).
//
// Threads: a generator belongs to one thread at a time; it has no shared
// state.  Errors are logged under "MissionGenerator".

#include "runtime/SmartBuffer.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class MissionGenerator
{
public:
    static constexpr size_t kPoolBytes = 16384;
    // The most groups one mission may ask for.  Every draw scans the whole
    // list of earlier draws and the ring has only kPoolBytes start points,
    // so far larger counts run out of fresh tuples or repeat ports and
    // addresses, and generation would never finish.
    static constexpr int32_t kMaxGroupCount = 1000;
    // Attempts (fresh pools) before giving up on a passphrase whose pools
    // keep producing duplicate groups; with counts up to kMaxGroupCount a
    // second attempt is already rare.
    static constexpr uint32_t kMaxAttempts = 64;

    MissionGenerator();
    virtual ~MissionGenerator();
    MissionGenerator(const MissionGenerator&) = delete;
    MissionGenerator& operator=(const MissionGenerator&) = delete;

    // The mission JSON text (indent 3, keys in ascending order), or empty
    // text when the pool cannot be made (an unusable certificate or key: not
    // logged), the group count is above kMaxGroupCount, or no attempt gives
    // distinct groups (both logged).  Null texts count as empty; a count of
    // 0 or less gives only the presence group.  The certificate and key are
    // this node's configuration and are resolved.
    std::string generate(const char* passphrase, int32_t groupCount, const char* relayHost, const char* missionName,
                         const std::string& certificatePem, const std::string& privateKeyPem);

    // Frees the pool and every drawn string.
    void reset();

    // Starts a pool of the given bytes (copied) with the cursor at 0 and no
    // draws; generate does this with each attempt's pool.
    void setPool(const uint8_t* bytes, size_t size);

    // The next n-byte string not drawn before (see the header comment);
    // false, out untouched, when every start point of the ring gives a used
    // string, and for n 0 or no pool.
    bool drawBytes(uint8_t* out, size_t n);
    // Two bytes, also as a little-endian 16-bit value (first byte low).
    bool drawPair(uint8_t out[2], uint16_t& value);
    // drawPair's value; 0 when the draw failed (see exhausted()).
    uint16_t drawU16();
    bool drawTriple(uint8_t out[3]);
    // 16 bytes as braced upper-case GUID text; empty when the draw failed.
    std::string drawGuid();
    // 32 bytes as 64 upper-case hex digits; empty when the draw failed.
    std::string drawHex32();

    // Whether the string begins like an earlier draw, or an earlier draw
    // begins like it (compared over the shorter of the two).
    bool isUsed(const uint8_t* bytes, size_t length) const;

    // Sets "rx" and "tx" of group: the next odd (presence) or even (audio)
    // port and an address "239.a.b.c" from a drawn triple.
    bool makeGroupAddress(bool odd, nlohmann::json& group);
    // Adds "vantors" with one entry for the host when it is not empty.
    static void addVantorSettings(const std::string& relayHost, nlohmann::json& group);

    // Set when a draw found no fresh string since the last setPool.
    bool exhausted() const { return _exhausted; }
    size_t cursor() const { return _cursor; }
    uint16_t portCounter() const { return _portCounter; }
    void setPortCounter(uint16_t value) { _portCounter = value; }

private:
    // One byte of the ring at position p, moving p on.
    uint8_t readRing(size_t& p) const;
    // Builds one attempt's mission into out; false when a draw failed.
    bool buildAttempt(int32_t groupCount, const std::string& relayHost, const std::string& missionName,
                      nlohmann::json& out);

    std::vector<uint8_t> _pool;
    size_t _cursor = 0;
    // Every byte string drawn since the pool was set, in drawing order.
    std::vector<std::unique_ptr<SmartBuffer<uint8_t>>> _used;
    // The last port handed out.
    uint16_t _portCounter = 0;
    bool _exhausted = false;
};
