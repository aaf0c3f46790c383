#pragma once

// The two checks of a WebSocket upgrade (RFC 6455, section 4): the client's
// check of the server's answer and the server's check of a request.  Both
// take heads already parsed by Utils::parseHttpHeaders / parseHttpRequest.
// They report the first failing condition as an error text and never log:
// what a failed handshake means is the caller's decision.
//
// Reentrant; any thread.  Needs the crypto layer (SHA-1) but not its
// initialisation.

#include "runtime/utils/Http.hpp"

#include <string>

namespace Utils
{

// The GUID that RFC 6455 appends to the client's key.
inline constexpr const char* kWebSocketKeyGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// Base64 of the SHA-1 digest of key followed by kWebSocketKeyGuid: the
// Sec-WebSocket-Accept value a server must answer key with.  A null key is
// read as empty.  Empty when the digest cannot be computed.
std::string webSocketAcceptValue(const char* key);

// The client's check of the server's answer to an upgrade request that sent
// key as Sec-WebSocket-Key.  True when "Upgrade" equals "websocket" and
// "Connection" equals "upgrade" (both without regard to case) and
// "Sec-WebSocket-Accept" equals webSocketAcceptValue(key) exactly.  error is
// emptied first; on failure it holds the first failing condition:
// "missing or invalid Upgrade header", "missing or invalid Connection header",
// or "invalid WebSocket-Accept header\nExpected: <value>\nGot: <value>".
// The status code is not looked at: a redirect is the caller's to handle first.
bool verifyWebSocketUpgradeResponse(const HttpResponse& response, const char* key, std::string& error);

// The server's check of an upgrade request.  True when "Upgrade" is exactly
// "websocket", "Connection" holds "upgrade" without regard to case
// ("keep-alive, Upgrade" passes) and "Sec-WebSocket-Key" is present.  On
// failure error holds "Missing or invalid Upgrade header", "Missing Connection
// header", "Connection header does not contain Upgrade" or "Missing
// sec-websocket-key header"; on success it is left as it was.
bool verifyWebSocketUpgradeRequest(const HttpRequest& request, std::string& error);

} // namespace Utils
