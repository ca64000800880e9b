// The header-only ingress checks: the source allow-list (parsing and
// matching, IPv4-mapped peers) and token authentication (Bearer and Basic
// forms, rotation with several tokens, everything else refused).
#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

#include "net/source_allow_list.hpp"
#include "net/token_auth.hpp"

namespace net {
namespace {

using boost::asio::ip::make_address;

TEST(SourceAllowList, MatchesAddressesAndBlocks) {
    auto list = SourceAllowList::parse(" 10.0.0.0/8 ,192.0.2.7,2001:db8::/32, ::ffff:198.51.100.0/120,127.0.0.1/32");
    ASSERT_TRUE(list) << list.error().message;
    EXPECT_EQ(list->size(), 5u);
    struct Case {
        const char* peer;
        bool allowed;
    };
    const Case cases[] = {
        {"10.1.2.3", true},          {"11.0.0.1", false},
        {"192.0.2.7", true},         {"192.0.2.8", false},
        {"::ffff:192.0.2.7", true},  // an IPv4 peer on an IPv6 socket
        {"::ffff:10.200.0.1", true}, {"2001:db8:1::5", true},
        {"2001:db9::5", false},      {"198.51.100.77", true},  // from the IPv4-mapped block
        {"198.51.101.1", false},     {"127.0.0.1", true},
        {"127.0.0.2", false},        {"::1", false},
        {"::ffff:127.0.0.2", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.peer);
        EXPECT_EQ(list->allows(make_address(c.peer)), c.allowed);
    }
}

TEST(SourceAllowList, PrefixBoundaries) {
    auto list = SourceAllowList::parse("192.168.1.128/25,fe80::/10,0.0.0.0/0");
    ASSERT_TRUE(list);
    EXPECT_TRUE(list->allows(make_address("8.8.8.8")));  // /0 takes every IPv4 address
    auto v6 = SourceAllowList::parse("fe80::/10,192.168.1.128/25");
    ASSERT_TRUE(v6);
    EXPECT_TRUE(v6->allows(make_address("febf::1")));
    EXPECT_FALSE(v6->allows(make_address("fec0::1")));
    EXPECT_TRUE(v6->allows(make_address("192.168.1.128")));
    EXPECT_TRUE(v6->allows(make_address("192.168.1.255")));
    EXPECT_FALSE(v6->allows(make_address("192.168.1.127")));

    // IPv6 blocks wider than the mapped range hold IPv4 peers too.
    struct Case {
        const char* list;
        const char* peer;
        bool allowed;
    };
    const Case cases[] = {
        {"::/0", "203.0.113.9", true},
        {"::/0", "::ffff:203.0.113.9", true},
        {"::/0", "2001:db8::1", true},
        {"::ffff:0:0/95", "203.0.113.9", true},
        {"::ffff:0:0/96", "203.0.113.9", true},
        {"::ffff:203.0.113.0/121", "203.0.113.9", true},
        {"::ffff:203.0.113.0/121", "203.0.113.200", false},
        {"2001:db8::/32", "203.0.113.9", false},
        {"::/96", "203.0.113.9", false},  // the old IPv4-compatible range is another block
        {"0.0.0.0/0", "2001:db8::1", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.list) + " / " + c.peer);
        auto l = SourceAllowList::parse(c.list);
        ASSERT_TRUE(l);
        EXPECT_EQ(l->allows(make_address(c.peer)), c.allowed);
    }
}

TEST(SourceAllowList, RefusesBadEntries) {
    struct Case {
        const char* name;
        const char* text;
        const char* error;
    };
    const Case cases[] = {
        {"empty list", " ", "entrada 1 vacía"},
        {"only commas", ",", "entrada 1 vacía"},
        {"empty entry", "10.0.0.1,,10.0.0.2", "entrada 2 vacía"},
        {"trailing comma", "10.0.0.1,", "entrada 2 vacía"},
        {"host name", "localhost", "entrada 1 \"localhost\": no es una dirección IP ni un bloque CIDR"},
        {"short IPv4", "10.1", "no es una dirección IP"},
        {"octet over 255", "10.0.0.256", "no es una dirección IP"},
        {"zone", "fe80::1%eth0", "no es una dirección IP"},
        {"IPv4 prefix over 32", "10.0.0.0/33", "el prefijo pasa de 32"},
        {"IPv6 prefix over 128", "2001:db8::/129", "el prefijo pasa de 128"},
        {"prefix not a number", "10.0.0.0/8a", "el prefijo debe ser un número"},
        {"empty prefix", "10.0.0.0/", "el prefijo debe ser un número"},
        {"negative prefix", "10.0.0.0/-1", "el prefijo debe ser un número"},
        {"blank inside", "10.0.0.0 /8", "no es una dirección IP"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = SourceAllowList::parse(c.text);
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().message.find(c.error), std::string::npos) << r.error().message;
    }
}

TEST(TokenSet, AcceptsBearerAndBasicWithAnyAcceptedToken) {
    const TokenSet tokens({"old-token-0123456789", "new-token-abcdefghij"});
    // "user:new-token-abcdefghij", ":old-token-0123456789", "u:ser:new-token-abcdefghij"
    struct Case {
        const char* name;
        const char* value;
        bool accepted;
    };
    const Case cases[] = {
        {"bearer, new token", "Bearer new-token-abcdefghij", true},
        {"bearer, old token", "Bearer old-token-0123456789", true},
        {"scheme in any case", "bEARER new-token-abcdefghij", true},
        {"blanks around", "  Bearer \t new-token-abcdefghij  ", true},
        {"basic with a user", "Basic dXNlcjpuZXctdG9rZW4tYWJjZGVmZ2hpag==", true},
        {"basic with an empty user", "basic Om9sZC10b2tlbi0wMTIzNDU2Nzg5", true},
        {"basic without padding", "Basic dXNlcjpuZXctdG9rZW4tYWJjZGVmZ2hpag", true},
        {"the token is after the first colon", "Basic dTpzZXI6bmV3LXRva2VuLWFiY2RlZmdoaWo=", false},
        {"wrong token", "Bearer new-token-abcdefghiX", false},
        {"a prefix of a token", "Bearer new-token-abcdefghi", false},
        {"a token with more after it", "Bearer new-token-abcdefghijk", false},
        {"no scheme", "new-token-abcdefghij", false},
        {"other scheme", "Token new-token-abcdefghij", false},
        {"bearer without credentials", "Bearer ", false},
        {"basic without a colon", "Basic bmV3LXRva2VuLWFiY2RlZmdoaWo=", false},
        {"basic that is not base64", "Basic !!!!", false},
        {"token as the basic user", "Basic bmV3LXRva2VuLWFiY2RlZmdoaWo6", false},
        {"empty", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(tokens.acceptsCredentials(c.value), c.accepted);
        EXPECT_EQ(tokens.accepts({{"Host", "x"}, {"authorization", c.value}}), c.accepted);
    }
    EXPECT_FALSE(tokens.accepts({{"Host", "x"}}));
    EXPECT_FALSE(tokens.accepts(
        {{"Authorization", "Bearer new-token-abcdefghij"}, {"Authorization", "Bearer new-token-abcdefghij"}}));
}

}  // namespace
}  // namespace net
