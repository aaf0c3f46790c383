#include "config/JsonText.hpp"

namespace ConfigurationObjects
{

namespace
{
struct TooDeep
{
};
} // namespace

bool parseJsonText(std::string_view text, nlohmann::json& out) noexcept
{
    try {
        // The callback sees each array and object start at the depth of its
        // parent, before the parser descends into it.
        const auto limitDepth = [](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
            if ((event == nlohmann::json::parse_event_t::object_start ||
                 event == nlohmann::json::parse_event_t::array_start) &&
                depth >= kMaxJsonTextDepth) {
                throw TooDeep{};
            }
            return true;
        };
        nlohmann::json parsed = nlohmann::json::parse(text.begin(), text.end(), limitDepth, true, false);
        out = std::move(parsed);
        return true;
    } catch (...) {
        return false;
    }
}

} // namespace ConfigurationObjects
