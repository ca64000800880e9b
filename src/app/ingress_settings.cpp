// Reading and checking the ingress settings.
#include "app/ingress_settings.hpp"

#include <boost/beast/core/string.hpp>

#include "common/text.hpp"

namespace app {

namespace {

// The reason goes into the error text as it is, so callers must not put a token in it.
std::string named(const Setting& setting, const std::string& why) { return std::string(setting.name) + ": " + why; }

}  // namespace

// Stops at the first bad token and returns no partial list. Errors give a token's place in the
// list, counted from 1, and never its text, because tokens are secret.
common::Result<std::vector<std::string>> parseTokens(std::string_view text) {
    std::vector<std::string> tokens;
    std::size_t position = 0;
    for (const std::string_view token : common::commaList(text)) {
        const std::string which = "el token " + std::to_string(++position);
        if (token.empty()) return common::makeError(named(authTokensSetting, which + " está vacío"));
        // The length is in bytes: eight "ñ" make 16 bytes, pass this check and are then refused by
        // the ASCII check below.
        if (token.size() < minTokenLength)
            return common::makeError(
                named(authTokensSetting, which + " tiene menos de " + std::to_string(minTokenLength) + " caracteres"));
        // A header field carries visible ASCII only.
        for (char c : token)
            if (c < '!' || c > '~')
                return common::makeError(
                    named(authTokensSetting, which + " tiene un carácter que no es ASCII visible"));
        // Stored as a copy, so the list does not depend on the life of the text.
        tokens.emplace_back(token);
    }
    return tokens;
}

// Compares the whole text without regard to case and trims nothing, so "ON" is true but "on "
// gives nullopt.
std::optional<bool> parseSwitch(std::string_view text) {
    using boost::beast::iequals;
    if (text.empty()) return true;
    for (const char* on : {"true", "1", "yes", "on"})
        if (iequals(text, on)) return true;
    for (const char* off : {"false", "0", "no", "off"})
        if (iequals(text, off)) return false;
    return std::nullopt;
}

common::Result<IngressSettings> readIngressSettings() {
    IngressSettings s;

    const std::string cert = readSetting(tlsCertFileSetting);
    const std::string key = readSetting(tlsKeyFileSetting);
    const std::string clientCa = readSetting(tlsClientCaFileSetting);
    // The certificate and the key come as a pair. The error names the one that is absent, which is
    // the one the operator has to add.
    if (!cert.empty() && key.empty())
        return common::makeError(
            named(tlsKeyFileSetting, std::string("falta; ") + tlsCertFileSetting.name + " necesita su clave"));
    if (cert.empty() && !key.empty())
        return common::makeError(
            named(tlsCertFileSetting, std::string("falta; ") + tlsKeyFileSetting.name + " necesita su certificado"));
    // A lone certificate or key has been refused above, so an empty cert here means that both are
    // empty and TLS is off.
    if (cert.empty() && !clientCa.empty())
        return common::makeError(named(tlsClientCaFileSetting, std::string("requiere TLS (") + tlsCertFileSetting.name +
                                                                   " y " + tlsKeyFileSetting.name + ")"));
    // A non-empty cert implies a non-empty key at this point. The client CA may still be empty,
    // and then its setting name is left empty too.
    if (!cert.empty())
        s.tls = net::TlsFiles{{cert, tlsCertFileSetting.name},
                              {key, tlsKeyFileSetting.name},
                              {clientCa, clientCa.empty() ? std::string() : tlsClientCaFileSetting.name}};

    // An empty setting never reaches parseTokens and leaves the list empty, which means no
    // authentication. A bad token fails the whole read, so a typing mistake cannot end in that
    // state.
    if (const std::string tokens = readSetting(authTokensSetting); !tokens.empty()) {
        auto parsed = parseTokens(tokens);
        if (!parsed) return parsed.error();
        s.tokens = std::move(*parsed);
    }

    // The pointer stays null when the setting is empty, and null admits every source. A list that
    // does not parse is an error, never a null pointer.
    if (const std::string sources = readSetting(allowedSourcesSetting); !sources.empty()) {
        auto parsed = net::SourceAllowList::parse(sources);
        if (!parsed) return common::makeError(named(allowedSourcesSetting, parsed.error().message));
        s.allowedSources = std::make_shared<const net::SourceAllowList>(std::move(*parsed));
    }

    const std::string udp = readSetting(udpEnabledSetting.name);
    auto enabled = parseSwitch(udp);
    // Empty text has already become true in parseSwitch, so only an unknown word ends here. The
    // value is not secret and can be quoted.
    if (!enabled)
        return common::makeError(
            named(udpEnabledSetting, "se esperaba true/false, 1/0, yes/no u on/off, no \"" + udp + "\""));
    s.udpEnabled = *enabled;
    return s;
}

}  // namespace app
