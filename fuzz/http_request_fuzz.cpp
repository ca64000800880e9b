// libFuzzer target for request parsing and routing: arbitrary bytes, fed in
// pieces of a size taken from the first input byte, parsed request after
// request as a connection would, each parsed request routed and answered.
// Checks the invariants the connection loop relies on.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "net/http_request_parser.hpp"
#include "net/http_routing.hpp"
#include "net/http_wire.hpp"

namespace {

constexpr std::size_t maxHeader = 4096;
constexpr std::size_t maxBody = 4096;

void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t piece = 1 + data[0] % 64;
    std::string input(reinterpret_cast<const char*>(data + 1), size - 1);

    std::size_t next = 0;
    std::string buf;
    for (int requests = 0; requests < 16; ++requests) {
        net::HttpRequest request;
        net::HttpRequestParser parser(request, maxHeader, maxBody);
        using State = net::HttpRequestParser::State;
        for (;;) {
            std::size_t used = parser.put(buf.data(), buf.size());
            check(used <= buf.size());
            // A header is taken whole or not at all.
            check(used == 0 || parser.headerDone());
            buf.erase(0, used);
            State s = parser.state();
            if (s == State::Complete || s == State::BadHeader || s == State::BadBody) break;
            if (used > 0) continue;
            if (next >= input.size()) return 0;  // the peer went quiet
            buf.append(input, next, piece);
            next += piece;
            check(buf.size() <= maxHeader + maxBody + 64 + piece);
        }
        if (parser.state() == State::BadHeader) {
            check(parser.headerReply().rfind("HTTP/1.1 ", 0) == 0);
            return 0;
        }
        check(request.body.size() <= maxBody);
        check(parser.state() == State::Complete || request.bodyError.has_value());
        check(!request.bodyTooLarge || request.bodyError.has_value());

        auto routed = net::routeRequest(request.method, request.target, request.version);
        net::HttpResponse response =
            routed ? *routed : net::HttpResponse{200, {{"X-Echo", request.target}}, request.body, false};
        std::string out;
        net::appendResponse(out, response,
                            {request.method == "HEAD", request.version, parser.wantsKeepAlive10(), parser.wantsClose()},
                            parser.state() != State::Complete);
        check(out.find("\r\n\r\n") != std::string::npos);
        if (parser.state() != State::Complete) return 0;
    }
    return 0;
}
