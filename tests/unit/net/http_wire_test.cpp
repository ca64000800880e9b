// Reply framing, byte for byte: status line per request version, header
// order (handler's, then Date, Content-Length, Connection), keep-alive and
// close decisions, HEAD and bodiless statuses, and the fixed error replies.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "net/http_wire.hpp"

namespace net {
namespace {

// The reply with its Date value replaced by "<date>", after checking that
// the value is an IMF-fixdate.
std::string withCheckedDate(std::string bytes) {
    std::size_t at = bytes.find("Date: ");
    if (at == std::string::npos) return bytes;
    std::size_t end = bytes.find("\r\n", at);
    std::string value = bytes.substr(at + 6, end - at - 6);
    EXPECT_TRUE(
        std::regex_match(value, std::regex(R"([A-Z][a-z]{2}, \d{2} [A-Z][a-z]{2} \d{4} \d{2}:\d{2}:\d{2} GMT)")))
        << value;
    return bytes.replace(at + 6, end - at - 6, "<date>");
}

TEST(AppendResponse, FramesLikeGo) {
    struct Case {
        std::string name;
        HttpResponse response;
        ReplyFraming framing;
        bool mustClose;
        std::string expected;
        bool close;
    };
    const HttpResponse json{200, {{"Content-Type", "application/json"}}, "{}", false};
    const ReplyFraming v11{false, 11, false, false};
    const ReplyFraming v10{false, 10, false, false};
    const ReplyFraming v10KeepAlive{false, 10, true, false};
    const std::string okHead =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nDate: <date>\r\nContent-Length: 2\r\n";
    const Case cases[] = {
        {"1.1 kept alive", json, v11, false, okHead + "\r\n{}", false},
        {"1.1 client asked to close", json, ReplyFraming{false, 11, false, true}, false,
         okHead + "Connection: close\r\n\r\n{}", true},
        {"server must close", json, v11, true, okHead + "Connection: close\r\n\r\n{}", true},
        {"handler asks to close", HttpResponse{413, {}, "x", true}, v11, false,
         "HTTP/1.1 413 Request Entity Too Large\r\nDate: <date>\r\nContent-Length: 1\r\nConnection: close\r\n\r\nx",
         true},
        {"handler's own Connection: close", HttpResponse{400, {{"Connection", "close"}}, "", true}, v11, false,
         "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n", true},
        {"handler's keep-alive overridden", HttpResponse{200, {{"Connection", "keep-alive"}}, "", false}, v11, true,
         "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", true},
        {"1.0 closes by default", json, v10, false,
         "HTTP/1.0 200 OK\r\nContent-Type: application/json\r\nDate: <date>\r\nContent-Length: 2\r\n\r\n{}", true},
        {"1.0 keep-alive", json, v10KeepAlive, false,
         "HTTP/1.0 200 OK\r\nContent-Type: application/json\r\nDate: <date>\r\nContent-Length: 2\r\n"
         "Connection: keep-alive\r\n\r\n{}",
         false},
        {"1.0 keep-alive but must close", json, v10KeepAlive, true,
         "HTTP/1.0 200 OK\r\nContent-Type: application/json\r\nDate: <date>\r\nContent-Length: 2\r\n\r\n{}", true},
        {"head keeps the length, drops the body", HttpResponse{200, {}, "abc", false},
         ReplyFraming{true, 11, false, false}, false, "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 3\r\n\r\n",
         false},
        {"empty head reply has no length", HttpResponse{200, {}, "", false}, ReplyFraming{true, 11, false, false},
         false, "HTTP/1.1 200 OK\r\nDate: <date>\r\n\r\n", false},
        {"204 has no length or body", HttpResponse{204, {}, "ignored", false}, v11, false,
         "HTTP/1.1 204 No Content\r\nDate: <date>\r\n\r\n", false},
        {"unknown status", HttpResponse{299, {}, "", false}, v11, false,
         "HTTP/1.1 299 status code 299\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n", false},
        {"handler's length comes first", HttpResponse{200, {{"Content-Length", "0"}}, "", false}, v11, false,
         "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nDate: <date>\r\n\r\n", false},
        {"line breaks in values, bad names dropped",
         HttpResponse{200, {{"X-A", " a\r\nb "}, {"Bad Name", "v"}, {"", "v"}}, "", false}, v11, false,
         "HTTP/1.1 200 OK\r\nX-A: a  b\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string out;
        bool close = appendResponse(out, c.response, c.framing, c.mustClose);
        EXPECT_EQ(withCheckedDate(out), c.expected);
        EXPECT_EQ(close, c.close);
    }
}

TEST(AppendResponse, AppendsToWhatIsThere) {
    std::string out = "HTTP/1.1 100 Continue\r\n\r\n";
    appendResponse(out, HttpResponse{200, {}, "x", false}, ReplyFraming{}, false);
    EXPECT_EQ(withCheckedDate(out),
              "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 1\r\n\r\nx");
}

TEST(FormatHttpDate, ImfFixdateInGmt) {
    EXPECT_EQ(formatHttpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
    EXPECT_EQ(formatHttpDate(1700000000), "Tue, 14 Nov 2023 22:13:20 GMT");
    EXPECT_EQ(formatHttpDate(951782400), "Tue, 29 Feb 2000 00:00:00 GMT");
}

TEST(ErrorReply, GoFormWithoutDateOrLength) {
    EXPECT_EQ(errorReply(400),
              "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
              "400 Bad Request");
    EXPECT_EQ(errorReply(400, "missing required Host header"),
              "HTTP/1.1 400 Bad Request: missing required Host header\r\nContent-Type: text/plain; charset=utf-8\r\n"
              "Connection: close\r\n\r\n400 Bad Request: missing required Host header");
    EXPECT_EQ(unsupportedTransferEncodingReply(),
              "HTTP/1.1 501 Not Implemented\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
              "Unsupported transfer encoding");
}

TEST(HeaderHasToken, CommaSeparatedCaseInsensitive) {
    struct Case {
        std::string value, token;
        bool expected;
    };
    const Case cases[] = {
        {"close", "close", true},
        {"Close", "close", true},
        {"keep-alive, close", "close", true},
        {" upgrade ,\tclose\t", "close", true},
        {"closed", "close", false},
        {"xclose", "close", false},
        {"", "close", false},
        {"keep-alive", "close", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(headerHasToken(c.value, c.token), c.expected);
    }
}

}  // namespace
}  // namespace net
