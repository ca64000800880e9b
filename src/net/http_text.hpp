// The byte-level text rules of an HTTP/1.1 request's header, as Go's server
// applies them: its blanks (space and tab only, unlike the Unicode set of
// common::trimBlanks), the characters of a Host header and of a field value.
// Token characters and field names are with the reply's wire rules
// (http_wire.hpp).
#pragma once

#include <string_view>

namespace net {

// Space or horizontal tab: HTTP's optional white space.
inline bool isHttpBlank(char c) noexcept { return c == ' ' || c == '\t'; }

// `s` without HTTP blanks at either end.
std::string_view trimHttpBlanks(std::string_view s) noexcept;

// Also drops CR and LF, as Go does around a Content-Length value.
std::string_view trimHttpSpace(std::string_view s) noexcept;

// Go accepts in a Host header only the bytes of a host, an IPv6 literal and
// a port (plus a few that browsers send); anything else is a 400.
bool validHostHeader(std::string_view host) noexcept;

// Control bytes other than tab may not stand in a field value.
bool validFieldValue(std::string_view value) noexcept;

}  // namespace net
