/*
 * Fills in a command template in one pass from left to right, copying plain text and replacing
 * ${fn} with the file name and $@{NAME} with an environment value. Both go through shellQuote, so
 * the shell reads each as literal text, and replaced text is not scanned again.
 */
#include "runtime/utils/ShellCommand.hpp"

#include "runtime/utils/Env.hpp"

namespace Utils
{

std::string shellQuote(const std::string& text)
{
    std::string quoted;
    quoted.reserve(text.size() + 2);
    quoted.push_back('\'');
    for (char c : text) {
        if (c == '\'') {
            // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one
            // added and a new one opened: it's becomes 'it'\''s'.
            quoted.append("'\\''");
        } else {
            quoted.push_back(c);
        }
    }
    quoted.push_back('\'');
    return quoted;
}

std::string expandShellCommand(const std::string& command, const std::string& fileName)
{
    static const std::string kFileToken = "${fn}";
    static const std::string kEnvOpen = "$@{";
    // The same cut as expandEnvironmentReferences, so a value reads the same
    // in a command as in a path.
    constexpr size_t kMaxEnvValue = 511;

    std::string out;
    out.reserve(command.size());
    size_t at = 0;
    while (at < command.size()) {
        if (command.compare(at, kFileToken.size(), kFileToken) == 0) {
            out += shellQuote(fileName);
            at += kFileToken.size();
            continue;
        }
        if (command.compare(at, kEnvOpen.size(), kEnvOpen) == 0) {
            size_t close = command.find('}', at + kEnvOpen.size());
            if (close == std::string::npos) {
                // Without a closing brace the rest is copied unchanged.
                out.append(command, at, std::string::npos);
                break;
            }
            // For $@{HOME} at offset 0, close is 7 and the name is the 4 characters from 3.
            std::string name = command.substr(at + kEnvOpen.size(), close - at - kEnvOpen.size());
            std::string value = name.empty() ? std::string() : getEnvString(name.c_str(), "");
            // Cut before quoting, so the closing quote is not lost.
            if (value.size() > kMaxEnvValue) {
                value.resize(kMaxEnvValue);
            }
            out += shellQuote(value);
            at = close + 1;
            continue;
        }
        out.push_back(command[at]);
        ++at;
    }
    return out;
}

} // namespace Utils
