/*
 * Computes the accept value of a WebSocket upgrade and checks the heads of both directions,
 * testing one condition after another and returning at the first that fails. The accept value ties
 * the two ends together: the response check recomputes it from the key that was sent and compares
 * it with the header received. The request check only asks that a key is there. No state is kept
 * between calls.
 */
#include "websocket/WebSocketHandshake.hpp"

#include "crypto/Digests.hpp"
#include "runtime/utils/Base64.hpp"

#include <cstring>

namespace Utils
{

namespace
{
// Only text is folded, so expected must already be lower case: "WebSocket" matches "websocket",
// but an expected "Upgrade" would match nothing. Only ASCII letters are folded, whatever the
// locale.
bool equalsIgnoringCase(const std::string& text, const char* expected)
{
    const size_t length = std::strlen(expected);
    if (text.size() != length) {
        return false;
    }
    for (size_t i = 0; i < length; ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
        if (c != expected[i]) {
            return false;
        }
    }
    return true;
}

std::string lowerCase(std::string text)
{
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return text;
}
} // namespace

std::string webSocketAcceptValue(const char* key)
{
    std::string keyed = key != nullptr ? key : "";
    keyed += kWebSocketKeyGuid;
    // A SHA-1 digest has 20 bytes, which Base64 turns into 28 characters.
    uint8_t digest[20];
    if (Crypto::sha1(keyed.data(), keyed.size(), digest) == nullptr) {
        return {};
    }
    return base64Encode(digest, sizeof(digest));
}

bool verifyWebSocketUpgradeResponse(const HttpResponse& response, const char* key, std::string& error)
{
    error.clear();
    if (!equalsIgnoringCase(headerValue(response.headers, "upgrade"), "websocket")) {
        error = "missing or invalid Upgrade header";
        return false;
    }
    if (!equalsIgnoringCase(headerValue(response.headers, "connection"), "upgrade")) {
        error = "missing or invalid Connection header";
        return false;
    }
    const std::string expected = webSocketAcceptValue(key);
    const std::string got = headerValue(response.headers, "sec-websocket-accept");
    // Both values are empty when the digest failed and the header is missing; without the two
    // emptiness tests that pair would count as a match.
    if (!got.empty() && !expected.empty() && got == expected) {
        return true;
    }
    error = "invalid WebSocket-Accept header\nExpected: " + expected + "\nGot: " + got;
    return false;
}

bool verifyWebSocketUpgradeRequest(const HttpRequest& request, std::string& error)
{
    const auto upgrade = request.headers.find("upgrade");
    if (upgrade == request.headers.end() || upgrade->second != "websocket") {
        error = "Missing or invalid Upgrade header";
        return false;
    }
    const auto connection = request.headers.find("connection");
    if (connection == request.headers.end()) {
        error = "Missing Connection header";
        return false;
    }
    // Connection may list several options, so the word is searched for in a lower-case copy rather
    // than compared whole.
    if (lowerCase(connection->second).find("upgrade") == std::string::npos) {
        error = "Connection header does not contain Upgrade";
        return false;
    }
    if (request.headers.find("sec-websocket-key") == request.headers.end()) {
        error = "Missing sec-websocket-key header";
        return false;
    }
    return true;
}

} // namespace Utils
