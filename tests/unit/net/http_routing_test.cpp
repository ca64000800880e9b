// The registry's decisions from the request line alone: which requests reach
// the handler, and the exact replies (redirects, "*", CONNECT) for the rest.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "net/http_routing.hpp"

namespace net {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The reply wanted from routeRequest. Headers are compared as an ordered list, so their order here
// matters.
struct Expected {
    unsigned status;
    Headers headers;
    std::string body;
    // In the table below it is true exactly where the headers carry "Connection: close". A "*"
    // target on HTTP/1.0 gets the 400 with neither of them.
    bool close;
};

// The redirect for methods other than GET and HEAD, with no body and therefore no Content-Type.
Expected redirect(const std::string& location) { return {301, {{"Location", location}}, "", false}; }

// The two parameters are the same address escaped for different places: the header needs non-ASCII
// bytes as hex, while the link in the body needs HTML escapes. With "/?a=1&b='" only the body
// turns the ampersand and the quote into entities.
Expected redirectGet(const std::string& location, const std::string& href) {
    return {301,
            {{"Content-Type", "text/html; charset=utf-8"}, {"Location", location}},
            "<a href=\"" + href + "\">Moved Permanently</a>.\n\n",
            false};
}

TEST(RouteRequest, AnswersOrPassesOn) {
    struct Case {
        std::string name, method, target;
        unsigned version;
        std::optional<Expected> expected;  // nullopt: the handler gets the request
    };
    const Expected notFound{404,
                            {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}},
                            "404 page not found\n",
                            false};
    const Expected badRequest{
        400, {{"Content-Type", "text/plain; charset=utf-8"}, {"Connection", "close"}}, "400 Bad Request", true};
    // The path is decoded before it is judged. "/a%2F..%2Fb" becomes "/a/../b" and redirects to
    // "/b", whereas "/a%2Fb" becomes "/a/b", which is clean and passes on as it came. In a
    // Location the escaped path uses upper-case hex and the query lower-case. CONNECT skips the
    // cleaning, so "//x" reaches the handler.
    const Case cases[] = {
        {"root", "POST", "/", 11, std::nullopt},
        {"named path", "POST", "/tarvelo", 11, std::nullopt},
        {"any method and depth", "DELETE", "/x/y", 11, std::nullopt},
        {"trailing slash is clean", "POST", "/a/b/", 11, std::nullopt},
        {"query on a clean path", "POST", "/x?a=1", 11, std::nullopt},
        {"escaped slash decodes clean", "POST", "/a%2Fb", 11, std::nullopt},
        {"double slash", "POST", "//x", 11, redirect("/x")},
        {"only slashes", "POST", "//", 11, redirect("/")},
        {"dot-dot", "POST", "/a/../b", 11, redirect("/b")},
        {"dot segment", "PUT", "/./x", 11, redirect("/x")},
        {"mixed, trailing slash kept", "POST", "/a/./b/../c/", 11, redirect("/a/c/")},
        {"query kept", "POST", "/x//?q=1&b=2", 11, redirect("/x/?q=1&b=2")},
        {"empty query dropped", "POST", "/a/..?", 11, redirect("/")},
        {"escaped dots are decoded first", "POST", "/%2e%2e/x", 11, redirect("/x")},
        {"escaped slashes are decoded first", "POST", "/a%2F..%2Fb", 11, redirect("/b")},
        {"location is escaped", "POST", "/x/./(y)", 11, redirect("/x/%28y%29")},
        {"non-ascii path escaped upper-case", "POST", "/x/./\xc3\xb1", 11, redirect("/x/%C3%B1")},
        {"get gets a body", "GET", "/a/../b", 11, redirectGet("/b", "/b")},
        {"body href is html-escaped", "GET", "//?a=1&b='", 11, redirectGet("/?a=1&b='", "/?a=1&amp;b=&#39;")},
        {"non-ascii query: hex in location, raw in body", "GET", "/x/.?q=\xc3\xb1", 11,
         redirectGet("/x?q=%c3%b1", "/x?q=\xc3\xb1")},
        {"head: type but no body", "HEAD", "//x", 11,
         Expected{301, {{"Content-Type", "text/html; charset=utf-8"}, {"Location", "/x"}}, "", false}},
        {"absolute form cleaned, host dropped", "POST", "http://h/a/../b", 11, redirect("/b")},
        {"absolute form without path", "POST", "http://h", 11, redirect("/")},
        {"absolute form clean", "POST", "http://h:8191/x", 11, std::nullopt},
        {"options star", "OPTIONS", "*", 11, Expected{200, {{"Content-Length", "0"}}, "", false}},
        {"options star on 1.0", "OPTIONS", "*", 10, Expected{200, {{"Content-Length", "0"}}, "", false}},
        {"get star", "GET", "*", 11, Expected{400, {{"Connection", "close"}}, "", true}},
        {"get star on 1.0", "GET", "*", 10, Expected{400, {}, "", false}},
        {"connect star", "CONNECT", "*", 11, Expected{400, {{"Connection", "close"}}, "", true}},
        {"connect authority", "CONNECT", "example.com:443", 11, notFound},
        {"connect with an empty target", "CONNECT", "", 11, notFound},
        {"connect path is not cleaned", "CONNECT", "//x", 11, std::nullopt},
        {"malformed escape", "POST", "/a%zz", 11, badRequest},
        {"relative target", "POST", "a/b", 11, badRequest},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = routeRequest(c.method, c.target, c.version);
        // Both must agree on whether there is a reply at all, or the comparisons below would read
        // an empty optional.
        ASSERT_EQ(got.has_value(), c.expected.has_value());
        if (!got) continue;
        EXPECT_EQ(got->status, c.expected->status);
        EXPECT_EQ(got->headers, c.expected->headers);
        EXPECT_EQ(got->body, c.expected->body);
        EXPECT_EQ(got->close, c.expected->close);
    }
}

TEST(CleanPath, MatchesGoServeMux) {
    struct Case {
        std::string input, expected;
    };
    // A ".." removes the segment before it and stops at the root: "/a/b/../c/../d" goes through
    // "/a", "/a/c" and "/a" again to "/a/d". A trailing slash survives, so "/a/b/.." gives "/a"
    // but "/a/b/../" gives "/a/". Names that only begin with dots, such as "..." and "..x", are
    // ordinary segments.
    const Case cases[] = {
        {"", "/"},
        {"a", "/a"},
        {"/", "/"},
        {"//", "/"},
        {"/a/b/", "/a/b/"},
        {"/a/b/..", "/a"},
        {"/a/b/../", "/a/"},
        {"/../../x", "/x"},
        {"/a/./b", "/a/b"},
        {"/a//b//", "/a/b/"},
        {"/...", "/..."},
        {"/a/.b", "/a/.b"},
        {"/a/b/../../..", "/"},
        {"/a/b/../c/../d", "/a/d"},
        {"/./", "/"},
        {"/abc/def/..x", "/abc/def/..x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(cleanPath(c.input), c.expected);
    }
}

TEST(ParseRequestTarget, SplitsPathAndQuery) {
    struct Case {
        std::string name, method, target;
        // Two kinds of nothing: nullopt means the target is malformed, while a pair of empty
        // strings means it was read but has no path, as with "mailto:x" or the authority of a
        // CONNECT.
        std::optional<std::pair<std::string, std::string>> expected;  // path, raw query
    };
    using P = std::pair<std::string, std::string>;
    // The query starts at the first question mark and stays raw, so "/p?q=1?2" keeps "q=1?2". The
    // method matters: an empty target is malformed for GET but not for CONNECT. Escapes are
    // decoded in the path, yet in the host even the well-formed "%41" is refused.
    const Case cases[] = {
        {"origin form", "GET", "/p?q=1?2", P{"/p", "q=1?2"}},
        {"decoded path, raw query", "GET", "/a%20b?x=%20", P{"/a b", "x=%20"}},
        {"double slash stays a path", "GET", "//x", P{"//x", ""}},
        {"absolute with userinfo and port", "GET", "http://u:p@h:80/p?x", P{"/p", "x"}},
        {"ipv6 literal", "GET", "http://[::1]:8080/a", P{"/a", ""}},
        {"opaque", "GET", "mailto:x", P{"", ""}},
        {"star", "OPTIONS", "*", P{"*", ""}},
        {"connect authority", "CONNECT", "h:443", P{"", ""}},
        {"connect, empty", "CONNECT", "", P{"", ""}},
        {"empty target", "GET", "", std::nullopt},
        {"port not numeric", "GET", "http://h:80x/", std::nullopt},
        {"unclosed ipv6", "GET", "http://[::1/a", std::nullopt},
        {"bad host escape", "GET", "http://h%2/", std::nullopt},
        {"ascii host escape", "GET", "http://h%41/", std::nullopt},
        {"invalid host byte", "GET", "http://h{}/", std::nullopt},
        {"missing scheme", "GET", ":x", std::nullopt},
        {"truncated escape", "GET", "/a%4", std::nullopt},
        {"control byte", "GET", "/a\x7f", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = parseRequestTarget(c.method, c.target);
        ASSERT_EQ(got.has_value(), c.expected.has_value());
        if (!got) continue;
        EXPECT_EQ(got->path, c.expected->first);
        EXPECT_EQ(got->rawQuery, c.expected->second);
    }
}

// The input is a decoded path, so a question mark or percent sign in it is plain data. Left as
// they are, the first would start a query and the second would be decoded once more by whoever
// follows the link.
TEST(EscapePath, KeepsPathCharactersAndEscapesTheRest) {
    EXPECT_EQ(escapePath("/a-b_c.d~e/$&+,:;=@"), "/a-b_c.d~e/$&+,:;=@");
    EXPECT_EQ(escapePath("/a b?#%!*'()"), "/a%20b%3F%23%25%21%2A%27%28%29");
    // Escaping goes byte by byte, so the two UTF-8 bytes of one letter give two escapes.
    EXPECT_EQ(escapePath("/\xc3\xb1"), "/%C3%B1");
}

}  // namespace
}  // namespace net
