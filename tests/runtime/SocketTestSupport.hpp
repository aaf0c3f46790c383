#pragma once

// Socket address helpers shared by the runtime's network tests, written
// against the C library alone so they check the code under test rather than
// repeat it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <string>

namespace SocketTestSupport
{

// The address alone ("127.0.0.1", "::1"); "family N" for any other family,
// so a wrong family shows in a failure message.
inline std::string addressText(const sockaddr_storage& address)
{
    char text[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET) {
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&address)->sin_addr, text, sizeof(text));
    } else if (address.ss_family == AF_INET6) {
        ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&address)->sin6_addr, text, sizeof(text));
    } else {
        return "family " + std::to_string(address.ss_family);
    }
    return text;
}

} // namespace SocketTestSupport
