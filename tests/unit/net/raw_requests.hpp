// The smallest POST the server tests send: Host, any extra header lines, and
// the body's Content-Length.
#pragma once

#include <string>

namespace nettest {

inline std::string post(const std::string& body, const std::string& extraHeaders = "") {
    return "POST / HTTP/1.1\r\nHost: h\r\n" + extraHeaders + "Content-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

}  // namespace nettest
