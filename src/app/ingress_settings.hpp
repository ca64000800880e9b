// The settings that open the intake port to the outside safely: TLS files,
// accepted tokens, the source allow-list and whether UDP is served. Each is
// off when unset or empty, so a deployment that sets none behaves as before.
// Tokens are secrets: no error text, log line or output ever holds one.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/settings.hpp"
#include "common/error.hpp"
#include "net/source_allow_list.hpp"
#include "net/tls_context.hpp"

namespace app {

inline constexpr Setting tlsCertFileSetting{"TLS_CERT_FILE", ""};
inline constexpr Setting tlsKeyFileSetting{"TLS_KEY_FILE", ""};
inline constexpr Setting tlsClientCaFileSetting{"TLS_CLIENT_CA_FILE", ""};
inline constexpr Setting authTokensSetting{"AUTH_TOKENS", ""};
inline constexpr Setting allowedSourcesSetting{"ALLOWED_SOURCES", ""};
inline constexpr Setting udpEnabledSetting{"UDP_ENABLED", "true"};

// The shortest token accepted: shorter ones are guessable.
inline constexpr std::size_t minTokenLength = 16;

struct IngressSettings {
    std::optional<net::TlsFiles> tls;                            // both files given
    std::vector<std::string> tokens;                             // empty: no authentication
    std::shared_ptr<const net::SourceAllowList> allowedSources;  // null: every source
    bool udpEnabled = true;
};

// Reads and checks the six settings (the TLS files are only named here;
// loading them is net's). Errors name the setting, e.g.
// "AUTH_TOKENS: el token 2 tiene menos de 16 caracteres".
[[nodiscard]] common::Result<IngressSettings> readIngressSettings();

// AUTH_TOKENS' value: comma-separated, blanks around each token dropped.
[[nodiscard]] common::Result<std::vector<std::string>> parseTokens(std::string_view text);

// UDP_ENABLED's value: true, 1, yes, on or empty; false, 0, no or off (any
// case); nullopt for anything else.
std::optional<bool> parseSwitch(std::string_view text);

}  // namespace app
