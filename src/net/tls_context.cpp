// Building a TLS generation from its files, through OpenSSL 3: TLS 1.2 and
// 1.3 only, no renegotiation, and buffers released while a connection is
// idle (each idle connection otherwise keeps about 34 KiB of record
// buffers). Each file is opened first, so an unreadable one is reported
// with the system's reason rather than OpenSSL's.
#include "net/tls_context.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>

#include "net/tls_credentials.hpp"

namespace net {

namespace {

// The reason of OpenSSL's last error, e.g. "no start line"; the queue is
// emptied so that a later failure reads its own.
std::string opensslReason() {
    const unsigned long e = ERR_peek_last_error();
    const char* reason = e != 0 ? ERR_reason_error_string(e) : nullptr;
    ERR_clear_error();
    return reason != nullptr ? reason : "error desconocido";
}

// An encrypted key would make OpenSSL ask for a passphrase on the terminal.
int refusePassphrase(char*, int, int, void*) { return 0; }

common::Error fileError(const TlsFile& file, const std::string& why) {
    return common::makeError(file.label + ": " + file.path + ": " + why);
}

std::optional<common::Error> checkReadable(const TlsFile& file) {
    std::FILE* f = std::fopen(file.path.c_str(), "rb");
    if (f == nullptr) return common::makeError(file.label + ": open " + file.path + ": " + std::strerror(errno));
    std::fclose(f);
    return std::nullopt;
}

common::Result<std::shared_ptr<TlsCredentials>> buildCredentials(const TlsFiles& files) {
    for (const TlsFile* file : {&files.certificate, &files.key, &files.clientCa})
        if (!file->path.empty())
            if (auto e = checkReadable(*file)) return *e;

    ERR_clear_error();
    auto credentials = std::make_shared<TlsCredentials>();
    SSL_CTX* ctx = credentials->context.native_handle();
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    // A peer that closes without close_notify ends its input like one that
    // sends it: HTTP's own framing tells a cut request from a whole one.
    SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_COMPRESSION |
                                 SSL_OP_IGNORE_UNEXPECTED_EOF);
    SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
    // One read takes in whatever the socket holds instead of a record's
    // header and then its body: half the reads per request. Safe with the
    // connection's loop, which always asks OpenSSL before it waits on the socket.
    SSL_CTX_set_read_ahead(ctx, 1);
    SSL_CTX_set_default_passwd_cb(ctx, refusePassphrase);

    if (SSL_CTX_use_certificate_chain_file(ctx, files.certificate.path.c_str()) != 1)
        return fileError(files.certificate, "no se pudo leer el certificado PEM (" + opensslReason() + ")");
    X509* leaf = SSL_CTX_get0_certificate(ctx);

    EVP_PKEY* key = nullptr;
    if (BIO* bio = BIO_new_file(files.key.path.c_str(), "rb")) {
        key = PEM_read_bio_PrivateKey(bio, nullptr, refusePassphrase, nullptr);
        BIO_free(bio);
    }
    if (key == nullptr)
        return fileError(files.key, "no se pudo leer una clave privada PEM sin cifrar (" + opensslReason() + ")");
    const bool matches = X509_check_private_key(leaf, key) == 1;
    const bool used = matches && SSL_CTX_use_PrivateKey(ctx, key) == 1;
    EVP_PKEY_free(key);
    if (!matches) {
        ERR_clear_error();
        return fileError(files.key, "la clave no corresponde al certificado de " + files.certificate.label);
    }
    if (!used) return fileError(files.key, "clave no aceptada (" + opensslReason() + ")");

    std::tm tm{};
    if (ASN1_TIME_to_tm(X509_get0_notAfter(leaf), &tm) == 1) credentials->notAfter = static_cast<double>(timegm(&tm));

    if (!files.clientCa.path.empty()) {
        STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(files.clientCa.path.c_str());
        if (names == nullptr || SSL_CTX_load_verify_locations(ctx, files.clientCa.path.c_str(), nullptr) != 1) {
            if (names != nullptr) sk_X509_NAME_pop_free(names, X509_NAME_free);
            return fileError(files.clientCa, "no se pudo leer ningún certificado PEM de CA (" + opensslReason() + ")");
        }
        SSL_CTX_set_client_CA_list(ctx, names);  // takes ownership
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    }
    // Resumed sessions must belong to this server's set-up (required with
    // client certificates, harmless without).
    static const unsigned char sessionContext[] = "telematics-receiver";
    SSL_CTX_set_session_id_context(ctx, sessionContext, sizeof sessionContext - 1);
    return credentials;
}

}  // namespace

common::Result<std::shared_ptr<TlsContextStore>> TlsContextStore::load(TlsFiles files) {
    auto store = std::make_shared<TlsContextStore>(std::move(files));
    if (auto r = store->reload(); !r) return r.error();
    return store;
}

common::Result<void> TlsContextStore::reload() {
    auto built = buildCredentials(files_);
    if (!built) return built.error();
    std::lock_guard lock(mutex_);
    current_ = std::move(*built);
    return {};
}

std::shared_ptr<TlsCredentials> TlsContextStore::current() const {
    std::lock_guard lock(mutex_);
    return current_;
}

double TlsContextStore::certificateExpiry() const { return current()->notAfter; }

std::string utcText(double secondsSinceEpoch) {
    const auto t = static_cast<std::time_t>(secondsSinceEpoch);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[40];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm);
    return buf;
}

}  // namespace net
