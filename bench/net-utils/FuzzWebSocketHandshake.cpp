// Feeds arbitrary bytes to the two WebSocket upgrade checks as a peer's head
// reaches them: the first byte picks the side, the bytes up to the first
// newline are the key the client sent, the rest is the head.  Whatever the
// head, the checks must give a reason for every refusal, accept an answer
// only when it carries the key's own accept value, and always accept the
// answer a correct server would give to that key.
#include "bench/fuzz/FuzzChecks.hpp"
#include "websocket/WebSocketHandshake.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace
{
using FuzzChecks::check;

void checkAnswer(const std::string& key, std::string_view head)
{
    std::string error;
    const Utils::HttpResponse response = Utils::parseHttpHeaders(head);
    const bool accepted = Utils::verifyWebSocketUpgradeResponse(response, key.c_str(), error);
    check(accepted == error.empty());
    if (accepted) {
        check(Utils::headerValue(response.headers, "sec-websocket-accept") == Utils::webSocketAcceptValue(key.c_str()));
    }

    // What a correct server answers this key (as the client sends it, up to
    // its first NUL) must pass, whatever the key's bytes.
    const std::string sent(key.c_str());
    const std::string answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                               "Sec-WebSocket-Accept: " +
                               Utils::webSocketAcceptValue(sent.c_str()) + "\r\n\r\n";
    check(Utils::verifyWebSocketUpgradeResponse(Utils::parseHttpHeaders(answer), sent.c_str(), error));
    check(error.empty());
}

void checkRequest(std::string_view head)
{
    std::string error;
    const Utils::HttpRequest request = Utils::parseHttpRequest(head);
    const bool accepted = Utils::verifyWebSocketUpgradeRequest(request, error);
    if (accepted) {
        check(error.empty());
        check(Utils::headerValue(request.headers, "upgrade") == "websocket");
        check(request.headers.count("sec-websocket-key") == 1);
    } else {
        check(!error.empty());
    }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) {
        return 0;
    }
    const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    const size_t newline = rest.find('\n');
    const std::string key(newline == std::string_view::npos ? std::string_view() : rest.substr(0, newline));
    const std::string_view head = newline == std::string_view::npos ? rest : rest.substr(newline + 1);
    if ((data[0] & 1) != 0) {
        checkRequest(head);
    } else {
        checkAnswer(key, head);
    }
    return 0;
}
