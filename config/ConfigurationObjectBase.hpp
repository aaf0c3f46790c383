#pragma once

// The base of every configuration record (`ConfigurationObjects`): policy
// sections, group definitions, relay entries, reports and event bodies.
//
// Records are plain values: they own every member, hold no pointer to another
// object, do no I/O, start no threads and never log.  They can be copied and
// handed between threads freely; an owner that shares one between threads
// guards it itself.
//
// This header is included by every record header and so, through them, by
// most of the system: it uses only the forward declarations of the JSON
// library.  Readers and writers that need the full library include
// config/ConfigurationJson.hpp from their .cpp files.

#include <nlohmann/json_fwd.hpp>

#include <concepts>
#include <cstdint>
#include <memory>
#include <string>

namespace ConfigurationObjects
{

// A free JSON value held by a record: the base's `_attached` and the
// configuration handed to an external codec module.  Null until set.  Copies
// are deep.  Keeping the value behind a pointer lets record headers stay on
// the forward declarations of the JSON library.
class JsonValue
{
public:
    JsonValue() noexcept;
    JsonValue(const nlohmann::json& value);
    JsonValue(const JsonValue& other);
    JsonValue(JsonValue&& other) noexcept;
    JsonValue& operator=(const JsonValue& other);
    JsonValue& operator=(JsonValue&& other) noexcept;
    JsonValue& operator=(const nlohmann::json& value);
    ~JsonValue();

    // True for a value never set, reset, or set to JSON null.
    bool isNull() const noexcept;
    // The held value; a shared null value when nothing is held.  The reference
    // stays valid until this object is next changed or destroyed.
    const nlohmann::json& get() const noexcept;
    // The held value for changing in place; creates a null value first.
    nlohmann::json& mutableValue();
    void reset() noexcept;

    // JSON equality of the held values; no value equals JSON null.
    bool operator==(const JsonValue& other) const noexcept;

private:
    std::unique_ptr<nlohmann::json> _value;
};

// Base class of the record family.
class ConfigurationObjectBase
{
public:
    ConfigurationObjectBase() = default;
    // Copies `_attached` deeply together with `_example`.  There are no move
    // operations of its own: moving a record moves the record's members and
    // copies this part.
    ConfigurationObjectBase(const ConfigurationObjectBase&) = default;
    ConfigurationObjectBase& operator=(const ConfigurationObjectBase&) = default;
    virtual ~ConfigurationObjectBase();

    // Marks the record as an example and changes nothing else.  Records that
    // fill sample or default values instead override it (and then do not set
    // the mark).
    virtual void initForExample();
    // One line describing the record; empty unless a record gives a text form.
    virtual std::string toString();
    virtual bool isExample();

    bool operator==(const ConfigurationObjectBase&) const = default;

    // A free value carried with the record.  Only the group definition maps
    // it to a key ("_attached"); every other record leaves it null and never
    // reads or writes it.
    JsonValue _attached;
    // Set only by the base initForExample; never read from or written to JSON.
    bool _example = false;
};

// A class of the record family: what the generic nested-record and list
// readers accept.  Each such class T provides `from_json(const nlohmann::json&,
// T&)` in this namespace that resets T and reads its keys, and never throws.
template <typename T>
concept ConfigurationRecord = std::derived_from<T, ConfigurationObjectBase> && std::default_initializable<T>;

// Puts a record back to the defaults of its constructor, leaving the base
// part (`_attached`, `_example`) as it was: the `clear` of every record whose
// defaults are its member initialisers.
template <ConfigurationRecord T>
void resetToDefaults(T& record)
{
    ConfigurationObjectBase kept(record);
    record = T();
    static_cast<ConfigurationObjectBase&>(record) = kept;
}

// The transmit priority class: the "priority" of a group's transmit options,
// of a relay entry's TCP transmit options and of the policy's relay UDP
// streaming.  The socket layer marks class 0 with traffic class 0, class 1
// with DSCP 38 and every other class with DSCP 46.  Stored as read, without a
// range check: a value outside the names below is kept as it is.
enum TxPriority_t : uint32_t
{
    priBestEffort = 0,
    priSignaling = 1,
    priVideo = 2,
    priVoice = 3,
};

// The default of every "priority" key: class 3, marked DSCP 46 (expedited
// forwarding) so voice is not queued behind bulk traffic.
inline constexpr TxPriority_t kDefaultTxPriority = priVoice;

} // namespace ConfigurationObjects
