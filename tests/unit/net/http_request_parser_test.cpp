// Request parsing without a socket: what each request becomes (fields, body,
// body error, or the fixed reply that refuses it), the same result whatever
// way the bytes are split, and no premature verdict on a truncated request.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "net/http_request_parser.hpp"
#include "net/http_wire.hpp"

namespace net {
namespace {

using State = HttpRequestParser::State;

struct Parsed {
    State state = State::Header;
    HttpRequest request;
    std::string reply;  // the refusal, for a bad header
    std::string rest;   // bytes after the request
    bool expectsContinue = false;
    bool wantsClose = false;
    bool wantsKeepAlive10 = false;
    bool unmetExpectation = false;
};

// Feeds the pieces the way the connection loop does: unparsed bytes stay at
// the front of one contiguous buffer and new bytes are appended.
Parsed parsePieces(const std::vector<std::string>& pieces, std::size_t maxHeader = 1 << 20,
                   std::size_t maxBody = 1 << 20) {
    Parsed out;
    HttpRequestParser parser(out.request, maxHeader, maxBody);
    std::string buf;
    bool done = false;
    for (const auto& piece : pieces) {
        buf += piece;
        while (!done) {
            std::size_t used = parser.put(buf.data(), buf.size());
            buf.erase(0, used);
            State s = parser.state();
            if (s == State::Complete || s == State::BadHeader || s == State::BadBody) done = true;
            else if (used == 0) break;
        }
        if (done) break;
    }
    out.state = parser.state();
    out.reply = parser.headerReply();
    out.rest = buf;
    if (parser.headerDone()) {
        out.expectsContinue = parser.expectsContinue();
        out.wantsClose = parser.wantsClose();
        out.wantsKeepAlive10 = parser.wantsKeepAlive10();
        out.unmetExpectation = parser.unmetExpectation();
    }
    return out;
}

Parsed parse(const std::string& bytes, std::size_t maxHeader = 1 << 20, std::size_t maxBody = 1 << 20) {
    return parsePieces({bytes}, maxHeader, maxBody);
}

TEST(HttpRequestParser, ReadsRequestsIntoFields) {
    struct Case {
        std::string name, input;
        std::string method, target;
        unsigned version;
        std::string body;
        std::size_t headerCount;
    };
    const Case cases[] = {
        {"post with length", "POST /tarvelo?x=1 HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n\r\n[]", "POST",
         "/tarvelo?x=1", 11, "[]", 2},
        {"get without body", "GET / HTTP/1.1\r\nHost: h\r\n\r\n", "GET", "/", 11, "", 1},
        {"http/1.0 needs no host", "POST / HTTP/1.0\r\nContent-Length: 3\r\n\r\nabc", "POST", "/", 10, "abc", 1},
        {"chunked with extension and trailer",
         "PUT /x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3;ext=1\r\nabc\r\n2\r\nde\r\n0\r\n"
         "Trailer-Field: t\r\n\r\n",
         "PUT", "/x", 11, "abcde", 2},
        {"transfer-encoding in capitals", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: CHUNKED\r\n\r\n1\r\nz\r\n0\r\n\r\n",
         "POST", "/", 11, "z", 2},
        {"http/1.2 is read as 1.x", "GET / HTTP/1.2\r\nHost: h\r\n\r\n", "GET", "/", 12, "", 1},
        {"unknown method", "FROB /a HTTP/1.1\r\nHost: h\r\n\r\n", "FROB", "/a", 11, "", 1},
        {"absolute form", "GET http://example.com/a/b HTTP/1.1\r\nHost: example.com\r\n\r\n", "GET",
         "http://example.com/a/b", 11, "", 1},
        {"connect authority", "CONNECT example.com:443 HTTP/1.1\r\n\r\n", "CONNECT", "example.com:443", 11, "", 0},
        {"empty host is allowed", "GET / HTTP/1.1\r\nHost:\r\n\r\n", "GET", "/", 11, "", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Parsed p = parse(c.input);
        ASSERT_EQ(p.state, State::Complete) << p.reply;
        EXPECT_EQ(p.request.method, c.method);
        EXPECT_EQ(p.request.target, c.target);
        EXPECT_EQ(p.request.version, c.version);
        EXPECT_EQ(p.request.body, c.body);
        EXPECT_FALSE(p.request.bodyError);
        EXPECT_EQ(p.request.headers.size(), c.headerCount);
        EXPECT_EQ(p.rest, "");
    }
}

TEST(HttpRequestParser, KeepsHeaderNamesAndValuesAsSent) {
    Parsed p = parse("POST / HTTP/1.1\r\nhost: h\r\nX-Thing:  spaced value \r\ncontent-length: 0\r\n\r\n");
    ASSERT_EQ(p.state, State::Complete);
    using H = std::pair<std::string, std::string>;
    EXPECT_EQ(p.request.headers, (std::vector<H>{{"host", "h"}, {"X-Thing", "spaced value"}, {"content-length", "0"}}));
}

TEST(HttpRequestParser, RefusesMalformedHeadersWithGoReplies) {
    const std::string bad = errorReply(400);
    struct Case {
        std::string name, input, reply;
    };
    const Case cases[] = {
        {"garbage line", "HELLO\r\n\r\n", bad},
        {"no target", "GET HTTP/1.1\r\n\r\n", bad},
        {"lowercase version", "GET / http/1.1\r\nHost: h\r\n\r\n", bad},
        {"two-digit minor", "GET / HTTP/1.10\r\nHost: h\r\n\r\n", bad},
        {"http/2.0", "GET / HTTP/2.0\r\nHost: h\r\n\r\n", errorReply(505, "unsupported protocol version")},
        {"http/0.9", "GET / HTTP/0.9\r\n\r\n", errorReply(505, "unsupported protocol version")},
        {"missing host", "GET / HTTP/1.1\r\nAccept: */*\r\n\r\n", errorReply(400, "missing required Host header")},
        {"two hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", errorReply(400, "too many Host headers")},
        {"host with space", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n", errorReply(400, "malformed Host header")},
        {"host with slash", "GET / HTTP/1.1\r\nHost: a/b\r\n\r\n", errorReply(400, "malformed Host header")},
        {"bad escape in path", "GET /a%zz HTTP/1.1\r\nHost: h\r\n\r\n", bad},
        {"relative target", "GET a/b HTTP/1.1\r\nHost: h\r\n\r\n", bad},
        {"bad port in absolute form", "GET http://h:x/ HTTP/1.1\r\nHost: h\r\n\r\n", bad},
        {"bad content-length", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1x\r\n\r\n", bad},
        {"conflicting content-lengths", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", bad},
        {"space before colon", "GET / HTTP/1.1\r\nHost : h\r\n\r\n", bad},
        {"control byte in value", std::string("GET / HTTP/1.1\r\nHost: h\r\nX: a\x01" "b\r\n\r\n"), bad},
        {"gzip transfer-encoding", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\n",
         unsupportedTransferEncodingReply()},
        {"chunked after gzip", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
         unsupportedTransferEncodingReply()},
        {"two transfer-encodings", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
         unsupportedTransferEncodingReply()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Parsed p = parse(c.input);
        EXPECT_EQ(p.state, State::BadHeader);
        EXPECT_EQ(p.reply, c.reply);
    }
}

TEST(HttpRequestParser, HeaderOverTheLimitGets431) {
    std::string request = "GET / HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(300, 'a') + "\r\n\r\n";
    Parsed p = parse(request, 256);
    EXPECT_EQ(p.state, State::BadHeader);
    EXPECT_EQ(p.reply,
              "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
              "Connection: close\r\n\r\n431 Request Header Fields Too Large");
    // The same header within the limit is fine.
    EXPECT_EQ(parse(request, request.size()).state, State::Complete);
}

TEST(HttpRequestParser, BodyErrors) {
    struct Case {
        std::string name, input;
        std::size_t maxBody;
        std::string error;
        bool tooLarge;
    };
    const Case cases[] = {
        {"declared length over the limit", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 17\r\n\r\n", 16,
         "http: request body too large", true},
        {"chunks over the limit", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n8\r\n12345678\r\n9\r\n", 16,
         "http: request body too large", true},
        {"chunk size not hex", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 16,
         "malformed chunked encoding", false},
        {"chunk without line end", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabX\r\n0\r\n\r\n", 16,
         "malformed chunked encoding", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Parsed p = parse(c.input, 1 << 20, c.maxBody);
        EXPECT_EQ(p.state, State::BadBody);
        ASSERT_TRUE(p.request.bodyError);
        EXPECT_EQ(*p.request.bodyError, c.error);
        EXPECT_EQ(p.request.bodyTooLarge, c.tooLarge);
    }
    // Exactly at the limit is accepted.
    Parsed atLimit = parse("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 16\r\n\r\n0123456789abcdef", 1 << 20, 16);
    EXPECT_EQ(atLimit.state, State::Complete);
    EXPECT_EQ(atLimit.request.body, "0123456789abcdef");
}

TEST(HttpRequestParser, FailBodyKeepsTheFirstReason) {
    HttpRequest request;
    HttpRequestParser parser(request, 1 << 20, 1 << 20);
    std::string bytes = "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nabc";
    std::size_t used = parser.put(bytes.data(), bytes.size());
    used += parser.put(bytes.data() + used, bytes.size() - used);
    EXPECT_EQ(used, bytes.size());
    ASSERT_EQ(parser.state(), State::Body);
    parser.failBody("unexpected EOF");
    parser.failBody("later");
    EXPECT_EQ(parser.state(), State::BadBody);
    EXPECT_EQ(request.body, "abc");
    EXPECT_EQ(request.bodyError, "unexpected EOF");
}

TEST(HttpRequestParser, ConnectionAndExpectation) {
    struct Case {
        std::string name, input;
        bool wantsClose, keepAlive10, expectsContinue, unmet;
    };
    const Case cases[] = {
        {"1.1 default", "GET / HTTP/1.1\r\nHost: h\r\n\r\n", false, false, false, false},
        {"1.1 close", "GET / HTTP/1.1\r\nHost: h\r\nConnection: Close\r\n\r\n", true, false, false, false},
        {"close among tokens", "GET / HTTP/1.1\r\nHost: h\r\nConnection: upgrade, close\r\n\r\n", true, false, false, false},
        {"1.0 keep-alive", "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", false, true, false, false},
        {"1.1 keep-alive is not 1.0's", "GET / HTTP/1.1\r\nHost: h\r\nConnection: keep-alive\r\n\r\n", false, false,
         false, false},
        {"continue with body", "POST / HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 1\r\n\r\n",
         false, false, true, false},
        {"continue without body", "POST / HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\n\r\n", false, false, false,
         false},
        {"continue on 1.0 is ignored", "POST / HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 1\r\n\r\n", false,
         false, false, false},
        {"other expectation", "POST / HTTP/1.1\r\nHost: h\r\nExpect: tea\r\n\r\n", false, false, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Parsed p = parse(c.input);
        ASSERT_NE(p.state, State::BadHeader) << p.reply;
        EXPECT_EQ(p.wantsClose, c.wantsClose);
        EXPECT_EQ(p.wantsKeepAlive10, c.keepAlive10);
        EXPECT_EQ(p.expectsContinue, c.expectsContinue);
        EXPECT_EQ(p.unmetExpectation, c.unmet);
    }
}

TEST(HttpRequestParser, LeavesPipelinedBytesUnused) {
    Parsed p = parse("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n\r\n[]GET / HTTP/1.1\r\n");
    EXPECT_EQ(p.state, State::Complete);
    EXPECT_EQ(p.request.body, "[]");
    EXPECT_EQ(p.rest, "GET / HTTP/1.1\r\n");
}

// Every way of splitting a request gives the same result as the whole, and
// no prefix of a valid request is refused or taken as complete.
TEST(HttpRequestParser, SameResultAtEverySplitAndNoVerdictOnPrefixes) {
    const std::string requests[] = {
        "POST /tarvelo HTTP/1.1\r\nHost: 127.0.0.1:8191\r\nContent-Type: application/json\r\n"
        "Content-Length: 25\r\n\r\n[{\"ident\":\"A1\",\"v\":1},{}]",
        "PUT /x?q=1 HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n4;a=b\r\nabcd\r\n1\r\ne\r\n0\r\nT: v\r\n\r\n",
        "GET / HTTP/1.3\r\nHost: h\r\n\r\n",
    };
    for (const auto& request : requests) {
        SCOPED_TRACE(request);
        Parsed whole = parse(request);
        ASSERT_EQ(whole.state, State::Complete);
        for (std::size_t i = 0; i <= request.size(); ++i) {
            Parsed split = parsePieces({request.substr(0, i), request.substr(i)});
            EXPECT_EQ(split.state, State::Complete) << "split at " << i;
            EXPECT_EQ(split.request.method, whole.request.method) << "split at " << i;
            EXPECT_EQ(split.request.target, whole.request.target) << "split at " << i;
            EXPECT_EQ(split.request.version, whole.request.version) << "split at " << i;
            EXPECT_EQ(split.request.headers, whole.request.headers) << "split at " << i;
            EXPECT_EQ(split.request.body, whole.request.body) << "split at " << i;
            if (i < request.size()) {
                Parsed prefix = parse(request.substr(0, i));
                EXPECT_TRUE(prefix.state == State::Header || prefix.state == State::Body)
                    << "prefix of " << i << " bytes";
            }
        }
        std::vector<std::string> bytes;
        for (char c : request) bytes.emplace_back(1, c);
        Parsed single = parsePieces(bytes);
        EXPECT_EQ(single.state, State::Complete);
        EXPECT_EQ(single.request.body, whole.request.body);
        EXPECT_EQ(single.request.headers, whole.request.headers);
    }
}

}  // namespace
}  // namespace net
