#include "service/LoadErrorText.hpp"

std::string loadErrorText(const std::exception& error) noexcept
{
    try {
        std::string text = error.what();
        // Everything from the excerpt on goes: the excerpt may itself hold
        // any text, so no end of it can be trusted.
        const size_t excerpt = text.find("; last read: '");
        if (excerpt != std::string::npos) {
            text.resize(excerpt);
        }
        return text;
    } catch (...) {
        return "unknown error";
    }
}
