// The intake port's TLS set-up: certificate chain, private key and, for
// mutual TLS, the CAs a client certificate must chain to. One loaded set is
// a generation; a reload makes a new generation for the connections accepted
// from then on, while connections already open keep the one they began with.
// A reload that fails keeps the last good generation.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "common/error.hpp"

namespace net {

struct TlsFile {
    std::string path;   // empty: not given (only the client CA file may be)
    std::string label;  // how errors name it, e.g. the setting that gave the path
};

struct TlsFiles {
    TlsFile certificate;  // PEM: the leaf first, then its chain
    TlsFile key;          // PEM, not encrypted
    TlsFile clientCa;     // PEM: one or more CA certificates
};

struct TlsCredentials;  // one generation (net/tls_credentials.hpp)

class TlsContextStore {
public:
    // Loads the files; an error names the file's label, its path and why,
    // e.g. "TLS_KEY_FILE: la clave no corresponde al certificado".
    [[nodiscard]] static common::Result<std::shared_ptr<TlsContextStore>> load(TlsFiles files);

    // Loads the same paths again; on success new connections use the new
    // set, on failure the current set stays and the error says why.
    [[nodiscard]] common::Result<void> reload();

    // The generation for a connection accepted now. Any thread.
    std::shared_ptr<TlsCredentials> current() const;

    // The current leaf certificate's notAfter, in seconds since the epoch.
    double certificateExpiry() const;

    const TlsFiles& files() const { return files_; }
    bool requiresClientCertificate() const { return !files_.clientCa.path.empty(); }

    explicit TlsContextStore(TlsFiles files) : files_(std::move(files)) {}

private:
    TlsFiles files_;
    mutable std::mutex mutex_;
    std::shared_ptr<TlsCredentials> current_;
};

// A moment in seconds since the epoch as "2027-01-31 12:00:00 UTC".
std::string utcText(double secondsSinceEpoch);

}  // namespace net
