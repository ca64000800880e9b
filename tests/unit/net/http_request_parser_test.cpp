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

// What a test can still ask once the parser is gone. The request is filled in place by the parser,
// and the other members are copied out when feeding ends.
struct Parsed {
    State state = State::Header;
    HttpRequest request;
    std::string reply;  // the refusal, for a bad header
    std::string rest;   // bytes after the request
    // These four flags are copied only if the header was completed. After a refusal or on an
    // unfinished header they stay false, which says nothing about the request.
    bool expectsContinue = false;
    bool wantsClose = false;
    bool wantsKeepAlive10 = false;
    bool unmetExpectation = false;
};

// Feeds the pieces the way the connection loop does: unparsed bytes stay at
// the front of one contiguous buffer and new bytes are appended.
Parsed parsePieces(const std::vector<std::string>& pieces, std::size_t maxHeader = 1 << 20,
                   std::size_t maxBody = 1 << 20) {
    // Declared before the parser, which is handed out.request at construction and writes into it
    // during put, so the request has to outlive it.
    Parsed out;
    HttpRequestParser parser(out.request, maxHeader, maxBody);
    std::string buf;
    bool done = false;
    for (const auto& piece : pieces) {
        buf += piece;
        // One put may take only part of the buffer, for example the header without the body, so
        // the same buffer is offered again until there is a verdict or no progress.
        while (!done) {
            std::size_t used = parser.put(buf.data(), buf.size());
            // Dropping the used bytes keeps the first unparsed byte at the front. The erase and
            // the append above can both change where the data lies, so buf.data() is fetched anew
            // for every put.
            buf.erase(0, used);
            State s = parser.state();
            // The final states are tested before the count, because a step may reach a verdict
            // without using a byte. With the order reversed, such a step would look like a wait
            // and the next piece would be fed to a finished parser. The test for zero is what ends
            // the loop on a truncated request, which would otherwise spin forever.
            if (s == State::Complete || s == State::BadHeader || s == State::BadBody) done = true;
            else if (used == 0)
                break;
        }
        // Pieces after the verdict are not appended, so rest holds just what was left of the
        // buffer at that moment.
        if (done) break;
    }
    out.state = parser.state();
    out.reply = parser.headerReply();
    out.rest = buf;
    // The flags come from header fields, so they are asked for only when the header is complete.
    if (parser.headerDone()) {
        out.expectsContinue = parser.expectsContinue();
        out.wantsClose = parser.wantsClose();
        out.wantsKeepAlive10 = parser.wantsKeepAlive10();
        out.unmetExpectation = parser.unmetExpectation();
    }
    return out;
}

// The whole input as a single piece. Both limits default to 1 MiB, which keeps them out of the way
// unless a test sets them.
Parsed parse(const std::string& bytes, std::size_t maxHeader = 1 << 20, std::size_t maxBody = 1 << 20) {
    return parsePieces({bytes}, maxHeader, maxBody);
}

TEST(HttpRequestParser, ReadsRequestsIntoFields) {
    struct Case {
        std::string name, input;
        std::string method, target;
        // Major digit times ten plus the minor: 11 for HTTP/1.1, 20 for HTTP/2.0.
        unsigned version;
        std::string body;
        // Counts the fields kept in the request. Trailer fields are not among them, a field with
        // an empty name is dropped, and a Content-Length that chunked framing overrides is still
        // kept, hence 3 in that case.
        std::size_t headerCount;
    };
    // Several cases mark the near side of a rule whose far side is refused in a later test:
    // sixteen chunk size digits pass and seventeen do not, a blank may end the size line but not
    // stand before an extension, and equal lengths pass where differing ones fail. The CONNECT
    // cases and the HTTP/2 preface show requests that need no Host field.
    const Case cases[] = {
        {"post with length", "POST /tarvelo?x=1 HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n\r\n[]", "POST",
         "/tarvelo?x=1", 11, "[]", 2},
        {"get without body", "GET / HTTP/1.1\r\nHost: h\r\n\r\n", "GET", "/", 11, "", 1},
        {"http/1.0 needs no host", "POST / HTTP/1.0\r\nContent-Length: 3\r\n\r\nabc", "POST", "/", 10, "abc", 1},
        {"chunked with extension and trailer",
         "PUT /x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3;ext=1\r\nabc\r\n2\r\nde\r\n0\r\n"
         "Trailer-Field: t\r\n\r\n",
         "PUT", "/x", 11, "abcde", 2},
        {"transfer-encoding in capitals",
         "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: CHUNKED\r\n\r\n1\r\nz\r\n0\r\n\r\n", "POST", "/", 11, "z",
         2},
        {"chunk size with a trailing blank",
         "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
         "2 \r\n[]\r\n0\r\n\r\n",
         "POST", "/", 11, "[]", 2},
        {"16-digit chunk size",
         "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
         "0000000000000002\r\n[]\r\n0\r\n\r\n",
         "POST", "/", 11, "[]", 2},
        {"content-length as a trailer",
         "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
         "2\r\n[]\r\n0\r\nContent-Length: 5\r\n\r\n",
         "POST", "/", 11, "[]", 2},
        {"chunked ignores a content-length",
         "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 9\r\n"
         "Transfer-Encoding: chunked\r\n\r\n2\r\n[]\r\n0\r\n\r\n",
         "POST", "/", 11, "[]", 3},
        {"equal content-lengths", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\nContent-Length:  2 \r\n\r\n[]",
         "POST", "/", 11, "[]", 3},
        {"empty content-length is no body", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length:\r\n\r\n", "POST", "/", 11,
         "", 2},
        {"field with an empty name is dropped", "POST / HTTP/1.1\r\nHost: h\r\n: b\r\nContent-Length: 2\r\n\r\n[]",
         "POST", "/", 11, "[]", 2},
        {"continued field", "GET / HTTP/1.1\r\nHost: h\r\nX: a\r\n \tb\r\n\r\n", "GET", "/", 11, "", 2},
        {"http/1.2 is read as 1.x", "GET / HTTP/1.2\r\nHost: h\r\n\r\n", "GET", "/", 12, "", 1},
        {"unknown method", "FROB /a HTTP/1.1\r\nHost: h\r\n\r\n", "FROB", "/a", 11, "", 1},
        {"absolute form", "GET http://example.com/a/b HTTP/1.1\r\nHost: example.com\r\n\r\n", "GET",
         "http://example.com/a/b", 11, "", 1},
        {"connect authority", "CONNECT example.com:443 HTTP/1.1\r\n\r\n", "CONNECT", "example.com:443", 11, "", 0},
        {"connect with an empty target", "CONNECT  HTTP/1.1\r\n\r\n", "CONNECT", "", 11, "", 0},
        {"empty host is allowed", "GET / HTTP/1.1\r\nHost:\r\n\r\n", "GET", "/", 11, "", 1},
        {"http/2 preface", "PRI * HTTP/2.0\r\n\r\n", "PRI", "*", 20, "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Parsed p = parse(c.input);
        // A failure prints whichever explanation exists, the header reply or the body error. Only
        // one of them is filled, depending on which part was refused.
        ASSERT_EQ(p.state, State::Complete) << p.reply << p.request.bodyError.value_or("");
        EXPECT_EQ(p.request.method, c.method);
        EXPECT_EQ(p.request.target, c.target);
        EXPECT_EQ(p.request.version, c.version);
        EXPECT_EQ(p.request.body, c.body);
        EXPECT_FALSE(p.request.bodyError);
        EXPECT_EQ(p.request.headers.size(), c.headerCount);
        // The parser must use the input through its last line end, including the blank line after
        // a chunked body's trailer. A byte left here would be read as the start of the next
        // request.
        EXPECT_EQ(p.rest, "");
    }
}

TEST(HttpRequestParser, KeepsHeaderNamesAndValuesAsSent) {
    // Names keep their case and fields keep their order. Blanks around a value are trimmed, and a
    // folded value is joined with one space: "a " followed by the line "  b" becomes "a b".
    Parsed p = parse(
        "POST / HTTP/1.1\r\nhost: h\r\nX-Thing:  spaced value \r\nX-Folded: a \r\n  b\r\n"
        "content-length: 0\r\n\r\n");
    ASSERT_EQ(p.state, State::Complete);
    using H = std::pair<std::string, std::string>;
    EXPECT_EQ(
        p.request.headers,
        (std::vector<H>{{"host", "h"}, {"X-Thing", "spaced value"}, {"X-Folded", "a b"}, {"content-length", "0"}}));
}

TEST(HttpRequestParser, RefusesMalformedHeadersWithGoReplies) {
    // The expected replies are whole wire texts from the same helpers the header replies are
    // compared with, so the table tests which refusal is chosen, not how it is spelled.
    const std::string bad = errorReply(400);
    const std::string badName = errorReply(400, "invalid header name");
    const std::string badValue = errorReply(400, "invalid header value");
    const std::string unsupported = unsupportedTransferEncodingReply();
    struct Case {
        std::string name, input, reply;
    };
    // Some cases also fix which fault wins. "Host : h" is answered as a missing Host, though the
    // same blank in "X-A : b" is an invalid name. Differing lengths are refused even beside
    // chunked, where a single length would be ignored. The length of 2^63 is one more than the
    // largest the header accepts. Strings with a hex escape are split in two because the letter
    // after it, b or c, would otherwise be read as another hex digit.
    const Case cases[] = {
        {"garbage line", "HELLO\r\n\r\n", bad},
        {"no target", "GET HTTP/1.1\r\n\r\n", bad},
        {"doubled space", "GET  / HTTP/1.1\r\nHost: h\r\n\r\n", bad},
        {"empty method", " / HTTP/1.1\r\nHost: h\r\n\r\n", bad},
        {"method not a token", "G(T / HTTP/1.1\r\nHost: h\r\n\r\n", bad},
        {"empty target", "GET  HTTP/1.1\r\nHost: h\r\n\r\n", bad},
        {"empty first line", "\r\nGET / HTTP/1.1\r\nHost: h\r\n\r\n", bad},
        {"lowercase version", "GET / http/1.1\r\nHost: h\r\n\r\n", bad},
        {"two-digit minor", "GET / HTTP/1.10\r\nHost: h\r\n\r\n", bad},
        {"bare LF after the request line", "GET / HTTP/1.1\nHost: h\r\n\r\n", bad},
        {"bare LF after a field", "GET / HTTP/1.1\r\nHost: h\n\r\n", bad},
        {"bare LF ending the block", "GET / HTTP/1.1\r\nHost: h\r\n\n", bad},
        {"http/2.0", "GET / HTTP/2.0\r\nHost: h\r\n\r\n", errorReply(505, "unsupported protocol version")},
        {"http/0.9", "GET / HTTP/0.9\r\n\r\n", errorReply(505, "unsupported protocol version")},
        {"missing host", "GET / HTTP/1.1\r\nAccept: */*\r\n\r\n", errorReply(400, "missing required Host header")},
        {"host name with a blank is not a host", "GET / HTTP/1.1\r\nHost : h\r\n\r\n",
         errorReply(400, "missing required Host header")},
        {"two hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", bad},
        {"host with space", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n", errorReply(400, "malformed Host header")},
        {"host with slash", "GET / HTTP/1.1\r\nHost: a/b\r\n\r\n", errorReply(400, "malformed Host header")},
        {"bad escape in path", "GET /a%zz HTTP/1.1\r\nHost: h\r\n\r\n", bad},
        {"relative target", "GET a/b HTTP/1.1\r\nHost: h\r\n\r\n", bad},
        {"bad port in absolute form", "GET http://h:x/ HTTP/1.1\r\nHost: h\r\n\r\n", bad},
        {"first field continues nothing", "GET / HTTP/1.1\r\n Host: h\r\n\r\n", bad},
        {"field without colon", "GET / HTTP/1.1\r\nHost: h\r\nNoColon\r\n\r\n", bad},
        {"space before colon", "GET / HTTP/1.1\r\nHost: h\r\nX-A : b\r\n\r\n", badName},
        {"name with a slash", "GET / HTTP/1.1\r\nHost: h\r\nX/A: b\r\n\r\n", badName},
        {"control byte in value",
         std::string("GET / HTTP/1.1\r\nHost: h\r\nX: a\x01"
                     "b\r\n\r\n"),
         badValue},
        {"bare CR in value", "GET / HTTP/1.1\r\nHost: h\r\nX: a\rb\r\n\r\n", badValue},
        {"bad content-length", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1x\r\n\r\n", bad},
        {"signed content-length", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: +1\r\n\r\n", bad},
        {"content-length list", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 2, 2\r\n\r\n[]", bad},
        {"content-length of 2^63", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 9223372036854775808\r\n\r\n", bad},
        {"content-length of 2^64", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 18446744073709551616\r\n\r\n", bad},
        {"conflicting content-lengths", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
         bad},
        {"conflicting content-lengths beside chunked",
         "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\nContent-Length: 2\r\n"
         "Transfer-Encoding: chunked\r\n\r\n",
         bad},
        {"gzip transfer-encoding", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\n", unsupported},
        {"chunked after gzip", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", unsupported},
        {"vertical tab before chunked",
         "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: \x0b"
         "chunked\r\n\r\n",
         unsupported},
        {"two transfer-encodings",
         "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n", unsupported},
        {"framing field announced as trailer",
         "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nTrailer: X, content-length\r\n\r\n", bad},
        // HTTP/1.0 has no Transfer-Encoding: refused whatever the rest says.
        {"1.0 chunked", "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n[]\r\n0\r\n\r\n", bad},
        {"1.0 chunked, keep-alive", "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\nConnection: keep-alive\r\n\r\n",
         bad},
        {"1.0 chunked with a length", "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\nContent-Length: 2\r\n\r\n[]",
         bad},
        {"1.0 two transfer-encodings",
         "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n", bad},
        {"1.0 gzip", "POST / HTTP/1.0\r\nTransfer-Encoding: gzip\r\n\r\n", bad},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Parsed p = parse(c.input);
        EXPECT_EQ(p.state, State::BadHeader);
        EXPECT_EQ(p.reply, c.reply);
    }
}

// The whole block counts against the limit, request line and every field
// line and the blank line after them, wherever the long line stands.
TEST(HttpRequestParser, HeaderBlockLimitCountsEveryByte) {
    // Must stay well above the longest head plus tail below. The padding length is an unsigned
    // subtraction, which would wrap to a huge number if the fixed parts were longer than the
    // block.
    constexpr std::size_t limit = 300;
    const std::string reply431 = errorReply(431);
    struct Layout {
        std::string name;
        std::string head, tail;  // the block is head + padding + tail
    };
    const Layout layouts[] = {
        {"long request line", "GET /", " HTTP/1.1\r\nHost: h\r\nA: 1\r\n\r\n"},
        {"long first field", "GET / HTTP/1.1\r\nX-Long: ", "\r\nHost: h\r\nA: 1\r\n\r\n"},
        {"long later field", "GET / HTTP/1.1\r\nHost: h\r\nA: 1\r\nX-Long: ", "\r\n\r\n"},
    };
    for (const auto& l : layouts) {
        // One byte under, exactly at and one byte over: blocks of 299 and 300 bytes are complete,
        // 301 is refused.
        for (std::size_t size : {limit - 1, limit, limit + 1}) {
            SCOPED_TRACE(l.name + ", block of " + std::to_string(size) + " bytes");
            // In the first layout head and tail take 5 and 28 bytes, so a block of 300 gets 267
            // letters of padding.
            std::string block = l.head + std::string(size - l.head.size() - l.tail.size(), 'a') + l.tail;
            ASSERT_EQ(block.size(), size);
            // The extra bytes show that only the block counts against the limit: with a block of
            // 300 the input is 304 bytes long and still has to complete, leaving "NEXT" unused.
            Parsed p = parse(block + "NEXT", limit);
            if (size <= limit) {
                EXPECT_EQ(p.state, State::Complete) << p.reply;
                EXPECT_EQ(p.rest, "NEXT");
            } else {
                EXPECT_EQ(p.state, State::BadHeader);
                EXPECT_EQ(p.reply, reply431);
            }
            // Up to the limit, an unfinished block waits for more.
            EXPECT_EQ(parse(block.substr(0, std::min(size, limit) - 1), limit).state, State::Header);
        }
    }
    // A fault in a line that ends within the limit is answered as such.
    Parsed early = parse("GET / HTTP/1.1\r\nNoColon\r\nX: " + std::string(400, 'a'), limit);
    // The input as a whole is over 300 bytes, but the line without a colon ends long before that.
    // Its own fault must therefore win over the 431 for size.
    EXPECT_EQ(early.reply, errorReply(400));
}

// Tiny field lines would otherwise hold far more memory than the bytes that
// carried them: past the count the header is refused like an oversized one,
// also while it is still arriving.
TEST(HttpRequestParser, FieldCountIsBounded) {
    // Taken from the parser, so the test follows the bound if it is changed.
    const std::size_t max = HttpRequestParser::maxHeaderFields;
    // Builds a header with the given number of fields and leaves off the closing blank line, so
    // each caller decides how the block goes on. Host is the first field, which is why the loop
    // starts at 1.
    auto header = [](std::size_t fields) {
        std::string h = "GET / HTTP/1.1\r\nHost: h\r\n";
        for (std::size_t i = 1; i < fields; ++i) h += "a:\r\n";
        return h;
    };
    Parsed atMax = parse(header(max) + "\r\n");
    EXPECT_EQ(atMax.state, State::Complete) << atMax.reply;
    EXPECT_EQ(atMax.request.headers.size(), max);
    // The first input is a finished block, the second breaks off inside a further field, and the
    // third runs far past the bound without an end. The third is about 200 KB, well below the 1
    // MiB header limit, so it is the count and not the size that refuses it.
    for (const std::string& over : {header(max + 1) + "\r\n", header(max + 1) + "b:", header(50000)}) {
        Parsed p = parse(over);
        EXPECT_EQ(p.state, State::BadHeader);
        EXPECT_EQ(p.reply, errorReply(431));
    }
}

// Blocks that are not over yet: a blank continuation line, or a request
// line not yet ended, get no verdict until more bytes come.
TEST(HttpRequestParser, WaitsWhereTheBlockIsNotOver) {
    struct Case {
        std::string name, input, more;
        State after;
    };
    // In the first case the line holding one blank continues field X. Taking it for the empty line
    // that ends the block would complete the request too early. In the second, "]" alone could
    // still grow, but once the line ends the method reads "]GET", which is not a token, and the
    // refusal comes without waiting for the rest of the header.
    const Case cases[] = {
        {"blank continuation line", "GET / HTTP/1.1\r\nHost: h\r\nX: a\r\n \r\n", "\r\n", State::Complete},
        {"stray byte before a request line", "]", "GET / HTTP/1.1\r\n", State::BadHeader},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The input alone must leave the parser waiting. Only with the added bytes, in a fresh
        // parser, does the verdict fall.
        EXPECT_EQ(parse(c.input).state, State::Header);
        EXPECT_EQ(parse(c.input + c.more).state, c.after);
    }
}

// A fault in the body differs from one in the header: the request fields are already filled, the
// state is BadBody, and the reason goes into the request's bodyError instead of a fixed reply.
TEST(HttpRequestParser, BodyErrors) {
    const std::string chunked = "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";
    const std::string tooLarge = "http: request body too large";
    const std::string malformed = "malformed chunked encoding";
    const std::string bareLf = "chunked line ends with bare LF";
    const std::string badByte = "invalid byte in chunk length";
    const std::string tooLong = "http chunk length too large";
    struct Case {
        std::string name, input;
        std::size_t maxBody;
        std::string error;
    };
    // Sizes are judged as soon as they are read, before the data arrives: chunks of 8 and 9 make
    // 17, over the limit of 16, and the second size line is already enough. A chunk size up to
    // 2^63 - 1 is a valid number that is merely over the limit, while 2^63 is refused as a number.
    // Digits are counted too, leading zeros included, so seventeen digits fail even when their
    // value is 2.
    const Case cases[] = {
        {"declared length over the limit", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 17\r\n\r\n", 16, tooLarge},
        {"largest declared length", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 9223372036854775807\r\n\r\n", 16,
         tooLarge},
        {"chunks over the limit", chunked + "8\r\n12345678\r\n9\r\n", 16, tooLarge},
        {"largest chunk size", chunked + "7fffffffffffffff\r\n", 16, tooLarge},
        {"chunk size of 2^63", chunked + "8000000000000000\r\n", 16, tooLong},
        {"chunk size of 2^64 - 1", chunked + "ffffffffffffffff\r\n", 16, tooLong},
        {"17-digit chunk size", chunked + "00000000000000002\r\n[]\r\n0\r\n\r\n", 16, tooLong},
        {"31-digit chunk size", chunked + "0000000000000000000000000000002\r\n[]\r\n0\r\n\r\n", 16, tooLong},
        {"chunk size not hex", chunked + "zz\r\n", 16, badByte},
        {"blank before extension", chunked + "2 ;foo=bar\r\n[]\r\n0\r\n\r\n", 16, badByte},
        {"blank before size", chunked + " 2\r\n[]\r\n0\r\n\r\n", 16, badByte},
        {"empty chunk size", chunked + "\r\n", 16, "empty hex number for chunk length"},
        {"chunk without line end", chunked + "2\r\nabX\r\n0\r\n\r\n", 16, malformed},
        {"bare LF after every line", chunked + "2\n[]\n0\n\n", 16, bareLf},
        {"bare LF after the last chunk", chunked + "2\r\n[]\r\n0\n\n", 16, bareLf},
        {"bare LF, then CRLF", chunked + "2\r\n[]\r\n0\n\r\n", 16, bareLf},
        {"CR inside a chunk line", chunked + "2\r;x\r\n[]\r\n0\r\n\r\n", 16, "invalid CR in chunked line"},
        {"bare LF in the trailer", chunked + "0\r\nX: a\n\r\n", 16, bareLf},
        {"trailer without colon", chunked + "0\r\nNoColon\r\n\r\n", 16, "malformed MIME header: missing colon"},
        {"trailer opens with a blank", chunked + "0\r\n X: a\r\n\r\n", 16, "malformed MIME header initial line"},
        {"chunk line too long", chunked + "1;" + std::string(5000, 'x'), 16, "header line too long"},
        {"trailer too long", chunked + "0\r\nX: " + std::string(5000, 'x'), 16,
         "http: suspiciously long trailer after chunked body"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The header limit is only spelled out here, at its default value, to reach the parameter
        // after it.
        Parsed p = parse(c.input, 1 << 20, c.maxBody);
        EXPECT_EQ(p.state, State::BadBody);
        // The reads of *bodyError below need a value, so an absent error ends the test here.
        ASSERT_TRUE(p.request.bodyError);
        EXPECT_EQ(*p.request.bodyError, c.error);
        // The flag belongs to the body limit alone. An oversized chunk number ends in a similar
        // text, "http chunk length too large", but must not set it.
        EXPECT_EQ(p.request.bodyTooLarge, c.error == tooLarge);
    }
    // Exactly at the limit is accepted.
    Parsed atLimit = parse("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 16\r\n\r\n0123456789abcdef", 1 << 20, 16);
    // The limit is inclusive: sixteen bytes pass at 16, while the declared 17 in the table fails.
    EXPECT_EQ(atLimit.state, State::Complete);
    EXPECT_EQ(atLimit.request.body, "0123456789abcdef");
}

TEST(HttpRequestParser, LimitBodyAppliesToADeclaredLengthAtOnce) {
    // Declared before the parser, which writes its results into it.
    HttpRequest request;
    HttpRequestParser parser(request, 1 << 20, 1 << 20);
    std::string bytes = "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\n";
    // The header is used up completely, and the declared 100 bytes are under the first limit, so
    // the parser now waits for a body of which nothing has arrived.
    EXPECT_EQ(parser.put(bytes.data(), bytes.size()), bytes.size());
    ASSERT_EQ(parser.state(), State::Body);
    // Lowering the limit to 99 must settle the matter here, since 100 is already declared. No
    // further put is made, so a check that ran only on arriving bytes would leave the state at
    // Body.
    parser.limitBody(99);
    EXPECT_EQ(parser.state(), State::BadBody);
    EXPECT_TRUE(request.bodyTooLarge);
}

TEST(HttpRequestParser, FailBodyKeepsTheFirstReason) {
    HttpRequest request;
    HttpRequestParser parser(request, 1 << 20, 1 << 20);
    std::string bytes = "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nabc";
    std::size_t used = parser.put(bytes.data(), bytes.size());
    // The first call may stop at the end of the header, so the remainder is offered again. If
    // everything was used already, this call gets zero bytes.
    used += parser.put(bytes.data() + used, bytes.size() - used);
    EXPECT_EQ(used, bytes.size());
    // Three of the ten declared bytes are in, so the parser still waits for more, which is the
    // state the caller has to break off from outside.
    ASSERT_EQ(parser.state(), State::Body);
    parser.failBody("unexpected EOF");
    // A later reason must not replace the first.
    parser.failBody("later");
    EXPECT_EQ(parser.state(), State::BadBody);
    // The part of the body that arrived before the failure is kept beside the error.
    EXPECT_EQ(request.body, "abc");
    EXPECT_EQ(request.bodyError, "unexpected EOF");
}

TEST(HttpRequestParser, ConnectionAndExpectation) {
    struct Case {
        std::string name, input;
        // The answers expected from the parser's four queries. None of them is a refusal: an
        // expectation other than 100-continue is only flagged, and the reply is left to the
        // caller.
        bool wantsClose, keepAlive10, expectsContinue, unmet;
    };
    // Several answers depend on more than one field. 100-continue counts only on HTTP/1.1 and only
    // if a body is announced, since otherwise there is nothing to wait for. Keep-alive on 1.0 is
    // read from the first Connection field alone, so "te" there hides a keep-alive in the second,
    // and close in the same list overrides it.
    const Case cases[] = {
        {"1.1 default", "GET / HTTP/1.1\r\nHost: h\r\n\r\n", false, false, false, false},
        {"1.1 close", "GET / HTTP/1.1\r\nHost: h\r\nConnection: Close\r\n\r\n", true, false, false, false},
        {"close among tokens", "GET / HTTP/1.1\r\nHost: h\r\nConnection: upgrade, close\r\n\r\n", true, false, false,
         false},
        {"1.0 keep-alive", "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", false, true, false, false},
        {"1.0 keep-alive and close", "GET / HTTP/1.0\r\nConnection: keep-alive, close\r\n\r\n", true, false, false,
         false},
        {"1.0 keep-alive in a later header", "GET / HTTP/1.0\r\nConnection: te\r\nConnection: keep-alive\r\n\r\n",
         false, false, false, false},
        {"1.1 keep-alive is not 1.0's", "GET / HTTP/1.1\r\nHost: h\r\nConnection: keep-alive\r\n\r\n", false, false,
         false, false},
        {"continue with body", "POST / HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 1\r\n\r\n", false,
         false, true, false},
        {"continue without body", "POST / HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\n\r\n", false, false, false,
         false},
        {"continue on 1.0 is ignored", "POST / HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 1\r\n\r\n", false,
         false, false, false},
        {"other expectation", "POST / HTTP/1.1\r\nHost: h\r\nExpect: tea\r\n\r\n", false, false, false, true},
        // Chunked framing wins, and nothing after this request is trusted.
        {"length and chunked",
         "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", true, false,
         false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Parsed p = parse(c.input);
        // Complete would be too strict, because the cases that announce one body byte never send
        // it and stop in Body. A refused header has to end the test, since its flags would all be
        // false and could match the table by accident.
        ASSERT_NE(p.state, State::BadHeader) << p.reply;
        EXPECT_EQ(p.wantsClose, c.wantsClose);
        EXPECT_EQ(p.wantsKeepAlive10, c.keepAlive10);
        EXPECT_EQ(p.expectsContinue, c.expectsContinue);
        EXPECT_EQ(p.unmetExpectation, c.unmet);
    }
}

TEST(HttpRequestParser, LeavesPipelinedBytesUnused) {
    Parsed p = parse("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n\r\n[]GET / HTTP/1.1\r\n");
    // The declared length ends the body after "[]", even though the buffer goes on. The next
    // request has to come back untouched, for the connection to parse it in turn.
    EXPECT_EQ(p.state, State::Complete);
    EXPECT_EQ(p.request.body, "[]");
    EXPECT_EQ(p.rest, "GET / HTTP/1.1\r\n");
}

// Every way of splitting a request gives the same result as the whole, and
// no prefix of a valid request is refused or taken as complete.
TEST(HttpRequestParser, SameResultAtEverySplitAndNoVerdictOnPrefixes) {
    // Chosen for the places where a split is delicate: a counted body, chunk lines with an
    // extension and a trailer, a request that ends with its header, and a folded field, which can
    // be recognised only from the first byte of the next line.
    const std::string requests[] = {
        "POST /tarvelo HTTP/1.1\r\nHost: 127.0.0.1:8191\r\nContent-Type: application/json\r\n"
        "Content-Length: 25\r\n\r\n[{\"ident\":\"A1\",\"v\":1},{}]",
        "PUT /x?q=1 HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n4;a=b\r\nabcd\r\n1\r\ne\r\n0\r\nT: v\r\n\r\n",
        "GET / HTTP/1.3\r\nHost: h\r\n\r\n",
        "POST / HTTP/1.1\r\nHost: h\r\nX-Folded: a\r\n\tb\r\nContent-Length: 2\r\n\r\n[]",
    };
    for (const auto& request : requests) {
        SCOPED_TRACE(request);
        Parsed whole = parse(request);
        ASSERT_EQ(whole.state, State::Complete);
        // Both ends are included, so one of the two pieces is empty there. At 0 the parser is
        // first called with no bytes at all and must simply wait.
        for (std::size_t i = 0; i <= request.size(); ++i) {
            Parsed split = parsePieces({request.substr(0, i), request.substr(i)});
            EXPECT_EQ(split.state, State::Complete) << "split at " << i;
            EXPECT_EQ(split.request.method, whole.request.method) << "split at " << i;
            EXPECT_EQ(split.request.target, whole.request.target) << "split at " << i;
            EXPECT_EQ(split.request.version, whole.request.version) << "split at " << i;
            EXPECT_EQ(split.request.headers, whole.request.headers) << "split at " << i;
            EXPECT_EQ(split.request.body, whole.request.body) << "split at " << i;
            // At the full size the prefix is the whole request, which is complete, so it is left
            // out of this check.
            if (i < request.size()) {
                Parsed prefix = parse(request.substr(0, i));
                // Header and Body are the two states that wait for more. Complete would cut a
                // request short, and a refusal would reject one that is still arriving.
                EXPECT_TRUE(prefix.state == State::Header || prefix.state == State::Body)
                    << "prefix of " << i << " bytes";
            }
        }
        std::vector<std::string> bytes;
        // With one byte per piece every line end is torn between CR and LF, and every chunk size
        // comes digit by digit.
        for (char c : request) bytes.emplace_back(1, c);
        Parsed single = parsePieces(bytes);
        EXPECT_EQ(single.state, State::Complete);
        EXPECT_EQ(single.request.body, whole.request.body);
        EXPECT_EQ(single.request.headers, whole.request.headers);
    }
}

}  // namespace
}  // namespace net
