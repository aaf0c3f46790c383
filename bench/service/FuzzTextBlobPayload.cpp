// Feeds arbitrary bytes as the translation back end's text reply to the
// builder of the blob the daemon sends into a group.  Accepted text must be
// a JSON object (or null) that comes back as an object whose "originator" is
// the daemon's fixed one and whose other members are the reply's own.
#include "service/QuendServer.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::string payload;
    if (!QuendServer::buildTextBlobPayload(text, payload)) {
        return 0;
    }
    const nlohmann::json out = nlohmann::json::parse(payload, nullptr, false);
    if (!out.is_object() || out["originator"] != nlohmann::json({{"alias", ""}, {"nodeId", ""}, {"txId", 0}})) {
        std::abort();
    }
    const nlohmann::json in = nlohmann::json::parse(text, nullptr, false);
    if (in.is_object()) {
        for (auto it = in.begin(); it != in.end(); ++it) {
            if (it.key() != "originator" && out.at(it.key()) != it.value()) {
                std::abort();
            }
        }
    }
    return 0;
}
