// The connection string: how it is built from the five database settings and
// how it is read back into the values that reach the server. The reading
// rules decide what the server receives for unusual setting values (a
// password holding "@" or "/", a database name holding "%41"), so they are
// kept here as pure functions.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace storage {

// The five database settings, already defaulted by the caller (the password
// has no default and may be empty).
struct DbSettings {
    std::string host, port, user, password, name;
};

// What the connection string says, after reading.
struct DsnConfig {
    std::string user;
    std::string password;
    std::string net;     // network name: "tcp" from the template
    std::string addr;    // address as written, with ":3306" added when it has no port
    std::string dbName;  // percent-decoded
    // Character sets tried in order with "SET NAMES" after connecting.
    std::vector<std::string> charsets;
    bool parseTime = false;
    std::string loc = "UTC";
    // Unknown options: session variables set after connecting, in order.
    std::vector<std::pair<std::string, std::string>> sessionVars;
};

// "%s:%s@tcp(%s:%s)/%s?charset=utf8mb4&parseTime=True&loc=Local", each value
// inserted unchanged.
std::string buildDsn(const DbSettings& settings);

// Reads a connection string; refuses it with the texts the service reports.
[[nodiscard]] common::Result<DsnConfig> parseDsn(std::string_view dsn);

// "%" followed by two hex digits stands for that byte; "+" stays "+". The
// error is `invalid URL escape "<seq>"`.
[[nodiscard]] common::Result<std::string> pathUnescape(std::string_view s);
// As pathUnescape, but "+" becomes a space (option values).
[[nodiscard]] common::Result<std::string> queryUnescape(std::string_view s);

// The text in double quotes with Go's escapes (\n, \t, \", \\, \xNN for bytes
// that are not UTF-8, \uNNNN for characters that do not print).
std::string quoteGo(std::string_view s);

struct HostPort {
    std::string host;
    std::string port;
};
// Splits "host:port", "[v6]:port"; the error text is the reason
// ("missing port in address", "too many colons in address", ...).
[[nodiscard]] common::Result<HostPort> splitHostPort(std::string_view hostport);
// "host:port", with the host in brackets when it holds a ":".
std::string joinHostPort(std::string_view host, std::string_view port);

}  // namespace storage
