/*
 * Makes throwaway certificates by running openssl through the shell, and offers a blocking TLS
 * client for loopback. The client's constructor does the whole setup (socket, connect, handshake)
 * and records a failure instead of throwing, so established_ decides whether later calls do
 * anything. Decrypted bytes beyond one reply stay in pending_, which lets consecutive readResponse
 * calls split the stream. closedCleanly reads the session directly and drops what it gets, so it
 * belongs after the last reply wanted.
 */
#include "support/tls_client.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <strings.h>

namespace testsupport {

namespace {

bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

}  // namespace

// The CA comes first because each signing step reads ca.pem and ca.key. The && chain stops at the
// first command that fails. The directory must already exist, and its path goes to the shell
// unquoted.
TestPki::TestPki(std::string dir) : dir_(std::move(dir)) {
    const std::string d = dir_ + "/";
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes";
    // The temporary streams are closed at the end of each statement, so both files are complete
    // before openssl reads them.
    std::ofstream(d + "server.ext") << "subjectAltName=IP:127.0.0.1\n";
    std::ofstream(d + "client.ext") << "extendedKeyUsage=clientAuth\n";
    bool ok = run("openssl req -x509" + ec + " -keyout " + d + "ca.key -out " + d + "ca.pem -days 2 -subj /CN=test-ca");
    // Two steps: a new key with a signing request, then a certificate from the CA. For "client"
    // this writes client.key, client.csr and client.pem, with the extensions taken from
    // client.ext.
    auto signedBy = [&](const std::string& name, const std::string& ext) {
        return run("openssl req" + ec + " -keyout " + d + name + ".key -out " + d + name + ".csr -subj /CN=" + name) &&
               run("openssl x509 -req -in " + d + name + ".csr -CA " + d + "ca.pem -CAkey " + d +
                   "ca.key -CAcreateserial -days 2 -out " + d + name + ".pem -extfile " + d + ext);
    };
    ok = ok && signedBy("server-1", "server.ext") && signedBy("server-2", "server.ext") &&
         signedBy("client", "client.ext");
    ok = ok && run("openssl req -x509" + ec + " -keyout " + d + "stranger.key -out " + d +
                   "stranger.pem -days 2 -subj /CN=stranger");
    ok = ok && run("openssl pkey -in " + d + "server-1.key -aes256 -passout pass:secret -out " + d + "encrypted.key");
    // This records a failure without throwing, so the test carries on with whatever files were
    // made.
    EXPECT_TRUE(ok) << "the openssl command failed to make the test certificates in " << dir_;
}

TlsConnection::TlsConnection(int port, const TlsClientOptions& options) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The limit holds for each socket call, not for the handshake as a whole.
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    // Returning here leaves ctx_ and ssl_ null, which the destructor checks for; it still closes
    // the socket.
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        error_ = "connect failed";
        return;
    }
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    ctx_ = ctx;
    if (options.maxVersion != 0) {
        // Old protocol versions need the lowest security level to be offered at all.
        SSL_CTX_set_security_level(ctx, 0);
        SSL_CTX_set_min_proto_version(ctx, 0);
        SSL_CTX_set_max_proto_version(ctx, options.maxVersion);
    }
    if (!options.caFile.empty()) {
        SSL_CTX_load_verify_locations(ctx, options.caFile.c_str(), nullptr);
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    }
    if (!options.certFile.empty()) {
        SSL_CTX_use_certificate_chain_file(ctx, options.certFile.c_str());
        SSL_CTX_use_PrivateKey_file(ctx, options.keyFile.c_str(), SSL_FILETYPE_PEM);
    }
    SSL* ssl = SSL_new(ctx);
    ssl_ = ssl;
    SSL_set_fd(ssl, fd_);
    // Under TLS 1.3 this can succeed before the server has judged the client certificate, so a
    // refusal may only show at the first read.
    if (SSL_connect(ssl) == 1) {
        established_ = true;
    } else {
        char buf[256];
        ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
        error_ = buf;
    }
    // The error queue belongs to the thread, and stale entries would mislead a later
    // SSL_get_error.
    ERR_clear_error();
}

TlsConnection::~TlsConnection() {
    if (ssl_ != nullptr) SSL_free(static_cast<SSL*>(ssl_));
    if (ctx_ != nullptr) SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
    if (fd_ >= 0) ::close(fd_);
}

std::string TlsConnection::peerCommonName() const {
    if (!established_) return {};
    X509* cert = SSL_get1_peer_certificate(static_cast<SSL*>(ssl_));
    if (cert == nullptr) return {};
    char name[256] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, name, sizeof name);
    X509_free(cert);
    return name;
}

bool TlsConnection::send(const std::string& bytes) {
    if (!established_) return false;
    std::size_t off = 0;
    // Pieces of at most 1 MiB keep the length within an int: 2.5 MiB takes calls of 1, 1 and 0.5
    // MiB. An empty string returns true without a write.
    while (off < bytes.size()) {
        const int n = SSL_write(static_cast<SSL*>(ssl_), bytes.data() + off,
                                static_cast<int>(std::min<std::size_t>(bytes.size() - off, 1 << 20)));
        if (n <= 0) return false;
        off += static_cast<std::size_t>(n);
    }
    return true;
}

bool TlsConnection::closedCleanly() {
    if (!established_) return false;
    SSL* ssl = static_cast<SSL*>(ssl_);
    char buf[16384];
    int n;
    while ((n = SSL_read(ssl, buf, sizeof buf)) > 0) {
    }
    // Must run before the queue is cleared, because SSL_get_error looks at it. A timeout or a bare
    // end of stream gives another code.
    const bool clean = SSL_get_error(ssl, n) == SSL_ERROR_ZERO_RETURN;
    ERR_clear_error();
    return clean;
}

std::optional<RawResponse> TlsConnection::readResponse(std::chrono::milliseconds timeout) {
    if (!established_) return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    bool eof = false;
    // The deadline is checked before a read starts; a read already waiting is bounded by the
    // socket timeout.
    auto fill = [&] {
        if (eof || std::chrono::steady_clock::now() >= deadline) return false;
        char buf[16384];
        const int n = SSL_read(static_cast<SSL*>(ssl_), buf, sizeof buf);
        ERR_clear_error();
        if (n <= 0) {
            eof = true;
            return false;
        }
        pending_.append(buf, static_cast<std::size_t>(n));
        return true;
    };
    std::size_t headerEnd;
    while ((headerEnd = pending_.find("\r\n\r\n")) == std::string::npos)
        if (!fill()) return std::nullopt;
    RawResponse r;
    const std::string head = pending_.substr(0, headerEnd);
    std::size_t lineEnd = head.find("\r\n");
    r.statusLine = head.substr(0, lineEnd);
    // In "HTTP/1.1 200 OK" the code starts at offset 9, and 12 characters are enough to hold it. A
    // shorter line leaves the status as it was.
    if (r.statusLine.size() >= 12) r.status = std::atoi(r.statusLine.c_str() + 9);
    while (lineEnd != std::string::npos) {
        const std::size_t next = head.find("\r\n", lineEnd + 2);
        const std::string line =
            head.substr(lineEnd + 2, next == std::string::npos ? std::string::npos : next - lineEnd - 2);
        const std::size_t colon = line.find(':');
        if (colon != std::string::npos) {
            std::size_t v = colon + 1;
            while (v < line.size() && line[v] == ' ') ++v;
            r.headers.emplace_back(line.substr(0, colon), line.substr(v));
        }
        lineEnd = next;
    }
    const auto length = r.header("Content-Length");
    const std::size_t bodyStart = headerEnd + 4;
    if (length) {
        // With headerEnd 40 and a length of 5, the body starts at 44 and the reply ends at 49;
        // bytes from 49 on wait for the next call.
        const std::size_t want = bodyStart + std::stoul(*length);
        while (pending_.size() < want)
            if (!fill()) return std::nullopt;
        r.body = pending_.substr(bodyStart, want - bodyStart);
        r.raw = pending_.substr(0, want);
        pending_.erase(0, want);
    } else {
        // Without a length the body runs until the stream ends or time runs out, and both count as
        // a reply.
        while (fill()) {
        }
        r.body = pending_.substr(bodyStart);
        r.raw = pending_;
        pending_.clear();
    }
    return r;
}

std::optional<RawResponse> tlsExchange(int port, const TlsClientOptions& options, const std::string& request) {
    TlsConnection c(port, options);
    if (!c.send(request)) return std::nullopt;
    return c.readResponse();
}

}  // namespace testsupport
