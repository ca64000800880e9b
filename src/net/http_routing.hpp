// What the handler registry does ahead of the one handler registered under
// "/": refuse unparseable targets, answer "*" and CONNECT authorities itself,
// and redirect paths that are not in clean form. Pure functions of the
// request line, so they are tested without a socket.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "net/http_message.hpp"

namespace net {

// The parts of a request-target that routing looks at.
struct RequestTarget {
    std::string path;      // percent-decoded; empty for a bare authority or an opaque target
    std::string rawQuery;  // the text after the first '?', as sent
};

// Parses a request-target the way Go's url.ParseRequestURI does for a
// request (a CONNECT target that does not start with "/" is an authority).
// nullopt when the target is malformed; the server then answers 400.
std::optional<RequestTarget> parseRequestTarget(std::string_view method, std::string_view target);

// The clean form of a path: "/" for an empty path, a leading "/" added,
// "." and ".." segments resolved, repeated slashes merged, a trailing
// slash kept.
std::string cleanPath(std::string_view path);

// Percent-encodes a decoded path for a Location header (upper-case hex;
// letters, digits and -_.~$&+,/:;=@ stay as they are).
std::string escapePath(std::string_view path);

// A plain-text error reply as Go's http.Error writes it: the text and a
// newline, as text/plain with nosniff.
HttpResponse plainTextReply(unsigned status, std::string_view text);

// The registry's own answer (301 to the clean path, "*" with OPTIONS -> 200
// or else 400, CONNECT to an authority -> 404, malformed target -> 400), or
// nullopt when the request goes to the handler.
std::optional<HttpResponse> routeRequest(std::string_view method, std::string_view target, unsigned version);

}  // namespace net
