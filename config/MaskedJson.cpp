#include "config/MaskedJson.hpp"

#include "config/ConfigurationJson.hpp"
#include "config/GroupDefinition.hpp"
#include "config/Vantor.hpp"

#include <nlohmann/json.hpp>

#include <vector>

namespace ConfigurationObjects
{

static_assert(kMaxMaskedDepth > kMaxFreeValueDepth, "a record holding a free value at its limit must still be shown");

namespace
{

// A PEM private key travels under names of its own choosing ("key" in every
// certificate section of the engine policy): it is masked by what it is.
bool holdsPrivateKeyPem(const nlohmann::json& value)
{
    return value.is_string() && value.get_ref<const std::string&>().find("PRIVATE KEY-----") != std::string::npos;
}

// Masks in place at every depth.  A secret's value is replaced whatever its
// kind: a password given as a number or an object is still a password.
void maskInPlace(nlohmann::json& root)
{
    std::vector<nlohmann::json*> pending{&root};
    while (!pending.empty()) {
        nlohmann::json* value = pending.back();
        pending.pop_back();
        if (value->is_object()) {
            for (auto it = value->begin(); it != value->end(); ++it) {
                if (isMaskedSecretKey(it.key())) {
                    const bool emptyText = it->is_string() && it->get_ref<const std::string&>().empty();
                    if (!emptyText) {
                        *it = kMaskedSecretText;
                    }
                } else if (it->is_structured()) {
                    pending.push_back(&*it);
                } else if (holdsPrivateKeyPem(*it)) {
                    *it = kMaskedSecretText;
                }
            }
        } else if (value->is_array()) {
            for (auto& element : *value) {
                if (element.is_structured()) {
                    pending.push_back(&element);
                } else if (holdsPrivateKeyPem(element)) {
                    element = kMaskedSecretText;
                }
            }
        }
    }
}

template <typename T>
std::string writtenAndMasked(const T& record) noexcept
{
    try {
        nlohmann::json value;
        to_json(value, record);
        return maskedJsonText(value);
    } catch (...) {
        return "{}";
    }
}

} // namespace

bool isMaskedSecretKey(const std::string& key) noexcept
{
    return key == "cryptoPassword" || key == "certificateKey";
}

std::string maskedJsonText(const nlohmann::json& value) noexcept
{
    try {
        // Checked before the copy: the copy itself is what would overflow.
        if (!nestingWithin(value, kMaxMaskedDepth)) {
            return "{}";
        }
        nlohmann::json copy = value;
        maskInPlace(copy);
        return copy.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    } catch (...) {
        return "{}";
    }
}

std::string maskedJsonText(const Group& group) noexcept
{
    return writtenAndMasked(group);
}

std::string maskedJsonText(const Vantor& vantor) noexcept
{
    return writtenAndMasked(vantor);
}

std::string maskedJsonText(const VantorCluster& cluster) noexcept
{
    return writtenAndMasked(cluster);
}

} // namespace ConfigurationObjects
