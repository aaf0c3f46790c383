/*
 * Builds a mission as JSON from bytes that a passphrase determines. For each attempt, generate
 * hashes the passphrase with the attempt number, turns that into a pool and hands it to setPool;
 * buildAttempt then draws ids, passwords and addresses, and hasDuplicates judges the result. The
 * draw methods share the pool, the cursor and the list of used strings, so moving, adding or
 * dropping a draw changes the values that follow it. A draw that finds no fresh bytes sets
 * _exhausted, which makes the attempt fail.
 */
#include "crypto/MissionGenerator.hpp"

#include "crypto/Digests.hpp"
#include "crypto/GuidText.hpp"
#include "crypto/Transformer.hpp"
#include "runtime/Logger.hpp"
#include "runtime/utils/Text.hpp"
#include "runtime/utils/Time.hpp"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstring>
#include <set>

namespace
{

const char kTag[] = "MissionGenerator";

// Port rule: the next port above the counter while it stays in the range
// below; outside it the sequence restarts at these ports.
constexpr uint32_t kLowestCounter = 6999;
// The highest counter still stepped up from: 59999 gives 60000 for an even port or 60001 for an
// odd one, and either sends the next call to a restart port.
constexpr uint32_t kHighestCounter = 59999;
constexpr uint16_t kRestartOddPort = 13333;
constexpr uint16_t kRestartEvenPort = 13334;
constexpr int kRelayPort = 7443;

} // namespace

MissionGenerator::MissionGenerator() = default;

MissionGenerator::~MissionGenerator()
{
    reset();
}

// _portCounter is left alone; buildAttempt seeds it from the first draw of each pool.
void MissionGenerator::reset()
{
    if (!_pool.empty()) {
        std::memset(_pool.data(), 0, _pool.size());
    }
    _pool.clear();
    _pool.shrink_to_fit();
    _used.clear();
    _cursor = 0;
    _exhausted = false;
}

void MissionGenerator::setPool(const uint8_t* bytes, size_t size)
{
    // The old pool is freed before the copy, so bytes must not point into it.
    reset();
    if (bytes != nullptr && size > 0) {
        _pool.assign(bytes, bytes + size);
    }
}

// Needs a non-empty pool, which drawBytes checks first. After the last byte p rests at the pool's
// size and the next read wraps: with 16384 bytes, p 16384 returns byte 0 and leaves p at 1.
uint8_t MissionGenerator::readRing(size_t& p) const
{
    if (p < _pool.size()) {
        return _pool[p++];
    }
    p = 1;
    return _pool[0];
}

bool MissionGenerator::isUsed(const uint8_t* bytes, size_t length) const
{
    for (const auto& entry : _used) {
        // Comparing the shorter length makes a shared beginning count as used: once the pair 12 34
        // is drawn, a 16-byte string starting 12 34 is refused.
        size_t common = std::min<size_t>(length, entry->length());
        if (std::memcmp(entry->data(), bytes, common) == 0) {
            return true;
        }
    }
    return false;
}

bool MissionGenerator::drawBytes(uint8_t* out, size_t n)
{
    if (out == nullptr || n == 0 || _pool.empty()) {
        return false;
    }
    std::vector<uint8_t> tuple(n);
    // _cursor may equal the pool's size, which reads the same bytes as start 0. The loop's one
    // extra try makes up for that, since the first two tries then give the same string.
    size_t start = _cursor;
    // Every start point of the ring once, then the pool is exhausted for
    // strings of this length.
    for (size_t tried = 0; tried <= _pool.size(); ++tried) {
        size_t p = start;
        for (size_t i = 0; i < n; ++i) {
            tuple[i] = readRing(p);
        }
        if (_used.empty() || !isUsed(tuple.data(), n)) {
            auto entry = std::make_unique<SmartBuffer<uint8_t>>();
            entry->assign(tuple.data(), n);
            _used.push_back(std::move(entry));
            _cursor = p;
            std::memcpy(out, tuple.data(), n);
            return true;
        }
        start = start + 1 >= _pool.size() ? 0 : start + 1;
    }
    _exhausted = true;
    return false;
}

bool MissionGenerator::drawPair(uint8_t out[2], uint16_t& value)
{
    if (!drawBytes(out, 2)) {
        return false;
    }
    // Bytes 0x34, 0x12 give 0x1234, whatever the host's byte order.
    value = static_cast<uint16_t>(out[0] | (out[1] << 8));
    return true;
}

uint16_t MissionGenerator::drawU16()
{
    uint8_t bytes[2];
    uint16_t value = 0;
    // A drawn pair of zero bytes also gives 0, so the value alone does not show a failure.
    return drawPair(bytes, value) ? value : 0;
}

bool MissionGenerator::drawTriple(uint8_t out[3])
{
    return drawBytes(out, 3);
}

std::string MissionGenerator::drawGuid()
{
    uint8_t bytes[16];
    return drawBytes(bytes, sizeof bytes) ? Crypto::guidTextUpper(bytes) : std::string();
}

std::string MissionGenerator::drawHex32()
{
    uint8_t bytes[32];
    return drawBytes(bytes, sizeof bytes) ? Utils::toHex(bytes, sizeof bytes) : std::string();
}

bool MissionGenerator::makeGroupAddress(bool odd, nlohmann::json& group)
{
    const uint32_t counter = _portCounter;
    uint16_t port;
    if (counter >= kLowestCounter && counter <= kHighestCounter) {
        const bool counterOdd = (counter & 1) != 0;
        // Equal parity steps by 2, different parity by 1: from 7001 an odd request gives 7003 and
        // an even one 7002.
        port = static_cast<uint16_t>(counter + (counterOdd == odd ? 2 : 1));
    } else {
        port = odd ? kRestartOddPort : kRestartEvenPort;
    }
    _portCounter = port;

    uint8_t triple[3];
    if (!drawTriple(triple)) {
        return false;
    }
    // 0 and 255 in an address octet read as network and broadcast values to
    // some equipment; each position gets its own stand-in.
    for (int i = 0; i < 3; ++i) {
        // Octets 0, 255, 7 become 1, 2, 7. Different triples can meet this way, such as 0, 5, 6
        // and 1, 5, 6, so address clashes are left to hasDuplicates.
        if (triple[i] == 0 || triple[i] == 255) {
            triple[i] = static_cast<uint8_t>(i + 1);
        }
    }
    char address[32];
    std::snprintf(address, sizeof address, "239.%u.%u.%u", triple[0], triple[1], triple[2]);
    const nlohmann::json endpoint = {{"address", address}, {"port", port}};
    group["rx"] = endpoint;
    group["tx"] = endpoint;
    return true;
}

void MissionGenerator::addVantorSettings(const std::string& relayHost, nlohmann::json& group)
{
    if (relayHost.empty()) {
        return;
    }
    nlohmann::json entry = {
        {"verifyPeer", true},
        {"allowSelfSignedCertificate", false},
        {"host", {{"address", relayHost}, {"port", kRelayPort}}},
    };
    group["vantors"] = nlohmann::json::array({entry});
}

bool MissionGenerator::buildAttempt(int32_t groupCount, const std::string& relayHost, const std::string& missionName,
                                    nlohmann::json& mission)
{
    // A seed outside the port range, or the 0 of a failed draw, makes the first port 13333,
    // because the presence group asks for an odd one.
    _portCounter = drawU16();
    mission = nlohmann::json::object();
    mission["id"] = drawGuid();
    mission["name"] = missionName.empty() ? "Sample Generated Mission" : missionName;
    mission["description"] = "Generated by the Corvel Mission Generator";
    mission["meta"] = {{"version", 1}, {"created", Utils::isoTimeFromNs(Utils::systemNowMs() * 1000000)}};

    nlohmann::json groups = nlohmann::json::array();
    nlohmann::json presence = nlohmann::json::object();
    presence["type"] = 2;
    presence["id"] = drawGuid();
    presence["name"] = "Mission Control";
    presence["cryptoPassword"] = drawHex32();
    presence["blockAdvertising"] = true;
    makeGroupAddress(true, presence);
    addVantorSettings(relayHost, presence);
    groups.push_back(std::move(presence));

    // Single draws go unchecked because _exhausted stays set until the next reset: it ends this
    // loop early and turns the return value false, even if the failure was in the presence group.
    for (int32_t i = 1; i <= groupCount && !_exhausted; ++i) {
        nlohmann::json group = nlohmann::json::object();
        group["type"] = 1;
        group["id"] = drawGuid();
        char name[32];
        std::snprintf(name, sizeof name, "Group %d", i);
        group["name"] = name;
        group["cryptoPassword"] = drawHex32();
        group["blockAdvertising"] = true;
        makeGroupAddress(false, group);
        addVantorSettings(relayHost, group);
        group["txAudio"] = {{"encoder", 25}, {"framingMs", 60}, {"fdx", false}, {"maxTxSecs", 30}};
        group["timeline"] = {{"enabled", true}, {"maxAudioTimeMs", 60000}};
        groups.push_back(std::move(group));
    }
    mission["groups"] = std::move(groups);
    return !_exhausted;
}

namespace
{

// True when two groups of the mission share an id, a password, an address or
// a port, or a group carries the mission's id.  Sets rather than comparing
// every pair: a mission of a thousand groups would otherwise cost millions
// of comparisons.
bool hasDuplicates(const nlohmann::json& mission)
{
    std::set<std::string> ids = {mission.at("id").get<std::string>()};
    std::set<std::string> passwords;
    std::set<std::string> addresses;
    std::set<int64_t> ports;
    for (const nlohmann::json& group : mission.at("groups")) {
        const nlohmann::json& rx = group.at("rx");
        // insert gives false in second when the value is already in the set, so one pass both
        // records and checks.
        if (!ids.insert(group.at("id").get<std::string>()).second
            || !passwords.insert(group.at("cryptoPassword").get<std::string>()).second
            || !addresses.insert(rx.at("address").get<std::string>()).second
            || !ports.insert(rx.at("port").get<int64_t>()).second) {
            return true;
        }
    }
    return false;
}

} // namespace

std::string MissionGenerator::generate(const char* passphrase, int32_t groupCount, const char* relayHost,
                                       const char* missionName, const std::string& certificatePem,
                                       const std::string& privateKeyPem)
{
    const int64_t startedNs = Utils::steadyNowNs();
    if (groupCount > kMaxGroupCount) {
        LOGE(kTag, "cannot generate %d groups: a mission holds at most %d", groupCount, kMaxGroupCount);
        return {};
    }
    const std::string phrase = passphrase != nullptr ? passphrase : "";
    const std::string host = relayHost != nullptr ? relayHost : "";
    const std::string name = missionName != nullptr ? missionName : "";

    for (uint64_t attempt = 1; attempt <= kMaxAttempts; ++attempt) {
        Crypto::Digester digester;
        uint8_t counter[8];
        for (int i = 0; i < 8; ++i) {
            // Low byte first: attempt 1 is hashed as 01 followed by seven zero bytes.
            counter[i] = static_cast<uint8_t>(attempt >> (8 * i));
        }
        if (!digester.initialize() || !digester.update(phrase.data(), phrase.size())
            || !digester.update(counter, sizeof counter) || !digester.finalize()) {
            return {};
        }
        // The 64 characters of hex text are the password, not the 32 bytes they stand for, so
        // their letter case affects the pool.
        const std::string seed = digester.getHexDigest();

        reset();
        std::vector<uint8_t> pool;
        if (!Crypto::createRandomBytesFromPassphrase(reinterpret_cast<const uint8_t*>(seed.data()), seed.size(),
                                                     kPoolBytes, pool, certificatePem, privateKeyPem)
            || pool.size() != kPoolBytes) {
            return {};
        }
        setPool(pool.data(), pool.size());
        std::memset(pool.data(), 0, pool.size());

        nlohmann::json mission;
        // buildAttempt must be tested first: after a failed draw a group may lack "rx", and at()
        // in hasDuplicates would throw.
        if (!buildAttempt(groupCount, host, name, mission) || hasDuplicates(mission)) {
            continue;
        }

        Crypto::Digester fieldHash;
        // Hashes the whole pool rather than the mission's fields, so it must run before reset
        // frees the pool.
        if (!fieldHash.initialize() || !fieldHash.update(_pool.data(), _pool.size()) || !fieldHash.finalize()) {
            return {};
        }
        const double execMs = static_cast<double>(Utils::steadyNowNs() - startedNs) / 1e6;
        mission["generator"] = {{"fieldHash", fieldHash.getHexDigest()}, {"execMs", execMs}};
        reset();
        try {
            // Strict handling throws on invalid UTF-8, which can come in only through the caller's
            // name or host.
            return mission.dump(3, ' ', false, nlohmann::json::error_handler_t::strict);
        } catch (const nlohmann::json::exception&) {
            LOGE(kTag, "the mission name or relay host is not valid UTF-8");
            return {};
        }
    }
    reset();
    LOGE(kTag, "no distinct set of %d groups after %u attempts", groupCount, kMaxAttempts);
    return {};
}
