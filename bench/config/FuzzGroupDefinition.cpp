// Feeds arbitrary bytes to the group definition and relay entry readers the
// way their callers do: the text entry point of the engine's group creation,
// and the parsed-document readers of discovery, the translation
// configuration's "groups" and the relay override file.  Whatever reads must
// write and read back to the same text (the daemon hands a definition to the
// engine as written text, and the engine reads it again), and its log text
// must hold no secret.

#include "bench/fuzz/FuzzChecks.hpp"
#include "config/ConfigurationJson.hpp"
#include "config/GroupDefinition.hpp"
#include "config/MaskedJson.hpp"
#include "config/Vantor.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace
{
using FuzzChecks::fail;
using namespace ConfigurationObjects;

// The written text read by the text entry point and written again.
std::string hop(const std::string& text)
{
    Group group;
    if (!group.deserialize(text.c_str())) {
        fail("a written definition does not read back", text, "");
    }
    return serialize(group, -1);
}

// Every secret in the masked text is masked or empty.
void checkMasked(const std::string& masked, const std::string& written)
{
    const nlohmann::json doc = nlohmann::json::parse(masked, nullptr, false);
    if (doc.is_discarded()) {
        fail("masked text does not parse", masked, written);
    }
    std::vector<const nlohmann::json*> pending{&doc};
    while (!pending.empty()) {
        const nlohmann::json* value = pending.back();
        pending.pop_back();
        if (value->is_object()) {
            for (auto it = value->begin(); it != value->end(); ++it) {
                if (isMaskedSecretKey(it.key())) {
                    if (*it != "" && *it != kMaskedSecretText) {
                        fail("a secret reached the masked text", masked, written);
                    }
                } else if (it->is_structured()) {
                    pending.push_back(&*it);
                }
            }
        } else if (value->is_array()) {
            for (const auto& element : *value) {
                pending.push_back(&element);
            }
        }
    }
}

void checkGroupText(const std::string& text)
{
    Group group;
    if (!group.deserialize(text.c_str())) {
        return;
    }
    const std::string first = serialize(group, -1);
    if (first == "{}") {
        fail("a definition read from valid text cannot be written", text, first);
    }
    const std::string second = hop(first);
    if (first != second) {
        fail("definition text is not stable across a read and a write", first, second);
    }
    checkMasked(maskedJsonText(group), first);
}

void checkDocument(const nlohmann::json& doc)
{
    // The relay override file: one entry, which must survive a write and a
    // read exactly.
    try {
        Vantor vantor;
        from_json(doc, vantor);
        nlohmann::json written;
        to_json(written, vantor);
        Vantor back;
        from_json(written, back);
        if (!(back == vantor)) {
            fail("relay entry changed across a write and a read", written.dump(), serialize(back, -1));
        }
        checkMasked(maskedJsonText(vantor), written.dump());
    } catch (const nlohmann::json::exception&) {
        // Refused entry: no "host", or not an object.
    }

    VantorCluster cluster;
    from_json(doc, cluster);
    checkMasked(maskedJsonText(cluster), "");

    // A "groups" array and a relay list, all or nothing.
    std::vector<Group> groups(1);
    try {
        from_json(doc, groups);
        for (const auto& group : groups) {
            const std::string first = serialize(group, -1);
            const std::string second = hop(first);
            if (first != second) {
                fail("list element text is not stable across a read and a write", first, second);
            }
        }
    } catch (const nlohmann::json::exception&) {
        if (groups.size() != 1) {
            fail("a refused list changed its target", doc.dump(), "");
        }
    }
    std::vector<Vantor> vantors(1);
    try {
        from_json(doc, vantors);
    } catch (const nlohmann::json::exception&) {
        if (vantors.size() != 1) {
            fail("a refused relay list changed its target", doc.dump(), "");
        }
    }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    checkGroupText(text);

    const nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
    if (!doc.is_discarded()) {
        checkDocument(doc);
    }
    return 0;
}
