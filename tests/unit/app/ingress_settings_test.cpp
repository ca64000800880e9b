// The ingress settings' own forms: the token list (never echoed in an
// error) and the UDP switch.
#include <gtest/gtest.h>

#include "app/ingress_settings.hpp"

namespace app {
namespace {

// Feeds text to two parsers and checks what comes back. parseTokens yields either the list of
// tokens or an error whose message is compared whole, so the token position it names, counted from
// 1, is pinned too. parseSwitch yields true, false or no value at all.
TEST(IngressSettings, TokenList) {
    struct Case {
        const char* name;
        const char* text;
        std::vector<std::string> tokens;  // empty: an error
        const char* error;
    };
    // The short token has 15 characters, one under the minimum. Blanks and tabs around a token are
    // dropped, but one inside it is an error, and a trailing comma opens a second, empty entry.
    const Case cases[] = {
        {"one", "0123456789abcdef", {"0123456789abcdef"}, ""},
        {"two with blanks", " 0123456789abcdef ,\tfedcba9876543210-x ", {"0123456789abcdef", "fedcba9876543210-x"}, ""},
        {"too short", "0123456789abcdef,0123456789abcde", {}, "AUTH_TOKENS: el token 2 tiene menos de 16 caracteres"},
        {"empty entry", "0123456789abcdef,,0123456789abcdef", {}, "AUTH_TOKENS: el token 2 está vacío"},
        {"only blanks", "  ", {}, "AUTH_TOKENS: el token 1 está vacío"},
        {"trailing comma", "0123456789abcdef,", {}, "AUTH_TOKENS: el token 2 está vacío"},
        {"inner space", "0123456789 abcdef", {}, "AUTH_TOKENS: el token 1 tiene un carácter que no es ASCII visible"},
        {"not ASCII", "0123456789abcdefñ", {}, "AUTH_TOKENS: el token 1 tiene un carácter que no es ASCII visible"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = parseTokens(c.text);
        if (c.tokens.empty()) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message, c.error);
        } else {
            ASSERT_TRUE(r) << r.error().message;
            EXPECT_EQ(*r, c.tokens);
        }
    }
}

TEST(IngressSettings, UdpSwitch) {
    for (const char* on : {"", "true", "TRUE", "1", "yes", "On"}) EXPECT_EQ(parseSwitch(on), true) << on;
    for (const char* off : {"false", "False", "0", "no", "NO", "off"}) EXPECT_EQ(parseSwitch(off), false) << off;
    // Unlike a token, a switch is not trimmed, so " true" is refused.
    for (const char* bad : {"2", "enabled", " true", "of", "y"}) EXPECT_EQ(parseSwitch(bad), std::nullopt) << bad;
}

}  // namespace
}  // namespace app
