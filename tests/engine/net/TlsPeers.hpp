#pragma once

// Peers for the relay link writer's tests: child processes (openssl s_server,
// a python3-websockets server, a TLS server that stops reading) with their
// standard input and output, and a plain OpenSSL client connection.  The
// certificates come from TestRelay::makeServerCertificate.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <openssl/ssl.h>

#include "TestRelay.hpp"
#include "tests/support/TestSupport.hpp"

namespace TlsPeers
{

// A child running a shell command; its standard input is a pipe we hold,
// its standard output goes to a file and its standard error to that file's
// name with ".err" added.
class Child
{
public:
    Child(const std::string& command, const std::string& outputFile)
    {
        int input[2];
        if (::pipe(input) != 0) {
            return;
        }
        _pid = ::fork();
        if (_pid == 0) {
            ::setpgid(0, 0);
            ::dup2(input[0], 0);
            const int out = ::open(outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int err = ::open((outputFile + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(out, 1);
            ::dup2(err, 2);
            ::close(input[1]);
            ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(input[0]);
        _input = input[1];
    }
    ~Child()
    {
        if (_input >= 0) {
            ::close(_input);
        }
        if (_pid > 0) {
            ::kill(-_pid, SIGKILL);
            int status = 0;
            ::waitpid(_pid, &status, 0);
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    void write(const std::string& text)
    {
        if (_input >= 0) {
            (void)!::write(_input, text.data(), text.size());
        }
    }
    void kill()
    {
        if (_pid > 0) {
            ::kill(-_pid, SIGKILL);
            int status = 0;
            ::waitpid(_pid, &status, 0);
            _pid = -1;
        }
    }

private:
    pid_t _pid = -1;
    int _input = -1;
};

inline std::string readAll(const std::string& path)
{
    return TestSupport::readFile(path);
}

inline int connectTcp(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &where.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&where), sizeof(where)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

inline bool waitListening(int port)
{
    return TestRelay::waitUntil([&] {
        const int fd = connectTcp(port);
        if (fd < 0) {
            return false;
        }
        ::close(fd);
        return true;
    });
}

// A TLS client connection to 127.0.0.1 (certificate not checked: the peer
// is ours).  connect() runs the handshake; until then nothing is sent.
class Client
{
public:
    explicit Client(int port, int maxVersion = 0)
    {
        _ctx = SSL_CTX_new(TLS_client_method());
        if (maxVersion != 0) {
            SSL_CTX_set_max_proto_version(_ctx, maxVersion);
        }
        fd = connectTcp(port);
        ssl = SSL_new(_ctx);
        SSL_set_fd(ssl, fd);
        SSL_set_connect_state(ssl);
    }
    ~Client()
    {
        SSL_free(ssl);
        if (fd >= 0) {
            ::close(fd);
        }
        SSL_CTX_free(_ctx);
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool connect() { return fd >= 0 && SSL_connect(ssl) == 1; }

    // Sends text and reads until the head's blank line (blocking socket).
    std::string exchange(const std::string& request)
    {
        if (SSL_write(ssl, request.data(), static_cast<int>(request.size())) <= 0) {
            return {};
        }
        std::string head;
        char c = 0;
        while (head.find("\r\n\r\n") == std::string::npos && SSL_read(ssl, &c, 1) == 1) {
            head += c;
        }
        return head;
    }

    SSL* ssl = nullptr;
    int fd = -1;

private:
    SSL_CTX* _ctx = nullptr;
};

} // namespace TlsPeers
