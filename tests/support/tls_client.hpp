// TLS for the tests: a small PKI made with the openssl command on every run
// (nothing that can expire is kept in the repository), and a blocking TLS
// client over loopback with bounded waits.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "support/raw_http.hpp"

namespace testsupport {

// In `dir`: a CA (ca.pem, ca.key); servers signed by it for 127.0.0.1
// (server-1.pem/.key, server-2.pem/.key, named by their common names); a
// client signed by it (client.pem/.key); a self-signed client
// (stranger.pem/.key); server-1's key encrypted with a passphrase
// (encrypted.key). Fails the test when the openssl command fails.
class TestPki {
public:
    explicit TestPki(std::string dir);
    std::string path(const std::string& file) const { return dir_ + "/" + file; }

private:
    std::string dir_;
};

struct TlsClientOptions {
    std::string caFile;             // verify the server against it; empty: no check
    std::string certFile, keyFile;  // client certificate, if any
    int maxVersion = 0;             // e.g. TLS1_1_VERSION; 0: the library's default
};

class TlsConnection {
public:
    // Connects to 127.0.0.1:port and runs the handshake (bounded by 10 s).
    TlsConnection(int port, const TlsClientOptions& options);
    ~TlsConnection();
    TlsConnection(const TlsConnection&) = delete;
    TlsConnection& operator=(const TlsConnection&) = delete;

    bool established() const { return established_; }
    const std::string& error() const { return error_; }
    // The common name of the certificate the server presented.
    std::string peerCommonName() const;

    bool send(const std::string& bytes);
    // One reply framed by Content-Length (or read to the end); nullopt when
    // the connection fails or closes first.
    std::optional<RawResponse> readResponse(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Reads until the server ends the session (bytes before it are dropped):
    // true when it ended with close_notify, false when the connection was
    // cut without one (or nothing ended within 10 s).
    bool closedCleanly();

private:
    int fd_ = -1;
    void* ctx_ = nullptr;  // SSL_CTX
    void* ssl_ = nullptr;  // SSL
    bool established_ = false;
    std::string error_;
    std::string pending_;
};

// One request on a fresh TLS connection: the reply or nullopt.
std::optional<RawResponse> tlsExchange(int port, const TlsClientOptions& options, const std::string& request);

}  // namespace testsupport
