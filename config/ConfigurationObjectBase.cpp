/*
 * Implements the free JSON value and the small shared base of the records. A JsonValue owns its
 * JSON through a pointer that stays empty until something is stored, and reads of an empty one go
 * to a single shared null. Copies allocate a new value, while moves hand over the pointer.
 */
#include "config/ConfigurationObjectBase.hpp"

#include <nlohmann/json.hpp>

namespace ConfigurationObjects
{

namespace
{
const nlohmann::json& sharedNull() noexcept
{
    // Built once on first use, with thread-safe initialisation, and const because all empty values
    // share it.
    static const nlohmann::json kNull;
    return kNull;
}
} // namespace

JsonValue::JsonValue() noexcept = default;

JsonValue::JsonValue(const nlohmann::json& value)
{
    // JSON null is stored as no allocation at all.
    if (!value.is_null()) {
        _value = std::make_unique<nlohmann::json>(value);
    }
}

JsonValue::JsonValue(const JsonValue& other)
{
    if (other._value) {
        _value = std::make_unique<nlohmann::json>(*other._value);
    }
}

JsonValue::JsonValue(JsonValue&& other) noexcept = default;

JsonValue& JsonValue::operator=(const JsonValue& other)
{
    if (this != &other) {
        // Copy first so a failed allocation leaves this value as it was.
        std::unique_ptr<nlohmann::json> copy;
        if (other._value) {
            copy = std::make_unique<nlohmann::json>(*other._value);
        }
        _value = std::move(copy);
    }
    return *this;
}

JsonValue& JsonValue::operator=(JsonValue&& other) noexcept = default;

JsonValue& JsonValue::operator=(const nlohmann::json& value)
{
    if (value.is_null()) {
        _value.reset();
    } else {
        // The value may live inside the one held now: copy it out first.
        _value = std::make_unique<nlohmann::json>(value);
    }
    return *this;
}

// Defaulted here and not in the header, because destroying the held value needs the complete JSON
// type.
JsonValue::~JsonValue() = default;

bool JsonValue::isNull() const noexcept
{
    // Both tests are needed: mutableValue can leave an allocated value that is still null.
    return !_value || _value->is_null();
}

const nlohmann::json& JsonValue::get() const noexcept
{
    return _value ? *_value : sharedNull();
}

nlohmann::json& JsonValue::mutableValue()
{
    if (!_value) {
        _value = std::make_unique<nlohmann::json>();
    }
    return *_value;
}

void JsonValue::reset() noexcept
{
    _value.reset();
}

bool JsonValue::operator==(const JsonValue& other) const noexcept
{
    // Comparing through get makes an empty value equal to an allocated null.
    return get() == other.get();
}

ConfigurationObjectBase::~ConfigurationObjectBase() = default;

void ConfigurationObjectBase::initForExample()
{
    _example = true;
}

std::string ConfigurationObjectBase::toString()
{
    return std::string();
}

bool ConfigurationObjectBase::isExample()
{
    return _example;
}

} // namespace ConfigurationObjects
