// Bearer and Basic authentication against a set of accepted tokens. Only
// SHA-256 digests of the tokens are kept, and a presented credential is
// compared with every one of them in constant time, so neither the position
// of the first differing byte nor which token matched shows in the timing.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace net {

class TokenSet {
public:
    // The form of each token is the caller's to check (length, characters).
    explicit TokenSet(const std::vector<std::string>& tokens);

    // True when the request's single Authorization field carries an accepted
    // token: "Bearer <token>" or "Basic <base64 of user:token>" (any user,
    // also empty), scheme names in any case. A missing field, two fields or
    // any other form is refused.
    bool accepts(const std::vector<std::pair<std::string, std::string>>& headers) const;

    // The same for one field's value.
    bool acceptsCredentials(std::string_view authorization) const;

private:
    using Digest = std::array<unsigned char, 32>;
    bool acceptsToken(std::string_view token) const;

    std::vector<Digest> digests_;
};

}  // namespace net
