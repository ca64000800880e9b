// Authorization field parsing (scheme, base64) and the digest comparison.
#include "net/token_auth.hpp"

#include <boost/beast/core/string.hpp>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <memory>
#include <optional>
#include <stdexcept>

#include "net/http_text.hpp"

namespace net {

namespace {

using boost::beast::iequals;

// The algorithm is fetched once: OpenSSL 3 looks it up in its providers on
// every implicit fetch, which costs more than hashing a token.
std::array<unsigned char, 32> sha256(std::string_view text) {
    static EVP_MD* const algorithm = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
    // Each thread keeps its own context, so concurrent calls share only the algorithm. The init
    // call below resets whatever the previous digest left in it.
    thread_local const std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    std::array<unsigned char, 32> out{};
    unsigned int size = 0;
    if (EVP_DigestInit_ex2(context.get(), algorithm, nullptr) != 1 ||
        EVP_DigestUpdate(context.get(), text.data(), text.size()) != 1 ||
        EVP_DigestFinal_ex(context.get(), out.data(), &size) != 1)
        throw std::runtime_error("SHA-256 unavailable");
    return out;
}

// Gives the six-bit value of a base64 character, or -1 for any other, '=' included, so padding
// that was not stripped beforehand makes the decoding fail.
int base64Value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Standard base64; the padding may be left out, nothing else may differ.
std::optional<std::string> base64Decode(std::string_view text) {
    // Padding counts only when it completes a group of four: "TWE=" becomes "TWE", while "TQ="
    // keeps its '=' and is refused in the loop.
    if (text.size() % 4 == 0)
        for (int i = 0; i < 2 && !text.empty() && text.back() == '='; ++i) text.remove_suffix(1);
    // A single leftover character carries six bits, too few for a byte.
    if (text.size() % 4 == 1) return std::nullopt;
    std::string out;
    out.reserve(text.size() * 3 / 4);
    // `count` is the number of low bits in `bits` not yet written out. Older bits may shift off
    // the top, as at most twelve are needed at once. For "TWE", 19 and 22 give 1238 with count 12;
    // shifted right by 4 that is 77, 'M', and four bits wait for the next character.
    unsigned bits = 0, count = 0;
    for (char c : text) {
        const int v = base64Value(c);
        if (v < 0) return std::nullopt;
        bits = (bits << 6) | static_cast<unsigned>(v);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out.push_back(static_cast<char>((bits >> count) & 0xFF));
        }
    }
    return out;
}

}  // namespace

TokenSet::TokenSet(const std::vector<std::string>& tokens) {
    digests_.reserve(tokens.size());
    for (const auto& token : tokens) digests_.push_back(sha256(token));
}

bool TokenSet::acceptsToken(std::string_view token) const {
    const Digest presented = sha256(token);
    // Every digest is compared, whatever the earlier ones gave.
    int matched = 0;
    // `|=` does not short-circuit as `||` would, so a match does not end the work early. An empty
    // set accepts nothing.
    for (const Digest& d : digests_) matched |= CRYPTO_memcmp(d.data(), presented.data(), d.size()) == 0;
    return matched != 0;
}

bool TokenSet::acceptsCredentials(std::string_view authorization) const {
    authorization = trimHttpBlanks(authorization);
    const std::size_t space = authorization.find_first_of(" \t");
    if (space == std::string_view::npos) return false;
    const std::string_view scheme = authorization.substr(0, space);
    const std::string_view credentials = trimHttpBlanks(authorization.substr(space));
    if (credentials.empty()) return false;
    if (iequals(scheme, "Bearer")) return acceptsToken(credentials);
    if (!iequals(scheme, "Basic")) return false;
    auto decoded = base64Decode(credentials);
    if (!decoded) return false;
    // The first colon ends the user, so a token may itself contain colons: "ana:x:y" presents
    // "x:y".
    const std::size_t colon = decoded->find(':');
    if (colon == std::string::npos) return false;
    return acceptsToken(std::string_view(*decoded).substr(colon + 1));
}

bool TokenSet::accepts(const std::vector<std::pair<std::string, std::string>>& headers) const {
    // Points into `headers`, and null means no such field was seen yet. The loop runs to the end
    // before anything is checked, so a second field is noticed even after an acceptable first one.
    const std::string* value = nullptr;
    for (const auto& [name, v] : headers) {
        if (!iequals(name, "Authorization")) continue;
        if (value != nullptr) return false;  // two credentials: which one counts is ambiguous
        value = &v;
    }
    return value != nullptr && acceptsCredentials(*value);
}

}  // namespace net
